// VectorFile: the append-only file of one vector field,
// "vectors_" + escaped field + ".bin" in the database directory.
//
// Records, back to back from offset 0, no file header (little-endian):
//   u64 node id | u16 count d | u16 zero | d x f32
// A later record of a node supersedes earlier ones. The first record with a
// non-zero count fixes the field's dimension; every record has that length.
// Readers look at the floats through a read-only map (MmapView) without
// copying; records appended since the last remap() are invisible until then.
// The map is shared and reaches far past the file's end (address space only;
// nothing past the visible end is read), so remap() makes appends visible
// without mapping again until the file outgrows the map.
//
// View epoch: spans from get() and for_each() point into the map. The epoch
// moves when remap() or compact() leaves the map at another address; an
// append does not move it, nor does a put over an indexed id (its older
// record stays mapped) or a remove (only the removed id's vector goes).
//
// Descriptors: a file holds none of its own. It reads and writes through a
// FilePool shared by every vector file of the database, which keeps a few
// descriptors open and reopens a file by name (relative to the directory,
// never through a link, and only the file first opened) when it needs one.
// Readers use the map alone.
//
// Field names become file names: bytes outside [A-Za-z0-9_.-] are written as
// %XX (upper-case hex), so plain names keep their plain file names. A field
// whose escaped name would make too long a file name (or the empty field)
// gets a hashed name instead, "vectors_%S" + the 64 upper-case hex digits of
// the field's SHA-256 + ".bin", which no escaped name can be ("%S" is no
// escape) and no other field's name is; the field itself is then recorded
// beside the file (the snapshot keeps it). Older builds hashed such a field
// to "vectors_%H" + 16 hex digits of its SeaHash + ".bin", which two fields
// can share: a file under that name, when the image records its field, is
// still read (and kept) as that field's file; new fields never get one.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "storage/file.h"
#include "storage/file_pool.h"
#include "storage/mmap.h"
#include "storage/vecstore.h"
#include "util/huge_array.h"
#include "util/stepped_id_map.h"

namespace tolvane::inline storage {

inline constexpr size_t kVecRecordHead = 12;
inline constexpr size_t kMaxVectorDim = 65535;

// The longest file name a vector file may have, its ".tmp" twin included.
inline constexpr size_t kMaxVectorFileName = 255;
// The longest field name a vector may be stored under: the saved index
// images keep names with 16-bit lengths.
inline constexpr size_t kMaxVectorFieldName = 65535;

std::string escape_vector_field(std::string_view field);
// None when the text holds a malformed escape.
std::optional<std::string> unescape_vector_field(std::string_view escaped);
// The file name of a new vector file of the field: escaped, or hashed by
// SHA-256 (see above).
std::string vector_file_name(std::string_view field);
// The hashed name older builds gave the field ("vectors_%H" + SeaHash).
std::string older_hashed_vector_file_name(std::string_view field);
// Whether the name is a hashed name: of vector_file_name, or of an older
// build.
bool is_hashed_vector_file_name(std::string_view name);
// Whether a directory entry is named as a field's file: an escaped name that
// is exactly what its field maps to, or a hashed name.
bool is_vector_file_name(std::string_view name);
// The field of a directory entry named "vectors_" + escaped field + ".bin"
// (exactly as vector_file_name writes it); none for a hashed name and any
// other name.
std::optional<std::string> vector_field_of_file_name(std::string_view name);
// A hashed name's field, as recorded beside the file (`recorded`, file name
// -> field); none when it is not recorded there or the field's name (new or
// older) is another. An escaped name is decoded as above.
std::optional<std::string> vector_field_of_file_name(
    std::string_view name, const absl::flat_hash_map<std::string, std::string>& recorded);

// One record's bytes.
std::string encode_vector_record(uint64_t id, std::span<const float> v);

// The records of a vector file held in memory (a fetched object), read by
// the rules of VectorFile::open: records from offset 0, the first non-empty
// one fixing the dimension, records of another length skipped, and the
// records end at a count of 0 or at a record that would run past the bytes.
// Every record is checked against the bytes before it is read. Calls
// `record` in file order (a later record of an id supersedes an earlier
// one) and returns the length of the whole records read.
uint64_t decode_vector_records(std::string_view bytes,
                               const std::function<void(uint64_t, std::vector<float>)>& record);

// Whether a vector may be stored in a field whose dimension is dim (0 while
// unfixed): not empty, at most 65535 components, all finite, and of the
// field's dimension. The error says which rule failed.
Status vector_acceptable(std::string_view field, uint32_t dim, std::span<const float> v);

class VectorFile {
 public:
  // Opens (creating when missing, never following a link) the field's file in
  // the pool's directory and indexes its records. A torn last record, or
  // anything after a record with count 0, is cut off so that later appends
  // follow whole records. With `truncate`, the file is emptied first.
  static Result<std::unique_ptr<VectorFile>> open(std::shared_ptr<FilePool> pool,
                                                  std::string_view field, bool truncate = false);
  // The same for the file `file_name` of the pool's directory, a name that
  // is_vector_file_name accepts (an older build's hashed name included).
  static Result<std::unique_ptr<VectorFile>> open_file(std::shared_ptr<FilePool> pool,
                                                       const std::string& file_name,
                                                       bool truncate = false);
  // The same with a pool of its own over `dir` (one descriptor).
  static Result<std::unique_ptr<VectorFile>> open(std::shared_ptr<Env> env,
                                                  const std::string& dir,
                                                  std::string_view field, bool truncate = false);
  ~VectorFile();
  VectorFile(const VectorFile&) = delete;
  VectorFile& operator=(const VectorFile&) = delete;

