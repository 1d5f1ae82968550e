// The entry writers: opcodes, tags and field layouts of both encodings.
#include "storage/wal_entry_write.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "util/coding.h"
#include "util/json.h"
#include "util/overload.h"

namespace tolvane::inline storage {

namespace {

// Binary opcode and JSON tag of each kind, by its place among WalEntry's
// alternatives.
constexpr uint8_t kOpcodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 11, 12, kWalOpUnknown};
// Both tables are indexed by WalEntry's variant index, so their entries must stay in the variant's
// declared order; e.g. index 11 is Update, whose opcode is 13 and whose tag is "update".
constexpr std::string_view kTags[] = {
    "put",         "remove",     "link",         "link_meta",  "unlink",
    "create_table", "put_vector", "create_index", "drop_table", "drop_index",
    "alter_table", "update",     "txn_begin",    "txn_end",    "unknown"};
// A variant added without an entry in each table fails to compile here.
static_assert(std::size(kOpcodes) == std::variant_size_v<WalEntry>);
static_assert(std::size(kTags) == std::variant_size_v<WalEntry>);

// Walks the alternatives from index 0 at compile time until T matches; a T that is not in WalEntry
// runs past the last index and fails to compile.
template <class T, size_t I = 0>
constexpr size_t kind_of() {
  if constexpr (std::is_same_v<T, std::variant_alternative_t<I, WalEntry>>) {
    return I;
  } else {
    return kind_of<T, I + 1>();
  }
}

}  // namespace

// e.index() is always below the tables' size, which the static_asserts tie to the variant.
uint8_t wal_opcode(const WalEntry& e) { return kOpcodes[e.index()]; }

std::string_view wal_tag(const WalEntry& e) { return kTags[e.index()]; }

// A binary entry starts with just the opcode byte; a JSON one opens an object with the op member
// and leaves it open, so each field can start with a comma.
template <class T>
void EntryWriter::begin() {
  constexpr size_t kind = kind_of<T>();
  if (binary_) {
    out_.push_back(char(kOpcodes[kind]));
    return;
  }
  out_.append("{\"op\":\"");
  out_.append(kTags[kind]);
  out_.push_back('"');
}

// Only the JSON paths call this, and only after begin has written op, so the leading comma always
// follows a member.
void EntryWriter::name(std::string_view name) {
  // Field names are plain identifiers: nothing in them to escape.
  out_.append(",\"");
  out_.append(name);
  out_.append("\":");
}

// In binary the name is not written, since fields are found by order alone: a u32 byte count then
// the bytes, e.g. "a/1" becomes 03 00 00 00 followed by a/1.
void EntryWriter::text(std::string_view name, std::string_view v) {
  if (binary_) {
    put_le32(out_, uint32_t(v.size()));
    out_.append(v);
    return;
  }
  this->name(name);
  json_escape_to(out_, v);
}

// Binary writes the count, then each text through text(), which in binary ignores the name it is
// passed.
void EntryWriter::texts(std::string_view name, std::span<const std::string> v) {
  if (binary_) {
    put_le32(out_, uint32_t(v.size()));
    for (const std::string& s : v) text(name, s);
    return;
  }
  this->name(name);
  out_.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out_.push_back(',');
    json_escape_to(out_, v[i]);
  }
  out_.push_back(']');
}

// Binary writes each float's raw bit pattern, so any value, NaN included, survives; JSON writes
// them with json_float_to, and put_vector has already refused non-finite values for it.
void EntryWriter::floats(std::string_view name, std::span<const float> v) {
  if (binary_) {
    put_le32(out_, uint32_t(v.size()));
    for (float f : v) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put_le32(out_, bits);
    }
    return;
  }
  this->name(name);
  out_.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out_.push_back(',');
    json_float_to(out_, v[i]);
  }
  out_.push_back(']');
}

// Binary stores the two's-complement bits through the unsigned cast, e.g. -1 as eight FF bytes;
// JSON writes the decimal form.
void EntryWriter::i64(std::string_view name, int64_t v) {
  if (binary_) {
    put_le64(out_, uint64_t(v));
    return;
  }
  this->name(name);
  out_ += std::to_string(v);
}

// A binary entry has no terminator byte: it ends wherever its last field ends.
void EntryWriter::end() {
  if (!binary_) out_.push_back('}');
}

// The field order here is the layout the decoders read back, e.g. put("a/1", "x") gives
// {"op":"put","slug":"a/1","payload":"x"} in JSON.
void EntryWriter::put(std::string_view slug, std::string_view payload) {
  begin<wal::Put>();
  text("slug", slug);
  text("payload", payload);
  end();
}

