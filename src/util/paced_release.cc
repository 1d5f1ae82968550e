#include "util/paced_release.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tolvane::inline util {

namespace {

size_t page_size() {
  static const size_t size = size_t(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void PacedRelease::add(std::unique_ptr<Holder> h) { held_.push_back(std::move(h)); }

bool PacedRelease::step(size_t bytes) {
  const size_t page = page_size();
  while (next_ < held_.size()) {
    if (const size_t erased = held_[next_]->erase(bytes / kEntryBytes + 1); erased > 0) {
      if (bytes <= erased * kEntryBytes) return false;
      bytes -= erased * kEntryBytes;
      continue;
    }
    if (!at_) {
      // Whole pages inside the buffer only: the allocator's own words just
      // before and after it stay as they are.
      auto [data, size] = held_[next_]->bytes();
      const auto first = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
      const auto last = (reinterpret_cast<uintptr_t>(data) + size) / page * page;
      if (!data || last <= first) {
        ++next_;
        continue;
      }
      at_ = reinterpret_cast<char*>(first);
      end_ = reinterpret_cast<char*>(last);
    }
    const size_t n = std::min<size_t>(size_t(end_ - at_), std::max(bytes, page) / page * page);
    // Unbacked pages read as zeros; nothing reads them before the free.
    madvise(at_, n, MADV_DONTNEED);
    at_ += n;
    if (at_ == end_) {
      at_ = end_ = nullptr;
      ++next_;
    }
    if (bytes <= n) return false;
    bytes -= n;
  }
  held_.clear();
  next_ = 0;
  return true;
}

}  // namespace tolvane::util