  uint32_t dim() const { return dim_; }
  // Fixes the dimension of a file that holds no record yet, as a field
  // whose vectors were all removed keeps the dimension they had.
  void keep_dim(uint32_t dim) {
    if (dim_ == 0) dim_ = dim;
  }
  uint64_t end() const { return end_; }
  size_t count() const { return index_.size(); }
  const std::string& path() const { return file_.path; }
  const std::string& file_name() const { return file_.name; }
  bool contains(uint64_t id) const { return index_.contains(id); }

  // Appends a record and points the id at it. A write failure (or a file
  // that cannot be opened again) throws
  // StorageFailure "tolvane: vector disk write failed: ..."; the index and
  // end stay as they were. The caller checks vector_acceptable first.
  void put(uint64_t id, std::span<const float> v);
  // Forgets the id; its records stay in the file until compact().
  void remove(uint64_t id);
  // Extends the map over every record written so far.
  void remap();
  // The id's floats inside the map; none when unindexed or beyond the map.
  std::optional<std::span<const float>> get(uint64_t id) const;
  // Every indexed id whose record lies inside the map (unspecified order).
  void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const;
  // Rewrites the file with only the latest record of each indexed id:
  // write_compacted to "<file>.tmp", renamed over the file, then install.
  Status compact();

  // Calls f with the indexed records inside the map, in batches, in file
  // order (so that a scan streams through the map).
  void scan(VectorBatchFn f) const;
  // The floats of the listed ids that are indexed and inside the map, in
  // batches, in list order.
  void gather(std::span<const uint64_t> ids, VectorBatchFn f) const;

  // A record of the file: where it starts and whose it is. `off` is kGone
  // once a later record of the id (or its removal) supersedes it.
  struct Record {
    uint64_t off;
    uint64_t id;
  };
  static constexpr uint64_t kGone = UINT64_MAX;

  // A compacted copy of the file, written but not yet in use.
  struct Compacted {
    HugeArray<Record> records;                      // the copy's records, in order
    SteppedIdMap<uint64_t> index;                   // id -> its place in records
    uint64_t end = 0;                               // the copy's length
  };
  // Writes the latest record of each indexed id to the entry `tmp_name` of
  // the file's directory (created or truncated), in file order, and syncs
  // and closes it; changes nothing here. A record that cannot be read is an
  // error naming the file; a record holding a NaN or infinite component is
  // the error `non_finite(id)`.
  Result<Compacted> write_compacted(std::string_view tmp_name,
                                    const std::function<Error(uint64_t)>& non_finite) const;
  // Adopts the copy once it has been renamed over this file's path: reopens
  // the path and reads through the copy's index. A failure leaves the store
  // reading its old file through the old map (so nothing read moves); a
  // write then fails, since the name holds another file.
  Status install(Compacted copy);
  uint64_t view_epoch() const { return epoch_; }
  // Room for records before the array of them grows (it at least doubles
  // when it does, moving its pages past 256 KiB rather than copying them).
  size_t record_capacity() const { return records_.capacity(); }
  // Whether the map of ids to records is growing (a few slots per put or
  // remove) beside the table it had.
  bool index_growing() const { return index_.growing(); }

 private:
  VectorFile(std::shared_ptr<FilePool> pool, PooledFile f);
  // The file's descriptor from the pool; throws StorageFailure when it
  // cannot be had.
  File& descriptor();
  // A new epoch when the map's base is no longer `old_base`.
  void moved_from(const uint8_t* old_base);
  std::optional<std::span<const float>> floats_at(uint64_t off) const;
  // Points the id at a new record starting at off (the record it had is
  // superseded).
  void index_record(uint64_t id, uint64_t off);

  std::shared_ptr<FilePool> pool_;
  PooledFile file_;
  uint64_t end_ = 0;
  // The indexed records in file order, superseded ones marked kGone (until
  // compact drops them), and each indexed id's place among them.
  // The map grows a few slots per put or remove (util/stepped_id_map.h), so
  // that no single put pays for refiling every id.
  HugeArray<Record> records_;
  SteppedIdMap<uint64_t> index_;
  uint32_t dim_ = 0;
  std::optional<MmapView> map_;
  uint64_t visible_end_ = 0;  // end_ as of the last remap: what readers see
  uint64_t epoch_;
};

}  // namespace tolvane::storage