void EntryWriter::remove(std::string_view slug) {
  begin<wal::Remove>();
  text("slug", slug);
  end();
}

void EntryWriter::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  begin<wal::Link>();
  text("from", from);
  text("to", to);
  text("edge_type", edge_type);
  end();
}

void EntryWriter::link_meta(std::string_view from, std::string_view to,
                            std::string_view edge_type, std::string_view meta) {
  begin<wal::LinkMeta>();
  text("from", from);
  text("to", to);
  text("edge_type", edge_type);
  text("meta", meta);
  end();
}

void EntryWriter::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  begin<wal::Unlink>();
  text("from", from);
  text("to", to);
  text("edge_type", edge_type);
  end();
}

void EntryWriter::create_table(std::string_view collection, std::string_view schema_json) {
  begin<wal::CreateTable>();
  text("collection", collection);
  text("schema_json", schema_json);
  end();
}

Status EntryWriter::put_vector(std::string_view slug, std::string_view field,
                               std::span<const float> data) {
  // The check runs before begin, so a refused vector leaves out unchanged; binary needs no check
  // because it stores bit patterns.
  if (!binary_) {
    for (float f : data) {
      if (!std::isfinite(f)) {
        return Error::io("a NaN or infinite vector component cannot be written to a JSON log");
      }
    }
  }
  begin<wal::PutVector>();
  text("slug", slug);
  text("field", field);
  floats("data", data);
  end();
  return {};
}

void EntryWriter::create_index(std::string_view collection, std::string_view method,
                               std::span<const std::string> fields) {
  begin<wal::CreateIndex>();
  text("collection", collection);
  text("method", method);
  texts("fields", fields);
  end();
}

void EntryWriter::drop_table(std::string_view collection) {
  begin<wal::DropTable>();
  text("collection", collection);
  end();
}

void EntryWriter::drop_index(std::string_view collection, std::string_view method,
                             std::string_view field) {
  begin<wal::DropIndex>();
  text("collection", collection);
  text("method", method);
  text("field", field);
  end();
}

void EntryWriter::alter_table(std::string_view collection, std::string_view op_json) {
  begin<wal::AlterTable>();
  text("collection", collection);
  text("op_json", op_json);
  end();
}

void EntryWriter::update(std::string_view steps_json, std::string_view updates_json,
                         int64_t now_ms) {
  begin<wal::Update>();
  text("steps_json", steps_json);
  text("updates_json", updates_json);
  i64("now_ms", now_ms);
  end();
}

// No fields: opcode 11 alone in binary, {"op":"txn_begin"} in JSON.
void EntryWriter::txn_begin() {
  begin<wal::TxnBegin>();
  end();
}

void EntryWriter::txn_end() {
  begin<wal::TxnEnd>();
  end();
}

// Writes opcode 255 or the tag unknown; the binary decoder reads 255 back as Unknown, and the JSON
// decoder maps every unrecognised tag, unknown included, to Unknown.
void EntryWriter::unknown() {
  begin<wal::Unknown>();
  end();
}

// st is set only in the PutVector case; every other writer returns nothing, so for them the status
// stays OK in both encodings.
Status write_entry(EntryWriter& w, const WalEntry& e) {
  Status st;
  std::visit(Overload{[&](const wal::Put& v) { w.put(v.slug, v.payload); },
                      [&](const wal::Remove& v) { w.remove(v.slug); },
                      [&](const wal::Link& v) { w.link(v.from, v.to, v.edge_type); },
                      [&](const wal::LinkMeta& v) {
                        w.link_meta(v.from, v.to, v.edge_type, v.meta);
                      },
                      [&](const wal::Unlink& v) { w.unlink(v.from, v.to, v.edge_type); },
                      [&](const wal::CreateTable& v) { w.create_table(v.collection, v.schema_json); },
                      [&](const wal::PutVector& v) { st = w.put_vector(v.slug, v.field, v.data); },
                      [&](const wal::CreateIndex& v) {
                        w.create_index(v.collection, v.method, v.fields);
                      },
                      [&](const wal::DropTable& v) { w.drop_table(v.collection); },
                      [&](const wal::DropIndex& v) { w.drop_index(v.collection, v.method, v.field); },
                      [&](const wal::AlterTable& v) { w.alter_table(v.collection, v.op_json); },
                      [&](const wal::Update& v) { w.update(v.steps_json, v.updates_json, v.now_ms); },
                      [&](const wal::TxnBegin&) { w.txn_begin(); },
                      [&](const wal::TxnEnd&) { w.txn_end(); },
                      [&](const wal::Unknown&) { w.unknown(); }},
             e);
  return st;
}

}  // namespace tolvane::storage
