// Checksums of a file's leading bytes in blocks of 64 KiB, and the check of
// reads against them: a file too large to verify whole when it is opened
// ("payloads.bin") is verified block by block as reads reach its blocks,
// each block once.
//
// Block b covers bytes [b * 65536, min((b + 1) * 65536, size)); its checksum
// is the CRC-32C of those bytes. Bytes at or past `size` (appended after the
// checksums were taken) are not covered.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvane::inline storage {

inline constexpr uint64_t kCheckBlockSize = 65536;

struct BlockCrcs {
  uint64_t size = 0;             // bytes covered
  std::vector<uint32_t> crc32c;  // one per block

  static uint64_t blocks_of(uint64_t size) { return (size + kCheckBlockSize - 1) / kCheckBlockSize; }
  // Whether there is exactly one checksum per block of `size`.
  bool consistent() const { return crc32c.size() == blocks_of(size); }
  // How many bytes of block b are covered (0 past the end).
  uint64_t covered_len(uint64_t b) const;
  // Whether `bytes`, block b's covered bytes or more (the excess is not
  // looked at), match its checksum. A block past the covered part matches.
  bool matches(uint64_t b, std::string_view bytes) const;

  bool operator==(const BlockCrcs&) const = default;
};

// The block checksums of bytes handed over in order.
class BlockCrcBuilder {
 public:
  void add(std::string_view bytes);
  BlockCrcs finish();

 private:
  BlockCrcs out_;
  uint32_t crc_ = 0;       // of the bytes of the unfinished block
  uint64_t in_block_ = 0;  // how many there are
};

// The checks of reads against BlockCrcs, each block checked once (a bitmap
// of the blocks found sound). Not thread-safe.
class BlockVerifier {
 public:
  explicit BlockVerifier(BlockCrcs crcs);

  // Checks every block of [offset, offset + len) within the covered part
  // not found sound before. block_bytes(b) gives the block's covered bytes
  // (or none when they cannot be read, which counts as damage). The start
  // of the first damaged block, or none when all are sound.
  template <class BlockBytes>
  std::optional<uint64_t> check(uint64_t offset, uint64_t len, BlockBytes&& block_bytes) {
    if (len == 0 || offset >= crcs_.size) return std::nullopt;
    const uint64_t last = (std::min(offset + len, crcs_.size) - 1) / kCheckBlockSize;
    for (uint64_t b = offset / kCheckBlockSize; b <= last; ++b) {
      if (sound(b)) continue;
      std::optional<std::string_view> bytes = block_bytes(b);
      if (!bytes || !crcs_.matches(b, *bytes)) return b * kCheckBlockSize;
      sound_[b / 64] |= uint64_t(1) << (b % 64);
    }
    return std::nullopt;
  }

  const BlockCrcs& crcs() const { return crcs_; }
  bool sound(uint64_t b) const { return (sound_[b / 64] >> (b % 64)) & 1; }

 private:
  BlockCrcs crcs_;
  std::vector<uint64_t> sound_;
};

}  // namespace tolvane::storage
