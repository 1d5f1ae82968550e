// "edge_meta.bin": appends, mapped and positioned reads.
#include "storage/edge_meta_file.h"

#include <fcntl.h>

namespace tolvane::inline storage {

// Measures the same compact dump that store writes, so a value accepted here also passes store's
// size check.
Status edge_meta_acceptable(const Json& value) {
  size_t n = value.dump().size();
  if (n > kEdgeMetaMaxRecord)
    return Error::io("edge metadata too large: " + std::to_string(n) +
                     " bytes of JSON (at most 65535)");
  return {};
}

Result<std::unique_ptr<EdgeMetaFile>> EdgeMetaFile::open(std::shared_ptr<Env> env,
                                                         const std::string& dir) {
  // O_TRUNC empties the file at every open, matching the index, which starts empty. O_NOFOLLOW
  // refuses to open through a symbolic link.
  auto f = env->open(path_join(dir, "edge_meta.bin"), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!f.ok()) return f.error();
  return std::unique_ptr<EdgeMetaFile>(new EdgeMetaFile(std::move(env), std::move(*f)));
}

int32_t EdgeMetaFile::store(const Json& value) {
  std::string text = value.dump();
  if (text.size() > kEdgeMetaMaxRecord)
    throw StorageFailure("tolvane: edge meta disk write failed: record of " +
                         std::to_string(text.size()) + " bytes exceeds 65535");
  // Ids are int32_t, so the index stops at INT32_MAX entries.
  if (index_.size() >= size_t(INT32_MAX))
    throw StorageFailure("tolvane: edge meta disk write failed: too many records");
  // Records go at end_, the end this object tracks. The index and end_ advance only after the
  // write succeeds, so a failed write hands out no id.
  auto st = env_->write_at(file_, text.data(), text.size(), end_);
  if (!st.ok()) throw StorageFailure("tolvane: edge meta disk write failed: " + st.error().text);
  index_.push_back({end_, uint16_t(text.size())});
  end_ += text.size();
  return int32_t(index_.size() - 1);
}

std::optional<Json> EdgeMetaFile::get(int32_t id) const {
  if (id < 0 || size_t(id) >= index_.size()) return std::nullopt;
  const Entry& e = index_[size_t(id)];
  // An entry of length zero reads as none.
  if (e.len == 0) return std::nullopt;
  std::optional<Json> out;
  if (map_) {
    // A mapped slice is used when the map holds the record. Otherwise the read falls back to a
    // positioned read. A record that is not valid JSON yields none on either path.
    if (auto s = map_->slice(e.offset, e.len)) {
      auto j = Json::parse(*s);
      if (j.ok()) out = std::move(*j);
      return out;
    }
  }
  std::string buf(e.len, '\0');
  if (!env_->read_exact_at(file_, buf.data(), buf.size(), e.offset)) return std::nullopt;
  auto j = Json::parse(buf);
  if (j.ok()) out = std::move(*j);
  return out;
}

void EdgeMetaFile::remap() {
  if (end_ == 0) {
    map_.reset();
    return;
  }
  // A map at least end_ bytes long already covers every record and is kept. Otherwise it is
  // dropped first, and a failed try_new leaves reads on the positioned path.
  if (map_ && map_->len() >= end_) return;
  map_.reset();
  map_ = MmapView::try_new(file_, end_);
}

}  // namespace tolvane::storage
