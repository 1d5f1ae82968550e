// The term dictionary image: a finite-state transducer mapping byte-string
// keys to 64-bit values, built in one pass over sorted keys and read in place.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tolvane::inline search {

class FstBuildState;

class FstBuilder {  // writes version 3 images
 public:
  FstBuilder();
  ~FstBuilder();
  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) noexcept;
  FstBuilder(const FstBuilder&) = delete;
  FstBuilder& operator=(const FstBuilder&) = delete;

  // Keys must come in strictly increasing byte order; an out-of-order or
  // repeated key is an error (nothing changes).
  Status insert(std::string_view key, uint64_t value);
  std::string finish();  // the image bytes; the builder is spent

 private:
  std::unique_ptr<FstBuildState> st_;
};

struct FstInfo {
  uint64_t version = 0;
  uint64_t key_count = 0;
  uint64_t root = 0;
};

// The cheap check made before every lookup or walk: length, version word,
// footer and a root address inside the image. The checksum is not compared.
std::optional<FstInfo> fst_check(std::string_view image);
// fst_check plus, for version 3, the masked CRC-32C of the image.
bool fst_check_full(std::string_view image);

std::optional<uint64_t> fst_get(std::string_view image, std::string_view key);

// A matching automaton over bytes. States are the automaton's own numbers;
// accept may make new ones (it may keep a mutable arena).
class FstAutomaton {
 public:
  virtual ~FstAutomaton() = default;
  virtual uint32_t start() = 0;
  virtual bool is_match(uint32_t state) = 0;
  // false: no key through this state can match; the walk prunes it.
  virtual bool can_match(uint32_t state) = 0;
  virtual uint32_t accept(uint32_t state, uint8_t byte) = 0;
};

// Calls out(key, value) for every key the automaton accepts, in increasing key
// order. Damaged nodes give nothing below them.
void fst_walk(std::string_view image, FstAutomaton& a,
              const std::function<void(std::string_view key, uint64_t value)>& out);

}  // namespace tolvane::search
