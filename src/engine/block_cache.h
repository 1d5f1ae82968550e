// BlockCache: the read-through cache of a remote image's "payloads.bin".
//
// The object is read in blocks of 64 KiB: block b covers bytes
// [b * 65536, min((b + 1) * 65536, object size)), the last one may be shorter.
// A missing block is fetched whole with one ranged read and kept in a RAM
// tier (least recently used evicted first, bounded by the RAM budget). With a
// cache directory, a block evicted from RAM is spilled to a disk tier of block
// files, itself bounded by the disk budget (least recently used file deleted
// first; the tier may pass the budget by the one block being spilled), and
// files found there at creation are adopted, so a later open of the same
// image reads them instead of fetching.
//
// On-disk layout, under the caller's cache directory:
//   payloads/<image id>/<block number>.blk
// The image id (remote_image_id) names the image the blocks came from, so a
// directory shared by several images never serves one image's bytes for
// another's. A block file holds exactly its block's bytes, nothing else; its
// name is the block number in decimal without leading zeros. Directories the
// cache creates get mode 0700, and "payloads" and the image directory are
// refused when they are symbolic links. A block file is written to a fresh
// temporary file (mode 0600) in the image directory and renamed into place;
// block files are opened without following links. Only canonical names are
// adopted; a file whose length is not its block's length is deleted (at
// adoption, or when read) and the block fetched again. Other files in the
// directory are left alone. The cache directory, "payloads" and the image
// directory must each be owned by this process's user and not writable by
// others; any other is refused ("creating cache dir: <path>: ...").
//
// With the image's block checksums (check_blocks), every block is checked
// when it comes in, fetched or read from its file: a block file that does
// not match is deleted and the block fetched again; a fetched block that
// does not match is an error (the object differs from the image that
// recorded the checksums) and is not cached.
//
// Not thread-safe: the remote payload backend keeps it behind its mutex.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "storage/block_checks.h"
#include "storage/file.h"
#include "util/result.h"

namespace tolvane::inline engine {

inline constexpr uint64_t kCacheBlockSize = uint64_t(1) << 16;
inline constexpr uint64_t kDefaultRamBudget = uint64_t(256) << 20;

// Reads [offset, offset + len) of the remote object; the answer must hold
// exactly len bytes (the cache checks). The remote open binds the object-store
// client's ranged read.
using RangeFetcher = std::function<Result<std::string>(uint64_t offset, uint64_t len)>;

// Counters for tests and benchmarks.
struct BlockCacheStats {
  uint64_t fetches = 0;         // ranged reads asked of the fetcher (failed ones included)
  uint64_t fetched_bytes = 0;   // bytes received from successful ones
  uint64_t disk_reads = 0;      // blocks read back from block files
  uint64_t spills = 0;          // block files written
  uint64_t disk_evictions = 0;  // block files deleted to keep within the disk budget
  uint64_t dropped_files = 0;   // block files deleted for a wrong length, a failed read or a wrong checksum
  uint64_t adopted = 0;         // block files adopted at creation
};

class BlockCache {
 public:
  // A cache over an object of `object_size` bytes. With `cache_dir`, the disk
  // tier lives in cache_dir/"payloads"/<image_id>/, created as needed (with
  // missing parents of cache_dir), and its block files are adopted; a failure
  // there is "creating cache dir: ...". `disk_budget` bounds the disk tier
  // (unused without a directory). `image_id` must be remote_image_id's form
  // (16 lower-case hex digits). `env` defaults to the operating system's.
  static Result<std::unique_ptr<BlockCache>> create(
      RangeFetcher fetch, uint64_t object_size, uint64_t disk_budget,
      std::optional<std::filesystem::path> cache_dir, std::string image_id,
      uint64_t ram_budget = kDefaultRamBudget, std::shared_ptr<storage::Env> env = nullptr);

  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The bytes of [offset, offset + len), cut at the end of the object: empty
  // for len 0 (no fetch, whatever the offset) and for an offset at or past
  // the end. A fetch that fails, or answers with the wrong length, is the
  // error (its text as the fetcher gave it); nothing is cached for that block
  // and a later read tries it again.
  Result<std::string> get_raw_at(uint64_t offset, uint64_t len);

  // From now on every block that comes in is checked against `crcs`.
  void check_blocks(BlockCrcs crcs) { checks_ = std::move(crcs); }

  uint64_t object_size() const { return object_size_; }
  const BlockCacheStats& stats() const { return stats_; }
  uint64_t ram_used() const { return ram_used_; }
  uint64_t disk_used() const { return disk_used_; }
  size_t ram_blocks() const { return ram_lru_.size(); }
  // The image directory of the disk tier; empty without a cache directory.
  const std::string& block_dir() const { return dir_; }

 private:
  // One block held by a tier. In RAM: `bytes` and a place in ram_lru_. With
  // a block file: its size, and while the block is not in RAM a place in
  // disk_lru_ (only files whose block is not in RAM are deletion candidates).
  struct Entry {
    std::string bytes;
    bool in_ram = false;
    bool on_disk = false;
    uint64_t file_size = 0;
    std::list<uint64_t>::iterator ram_pos;
    std::list<uint64_t>::iterator disk_pos;
  };

  BlockCache(RangeFetcher fetch, uint64_t object_size, uint64_t disk_budget, uint64_t ram_budget,
             std::shared_ptr<storage::Env> env)
      : fetch_(std::move(fetch)),
        env_(std::move(env)),
        object_size_(object_size),
        disk_budget_(disk_budget),
        ram_budget_(ram_budget) {}

  uint64_t block_len(uint64_t b) const;
  std::string block_path(uint64_t b) const;
  Status prepare_dir(const std::filesystem::path& cache_dir, const std::string& image_id);
  void adopt();
  // The block's bytes in RAM, loaded from its file or fetched as needed.
  Result<const std::string*> block(uint64_t b);
  std::optional<std::string> read_file(uint64_t b);
  void insert_ram(uint64_t b, Entry& e, std::string bytes);
  void evict_one_from_ram();
  void spill(uint64_t b, Entry& e);
  void make_disk_room(uint64_t need);
  // Forgets the block's file (deleting it), keeping a RAM copy if there is one.
  void drop_file(uint64_t b, Entry& e);
  void forget_if_unused(uint64_t b, const Entry& e);

  RangeFetcher fetch_;
  std::shared_ptr<storage::Env> env_;
  uint64_t object_size_;
  uint64_t disk_budget_;
  uint64_t ram_budget_;
  std::string dir_;  // image directory; empty = no disk tier
  std::optional<BlockCrcs> checks_;
  absl::flat_hash_map<uint64_t, Entry> blocks_;
  std::list<uint64_t> ram_lru_;   // blocks in RAM, least recently used first
  std::list<uint64_t> disk_lru_;  // files of blocks not in RAM, least recently used first
  uint64_t ram_used_ = 0;
  uint64_t disk_used_ = 0;
  BlockCacheStats stats_;
};

// The identity of a remote image's payload blocks: 16 lower-case hex digits
// of the SeaHash of the endpoint ("" for the provider's default), the bucket,
// the payload object's key, the manifest generation and the "payloads.bin"
// segment's size and CRC-32. Each text is length-prefixed, so no two
// different tuples share an encoding.
std::string remote_image_id(std::string_view endpoint, std::string_view bucket,
                            std::string_view payload_key, uint64_t generation,
                            uint64_t payload_size, uint32_t payload_crc32);

}  // namespace tolvane::engine
