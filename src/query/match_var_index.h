// MatchVarIndex: the pattern variables of a MATCH and their positions.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/inlined_vector.h>

namespace tolvane::inline query {

// Pattern variable -> hop position (counted from 0): the node tested is
// RawPath::nodes[position]; kStartVarPos (query/match_filters.h) stands for
// RawPath::start. A pattern names few variables: they are kept in order of
// first mention, off the heap, and found by a short search.
class MatchVarIndex {
 public:
  using value_type = std::pair<std::string, size_t>;
  using const_iterator = const value_type*;

  void reserve(size_t n) { entries_.reserve(n); }
  size_t size() const { return entries_.size(); }
  // The position of `var`, made (0) when absent.
  size_t& operator[](std::string_view var) {
    for (value_type& e : entries_) {
      if (e.first == var) return e.second;
    }
    return entries_.emplace_back(std::string(var), 0).second;
  }
  const_iterator find(std::string_view var) const {
    for (const value_type& e : entries_) {
      if (e.first == var) return &e;
    }
    return end();
  }
  bool contains(std::string_view var) const { return find(var) != end(); }
  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }

 private:
  absl::InlinedVector<value_type, 4> entries_;
};

}  // namespace tolvane::query
