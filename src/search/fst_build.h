// The builder's working state (FstBuilder in fst.h is its public face).
// It keeps the chain of unfinished nodes along the most recent key, one per
// byte position plus the node after the last byte, and writes each node when
// no later key can change it, children before their parents.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/fst.h"
#include "search/fst_format.h"

namespace tolvane::inline search {

// Bytes needed for v in a packed integer: the smallest s with v < 2^(8s); 0 needs 1.
inline unsigned fst_pack_size(uint64_t v) {
  unsigned s = 1;
  while (s < 8 && (v >> (8 * s)) != 0) ++s;
  return s;
}

struct FstTransition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t target = 0;  // node address; 0 is the empty final node
  bool operator==(const FstTransition&) const = default;
};

// Written nodes, so that an equal node is written once: kRegistryBuckets
// buckets of two cells, the bucket chosen by hash() modulo the bucket count.
// A hit in the second cell swaps the cells; a new node takes the first cell,
// moving the first to the second and dropping the second. A node that fell
// out is written again when it recurs, which costs space, never meaning.
class FstRegistry {
 public:
  FstRegistry();
  // FNV-style: the finality flag, the final output, then each transition's
  // input, output and target, each value mixed in whole.
  static uint64_t hash(bool final, uint64_t final_output, const std::vector<FstTransition>& trans);
  // The address of an equal registered node.
  std::optional<uint64_t> find(uint64_t h, bool final, uint64_t final_output,
                               const std::vector<FstTransition>& trans);
  void add(uint64_t h, bool final, uint64_t final_output, const std::vector<FstTransition>& trans,
           uint64_t address);

 private:
  struct Cell {
    bool used = false;
    bool final = false;
    uint64_t final_output = 0;
    std::vector<FstTransition> trans;
    uint64_t address = 0;
  };
  std::vector<std::array<Cell, fst_format::kRegistryCells>> buckets_;
};

class FstBuildState {
 public:
  FstBuildState();
  Status insert(std::string_view key, uint64_t value);
  std::string finish();

 private:
  struct Unfinished {
    bool final = false;
    uint64_t final_output = 0;
    std::vector<FstTransition> done;  // finished transitions, increasing input
    bool has_pending = false;
    uint8_t pending_input = 0;
    uint64_t pending_output = 0;
    void reset() {
      final = false;
      final_output = 0;
      done.clear();
      has_pending = false;
      pending_input = 0;
      pending_output = 0;
    }
  };
  // Finishes chain nodes deeper than p, deepest first, and completes node p's
  // pending transition with the last address written; the chain then ends at p.
  void finish_below(size_t p);
  // Writes the node (or finds an equal one already written) and gives its address.
  uint64_t finish_node(const Unfinished& n);
  uint64_t write_node(const Unfinished& n);
  void put_packed(uint64_t v, unsigned size);
  void put_u64(uint64_t v) { put_packed(v, 8); }

  std::string out_;
  std::vector<Unfinished> chain_;  // chain_[0..depth_] are live; later entries keep capacity
  size_t depth_ = 0;               // index of the chain's last node
  std::string prev_key_;
  bool any_key_ = false;
  uint64_t key_count_ = 0;
  bool have_last_written_ = false;
  uint64_t last_written_ = 0;
  FstRegistry registry_;
};

}  // namespace tolvane::search
