/*
 * Builds the term dictionary image in one pass over keys given in strictly increasing byte order.
 * FstBuilder forwards to FstBuildState, which keeps one unfinished node per byte of the latest
 * key. Each insert moves outputs off the shared prefix, then calls finish_below to close the nodes
 * past the point where the new key leaves the old one, deepest first. finish_node reuses an equal
 * node found in FstRegistry, or else write_node encodes it and registers it. finish closes the
 * rest, writes the root, then the key count, the root address and a masked CRC-32C; after that the
 * builder is spent.
 */
#include "search/fst_build.h"

#include <algorithm>
#include <utility>

#include "util/crc32c.h"
#include "util/coding.h"

namespace tolvane::inline search {

namespace fmt = fst_format;

// chain_ starts with the root alone. The 16 header bytes put every written node's address at 16 or
// more, so address 0 cannot clash with the empty final node.
FstBuildState::FstBuildState() : chain_(1) {
  out_.reserve(fmt::kInitialBufferBytes);
  put_u64(fmt::kVersion);
  put_u64(fmt::kType);
}

void FstBuildState::put_packed(uint64_t v, unsigned size) {
  put_le(out_, v, size);
}

// any_key_ tells the first key apart from the empty prev_key_, so an empty key is accepted only in
// first place.
Status FstBuildState::insert(std::string_view key, uint64_t value) {
  // std::string_view compares bytes as unsigned char, the dictionary's order.
  if (any_key_ && key <= std::string_view(prev_key_))
    return Error::msg(key == prev_key_ ? "term dictionary key repeated" : "term dictionary key out of order");
  any_key_ = true;
  if (key.empty()) {  // only ever the first key
    chain_[0].final = true;
    // The root's final output holds the value, and depth_ stays 0.
    chain_[0].final_output = value;
    key_count_ = 1;
    return {};
  }
  // Walk the prefix shared with the previous key, leaving on each shared
  // transition no more than the new key's remaining value and pushing the
  // excess one node down, onto everything leaving that node.
  uint64_t rest = value;
  // Example: "ab"=5 then "ac"=3. At p=0 the pending 'a' keeps 3 and the excess 2 goes onto
  // chain_[1]'s pending 'b'. rest is now 0, and at p=1 'b' differs from 'c', so the loop stops.
  size_t p = 0;
  while (p < key.size() && p < depth_) {
    Unfinished& n = chain_[p];
    if (!n.has_pending || n.pending_input != static_cast<uint8_t>(key[p])) break;
    uint64_t keep = std::min(n.pending_output, rest);
    uint64_t excess = n.pending_output - keep;
    n.pending_output = keep;
    rest -= keep;
    if (excess != 0) {
      Unfinished& m = chain_[p + 1];
      if (m.final) m.final_output += excess;
      for (FstTransition& t : m.done) t.output += excess;
      if (m.has_pending) m.pending_output += excess;
    }
    ++p;
  }
  ++key_count_;
  // This must run before chain_[p]'s pending transition is replaced: it moves the old one into
  // done, which keeps done in increasing input order. chain_[p] itself is not reset, so a final
  // flag from a shorter key is kept.
  finish_below(p);
  // The rest of the key hangs off node p as a fresh chain.
  if (chain_.size() < key.size() + 1) chain_.resize(key.size() + 1);
  chain_[p].has_pending = true;
  chain_[p].pending_input = static_cast<uint8_t>(key[p]);
  chain_[p].pending_output = rest;
  // All of rest sits on the first new transition; the deeper new transitions carry output 0.
  for (size_t j = p + 1; j < key.size(); ++j) {
    Unfinished& n = chain_[j];
    n.reset();
    n.has_pending = true;
    n.pending_input = static_cast<uint8_t>(key[j]);
  }
  // The final node after the last byte has final output 0, since the whole value is already on the
  // path.
  chain_[key.size()].reset();
  chain_[key.size()].final = true;
  depth_ = key.size();
  prev_key_.assign(key);
  return {};
}

void FstBuildState::finish_below(size_t p) {
  bool any = false;
  uint64_t addr = 0;
  // Example: after "ab", finish_below(1) gives chain_[2] address 0, and chain_[1] then records
  // {'b', 2, 0}. The deepest node has no pending transition, which is why any starts false.
  for (size_t j = depth_; j > p; --j) {
    Unfinished& n = chain_[j];
    if (any) {
      n.done.push_back({n.pending_input, n.pending_output, addr});
      n.has_pending = false;
    }
    addr = finish_node(n);
    any = true;
  }
  if (any) {
    Unfinished& n = chain_[p];
    n.done.push_back({n.pending_input, n.pending_output, addr});
    n.has_pending = false;
  }
  depth_ = p;
}

FstRegistry::FstRegistry() : buckets_(fmt::kRegistryBuckets) {}

uint64_t FstRegistry::hash(bool final, uint64_t final_output, const std::vector<FstTransition>& trans) {
  uint64_t h = fmt::kHashSeed;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * fmt::kHashPrime; };
  mix(final ? 1 : 0);
  mix(final_output);
  for (const FstTransition& t : trans) {
    mix(t.input);
    mix(t.output);
    mix(t.target);
  }
  return h;
}

std::optional<uint64_t> FstRegistry::find(uint64_t h, bool final, uint64_t final_output,
                                          const std::vector<FstTransition>& trans) {
  // Cells are compared in full, so two nodes with the same hash can never be mixed up.
  auto& bucket = buckets_[h % fmt::kRegistryBuckets];
  auto same = [&](const Cell& c) {
    return c.used && c.final == final && c.final_output == final_output && c.trans == trans;
  };
  if (same(bucket[0])) return bucket[0].address;
  if (same(bucket[1])) {
    std::swap(bucket[0], bucket[1]);
    return bucket[0].address;
  }
  return std::nullopt;
}

