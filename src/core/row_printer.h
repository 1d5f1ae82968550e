// RowPrinter: rows of a bulk upsert that print their own stored text, so
// that the write builds no document value for them. A printer serves the
// rows of a write whose documents are flat: objects whose members hold no
// array or object (so none holds a geometry), each with a string
// `_collection` and members that are the same names for every row.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/document_facts.h"
#include "core/reserved_members.h"

namespace tolvane::inline core {

class RowPrinter {
 public:
  virtual ~RowPrinter() = default;

  virtual size_t size() const = 0;
  // Row i's slug; the view holds while the printer lives.
  virtual std::string_view slug(size_t i) const = 0;
  // What document_facts reads off row i's document; `collection` views
  // memory that holds while the printer lives.
  virtual DocumentFacts facts(size_t i) const = 0;
  // Whether row i stores the `_key` and `_id` its slug implies (the part
  // after the first '/', and the slug), as when the write adds them.
  virtual bool keys_implied(size_t i) const = 0;
  // Appends row i's stored text: what dump_with_reserved prints of its
  // document completed with `m`, byte for byte.
  virtual void print(size_t i, const ReservedMembers& m, std::string& out) const = 0;
};

}  // namespace tolvane::core
