// Test helper: bytes as spaced upper-case hex ("0A FF 01"), for comparing
// encoded records with their expected byte layout.
#pragma once
#include <string>
#include <string_view>

inline std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
