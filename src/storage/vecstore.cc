#include "storage/vecstore.h"

#include <algorithm>
#include <atomic>
#include <tuple>

#include "vector/distance.h"

namespace tolvane::inline storage {

uint64_t next_view_epoch() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void MemoryVectorStore::put(uint64_t id, std::vector<float> v) {
  if (dim_ == 0 && !v.empty() && v.size() <= 65535) {
    dim_ = uint16_t(v.size());
    rows_.emplace(dim_);
  }
  if (dim_ != 0 && v.size() == dim_) {
    if (float* const* at = rows_of_.find(id)) {
      // Same length: the new values go into the old row, so spans handed out
      // before stay valid (they show the new values).
      std::copy(v.begin(), v.end(), *at);
      rows_->set_norm(*at, cosine_norm(v));
      return;
    }
    // The vector of another length it replaces dies.
    if (others_.erase(id) > 0) epoch_ = next_view_epoch();
    rows_of_.reserve_one();  // no throw once the row is taken
    float* row = rows_->add(id);
    std::copy(v.begin(), v.end(), row);
    rows_->set_norm(row, cosine_norm(v));
    rows_of_.insert_or_assign(id, row);
    return;
  }
  if (auto it = others_.find(id); it != others_.end() && it->second.size() == v.size()) {
    std::copy(v.begin(), v.end(), it->second.begin());
    return;
  }
  if (drop(id)) epoch_ = next_view_epoch();
  others_.emplace(id, std::move(v));
}

bool MemoryVectorStore::drop(uint64_t id) {
  if (float* const* at = rows_of_.find(id)) {
    rows_->release(*at);
    rows_of_.erase(id);
    return true;
  }
  return others_.erase(id) > 0;
}

void MemoryVectorStore::remove(uint64_t id) { drop(id); }

std::optional<std::span<const float>> MemoryVectorStore::get(uint64_t id) const {
  if (float* const* at = rows_of_.find(id)) return std::span<const float>(*at, dim_);
  if (others_.empty()) return std::nullopt;
  auto it = others_.find(id);
  if (it == others_.end()) return std::nullopt;
  return std::span<const float>(it->second);
}

void MemoryVectorStore::for_each(
    const std::function<void(uint64_t, std::span<const float>)>& f) const {
  rows_of_.for_each([&](uint64_t id, const float* row) { f(id, std::span<const float>(row, dim_)); });
  for (const auto& [id, v] : others_) f(id, v);
}

namespace {

// One vector of another length as a batch of its own.
void single(uint64_t id, std::span<const float> v, VectorBatchFn f) {
  const float* row = v.data();
  f(VectorBatch{{&id, 1}, {&row, 1}, v.size(), {}});
}

}  // namespace

void MemoryVectorStore::scan(VectorBatchFn f) const {
  if (rows_) {
    BatchSink sink(dim_, f, true);
    const size_t stride = rows_->stride();
    rows_->for_each_run([&](const VectorRows::Run& run) {
      for (size_t i = 0; i < run.count; ++i) {
        if (run.used[i]) sink.add(run.ids[i], run.rows + i * stride, run.norms[i]);
      }
    });
    sink.flush();
  }
  for (const auto& [id, v] : others_) single(id, v, f);
}

void MemoryVectorStore::gather(std::span<const uint64_t> ids, VectorBatchFn f) const {
  BatchSink sink(dim_, f, true);
  // Lists often name ids in the order their rows were added (a table's
  // members, say): each id is first tried on the row in use after the last
  // one found, and looked up only when that row holds another id.
  const size_t chunks = rows_ ? rows_->chunk_count() : 0;
  size_t chunk = 0, next = 0;
  VectorRows::Run run = chunks > 0 ? rows_->run(0) : VectorRows::Run{};
  // Moves the cursor to the next row in use, over at most a few free ones.
  auto settle = [&] {
    for (size_t skipped = 0; chunk < chunks && skipped < 8;) {
      if (next == run.count) {
        if (chunk + 1 == chunks) return false;
        run = rows_->run(++chunk);
        next = 0;
      } else if (!run.used[next]) {
        ++next, ++skipped;
      } else {
        return true;
      }
    }
    return false;
  };
  const size_t stride = rows_ ? rows_->stride() : 0;
  for (uint64_t id : ids) {
    const bool ready = next < run.count && run.used[next];  // the common case, without settle
    if ((ready || settle()) && run.ids[next] == id) {
      sink.add(id, run.rows + next * stride, run.norms[next]);
      ++next;
      continue;
    }
    if (float* const* at = rows_of_.find(id)) {
      std::tie(chunk, next) = rows_->place(*at);
      run = rows_->run(chunk);
      sink.add(id, *at, run.norms[next]);
      ++next;
    } else if (!others_.empty()) {
      if (auto o = others_.find(id); o != others_.end()) {
        // Batches keep list order: what was gathered goes first.
        sink.flush();
        single(id, o->second, f);
      }
    }
  }
  sink.flush();
}

}  // namespace tolvane::storage
