// Refusals shared by the single and the bulk upsert.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tolvane::inline core {

// A stored record holds at most this many bytes.
inline constexpr size_t kMaxRecord = UINT32_MAX;

inline Error slug_collision(std::string_view slug, std::string_view existing, uint64_t id) {
  return Error::json("hash collision: '" + std::string(slug) + "' and existing '" +
                     std::string(existing) + "' both hash to " + std::to_string(id) +
                     "; refusing to overwrite (rename one key)");
}

// The bulk upsert's form of the same refusal.
inline Error bulk_collision(std::string_view slug, std::string_view existing, uint64_t id) {
  return Error::json("hash collision: '" + std::string(slug) + "' and existing '" +
                     std::string(existing) + "' both hash to " + std::to_string(id));
}

inline Error record_too_large(size_t n) {
  return Error::msg("document too large: " + std::to_string(n) +
                    " bytes (a stored record holds at most " + std::to_string(kMaxRecord) + ")");
}

}  // namespace tolvane::core
