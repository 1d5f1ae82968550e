/*
 * Computes and checks per-block CRC-32C checksums. BlockCrcBuilder folds bytes into a running CRC
 * and closes a block at every 65536 bytes, and finish closes the partial last block. BlockVerifier
 * starts with a cleared bitmap of one bit per covered block.
 */
#include "storage/block_checks.h"

#include <algorithm>

#include "util/crc32c.h"

namespace tolvane::inline storage {

uint64_t BlockCrcs::covered_len(uint64_t b) const {
  if (b >= blocks_of(size)) return 0;
  // With size 100000, block 0 covers 65536 bytes, block 1 covers 34464, and block 2 onward covers
  // 0.
  return std::min(kCheckBlockSize, size - b * kCheckBlockSize);
}

bool BlockCrcs::matches(uint64_t b, std::string_view bytes) const {
  const uint64_t n = covered_len(b);
  if (n == 0) return true;
  // A checksum list shorter than the blocks fails the match instead of being indexed out of range.
  if (bytes.size() < n || b >= crc32c.size()) return false;
  return util::crc32c(bytes.substr(0, size_t(n))) == crc32c[b];
}

void BlockCrcBuilder::add(std::string_view bytes) {
  while (!bytes.empty()) {
    // take never crosses a block boundary, so each stored CRC covers exactly one block.
    const size_t take = size_t(std::min<uint64_t>(bytes.size(), kCheckBlockSize - in_block_));
    crc_ = util::crc32c(bytes.substr(0, take), crc_);
    in_block_ += take;
    out_.size += take;
    bytes.remove_prefix(take);
    if (in_block_ == kCheckBlockSize) {
      out_.crc32c.push_back(crc_);
      crc_ = 0;
      in_block_ = 0;
    }
  }
}

BlockCrcs BlockCrcBuilder::finish() {
  if (in_block_ > 0) out_.crc32c.push_back(crc_);
  crc_ = 0;
  in_block_ = 0;
  return std::move(out_);
}

BlockVerifier::BlockVerifier(BlockCrcs crcs)
    : crcs_(std::move(crcs)), sound_((BlockCrcs::blocks_of(crcs_.size) + 63) / 64, 0) {}

}  // namespace tolvane::storage
