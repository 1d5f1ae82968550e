// WalEntry: one record of the write-ahead log, and its two encodings.
//
// Binary (logs headed "TVWB"): one opcode byte, then the variant's fields in
// declared order; little-endian; a text is a u32 byte length and the UTF-8
// bytes; a float list is a u32 count and the IEEE-754 single bit patterns; a
// text list is a u32 count and the texts; now_ms is 8 bytes two's complement.
// Opcodes: Put 0, Remove 1, Link 2, LinkMeta 3, Unlink 4, CreateTable 5,
// PutVector 6, CreateIndex 7, DropTable 8, DropIndex 9, AlterTable 10,
// TxnBegin 11, TxnEnd 12, Update 13, Unknown 255 (and 14..254 read as Unknown).
//
// JSON (logs headed "TVWJ" and headerless logs): one compact object, "op"
// first with the variant's tag, then the fields under their names in declared
// order, e.g. {"op":"link","from":"a/1","to":"b/2","edge_type":"knows"}.
//
// The texts that some entries carry (schema_json, op_json, steps_json,
// updates_json) are documents of the schema and step records; this layer
// only carries them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tolvane::inline storage {

namespace wal {
struct Put {
  std::string slug, payload;
};
struct Remove {
  std::string slug;
};
struct Link {
  std::string from, to, edge_type;
};
struct LinkMeta {
  std::string from, to, edge_type, meta;
};
struct Unlink {
  std::string from, to, edge_type;
};
struct CreateTable {
  std::string collection, schema_json;
};
struct PutVector {
  std::string slug, field;
  std::vector<float> data;
};
struct CreateIndex {
  std::string collection, method;
  std::vector<std::string> fields;
};
struct DropTable {
  std::string collection;
};
struct DropIndex {
  std::string collection, method, field;
};
struct AlterTable {
  std::string collection, op_json;
};
struct Update {
  std::string steps_json, updates_json;
  int64_t now_ms = 0;
};
struct TxnBegin {};
struct TxnEnd {};
struct Unknown {};
}  // namespace wal

// Declared order of the variants (the binary opcodes differ: see above).
using WalEntry =
    std::variant<wal::Put, wal::Remove, wal::Link, wal::LinkMeta, wal::Unlink,
                 wal::CreateTable, wal::PutVector, wal::CreateIndex, wal::DropTable,
                 wal::DropIndex, wal::AlterTable, wal::Update, wal::TxnBegin, wal::TxnEnd,
                 wal::Unknown>;

inline constexpr uint8_t kWalOpUnknown = 255;
uint8_t wal_opcode(const WalEntry& e);
std::string_view wal_tag(const WalEntry& e);

// Binary payload; cannot fail. Both encoders write through the entry
// writers (wal_entry_write.h), which also write entries that are not held
// in a WalEntry.
std::string binary_encode(const WalEntry& e);
// None when the payload is not a valid binary entry.
std::optional<WalEntry> binary_decode(std::string_view payload);

// Compact JSON payload. Fails (invalid data) only for a vector component that
// JSON cannot carry (NaN or an infinity).
Result<std::string> json_encode_entry(const WalEntry& e);
// The JSON reader: one object, "op" anywhere and once, every field of the
// variant once; unknown tags read as Unknown; other keys are ignored.
Result<WalEntry> json_decode_entry(std::string_view payload);

// Errors are I/O errors of kind invalid data: "bad binary WAL frame" for the
// binary decoder, the JSON reader's message otherwise.
Result<WalEntry> decode_entry(std::string_view payload, bool binary);

// True for the entries whose replay changes node data (Put, Remove, PutVector, Update).
bool wal_entry_changes_data(const WalEntry& e);
// True for the table and index statements (CreateTable, DropTable,
// AlterTable, CreateIndex, DropIndex).
bool wal_entry_changes_schema(const WalEntry& e);

}  // namespace tolvane::storage
