// Reading term dictionary images in place: the node decoder behind fst_get
// and fst_walk (fst.h). Every read is bounds-checked against the node area
// (after the header, before the footer): a node whose bytes, count or
// target fall outside it, or whose target is not below the node, decodes
// to nothing, and so does everything reached only through it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "search/fst.h"
#include "search/fst_build.h"

namespace tolvane::inline search {

// An image that passed fst_check.
struct FstImage {
  std::string_view bytes;
  uint64_t version = 0;
  size_t nodes_end = 0;  // first footer byte
  uint64_t root = 0;
};
std::optional<FstImage> fst_open(std::string_view image);

enum class FstNodeKind : uint8_t { Empty, Next, Single, General };

struct FstNode {
  FstNodeKind kind = FstNodeKind::Empty;
  bool final = false;
  uint64_t final_output = 0;
  size_t count = 0;      // transitions
  uint64_t lowest = 0;   // offset of the node's first byte
  // Next and single nodes: their one transition.
  FstTransition only;
  // General nodes: pack sizes and where each array starts.
  unsigned delta_bytes = 0;
  unsigned output_bytes = 0;
  size_t inputs_top = 0;   // input of transition i at inputs_top - i
  size_t deltas_lo = 0;    // transition count - 1 first
  size_t outputs_lo = 0;
  bool has_index = false;
  size_t index_lo = 0;
};

// The node whose state byte is at `address` (0: the empty final node).
std::optional<FstNode> fst_decode_node(const FstImage& img, uint64_t address);
// Transition i of a decoded node; nothing when its target is out of range.
std::optional<FstTransition> fst_transition(const FstImage& img, const FstNode& node, size_t i);
// The number of the transition with this input, if any.
std::optional<size_t> fst_find_input(const FstImage& img, const FstNode& node, uint8_t input);

}  // namespace tolvane::search
