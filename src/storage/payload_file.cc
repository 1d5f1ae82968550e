// "payloads.bin": mapped reads and positioned appends.
#include "storage/payload_file.h"

#include <fcntl.h>

#include <algorithm>

namespace tolvane::inline storage {

// Stores payload records in one file and serves them from three places: a map of the bytes present
// at open, positioned reads of the file, or an in-memory buffer of held appends. That buffer
// logically follows the file's written bytes, and end_ counts both. While holding is on, appends
// collect in held_ until write_held flushes them. Every direct write, sync, or turning holding off
// flushes the held bytes first, so file order always matches the returned offsets. With block
// checksums set, bytes taken from the map or the file pass through verify, which throws on a
// mismatching block.
Result<std::unique_ptr<FilePayloads>> FilePayloads::open_file(std::shared_ptr<Env> env,
                                                              const std::string& path) {
  auto f = env->open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  return std::unique_ptr<FilePayloads>(new FilePayloads(std::move(env), std::move(*f), 0));
}

Result<std::unique_ptr<FilePayloads>> FilePayloads::open_existing(std::shared_ptr<Env> env,
                                                                  const std::string& path,
                                                                  uint64_t len) {
  auto f = env->open(path, O_RDWR | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  std::unique_ptr<FilePayloads> p(new FilePayloads(std::move(env), std::move(*f), len));
  // The map may be absent; view then returns none and read falls back to positioned reads.
  p->map_ = MmapView::try_new(p->file_, len);
  return p;
}

void FilePayloads::verify(uint64_t offset, uint32_t len) const {
  // Bytes at or beyond the checksummed size are not covered and go unchecked.
  if (!checks_ || offset >= checks_->crcs().size) return;
  std::string buf;
  auto damaged = checks_->check(offset, len, [&](uint64_t b) -> std::optional<std::string_view> {
    const uint64_t start = b * kCheckBlockSize;
    const uint64_t n = checks_->crcs().covered_len(b);
    if (map_) {
      if (auto v = map_->slice(start, n)) return v;
    }
    // buf is reused block to block, so a returned view lasts only until the next block is
    // requested.
    buf.resize(size_t(n));
    if (!env_->read_exact_at(file_, buf.data(), buf.size(), start)) return std::nullopt;
    return std::string_view(buf);
  });
  if (damaged) {
    throw StorageFailure("tolvane: " + file_.path() + " is damaged: the 64 KiB block at offset " +
                         std::to_string(*damaged) + " does not match its checksum");
  }
}

std::optional<std::string_view> FilePayloads::view(uint64_t offset, uint32_t len) const {
  if (len == 0) return std::string_view();
  // Held bytes begin at written_end. Example: end_ 1000 with 200 held gives written_end 800, so
  // offset 850 and len 100 read held_ from 50.
  if (!held_.empty() && offset >= written_end()) {
    const uint64_t at = offset - written_end();
    // Written as subtractions so that at + len cannot overflow.
    if (at > held_.size() || len > held_.size() - at) return std::nullopt;
    return std::string_view(held_).substr(size_t(at), len);
  }
  if (!map_) return std::nullopt;
  auto v = map_->slice(offset, len);
  if (v) verify(offset, len);
  return v;
}

void FilePayloads::prefetch(uint64_t offset, uint32_t len) const {
  // The held or mapped bytes, unchecked: the read that follows checks them.
  if (!held_.empty() && offset >= written_end()) {
    const uint64_t at = offset - written_end();
    if (at <= held_.size() && len <= held_.size() - at) {
      prefetch_front(std::string_view(held_).substr(size_t(at), len));
    }
  } else if (map_) {
    if (auto v = map_->slice(offset, len)) prefetch_front(*v);
  }
}

std::optional<std::string> FilePayloads::read(uint64_t offset, uint32_t len) const {
  if (len == 0) return std::string();
  if (auto v = view(offset, len)) return std::string(*v);
  // A range that runs on into the held records: the file's part, then theirs.
  uint64_t in_file = len;
  if (!held_.empty()) {
    if (offset >= written_end()) return std::nullopt;  // past the held records
    in_file = std::min<uint64_t>(len, written_end() - offset);
    if (len - in_file > held_.size()) return std::nullopt;
  }
  std::string buf(len, '\0');
  if (!env_->read_exact_at(file_, buf.data(), size_t(in_file), offset)) return std::nullopt;
  verify(offset, uint32_t(in_file));
  // With nothing held, len equals in_file and nothing is copied.
  held_.copy(buf.data() + in_file, size_t(len - in_file));
  return buf;
}

uint64_t FilePayloads::write(std::string_view bytes, const char* what) {
  // Flushing first makes end_ equal the file's written end, so these bytes land after the held
  // records.
  write_held();
  uint64_t at = end_;
  auto st = env_->write_at(file_, bytes.data(), bytes.size(), at);
  if (!st.ok()) throw StorageFailure(std::string(what) + ": " + st.error().text);
  // end_ moves only after a successful write.
  end_ += bytes.size();
  return at;
}

void FilePayloads::write_held() {
  if (held_.empty()) return;
  const uint64_t at = written_end();
  auto st = env_->write_at(file_, held_.data(), held_.size(), at);
  if (!st.ok()) {
    // The held records are lost: the store ends where the file does.
    held_.clear();
    end_ = at;
    throw StorageFailure("tolvane: payload disk write failed: " + st.error().text);
  }
  held_.clear();
}

Status FilePayloads::sync() {
  write_held();
  return env_->sync_all(file_);
}

void FilePayloads::hold_appends(bool on) {
  holding_ = on;
  if (!on) write_held();
}

uint64_t FilePayloads::append(std::string_view record) {
  // Records too large to hold still flush the held ones first, inside write.
  if (!holding_ || record.size() >= kHeldBytes) {
    return write(record, "tolvane: payload disk write failed");
  }
  // Flushes before the buffer would grow past kHeldBytes.
  if (held_.size() + record.size() > kHeldBytes) write_held();
  const uint64_t at = end_;
  held_.append(record);
  // The offset is logical: it is served from held_ until flushed.
  end_ += record.size();
  return at;
}

uint64_t FilePayloads::append_batch(std::string_view records) {
  return write(records, "tolvane: payload batch write failed");
}

}  // namespace tolvane::storage
