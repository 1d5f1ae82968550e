#include "search/fst_read.h"

#include <cstring>
#include <string>
#include <vector>

#include "search/levenshtein.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace tolvane::inline search {

namespace fmt = fst_format;

namespace {

inline uint8_t byte_at(std::string_view s, size_t pos) { return static_cast<uint8_t>(s[pos]); }

// A packed little-endian integer of `size` (0 to 8) bytes at pos.
inline uint64_t packed_at(std::string_view s, size_t pos, unsigned size) { return load_le(s.data() + pos, size); }

// Target address from a delta below a node whose first byte is at lowest:
// 0 stays the empty final node; any other delta must land on a real offset.
inline std::optional<uint64_t> target_of(uint64_t lowest, uint64_t delta) {
  if (delta == 0) return uint64_t{0};
  if (delta >= lowest) return std::nullopt;
  return lowest - delta;
}

}  // namespace

std::optional<FstImage> fst_open(std::string_view image) {
  if (image.size() < fmt::kMinImageBytes) return std::nullopt;
  const uint64_t version = packed_at(image, 0, fmt::kWordBytes);
  if (version < fmt::kOldestVersion || version > fmt::kVersion) return std::nullopt;
  const size_t footer = version >= fmt::kFirstChecksumVersion ? fmt::kFooterBytes : fmt::kFooterBytesNoChecksum;
  FstImage img;
  img.bytes = image;
  img.version = version;
  img.nodes_end = image.size() - footer;
  img.root = packed_at(image, img.nodes_end + fmt::kWordBytes, fmt::kWordBytes);
  if (img.root == 0) {
    // Only the image whose one key is empty with value 0 has no root node.
    if (version < fmt::kFirstChecksumVersion || image.size() != fmt::kMinImageBytes) return std::nullopt;
  } else if (img.root < fmt::kHeaderBytes || img.root >= img.nodes_end) {
    return std::nullopt;
  }
  return img;
}

std::optional<FstInfo> fst_check(std::string_view image) {
  auto img = fst_open(image);
  if (!img) return std::nullopt;
  FstInfo info;
  info.version = img->version;
  info.key_count = packed_at(image, img->nodes_end, fmt::kWordBytes);
  info.root = img->root;
  return info;
}

bool fst_check_full(std::string_view image) {
  auto img = fst_open(image);
  if (!img) return false;
  if (img->version < fmt::kFirstChecksumVersion) return true;
  const size_t body = image.size() - fmt::kChecksumBytes;
  const uint32_t stored = static_cast<uint32_t>(packed_at(image, body, fmt::kChecksumBytes));
  return crc32c_mask(crc32c(image.substr(0, body))) == stored;
}

namespace {

// The decoders behind fst_decode_node and fst_transition, inlined into the
// walk.
inline std::optional<FstNode> decode_node(const FstImage& img, uint64_t address) {
  FstNode node;
  if (address == 0) {
    node.final = true;
    return node;
  }
  // Positions are signed so that running below the node area shows as < lo.
  const int64_t lo = fmt::kHeaderBytes;
  if (address < fmt::kHeaderBytes || address >= img.nodes_end) return std::nullopt;
  const std::string_view b = img.bytes;
  const uint8_t state = byte_at(b, address);
  const uint8_t code = state & fmt::kLowBits;
  int64_t pos = static_cast<int64_t>(address) - 1;
  if ((state & fmt::kKindMask) == fmt::kNextKind || (state & fmt::kKindMask) == fmt::kSingleKind) {
    uint8_t input;
    if (code != 0) {
      input = static_cast<uint8_t>(fmt::kCommonInputs[code - 1]);
    } else {
      if (pos < lo) return std::nullopt;
      input = byte_at(b, pos--);
    }
    node.count = 1;
    node.only.input = input;
    if ((state & fmt::kKindMask) == fmt::kNextKind) {
      node.kind = FstNodeKind::Next;
      node.lowest = static_cast<uint64_t>(pos + 1);
      if (node.lowest <= fmt::kHeaderBytes) return std::nullopt;  // no node can lie below it
      node.only.target = node.lowest - 1;
      return node;
    }
    node.kind = FstNodeKind::Single;
    if (pos < lo) return std::nullopt;
    const uint8_t pack = byte_at(b, pos--);
    const unsigned ts = pack >> 4, os = pack & 0x0f;
    if (ts > fmt::kMaxPackBytes || os > fmt::kMaxPackBytes) return std::nullopt;
    pos -= ts + os;
    if (pos + 1 < lo) return std::nullopt;
    node.lowest = static_cast<uint64_t>(pos + 1);
    node.only.output = packed_at(b, node.lowest, os);
    auto target = target_of(node.lowest, packed_at(b, node.lowest + os, ts));
    if (!target) return std::nullopt;
    node.only.target = *target;
    return node;
  }
  node.kind = FstNodeKind::General;
  node.final = (state & fmt::kFinalBit) != 0;
  if (code != 0) {
    node.count = code;
  } else {
    if (pos < lo) return std::nullopt;
    const uint8_t c = byte_at(b, pos--);
    node.count = c == fmt::kCountByteFor256 ? fmt::kMaxTransitions : c;
  }
  if (pos < lo) return std::nullopt;
  const uint8_t pack = byte_at(b, pos--);
  node.delta_bytes = pack >> 4;
  node.output_bytes = pack & 0x0f;
  if (node.delta_bytes > fmt::kMaxPackBytes || node.output_bytes > fmt::kMaxPackBytes) return std::nullopt;
  const int64_t n = static_cast<int64_t>(node.count);
  if (node.count > fmt::kIndexAbove && img.version >= fmt::kFirstIndexedVersion) {
    node.has_index = true;
    pos -= fmt::kIndexBytes;
    node.index_lo = static_cast<size_t>(pos + 1);
  }
  node.inputs_top = static_cast<size_t>(pos);
  pos -= n;
  pos -= n * node.delta_bytes;
  node.deltas_lo = static_cast<size_t>(pos + 1);
  pos -= n * node.output_bytes;
  node.outputs_lo = static_cast<size_t>(pos + 1);
  if (node.final) pos -= node.output_bytes;
  if (pos + 1 < lo) return std::nullopt;
  node.lowest = static_cast<uint64_t>(pos + 1);
  if (node.final) node.final_output = packed_at(b, node.lowest, node.output_bytes);
  return node;
}

inline std::optional<FstTransition> transition_at(const FstImage& img, const FstNode& node, size_t i) {
  if (i >= node.count) return std::nullopt;
  if (node.kind != FstNodeKind::General) return node.only;
  const size_t back = node.count - 1 - i;  // arrays hold the last transition first
  FstTransition t;
  t.input = byte_at(img.bytes, node.inputs_top - i);
  if (node.output_bytes != 0)
    t.output = packed_at(img.bytes, node.outputs_lo + back * node.output_bytes, node.output_bytes);
  auto target = target_of(node.lowest, packed_at(img.bytes, node.deltas_lo + back * node.delta_bytes, node.delta_bytes));
  if (!target) return std::nullopt;
  t.target = *target;
  return t;
}

}  // namespace

