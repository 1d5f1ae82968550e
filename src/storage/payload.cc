/*
 * Holds document records in memory and converts them between stored forms. MemoryPayloads appends
 * records into fixed-capacity chunks, finding a record's chunk by binary search on chunk start
 * offsets. It prepares the next huge chunk a little on each append, and frees dropped chunks
 * later, in steps. PayloadStore encodes documents only when compress is set, and passes the bytes
 * to its backend. Reads try a copy-free view first, fall back to a copying read, then turn the
 * bytes into text or a JSON value by their first byte.
 */
#include "storage/payload.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "storage/tvbin.h"

namespace tolvane::inline storage {

// ---------------------------------------------------------------- memory backend

std::optional<std::string> MemoryPayloads::read(uint64_t offset, uint32_t len) const {
  auto v = view(offset, len);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string_view> MemoryPayloads::view(uint64_t offset, uint32_t len) const {
  // Written without offset + len so that the sum cannot overflow. A zero length inside [0, end()]
  // gives an empty view, even below begin().
  if (offset > end_ || len > end_ - offset) return std::nullopt;
  if (len == 0) return std::string_view();
  // The last chunk starting at or before offset.
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), offset,
                             [](uint64_t off, const Chunk& c) { return off < c.start; });
  if (it == chunks_.begin()) return std::nullopt;
  // upper_bound gives the first chunk that starts after offset, so the one before is the only
  // candidate. For example, with chunks at 0 and 1048576, offset 1048600 lands in the second chunk
  // at rel 24. Landing on begin means the offset was dropped.
  --it;
  uint64_t rel = offset - it->start;
  // Fails for a range that runs into the unfilled tail or past the chunk; records never span
  // chunks.
  if (rel > it->bytes.size() || len > it->bytes.size() - rel) return std::nullopt;
  return std::string_view(it->bytes.data() + rel, len);
}

void MemoryPayloads::prefetch(uint64_t offset, uint32_t len) const {
  if (auto v = view(offset, len)) prefetch_front(*v);
}

MemoryPayloads::Bytes::Bytes(size_t capacity, bool advised) : capacity_(capacity) {
  if (capacity < kHugePage) {
    data_ = static_cast<char*>(::operator new(capacity));
  } else {
    // The destructor picks the freeing routine by the same capacity test, so the two must agree.
    data_ = static_cast<char*>(huge_page_alloc(capacity, advised));
  }
}

MemoryPayloads::Bytes::~Bytes() {
  if (!data_) return;
  if (capacity_ < kHugePage) {
    ::operator delete(data_);
  } else {
    huge_page_free(data_, capacity_);
  }
}

void MemoryPayloads::Bytes::append(std::string_view more) {
  // There is no room check here; MemoryPayloads::append starts a new chunk whenever the record
  // would not fit.
  std::memcpy(data_ + size_, more.data(), more.size());
  size_ += more.size();
}

void MemoryPayloads::prepare_step() {
  if (end_ - begin_ < kHugePage || chunks_.empty()) return;
  const Bytes& last = chunks_.back().bytes;
  if (!spare_.data()) {
    // A spare is started only once the chunk being filled has less than half a huge page free.
    if (2 * (last.capacity() - last.size()) > kHugePage) return;
    spare_ = Bytes(kHugePage, false);
    spare_touched_ = 0;
  }
  if (spare_touched_ == kHugePage) return;
  // A write per small page faults it in; the kernel's pages are zero.
  constexpr size_t kPage = 4096;
  // Each call touches kPrepareStep bytes, one write per 4096-byte page. The spare is therefore
  // fully touched after kHugePage / kPrepareStep appends, and only then advised as huge pages.
  const size_t end = std::min(kHugePage, spare_touched_ + kPrepareStep);
  for (size_t at = spare_touched_; at < end; at += kPage) {
    // The volatile store keeps the compiler from dropping writes whose value is never read.
    reinterpret_cast<volatile char*>(spare_.data())[at] = 0;
  }
  spare_touched_ = end;
  if (spare_touched_ == kHugePage) advise_huge_pages(spare_.data(), kHugePage);
}

uint64_t MemoryPayloads::append(std::string_view record) {
  uint64_t at = end_;
  // An empty record takes no space, so it shares its offset with the next record.
  if (record.empty()) return at;
  if (sealed_ || chunks_.empty() ||
      chunks_.back().bytes.capacity() - chunks_.back().bytes.size() < record.size()) {
    // Chunks of kChunk are used until the held bytes reach kHugePage, then huge ones, but never
    // smaller than the record. A record larger than kHugePage gets a fresh mapping rather than the
    // spare. The old chunk's free tail is left unused.
    const size_t room = std::max(end_ - begin_ < kHugePage ? kChunk : kHugePage, record.size());
    Chunk c{end_, {}};
    if (room == kHugePage && spare_.data()) {
      // The spare may be only partly touched. Moving it out leaves spare_ empty, so prepare_step
      // starts a new one later.
      c.bytes = std::move(spare_);
      spare_touched_ = 0;
    } else {
      c.bytes = Bytes(room, true);
    }
    chunks_.push_back(std::move(c));
    sealed_ = false;
  }
  chunks_.back().bytes.append(record);
  end_ += record.size();
  prepare_step();
  return at;
}

void MemoryPayloads::drop_before(uint64_t offset) {
  size_t n = 0;
  while (n < chunks_.size() && chunks_[n].start + chunks_[n].bytes.size() <= offset) ++n;
  if (n == 0) return;
  // Moved aside rather than freed, so that release_step can give the memory back a few chunks at a
  // time.
  for (size_t i = 0; i < n; ++i) dropped_.push_back(std::move(chunks_[i]));
  chunks_.erase(chunks_.begin(), chunks_.begin() + ptrdiff_t(n));
  begin_ = chunks_.empty() ? end_ : std::min(chunks_.front().start, end_);
  if (chunks_.empty()) sealed_ = false;
}

