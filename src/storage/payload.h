// PayloadStore: every node's document as one record in an append-only byte
// space, addressed by (offset, length). A record never changes once written:
// an upsert appends a new one and the old one stays until compaction (for
// the in-memory backend, until the core has copied the live records to its
// end and drops what lies before them; see CoreDB::reclaim_payloads).
//
// Record forms, by first byte: 0x02 binary (0x02, CRC-32 of the rest as u32
// LE, a binary-codec value), 0x01 compressed (0x01, one zstd frame holding the
// JSON text), anything else raw JSON text. This store writes raw records only.
//
// The bytes live in a backend (PayloadBackend): the in-memory byte buffer is
// here; file and remote backends plug in through the same interface.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/field_table.h"
#include "storage/tvbin.h"
#include "util/huge_page_allocator.h"
#include "util/json.h"

namespace tolvane::inline storage {

// The first bytes of the encoded record forms; any other first byte starts raw
// JSON text.
inline constexpr unsigned char kCompressedRecordTag = 0x01;
inline constexpr unsigned char kBinaryRecordTag = tvbin::kRecordByte;

enum class RecordForm : uint8_t { Text, Compressed, Binary };

// The form of stored bytes, by their first byte (the empty record is text).
inline RecordForm record_form(std::string_view stored) {
  if (stored.empty()) return RecordForm::Text;
  const auto tag = static_cast<unsigned char>(stored[0]);
  if (tag == kCompressedRecordTag) return RecordForm::Compressed;
  if (tag == kBinaryRecordTag) return RecordForm::Binary;
  return RecordForm::Text;
}

struct PayloadLoc {
  uint64_t offset = 0;
  uint32_t len = 0;
};

// Where the record bytes live. Reads never fail loudly (none); writes that
// fail throw StorageFailure with the backend's "tolvane: ..." text.
// Asks the CPU for the first lines of stored bytes that a read will scan
// from the front (enough for most records).
inline void prefetch_front(std::string_view bytes) {
  constexpr size_t kBytes = 512;
  for (size_t at = 0; at < bytes.size() && at < kBytes; at += 64) __builtin_prefetch(bytes.data() + at);
}

class PayloadBackend {
 public:
  virtual ~PayloadBackend() = default;
  // A copy of stored bytes [offset, offset + len); none when out of range or unreadable.
  virtual std::optional<std::string> read(uint64_t offset, uint32_t len) const = 0;
  // The same bytes without copying, when the backend holds them in memory (a
  // buffer or a map); none otherwise. Valid until the next write.
  virtual std::optional<std::string_view> view(uint64_t offset, uint32_t len) const {
    (void)offset;
    (void)len;
    return std::nullopt;
  }
  // Asks the CPU to start fetching the first bytes of [offset, offset + len)
  // when the backend holds them in memory; a hint with no effect on any
  // answer (reads nothing, checks nothing, never fails).
  virtual void prefetch(uint64_t offset, uint32_t len) const {
    (void)offset;
    (void)len;
  }
  // Appends one record; returns its offset.
  virtual uint64_t append(std::string_view record) = 0;
  // Appends records given back to back as one write; returns the first's offset.
  virtual uint64_t append_batch(std::string_view records) = 0;
  // Where the next record goes.
  virtual uint64_t end() const = 0;
  // While on, a backend may keep appended records in memory (reads see
  // them) and write them out later: when they pass a bound, before a batch,
  // and when the hold ends. A write that fails then throws StorageFailure
  // from that later call, so a hold suits only writes that are undone as a
  // group on any storage failure.
  virtual void hold_appends(bool on) { (void)on; }
};

// The in-memory backend: records back to back in one offset space, kept in
// chunks so that growing never copies what is stored. A record never spans
// two chunks; a range that does reads as none. The first chunks are of
// kChunk bytes on the heap; once the store holds kHugePage bytes, each new
// one is a 2 MiB huge-page mapping (or more, for a larger record), so that
// reads of records at random across a large store rarely miss the TLB.
// Such a chunk is made ahead of need, once the one being filled is half
// full, and its pages are touched kPrepareStep bytes per append (small
// pages, each faulted on its own), then advised as huge pages: the append
// that starts it finds it in memory instead of waiting for a whole huge
// page, which the kernel may first have to make by compacting memory.
//
// The space of records nothing addresses any more is given back from the
// front: once every live record below an offset has been copied to the end,
// the chunks below it are dropped (drop_before). Offsets are never reused;
// the store holds [begin(), end()).
class MemoryPayloads final : public PayloadBackend {
 public:
  static constexpr size_t kChunk = size_t(1) << 20;
  // Bytes of the next chunk touched per append while it is made ready.
  static constexpr size_t kPrepareStep = size_t(32) << 10;

  std::optional<std::string> read(uint64_t offset, uint32_t len) const override;
  std::optional<std::string_view> view(uint64_t offset, uint32_t len) const override;
  void prefetch(uint64_t offset, uint32_t len) const override;
  uint64_t append(std::string_view record) override;
  uint64_t append_batch(std::string_view records) override { return append(records); }
  uint64_t end() const override { return end_; }