std::optional<FstNode> fst_decode_node(const FstImage& img, uint64_t address) { return decode_node(img, address); }

std::optional<FstTransition> fst_transition(const FstImage& img, const FstNode& node, size_t i) {
  return transition_at(img, node, i);
}

std::optional<size_t> fst_find_input(const FstImage& img, const FstNode& node, uint8_t input) {
  if (node.count == 0) return std::nullopt;
  if (node.kind != FstNodeKind::General) {
    if (node.only.input != input) return std::nullopt;
    return size_t{0};
  }
  const std::string_view b = img.bytes;
  if (node.has_index) {
    const size_t i = byte_at(b, node.index_lo + input);
    if (i >= node.count || byte_at(b, node.inputs_top - i) != input) return std::nullopt;
    return i;
  }
  const char* first = b.data() + (node.inputs_top + 1 - node.count);
  const void* hit = std::memchr(first, input, node.count);
  if (!hit) return std::nullopt;
  return node.inputs_top - static_cast<size_t>(static_cast<const char*>(hit) - b.data());
}

std::optional<uint64_t> fst_get(std::string_view image, std::string_view key) {
  auto img = fst_open(image);
  if (!img) return std::nullopt;
  uint64_t addr = img->root;
  uint64_t sum = 0;
  for (char ch : key) {
    auto node = fst_decode_node(*img, addr);
    if (!node) return std::nullopt;
    auto i = fst_find_input(*img, *node, static_cast<uint8_t>(ch));
    if (!i) return std::nullopt;
    auto t = fst_transition(*img, *node, *i);
    if (!t) return std::nullopt;
    sum += t->output;
    addr = t->target;
  }
  auto node = fst_decode_node(*img, addr);
  if (!node || !node->final) return std::nullopt;
  return sum + node->final_output;
}

namespace {

// fst_walk for automata of type A: a final A's steps are called directly
// (and inlined where its header defines them).
template <typename A>
void walk(std::string_view image, A& a, const std::function<void(std::string_view key, uint64_t value)>& out) {
  auto img = fst_open(image);
  if (!img) return;
  auto root = decode_node(*img, img->root);
  if (!root) return;
  const uint32_t start = a.start();
  if (!a.can_match(start)) return;
  if (root->final && a.is_match(start)) out(std::string_view(), root->final_output);

  // Depth-first with an explicit stack: frame d stands for the node reached
  // by the first d bytes of `key`. Targets always lie below their node, so
  // every path ends.
  struct Frame {
    FstNode node;
    size_t next = 0;      // next transition to follow
    int last_input = -1;  // inputs must increase; a node that breaks this is damaged there
    uint32_t state = 0;
    uint64_t sum = 0;
  };
  std::vector<Frame> stack;
  std::string key;
  stack.push_back({*root, 0, -1, start, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.node.count) {
      stack.pop_back();
      if (!key.empty()) key.pop_back();
      continue;
    }
    // The automaton sees the input first: most transitions of a pruned walk
    // lead nowhere, and their output and target are then never read.
    const size_t i = f.next++;
    const uint8_t input = f.node.kind == FstNodeKind::General ? byte_at(img->bytes, f.node.inputs_top - i)
                                                              : f.node.only.input;
    if (int(input) <= f.last_input) continue;
    f.last_input = input;
    const uint32_t s = a.accept(f.state, input);
    if (!a.can_match(s)) continue;
    auto t = transition_at(*img, f.node, i);
    if (!t) continue;
    auto child = decode_node(*img, t->target);
    if (!child) continue;
    const uint64_t sum = f.sum + t->output;
    key.push_back(static_cast<char>(t->input));
    if (child->final && a.is_match(s)) out(key, sum + child->final_output);
    stack.push_back({*child, 0, -1, s, sum});  // f is not used past this point
  }
}

}  // namespace

void fst_walk(std::string_view image, FstAutomaton& a,
              const std::function<void(std::string_view key, uint64_t value)>& out) {
  walk(image, a, out);
}

void fst_walk(std::string_view image, LevenshteinMatcher& a,
              const std::function<void(std::string_view key, uint64_t value)>& out) {
  walk(image, a, out);
}

}  // namespace tolvane::search
