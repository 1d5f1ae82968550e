// The writers of the log's entries, one per kind, over views: each appends
// the payload of one entry to a string in the binary or the JSON encoding
// (layouts in wal_entry.h), without building a WalEntry (no text is copied
// into one first). Every encoder of entries writes through these, the
// WalEntry encoders included, so each encoding is written in one place.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "storage/wal_entry.h"
#include "util/result.h"

namespace tolvane::inline storage {

class EntryWriter {
 public:
  // Appends to `out`: binary entries when `binary`, JSON ones otherwise.
  EntryWriter(std::string& out, bool binary) : out_(out), binary_(binary) {}

  void put(std::string_view slug, std::string_view payload);
  void remove(std::string_view slug);
  void link(std::string_view from, std::string_view to, std::string_view edge_type);
  void link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                 std::string_view meta);
  void unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  void create_table(std::string_view collection, std::string_view schema_json);
  // JSON cannot carry a NaN or infinite component: such a vector is refused
  // in that encoding (I/O error), before anything is written.
  Status put_vector(std::string_view slug, std::string_view field, std::span<const float> data);
  void create_index(std::string_view collection, std::string_view method,
                    std::span<const std::string> fields);
  void drop_table(std::string_view collection);
  void drop_index(std::string_view collection, std::string_view method, std::string_view field);
  void alter_table(std::string_view collection, std::string_view op_json);
  void update(std::string_view steps_json, std::string_view updates_json, int64_t now_ms);
  void txn_begin();
  void txn_end();
  void unknown();

 private:
  // The head of an entry of kind T (its opcode, or `{"op":"<tag>"`), its
  // fields in declared order under their names, and its end.
  template <class T>
  void begin();
  void text(std::string_view name, std::string_view v);
  void texts(std::string_view name, std::span<const std::string> v);
  void floats(std::string_view name, std::span<const float> v);
  void i64(std::string_view name, int64_t v);
  void end();
  void name(std::string_view name);

  std::string& out_;
  bool binary_;
};

// `e` written by the writer of its kind; fails as that writer does.
Status write_entry(EntryWriter& w, const WalEntry& e);

}  // namespace tolvane::storage
