// Byte layout of the term dictionary image (see fst.h). All integers are
// little-endian. An image is the version and type words, the nodes (children
// before parents, the root last), the key count, the root address and, from
// version 3 on, a masked CRC-32C of every byte before it. A node's address
// is the offset of its last byte, the state byte; nodes are decoded backwards
// from there. Address 0 stands for the empty final node, which is never
// written.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::inline search::fst_format {

constexpr uint64_t kVersion = 3;            // written by the builder
constexpr uint64_t kOldestVersion = 1;      // oldest version readers accept
constexpr uint64_t kFirstIndexedVersion = 2;  // general nodes may carry a byte index
constexpr uint64_t kFirstChecksumVersion = 3;
constexpr uint64_t kType = 0;  // second header word; readers ignore it

constexpr size_t kWordBytes = 8;
constexpr size_t kHeaderBytes = 16;            // version, type
constexpr size_t kFooterBytes = 20;            // key count, root address, checksum
constexpr size_t kFooterBytesNoChecksum = 16;  // versions 1 and 2
constexpr size_t kChecksumBytes = 4;
constexpr size_t kMinImageBytes = 36;

// Input bytes that a next or single node folds into its state byte: code c
// (1 to 63) stands for kCommonInputs[c - 1]; code 0 means the input byte is
// written just below the state byte.
constexpr std::string_view kCommonInputs =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(kCommonInputs.size() == 63);

constexpr std::array<uint8_t, 256> make_common_codes() {
  std::array<uint8_t, 256> codes{};
  for (size_t i = 0; i < kCommonInputs.size(); ++i)
    codes[static_cast<unsigned char>(kCommonInputs[i])] = static_cast<uint8_t>(i + 1);
  return codes;
}
constexpr std::array<uint8_t, 256> kCommonCodes = make_common_codes();

// State byte: the top two bits choose the node kind.
constexpr uint8_t kKindMask = 0xC0;
constexpr uint8_t kNextKind = 0xC0;    // one transition, output 0, target just below
constexpr uint8_t kSingleKind = 0x80;  // one transition, not final
constexpr uint8_t kFinalBit = 0x40;    // general nodes (top bit clear) only
constexpr uint8_t kLowBits = 0x3F;     // common-input code, or a general node's count 1..63

// Pack sizes byte: high nibble the delta size, low nibble the output size
// (0: every output of the node is 0 and none is written).
constexpr unsigned kMaxPackBytes = 8;

// General nodes with more transitions than this carry a 256-byte index from
// input byte to transition number; kIndexAbsent (or any entry not below the
// count) marks an input without a transition.
constexpr size_t kIndexAbove = 32;
constexpr size_t kIndexBytes = 256;
constexpr uint8_t kIndexAbsent = 255;
// A count byte of 1 stands for 256 transitions (counts 1..63 live in the
// state byte).
constexpr uint8_t kCountByteFor256 = 1;
constexpr size_t kMaxTransitions = 256;

// The builder's registry of written nodes: buckets of two cells, the bucket
// chosen by a 64-bit FNV-style hash of the node modulo the bucket count.
constexpr size_t kRegistryBuckets = 10000;
constexpr size_t kRegistryCells = 2;
constexpr uint64_t kHashSeed = 0xcbf29ce484222325ull;
constexpr uint64_t kHashPrime = 0x100000001b3ull;

// Initial capacity of the builder's output.
constexpr size_t kInitialBufferBytes = 10240;

}  // namespace tolvane::search::fst_format
