// Vector files: record format, open-time scan with torn-tail cut, appends,
// mapped reads and compaction.
#include "storage/vecfile.h"

#include "storage/vecstore.h"
#include "util/seahash.h"
#include "util/sha256.h"
#include "util/coding.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tolvane::inline storage {

namespace {

// How far a vector file's map reaches at least: address space only (the
// pages past the file's end are never read), so that a file growing below
// it is remapped in place of the old map without its vectors moving, and a
// proximity graph over it keeps its view.
constexpr uint64_t kMapReach = uint64_t(1) << 34;

// A shared map of the file reaching `want` bytes, or kMapReach when that is
// more; failing that, one of `want`, then of `least` bytes.
std::optional<MmapView> map_reaching(const File& f, uint64_t want, uint64_t least) {
  if (want < kMapReach) {
    if (auto m = MmapView::try_new(f, kMapReach, true)) return m;
  }
  if (auto m = MmapView::try_new(f, want, true)) return m;
  return MmapView::try_new(f, least, true);
}

bool plain_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '-';
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::string_view kPrefix = "vectors_";
constexpr std::string_view kSuffix = ".bin";
constexpr std::string_view kTempSuffix = ".tmp";
// Start a hashed name: '%' followed by a letter that is no hex digit. The
// SHA-256 form is written; the SeaHash form only read.
constexpr std::string_view kHashedMark = "%S";
constexpr std::string_view kOlderHashedMark = "%H";

std::string hashed_name(std::string_view mark, std::string_view hex_digits) {
  std::string n(kPrefix);
  n += mark;
  n += hex_digits;
  n += kSuffix;
  return n;
}

// Whether the name is "vectors_" + mark + `digits` upper-case hex digits + ".bin".
bool hashed_form(std::string_view name, std::string_view mark, size_t digits) {
  if (name.size() != kPrefix.size() + mark.size() + digits + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view mid = name.substr(kPrefix.size(), mark.size() + digits);
  if (!mid.starts_with(mark)) return false;
  return std::all_of(mid.begin() + mark.size(), mid.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

std::string escape_vector_field(std::string_view field) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(field.size());
  for (unsigned char c : field) {
    if (plain_byte(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> unescape_vector_field(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_val(s[i + 1]), lo = hex_val(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string vector_file_name(std::string_view field) {
  std::string escaped = escape_vector_field(field);
  if (field.empty() ||
      kPrefix.size() + escaped.size() + kSuffix.size() + kTempSuffix.size() > kMaxVectorFileName) {
    return hashed_name(kHashedMark, sha256_hex(field));
  }
  std::string n(kPrefix);
  n += escaped;
  n += kSuffix;
  return n;
}

std::string older_hashed_vector_file_name(std::string_view field) {
  static const char* hex = "0123456789ABCDEF";
  const uint64_t h = seahash(field);
  std::string digits;
  for (int shift = 60; shift >= 0; shift -= 4) digits.push_back(hex[(h >> shift) & 15]);
  return hashed_name(kOlderHashedMark, digits);
}

bool is_hashed_vector_file_name(std::string_view name) {
  return hashed_form(name, kHashedMark, 64) || hashed_form(name, kOlderHashedMark, 16);
}

std::optional<std::string> vector_field_of_file_name(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  auto field =
      unescape_vector_field(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
  // Only the name the field maps to: not a hashed name, not another
  // spelling of the field (lower-case escapes, escaped plain bytes).
  if (!field || vector_file_name(*field) != name) return std::nullopt;
  return field;
}

std::optional<std::string> vector_field_of_file_name(
    std::string_view name, const absl::flat_hash_map<std::string, std::string>& recorded) {
  if (!is_hashed_vector_file_name(name)) return vector_field_of_file_name(name);
  auto it = recorded.find(absl::string_view(name.data(), name.size()));
  if (it == recorded.end()) return std::nullopt;
  if (vector_file_name(it->second) != name && older_hashed_vector_file_name(it->second) != name)
    return std::nullopt;
  return it->second;
}

bool is_vector_file_name(std::string_view name) {
  return is_hashed_vector_file_name(name) || vector_field_of_file_name(name).has_value();
}

std::string encode_vector_record(uint64_t id, std::span<const float> v) {
  std::string r(kVecRecordHead + 4 * v.size(), '\0');
  store_le64(r.data(), id);
  store_le(r.data() + 8, v.size(), 2);
  if (!v.empty()) std::memcpy(r.data() + kVecRecordHead, v.data(), 4 * v.size());
  return r;
}

Status vector_acceptable(std::string_view field, uint32_t dim, std::span<const float> v) {
  std::string f(field);
  if (v.empty()) return Error::io("vector for field '" + f + "' is empty");
  if (v.size() > kMaxVectorDim)
    return Error::io("vector for field '" + f + "' has " + std::to_string(v.size()) +
                     " components; at most 65535 are allowed");
  if (dim != 0 && v.size() != dim)
    return Error::io("vector dimension mismatch for field '" + f + "': expected " +
                     std::to_string(dim) + ", got " + std::to_string(v.size()));
  for (float x : v)
    if (!std::isfinite(x))
      return Error::io("vector for field '" + f + "' has a NaN or infinite component");
  return {};
}

VectorFile::VectorFile(std::shared_ptr<FilePool> pool, PooledFile f)
    : pool_(std::move(pool)), file_(std::move(f)), epoch_(next_view_epoch()) {}

VectorFile::~VectorFile() {
  map_.reset();
  pool_->close(file_);
}

File& VectorFile::descriptor() {
  auto f = pool_->get(file_);
  if (!f.ok()) throw StorageFailure("tolvane: vector disk write failed: " + f.error().text);
  return **f;
}

void VectorFile::moved_from(const uint8_t* old_base) {
  if ((map_ ? map_->data() : nullptr) != old_base) epoch_ = next_view_epoch();
}

uint64_t decode_vector_records(std::string_view bytes,
                               const std::function<void(uint64_t, std::vector<float>)>& record) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t len = bytes.size();
  uint64_t pos = 0;
  uint32_t dim = 0;
  while (len - pos >= kVecRecordHead) {
    const unsigned char* head = p + pos;
    const uint32_t count = load_le16(head + 8);
    if (count == 0) break;
    const uint64_t body = 4 * uint64_t(count);
    if (len - pos - kVecRecordHead < body) break;
    if (dim == 0) dim = count;
    if (count == dim) {
      uint64_t id = load_le64(head);
      std::vector<float> v(count);
      std::memcpy(v.data(), head + kVecRecordHead, size_t(body));
      record(id, std::move(v));
    }
    pos += kVecRecordHead + body;
  }
  return pos;
}

Result<std::unique_ptr<VectorFile>> VectorFile::open(std::shared_ptr<Env> env,
                                                     const std::string& dir,
                                                     std::string_view field, bool truncate) {
  auto pool = FilePool::open_dir(std::move(env), dir, 1);
  if (!pool.ok()) return pool.error();
  return open(std::move(*pool), field, truncate);
}

Result<std::unique_ptr<VectorFile>> VectorFile::open(std::shared_ptr<FilePool> pool,
                                                     std::string_view field, bool truncate) {
  return open_file(std::move(pool), vector_file_name(field), truncate);
}

Result<std::unique_ptr<VectorFile>> VectorFile::open_file(std::shared_ptr<FilePool> pool,
                                                          const std::string& file_name,
                                                          bool truncate) {
  auto added = pool->add(file_name, O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0));
  if (!added.ok()) return added.error();
  Env& env = pool->env();
  std::unique_ptr<VectorFile> vf(new VectorFile(pool, std::move(*added)));
  auto file = pool->get(vf->file_);
  if (!file.ok()) return file.error();
  File& f = **file;
  auto len = env.size(f);
  if (!len.ok()) return file_error("reading the size of", vf->path(), len.error());
  uint64_t pos = 0;
  unsigned char head[kVecRecordHead];
  while (*len - pos >= kVecRecordHead) {
    if (!env.read_exact_at(f, head, kVecRecordHead, pos)) break;
    uint32_t count = load_le16(head + 8);
    if (count == 0) break;
    uint64_t rec_end = pos + kVecRecordHead + 4 * uint64_t(count);
    if (rec_end > *len) break;
    if (vf->dim_ == 0) vf->dim_ = count;
    uint64_t id = load_le64(head);
    if (count == vf->dim_) vf->index_record(id, pos);
    pos = rec_end;
  }
  if (pos < *len) {
    // A torn or unreadable tail: later appends must follow the last whole record.
    if (auto st = env.truncate(f, pos); !st.ok()) {
      return file_error("truncating", vf->path(), st.error());
    }
  }
  vf->end_ = pos;
  if (pos > 0) vf->map_ = map_reaching(f, pos, pos);
  vf->visible_end_ = vf->map_ ? pos : 0;
  return vf;
}

void VectorFile::put(uint64_t id, std::span<const float> v) {
  if (v.empty() || v.size() > kMaxVectorDim || (dim_ != 0 && v.size() != dim_))
    throw StorageFailure("tolvane: vector disk write failed: vector of " +
                         std::to_string(v.size()) + " components does not fit the field");
  std::string rec = encode_vector_record(id, v);
  File& f = descriptor();
  auto st = pool_->env().write_at(f, rec.data(), rec.size(), end_);
  if (!st.ok()) throw StorageFailure("tolvane: vector disk write failed: " + st.error().text);
  if (dim_ == 0) dim_ = uint32_t(v.size());
  index_record(id, end_);
  end_ += rec.size();
}

void VectorFile::index_record(uint64_t id, uint64_t off) {
  // Room first, so that the push below cannot fail once the index points at
  // it; the room doubles, so a put copies no other record.
  if (records_.size() == records_.capacity())
    records_.reserve(std::max<size_t>(16, 2 * records_.capacity()));
  if (uint64_t* place = index_.find(id)) {
    records_[*place].off = kGone;
    *place = records_.size();
  } else {
    index_.insert_or_assign(id, records_.size());
  }
  records_.push_back(Record{off, id});
}

void VectorFile::remove(uint64_t id) {
  const uint64_t* place = index_.find(id);
  if (!place) return;
  records_[*place].off = kGone;
  index_.erase(id);
}

void VectorFile::remap() {
  const uint8_t* old_base = map_ ? map_->data() : nullptr;
  if (end_ == 0) {
    map_.reset();
    visible_end_ = 0;
    moved_from(old_base);
    return;
  }
  if (map_ && map_->len() >= end_) {
    visible_end_ = end_;  // the shared map already shows the appended records
    return;
  }
  // Without a descriptor (none can be opened now) the map stays as it is:
  // the records appended since stay invisible until a later remap.
  auto f = pool_->get(file_);
  if (!f.ok()) return;
  // The map reaches past the file's end, to kMapReach or twice as far as the
  // last one, so a file that grows record by record is remapped (and its
  // vectors move) once it passes kMapReach and a logarithmic number of times
  // after that.
  const uint64_t len = std::max<uint64_t>(end_, map_ ? 2 * map_->len() : end_);
  map_.reset();
  map_ = map_reaching(**f, len, end_);
  visible_end_ = map_ ? end_ : 0;
  moved_from(old_base);
}

std::optional<std::span<const float>> VectorFile::floats_at(uint64_t off) const {
  if (!map_ || dim_ == 0) return std::nullopt;
  // Only records below the end of the last remap are visible (the map itself
  // may reach past the file's end).
  const uint64_t n = 4 * uint64_t(dim_);
  if (off > visible_end_ || kVecRecordHead + n > visible_end_ - off) return std::nullopt;
  auto s = map_->slice(off + kVecRecordHead, n);
  if (!s) return std::nullopt;
  return std::span<const float>(reinterpret_cast<const float*>(s->data()), dim_);
}

std::optional<std::span<const float>> VectorFile::get(uint64_t id) const {
  const uint64_t* place = index_.find(id);
  if (!place) return std::nullopt;
  return floats_at(records_[*place].off);
}

void VectorFile::for_each(
    const std::function<void(uint64_t, std::span<const float>)>& f) const {
  if (!map_) return;
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (r.off == kGone) continue;
    if (auto v = floats_at(r.off)) f(r.id, *v);
  }
}

void VectorFile::scan(VectorBatchFn f) const {
  if (!map_ || dim_ == 0) return;
  BatchSink sink(dim_, f);
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (r.off == kGone) continue;
    auto v = floats_at(r.off);
    if (!v) break;  // this record and every later one lie beyond the map
    sink.add(r.id, v->data());
  }
  sink.flush();
}

void VectorFile::gather(std::span<const uint64_t> ids, VectorBatchFn f) const {
  if (!map_ || dim_ == 0) return;
  BatchSink sink(dim_, f);
  // Each id is first tried on the record after the last one found (lists
  // often follow file order), over at most a few superseded ones, and looked
  // up only when that record is another id's.
  size_t next = 0;
  for (uint64_t id : ids) {
    for (size_t skipped = 0; next < records_.size() && records_[next].off == kGone && skipped < 8;
         ++skipped)
      ++next;
    size_t at;
    if (next < records_.size() && records_[next].id == id && records_[next].off != kGone) {
      at = next;
    } else {
      const uint64_t* place = index_.find(id);
      if (!place) continue;
      at = *place;
    }
    next = at + 1;
    if (auto v = floats_at(records_[at].off)) sink.add(id, v->data());
  }
  sink.flush();
}

Result<VectorFile::Compacted> VectorFile::write_compacted(
    std::string_view tmp_name, const std::function<Error(uint64_t)>& non_finite) const {
  Env& env = pool_->env();
  auto tmp = pool_->open_unpooled(tmp_name, O_RDWR | O_CREAT | O_TRUNC);
  if (!tmp.ok()) return tmp.error();
  const std::string& tmp_path = tmp->path();
  // Records in file order, so that the old file is read front to back.
  const size_t rec_len = kVecRecordHead + 4 * size_t(dim_);
  constexpr size_t kChunk = size_t(1) << 22;
  Compacted out;
  out.index.reserve(index_.size());
  out.records.reserve(index_.size());
  std::string buf;
  buf.reserve(std::min<size_t>(index_.size() * rec_len, kChunk + rec_len));
  std::string rec(rec_len, '\0');
  float x;
  for (size_t i = 0; i < records_.size(); ++i) {
    const auto [off, id] = records_[i];
    if (off == kGone) continue;
    std::string_view bytes;
    std::optional<std::string_view> mapped =
        map_ && off <= visible_end_ && rec_len <= visible_end_ - off ? map_->slice(off, rec_len)
                                                                      : std::nullopt;
    if (mapped) {
      bytes = *mapped;
    } else {
      // Beyond the map: read through the file's descriptor.
      auto f = pool_->get(file_);
      if (!f.ok()) return f.error();
      if (!env.read_exact_at(**f, rec.data(), rec_len, off))
        return Error::io("vector file " + path() + ": record at " + std::to_string(off) +
                         " cannot be read");
      bytes = rec;
    }
    for (size_t k = kVecRecordHead; k < rec_len; k += 4) {
      std::memcpy(&x, bytes.data() + k, 4);
      if (!std::isfinite(x)) return non_finite(id);
    }
    buf.append(bytes);
    out.index.insert_or_assign(id, out.records.size());
    out.records.push_back(Record{out.end, id});
    out.end += rec_len;
    if (buf.size() >= kChunk) {
      if (auto st = env.write_at(*tmp, buf.data(), buf.size(), out.end - buf.size()); !st.ok())
        return file_error("writing", tmp_path, st.error());
      buf.clear();
    }
  }
  if (!buf.empty()) {
    if (auto st = env.write_at(*tmp, buf.data(), buf.size(), out.end - buf.size()); !st.ok())
      return file_error("writing", tmp_path, st.error());
  }
  if (auto st = env.sync_all(*tmp); !st.ok()) return file_error("syncing", tmp_path, st.error());
  return out;
}

Status VectorFile::install(Compacted copy) {
  // The name now holds the copy: the descriptor of the old file goes.
  PooledFile next = file_;
  TV_TRY(pool_->replace(next));
  auto f = pool_->get(next);
  if (!f.ok()) return f.error();
  map_.reset();
  file_ = std::move(next);
  records_ = std::move(copy.records);
  index_ = std::move(copy.index);
  end_ = copy.end;
  map_ = end_ > 0 ? map_reaching(**f, end_, end_) : std::nullopt;
  visible_end_ = map_ ? end_ : 0;
  epoch_ = next_view_epoch();
  return {};
}

Status VectorFile::compact() {
  const std::string path = this->path();
  const std::string tmp_name = file_name() + std::string(kTempSuffix);  // "vectors_<field>.bin.tmp"
  const std::string tmp_path = path_join(pool_->dir_path(), tmp_name);
  auto copy = write_compacted(tmp_name, [&](uint64_t id) {
    return Error::io("vector file " + path + ": the record of node " + std::to_string(id) +
                     " holds a NaN or infinite component");
  });
  if (!copy.ok()) return copy.error();
  TV_TRY(pool_->env().rename(tmp_path, path));
  (void)pool_->env().sync_dir(pool_->dir_path());
  return install(std::move(*copy));
}

}  // namespace tolvane::storage
