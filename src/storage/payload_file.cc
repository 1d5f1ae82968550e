// "payloads.bin": mapped reads and positioned appends.
#include "storage/payload_file.h"

#include <fcntl.h>

namespace tolvane::inline storage {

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
  p->map_ = MmapView::try_new(p->file_, len);
  return p;
}

void FilePayloads::verify(uint64_t offset, uint32_t len) const {
  if (!checks_ || offset >= checks_->crcs().size) return;
  std::string buf;
  auto damaged = checks_->check(offset, len, [&](uint64_t b) -> std::optional<std::string_view> {
    const uint64_t start = b * kCheckBlockSize;
    const uint64_t n = checks_->crcs().covered_len(b);
    if (map_) {
      if (auto v = map_->slice(start, n)) return v;
    }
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
  if (!map_) return std::nullopt;
  auto v = map_->slice(offset, len);
  if (v) verify(offset, len);
  return v;
}

std::optional<std::string> FilePayloads::read(uint64_t offset, uint32_t len) const {
  if (len == 0) return std::string();
  if (auto v = view(offset, len)) return std::string(*v);
  std::string buf(len, '\0');
  if (!env_->read_exact_at(file_, buf.data(), len, offset)) return std::nullopt;
  verify(offset, len);
  return buf;
}

uint64_t FilePayloads::write(std::string_view bytes, const char* what) {
  uint64_t at = end_;
  auto st = env_->write_at(file_, bytes.data(), bytes.size(), at);
  if (!st.ok()) throw StorageFailure(std::string(what) + ": " + st.error().text);
  end_ += bytes.size();
  return at;
}

uint64_t FilePayloads::append(std::string_view record) {
  return write(record, "tolvane: payload disk write failed");
}

uint64_t FilePayloads::append_batch(std::string_view records) {
  return write(records, "tolvane: payload batch write failed");
}

}  // namespace tolvane::storage