bool MemoryPayloads::release_step(size_t chunks) {
  // Frees from the back of dropped_. The vector's own storage is released once it is empty.
  for (; chunks > 0 && !dropped_.empty(); --chunks) dropped_.pop_back();
  if (dropped_.empty()) dropped_.shrink_to_fit();
  return dropped_.empty();
}

// ---------------------------------------------------------------- record forms

std::optional<std::string> zstd_decompress_bounded(std::string_view frame, size_t limit) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  size_t cap = limit;
  if (size != ZSTD_CONTENTSIZE_UNKNOWN) {
    // A declared size over the limit fails before anything is allocated. An unknown size gets a
    // buffer of the limit, and a frame that decompresses to more than that fails.
    if (size > limit) return std::nullopt;
    cap = size_t(size);
  }
  std::string out(cap, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

std::string encode_payload_record(std::string_view doc, bool compress) {
  if (compress && !doc.empty() && doc.size() <= 65536 && doc[0] == '{') {
    std::string out(1 + ZSTD_compressBound(doc.size()), '\0');
    out[0] = char(kCompressedRecordTag);
    size_t n = ZSTD_compress(out.data() + 1, out.size() - 1, doc.data(), doc.size(), 3);
    // The encoded record is kept only when strictly smaller. For example, a 1000-byte document
    // that compresses to 999 bytes gives 1000 bytes with the tag, so it is stored raw.
    if (!ZSTD_isError(n) && n + 1 < doc.size()) {
      out.resize(n + 1);
      return out;
    }
  }
  return std::string(doc);
}

std::optional<std::string> PayloadStore::record_text(std::string_view stored) const {
  if (stored.empty()) return std::string();
  auto tag = static_cast<unsigned char>(stored[0]);
  if (tag == kCompressedRecordTag) return zstd_decompress_bounded(stored.substr(1), kCompressedRecordLimit);
  if (tag == kBinaryRecordTag) return tvbin::record_to_json_text(stored, field_table);
  return std::string(stored);
}

std::optional<Json> PayloadStore::record_value(std::string_view stored) const {
  // Unlike record_text, the empty record has no value, so a zero-length get gives none.
  if (stored.empty()) return std::nullopt;
  auto tag = static_cast<unsigned char>(stored[0]);
  // Binary records are decoded straight to a value without going through text. Other forms are
  // parsed with the store's reused parser scratch.
  if (tag == kBinaryRecordTag) return tvbin::decode_record(stored, field_table);
  std::optional<std::string> text;
  std::string_view t = stored;
  if (tag == kCompressedRecordTag) {
    text = zstd_decompress_bounded(stored.substr(1), kCompressedRecordLimit);
    if (!text) return std::nullopt;
    t = *text;
  }
  auto r = Json::parse(t, scratch_);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

JsonObject PayloadStore::binary_record_fields(std::string_view stored,
                                              const std::vector<std::string>& keys) const {
  return tvbin::get_fields(stored, keys, field_table);
}

// ---------------------------------------------------------------- store

PayloadStore::PayloadStore() : inner_(std::make_unique<MemoryPayloads>()) {}

PayloadStore::PayloadStore(std::unique_ptr<PayloadBackend> inner) : inner_(std::move(inner)) {}

PayloadLoc PayloadStore::append(std::string_view doc) {
  // With compression off, the document's bytes go to the backend without an intermediate copy.
  if (!compress) return {inner_->append(doc), uint32_t(doc.size())};
  std::string rec = encode_payload_record(doc, compress);
  return {inner_->append(rec), uint32_t(rec.size())};
}

std::vector<PayloadLoc> PayloadStore::append_batch(const std::vector<std::string_view>& docs) {
  std::vector<PayloadLoc> locs;
  if (docs.empty()) return locs;
  std::string all;
  size_t total = 0;
  for (auto d : docs) total += d.size();
  // Enough for every record, because encode_payload_record never returns a record longer than its
  // document.
  all.reserve(total);
  locs.reserve(docs.size());
  uint64_t rel = 0;
  std::string rec;
  for (auto d : docs) {
    // Records are the documents themselves unless compression is on.
    if (compress) rec = encode_payload_record(d, compress);
    const std::string_view r = compress ? std::string_view(rec) : d;
    locs.push_back({rel, uint32_t(r.size())});
    rel += r.size();
    all.append(r);
  }
  uint64_t base = inner_->append_batch(all);
  // Offsets were taken relative to the batch start. For example, records of 10 and 5 bytes at base
  // 100 sit at 100 and 105.
  for (auto& l : locs) l.offset += base;
  return locs;
}

std::optional<std::string> PayloadStore::get_raw_at(uint64_t offset, uint32_t len) const {
  if (len == 0) return std::string();
  return inner_->read(offset, len);
}

std::optional<Json> PayloadStore::get(uint64_t offset, uint32_t len) const {
  // Tries the copy-free view first. A backend without one falls back to a copying read, which for
  // a zero length gives the empty string and so none.
  if (auto v = inner_->view(offset, len)) return record_value(*v);
  auto bytes = get_raw_at(offset, len);
  if (!bytes) return std::nullopt;
  return record_value(*bytes);
}

std::optional<std::string> PayloadStore::get_raw(uint64_t offset, uint32_t len) const {
  if (len == 0) return std::string();
  if (auto v = inner_->view(offset, len)) return record_text(*v);
  auto bytes = inner_->read(offset, len);
  if (!bytes) return std::nullopt;
  return record_text(*bytes);
}

}  // namespace tolvane::storage