void FstRegistry::add(uint64_t h, bool final, uint64_t final_output, const std::vector<FstTransition>& trans,
                      uint64_t address) {
  auto& bucket = buckets_[h % fmt::kRegistryBuckets];
  // The old first cell moves to the second; the old second is dropped (its
  // storage is reused for the new node).
  std::swap(bucket[0], bucket[1]);
  Cell& c = bucket[0];
  c.used = true;
  c.final = final;
  c.final_output = final_output;
  c.trans.assign(trans.begin(), trans.end());
  c.address = address;
}

uint64_t FstBuildState::finish_node(const Unfinished& n) {
  // No bytes are written for this node; address 0 stands for it.
  if (n.final && n.done.empty() && n.final_output == 0) return 0;  // the empty final node
  const uint64_t h = FstRegistry::hash(n.final, n.final_output, n.done);
  if (auto hit = registry_.find(h, n.final, n.final_output, n.done)) return *hit;
  const uint64_t addr = write_node(n);
  registry_.add(h, n.final, n.final_output, n.done, addr);
  return addr;
}

uint64_t FstBuildState::write_node(const Unfinished& n) {
  const uint64_t start = out_.size();
  // A target is stored as its distance back from this node's start; 0 stays 0.
  auto delta_of = [start](const FstTransition& t) { return t.target == 0 ? 0 : start - t.target; };
  const size_t count = n.done.size();
  if (count == 1 && !n.final) {
    const FstTransition& t = n.done[0];
    const uint8_t code = fmt::kCommonCodes[t.input];
    // The target is the state byte just below this node, so the node kind alone implies the target
    // and no delta or output is written.
    if (t.output == 0 && have_last_written_ && t.target == last_written_) {
      if (code == 0) out_.push_back(static_cast<char>(t.input));
      out_.push_back(static_cast<char>(fmt::kNextKind | code));
    } else {
      const uint64_t delta = delta_of(t);
      const unsigned ts = fst_pack_size(delta);
      const unsigned os = t.output == 0 ? 0 : fst_pack_size(t.output);
      if (os != 0) put_packed(t.output, os);
      put_packed(delta, ts);
      out_.push_back(static_cast<char>(ts << 4 | os));
      if (code == 0) out_.push_back(static_cast<char>(t.input));
      out_.push_back(static_cast<char>(fmt::kSingleKind | code));
    }
  } else {
    // A general node packs every output and delta to one shared width, the widest one needed.
    unsigned ts = 0;
    bool any_output = n.final_output != 0;
    unsigned os = fst_pack_size(n.final_output);
    for (const FstTransition& t : n.done) {
      ts = std::max(ts, fst_pack_size(delta_of(t)));
      any_output |= t.output != 0;
      os = std::max(os, fst_pack_size(t.output));
    }
    // When every output is 0, the node has no output column and the low nibble is 0.
    if (!any_output) os = 0;
    if (n.final && os != 0) put_packed(n.final_output, os);
    // Outputs, deltas and inputs, each with the last transition first.
    if (os != 0)
      for (size_t i = count; i-- > 0;) put_packed(n.done[i].output, os);
    for (size_t i = count; i-- > 0;) put_packed(delta_of(n.done[i]), ts);
    for (size_t i = count; i-- > 0;) out_.push_back(static_cast<char>(n.done[i].input));
    // Example: with 40 transitions, index[input] holds positions 0 to 39 in increasing order, and
    // every other byte holds kIndexAbsent.
    if (count > fmt::kIndexAbove) {
      char index[fmt::kIndexBytes];
      std::fill(std::begin(index), std::end(index), static_cast<char>(fmt::kIndexAbsent));
      for (size_t i = 0; i < count; ++i) index[n.done[i].input] = static_cast<char>(i);
      out_.append(index, fmt::kIndexBytes);
    }
    out_.push_back(static_cast<char>(ts << 4 | os));
    uint8_t state = n.final ? fmt::kFinalBit : 0;
    // Count 0 (a final node with no transitions) and counts from 64 up go in a separate count
    // byte. 256 cannot fit in a byte, so it is written as 1, a count that the state byte always
    // holds instead.
    if (count >= 1 && count <= fmt::kLowBits)
      state |= static_cast<uint8_t>(count);
    else
      out_.push_back(static_cast<char>(count == fmt::kMaxTransitions ? fmt::kCountByteFor256 : count));
    out_.push_back(static_cast<char>(state));
  }
  // A node's address is the offset of its state byte, the last byte written.
  last_written_ = out_.size() - 1;
  have_last_written_ = true;
  return last_written_;
}

std::string FstBuildState::finish() {
  // This closes every chain node down to the root. With no keys, the root is not final and is
  // written as a general node with no transitions.
  finish_below(0);
  const uint64_t root = finish_node(chain_[0]);
  put_u64(key_count_);
  put_u64(root);
  // The checksum covers every byte before it, the header and key count included.
  put_packed(crc32c_mask(crc32c(out_)), fmt::kChecksumBytes);
  return std::move(out_);
}

FstBuilder::FstBuilder() : st_(std::make_unique<FstBuildState>()) {}
FstBuilder::~FstBuilder() = default;
FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;

Status FstBuilder::insert(std::string_view key, uint64_t value) {
  if (!st_) return Error::msg("term dictionary builder already finished");
  return st_->insert(key, value);
}

std::string FstBuilder::finish() {
  // A second call gives an empty string, not an image.
  if (!st_) return {};
  std::string image = st_->finish();
  st_.reset();
  return image;
}

}  // namespace tolvane::search