  // The first offset still held (0 until a drop).
  uint64_t begin() const { return begin_; }
  // The next record starts a new chunk: the chunks so far then end at end().
  void seal() { sealed_ = true; }
  // Drops the chunks that end at or before `offset` (a sealed end() or the
  // start of a chunk): their offsets read as none from now on. Their memory
  // is given back by release_step.
  void drop_before(uint64_t offset);
  // Frees the memory of up to `chunks` dropped chunks; true when none is left.
  bool release_step(size_t chunks);
  // The bytes of the next huge chunk touched ahead so far (0 when none is
  // being made ready).
  size_t prepared() const { return spare_.data() ? spare_touched_ : 0; }
  // The chunks held.
  size_t chunk_count() const { return chunks_.size(); }

 private:
  // A chunk's memory: the capacity is fixed when made, never reallocated.
  // From kHugePage bytes on it is a mapping of huge_page_alloc (advised at
  // once, or once made ready); below that it is on the heap.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(size_t capacity, bool advised);
    Bytes(Bytes&& o) noexcept { swap(o); }
    Bytes& operator=(Bytes&& o) noexcept {
      Bytes gone(std::move(*this));
      swap(o);
      return *this;
    }
    ~Bytes();
    char* data() { return data_; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void append(std::string_view more);

   private:
    void swap(Bytes& o) noexcept {
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      std::swap(capacity_, o.capacity_);
    }
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };
  struct Chunk {
    uint64_t start;  // offset of its first byte
    Bytes bytes;
  };
  // Makes the next huge chunk ready a step at a time (see above).
  void prepare_step();

  std::vector<Chunk> chunks_;
  std::vector<Chunk> dropped_;  // dropped chunks whose memory is not yet freed
  Bytes spare_;                 // the next huge chunk, made ready ahead of need
  size_t spare_touched_ = 0;    // its bytes touched so far
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  bool sealed_ = false;
};

class PayloadStore {
 public:
  // An empty store over the in-memory backend, all flags off.
  PayloadStore();
  explicit PayloadStore(std::unique_ptr<PayloadBackend> inner);

  // Appends the document as a record; returns its location.
  PayloadLoc append(std::string_view doc);
  // Appends all documents with one backend write; locations in input order.
  std::vector<PayloadLoc> append_batch(const std::vector<std::string_view>& docs);

  // Exactly the stored bytes; a zero length gives the empty string.
  std::optional<std::string> get_raw_at(uint64_t offset, uint32_t len) const;
  // The record as a JSON value (none when unreadable or not JSON, or empty).
  std::optional<Json> get(uint64_t offset, uint32_t len) const;
  // The record as JSON text (raw records unchanged, not validated).
  std::optional<std::string> get_raw(uint64_t offset, uint32_t len) const;
  // Stored bytes without copying, when the backend holds them in memory.
  std::optional<std::string_view> view(uint64_t offset, uint32_t len) const {
    return inner_->view(offset, len);
  }
  void prefetch(uint64_t offset, uint32_t len) const { inner_->prefetch(offset, len); }

  // The JSON text of stored bytes already read (any record form).
  std::optional<std::string> record_text(std::string_view stored) const;
  // The JSON value of stored bytes already read (any record form).
  std::optional<Json> record_value(std::string_view stored) const;
  // The named top-level members of a binary record, in record order.
  JsonObject binary_record_fields(std::string_view stored, const std::vector<std::string>& keys) const;

  PayloadBackend& backend() { return *inner_; }
  const PayloadBackend& backend() const { return *inner_; }
  // Swaps in another backend (the directory open and compaction do), keeping the flags.
  void set_backend(std::unique_ptr<PayloadBackend> inner) {
    inner_ = std::move(inner);
    ++backend_changes_;
  }
  // How many times the backend was swapped or dropped bytes that records
  // were moved from: locations taken before may address other bytes (or
  // none) after it.
  uint64_t backend_changes() const { return backend_changes_; }
  // The backend dropped bytes whose records were moved (see backend_changes).
  void note_records_moved() { ++backend_changes_; }

  FieldTable field_table;         // field names of binary records (loaded by the directory open)
  bool compress = false;          // write compressed records where it saves space (never set)
  bool binary = false;            // compaction rewrites records in the binary form
  bool compress_strings = false;  // long-string compression of the binary codec (never set)

 private:
  mutable JsonParseScratch scratch_;  // parser working memory for record reads
  std::unique_ptr<PayloadBackend> inner_;
  uint64_t backend_changes_ = 0;
};

// The record to store for a document: the document itself, or (compress on, 1
// to 65536 bytes, an object, and smaller) 0x01 + a zstd frame.
std::string encode_payload_record(std::string_view doc, bool compress);

// Decompresses one zstd frame holding at most `limit` bytes; none on failure or overflow.
std::optional<std::string> zstd_decompress_bounded(std::string_view frame, size_t limit);

inline constexpr size_t kCompressedRecordLimit = 262144;

}  // namespace tolvane::storage
