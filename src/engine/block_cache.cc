// The two tiers of the payload block cache and the identity of its image.
//
// Recency is kept as two lists, least recently used first: one of the blocks
// in RAM, one of the block files whose block is not in RAM (only those may
// be deleted to make room; a block in RAM keeps its file). A visit moves a
// block to the end of its list, an eviction takes the front: O(1) each. A
// block evicted from RAM is always the least recently used of the blocks in
// RAM, so its file goes to the end of the file list and that list stays in
// order of last use too.
#include "engine/block_cache.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "util/seahash.h"
#include "util/coding.h"

namespace tolvane::inline engine {

namespace {

constexpr std::string_view kBlockSuffix = ".blk";
constexpr std::string_view kTempPrefix = "spill.tmp.";
constexpr std::string_view kPayloadsDir = "payloads";

Error cache_dir_error(const std::string& text) { return Error::io("creating cache dir: " + text); }

bool is_image_id(std::string_view id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The block number of a canonical block file name: decimal digits without a
// leading zero (except "0" itself), within 64 bits, then ".blk".
std::optional<uint64_t> block_of_name(std::string_view name) {
  if (name.size() <= kBlockSuffix.size() || !name.ends_with(kBlockSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kBlockSuffix.size());
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t b = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), b);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // overflow
  return b;
}

}  // namespace

Result<std::unique_ptr<BlockCache>> BlockCache::create(RangeFetcher fetch, uint64_t object_size,
                                                       uint64_t disk_budget,
                                                       std::optional<std::filesystem::path> cache_dir,
                                                       std::string image_id, uint64_t ram_budget,
                                                       std::shared_ptr<storage::Env> env) {
  if (!env) env = storage::make_posix_env();
  std::unique_ptr<BlockCache> c(
      new BlockCache(std::move(fetch), object_size, disk_budget, ram_budget, std::move(env)));
  if (cache_dir) {
    TV_TRY(c->prepare_dir(*cache_dir, image_id));
    c->adopt();
  }
  return c;
}

Status BlockCache::prepare_dir(const std::filesystem::path& cache_dir, const std::string& image_id) {
  if (cache_dir.empty()) return cache_dir_error("the cache directory is an empty path");
  // The id becomes a path component: only its own form is accepted.
  if (!is_image_id(image_id)) return cache_dir_error("invalid image id \"" + image_id + "\"");
  std::string root = cache_dir.string();
  if (auto s = env_->create_private_dirs(root); !s.ok()) return cache_dir_error(s.error().text);
  // Blocks are served from these directories: another user who can write
  // there could plant or replace them.
  if (auto s = env_->check_owned_dir(root); !s.ok()) return cache_dir_error(s.error().text);
  // The cache's own directories must be real directories: a link planted in
  // a shared cache directory would send block files elsewhere.
  std::string payloads = storage::path_join(root, kPayloadsDir);
  if (auto s = env_->create_private_dir(payloads); !s.ok()) return cache_dir_error(s.error().text);
  if (auto s = env_->check_owned_dir(payloads); !s.ok()) return cache_dir_error(s.error().text);
  std::string dir = storage::path_join(payloads, image_id);
  if (auto s = env_->create_private_dir(dir); !s.ok()) return cache_dir_error(s.error().text);
  if (auto s = env_->check_owned_dir(dir); !s.ok()) return cache_dir_error(s.error().text);
  dir_ = std::move(dir);
  return {};
}

void BlockCache::adopt() {
  auto names = env_->list_dir(dir_);
  if (!names.ok()) return;  // an unlistable directory: start with an empty disk tier
  std::vector<std::pair<uint64_t, uint64_t>> found;  // block, file size
  for (const std::string& name : *names) {
    auto b = block_of_name(name);
    if (!b) continue;  // not a block file: never touched
    std::string path = storage::path_join(dir_, name);
    auto size = env_->regular_file_size(path);
    if (!size.ok()) continue;  // a link or a special file is not adopted (nor removed)
    if (*size != block_len(*b) || *size == 0) {
      // Damaged (cut short, or past the object's end): the block is fetched again.
      (void)env_->remove(path);
      ++stats_.dropped_files;
      continue;
    }
    found.emplace_back(*b, *size);
  }
  // Adopted files count as older than every block read later; among
  // themselves, in block order.
  std::sort(found.begin(), found.end());
  for (auto [b, size] : found) {
    Entry& e = blocks_[b];
    e.on_disk = true;
    e.file_size = size;
    e.disk_pos = disk_lru_.insert(disk_lru_.end(), b);
    disk_used_ += size;
  }
  stats_.adopted = found.size();
}

uint64_t BlockCache::block_len(uint64_t b) const {
  if (object_size_ == 0 || b > (object_size_ - 1) / kCacheBlockSize) return 0;
  uint64_t start = b * kCacheBlockSize;
  return std::min(kCacheBlockSize, object_size_ - start);
}

std::string BlockCache::block_path(uint64_t b) const {
  char name[32];
  auto [end, ec] = std::to_chars(name, name + sizeof name, b);
  (void)ec;
  std::string file(name, end);
  file += kBlockSuffix;
  return storage::path_join(dir_, file);
}

Result<std::string> BlockCache::get_raw_at(uint64_t offset, uint64_t len) {
  std::string out;
  if (len == 0 || offset >= object_size_) return out;
  uint64_t remaining = std::min(len, object_size_ - offset);
  // Grown as blocks arrive, never sized up front from a caller's length.
  out.reserve(std::min(remaining, kCacheBlockSize));
  while (remaining > 0) {
    uint64_t b = offset / kCacheBlockSize;
    uint64_t pos = offset % kCacheBlockSize;
    auto bytes = block(b);
    if (!bytes.ok()) return bytes.error();
    const std::string& blk = **bytes;
    if (pos >= blk.size()) break;
    uint64_t n = std::min<uint64_t>(blk.size() - pos, remaining);
    out.append(blk, pos, n);
    offset += n;
    remaining -= n;
  }
  return out;
}

Result<const std::string*> BlockCache::block(uint64_t b) {
  // The one insertion of this call: entries are only erased from here on,
  // which leaves `e` in place.
  auto [it, inserted] = blocks_.try_emplace(b);
  Entry& e = it->second;
  if (e.in_ram) {
    ram_lru_.splice(ram_lru_.end(), ram_lru_, e.ram_pos);
    return &e.bytes;
  }
  if (e.on_disk) {
    if (auto bytes = read_file(b); bytes && (!checks_ || checks_->matches(b, *bytes))) {
      ++stats_.disk_reads;
      disk_lru_.erase(e.disk_pos);  // its block is in RAM now; the file stays
      insert_ram(b, e, std::move(*bytes));
      return &e.bytes;
    }
    drop_file(b, e);
  }
  const uint64_t want = block_len(b);
  ++stats_.fetches;
  auto got = fetch_(b * kCacheBlockSize, want);
  if (!got.ok() || got->size() != want || (checks_ && !checks_->matches(b, *got))) {
    Error err = !got.ok() ? std::move(got.error())
                : got->size() != want
                    ? Error::io("range of " + std::to_string(want) + " bytes at offset " +
                                std::to_string(b * kCacheBlockSize) + " answered with " +
                                std::to_string(got->size()) + " bytes")
                    : Error::io("the 64 KiB block at offset " + std::to_string(b * kCacheBlockSize) +
                                " does not match the checksum its image recorded");
    blocks_.erase(it);
    return err;
  }
  stats_.fetched_bytes += want;
  insert_ram(b, e, std::move(*got));
  return &e.bytes;
}

std::optional<std::string> BlockCache::read_file(uint64_t b) {
  if (dir_.empty()) return std::nullopt;
  auto f = env_->open(block_path(b), O_RDONLY | O_NOFOLLOW);
  if (!f.ok()) return std::nullopt;
  const uint64_t want = block_len(b);
  auto size = env_->size(*f);
  if (!size.ok() || *size != want) return std::nullopt;  // replaced or cut since it was listed
  std::string bytes(want, '\0');
  if (!env_->read_exact_at(*f, bytes.data(), want, 0)) return std::nullopt;
  return bytes;
}

void BlockCache::insert_ram(uint64_t b, Entry& e, std::string bytes) {
  while (ram_used_ + bytes.size() > ram_budget_ && !ram_lru_.empty()) evict_one_from_ram();
  ram_used_ += bytes.size();
  e.bytes = std::move(bytes);
  e.in_ram = true;
  e.ram_pos = ram_lru_.insert(ram_lru_.end(), b);
}

void BlockCache::evict_one_from_ram() {
  uint64_t v = ram_lru_.front();
  ram_lru_.pop_front();
  Entry& e = blocks_.find(v)->second;
  e.in_ram = false;
  ram_used_ -= e.bytes.size();
  if (!dir_.empty()) spill(v, e);
  std::string().swap(e.bytes);
  forget_if_unused(v, e);
}

void BlockCache::spill(uint64_t b, Entry& e) {
  if (e.on_disk) {
    // Its file already holds these bytes (the object never changes under an
    // image id): it becomes a deletion candidate again, written once.
    e.disk_pos = disk_lru_.insert(disk_lru_.end(), b);
    return;
  }
  make_disk_room(e.bytes.size());
  // A fresh private file, synced before the rename: a block file that exists
  // under its name holds the whole block, also after a crash.
  auto tmp = env_->create_temp(dir_, kTempPrefix);
  if (!tmp.ok()) return;
  std::string tmp_path = tmp->path();
  bool ok = env_->write_at(*tmp, e.bytes.data(), e.bytes.size(), 0).ok() && env_->sync_data(*tmp).ok();
  tmp->close();
  if (!ok || !env_->rename(tmp_path, block_path(b)).ok()) {
    (void)env_->remove(tmp_path);
    return;  // not written: the block is simply no longer cached
  }
  e.on_disk = true;
  e.file_size = e.bytes.size();
  e.disk_pos = disk_lru_.insert(disk_lru_.end(), b);
  disk_used_ += e.file_size;
  ++stats_.spills;
}

void BlockCache::make_disk_room(uint64_t need) {
  // The block being spilled is written even when this cannot make room for
  // it (every other file belongs to a block in RAM): the tier may pass its
  // budget by that one block.
  while (disk_used_ + need > disk_budget_ && !disk_lru_.empty()) {
    uint64_t v = disk_lru_.front();
    disk_lru_.pop_front();
    Entry& e = blocks_.find(v)->second;
    (void)env_->remove(block_path(v));
    disk_used_ -= e.file_size;
    e.on_disk = false;
    e.file_size = 0;
    ++stats_.disk_evictions;
    forget_if_unused(v, e);
  }
}

void BlockCache::drop_file(uint64_t b, Entry& e) {
  (void)env_->remove(block_path(b));
  if (!e.in_ram) disk_lru_.erase(e.disk_pos);
  disk_used_ -= e.file_size;
  e.on_disk = false;
  e.file_size = 0;
  ++stats_.dropped_files;
}

void BlockCache::forget_if_unused(uint64_t b, const Entry& e) {
  if (!e.in_ram && !e.on_disk) blocks_.erase(b);
}

std::string remote_image_id(std::string_view endpoint, std::string_view bucket,
                            std::string_view payload_key, uint64_t generation,
                            uint64_t payload_size, uint32_t payload_crc32) {
  std::string buf;
  auto put = [&buf](uint64_t v, int bytes) {
    put_le(buf, v, size_t(bytes));
  };
  for (std::string_view s : {endpoint, bucket, payload_key}) {
    put(s.size(), 8);
    buf.append(s);
  }
  put(generation, 8);
  put(payload_size, 8);
  put(payload_crc32, 4);
  uint64_t h = util::seahash(buf);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) id[size_t(i)] = kHex[h & 0xF];
  return id;
}

}  // namespace tolvane::engine
