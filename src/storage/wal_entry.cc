// Binary encoding of log entries, and what both encodings share.
#include <cstring>
#include <type_traits>

#include "storage/wal_entry.h"
#include "util/utf8.h"
#include "util/overload.h"
#include "util/coding.h"
#include "util/json.h"

namespace tolvane::inline storage {

namespace {

void put_str(std::string& out, std::string_view s) {
  put_le32(out, uint32_t(s.size()));
  out.append(s);
}

// Cursor over a binary payload, just after the opcode byte.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view b) : b_(b), pos_(1) {}

  std::optional<uint32_t> read_u32() {
    if (b_.size() - pos_ < 4) return std::nullopt;
    const uint32_t v = load_le32(b_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::optional<std::string> read_str() {
    auto n = read_u32();
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    std::string_view s = b_.substr(pos_, *n);
    if (!is_valid_utf8(s)) return std::nullopt;
    pos_ += *n;
    return std::string(s);
  }
  std::optional<int64_t> read_i64() {
    if (b_.size() - pos_ < 8) return std::nullopt;
    const uint64_t v = load_le64(b_.data() + pos_);
    pos_ += 8;
    return int64_t(v);
  }
  std::optional<std::vector<float>> read_vec_f32() {
    auto n = read_u32();
    if (!n || (b_.size() - pos_) / 4 < *n) return std::nullopt;
    std::vector<float> v(*n);
    for (uint32_t i = 0; i < *n; ++i) {
      uint32_t bits;
      std::memcpy(&bits, b_.data() + pos_, 4);  // little-endian host
      std::memcpy(&v[i], &bits, 4);
      pos_ += 4;
    }
    return v;
  }
  std::optional<std::vector<std::string>> read_vec_str() {
    auto n = read_u32();
    // Every text needs at least its 4-byte length: never reserve beyond that.
    if (!n || (b_.size() - pos_) / 4 < *n) return std::nullopt;
    std::vector<std::string> v;
    v.reserve(*n);
    for (uint32_t i = 0; i < *n; ++i) {
      auto s = read_str();
      if (!s) return std::nullopt;
      v.push_back(std::move(*s));
    }
    return v;
  }

 private:
  std::string_view b_;
  size_t pos_;
};

}  // namespace

uint8_t wal_opcode(const WalEntry& e) {
  static constexpr uint8_t ops[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 11, 12, kWalOpUnknown};
  return ops[e.index()];
}

std::string_view wal_tag(const WalEntry& e) {
  static constexpr std::string_view tags[] = {
      "put",        "remove",     "link",       "link_meta",   "unlink",
      "create_table", "put_vector", "create_index", "drop_table", "drop_index",
      "alter_table", "update",    "txn_begin",  "txn_end",     "unknown"};
  return tags[e.index()];
}

void binary_encode_to(const WalEntry& e, std::string& out) {
  out.push_back(char(wal_opcode(e)));
  std::visit(Overload{
                 [&](const wal::Put& v) {
                   put_str(out, v.slug);
                   put_str(out, v.payload);
                 },
                 [&](const wal::Remove& v) { put_str(out, v.slug); },
                 [&](const wal::Link& v) {
                   put_str(out, v.from);
                   put_str(out, v.to);
                   put_str(out, v.edge_type);
                 },
                 [&](const wal::LinkMeta& v) {
                   put_str(out, v.from);
                   put_str(out, v.to);
                   put_str(out, v.edge_type);
                   put_str(out, v.meta);
                 },
                 [&](const wal::Unlink& v) {
                   put_str(out, v.from);
                   put_str(out, v.to);
                   put_str(out, v.edge_type);
                 },
                 [&](const wal::CreateTable& v) {
                   put_str(out, v.collection);
                   put_str(out, v.schema_json);
                 },
                 [&](const wal::PutVector& v) {
                   put_str(out, v.slug);
                   put_str(out, v.field);
                   put_le32(out, uint32_t(v.data.size()));
                   for (float f : v.data) {
                     uint32_t bits;
                     std::memcpy(&bits, &f, 4);
                     put_le32(out, bits);
                   }
                 },
                 [&](const wal::CreateIndex& v) {
                   put_str(out, v.collection);
                   put_str(out, v.method);
                   put_le32(out, uint32_t(v.fields.size()));
                   for (const auto& f : v.fields) put_str(out, f);
                 },
                 [&](const wal::DropTable& v) { put_str(out, v.collection); },
                 [&](const wal::DropIndex& v) {
                   put_str(out, v.collection);
                   put_str(out, v.method);
                   put_str(out, v.field);
                 },
                 [&](const wal::AlterTable& v) {
                   put_str(out, v.collection);
                   put_str(out, v.op_json);
                 },
                 [&](const wal::Update& v) {
                   put_str(out, v.steps_json);
                   put_str(out, v.updates_json);
                   put_le64(out, uint64_t(v.now_ms));
                 },
                 [&](const wal::TxnBegin&) {}, [&](const wal::TxnEnd&) {},
                 [&](const wal::Unknown&) {}},
             e);
}

void put_entry_encode_to(std::string_view slug, std::string_view payload, bool binary,
                         std::string& out) {
  if (binary) {
    out.push_back(char(0));  // Put's opcode
    put_str(out, slug);
    put_str(out, payload);
    return;
  }
  out.append(R"({"op":"put","slug":)");
  json_escape_to(out, slug);
  out.append(R"(,"payload":)");
  json_escape_to(out, payload);
  out.push_back('}');
}

std::string binary_encode(const WalEntry& e) {
  std::string out;
  binary_encode_to(e, out);
  return out;
}

std::optional<WalEntry> binary_decode(std::string_view b) {
  if (b.empty()) return std::nullopt;
  BinaryReader r(b);
  auto op = uint8_t(b[0]);
  switch (op) {
    case 0: {
      auto slug = r.read_str();
      auto payload = slug ? r.read_str() : std::nullopt;
      if (!payload) return std::nullopt;
      return wal::Put{std::move(*slug), std::move(*payload)};
    }
    case 1: {
      auto slug = r.read_str();
      if (!slug) return std::nullopt;
      return wal::Remove{std::move(*slug)};
    }
    case 2:
    case 4: {
      auto from = r.read_str();
      auto to = from ? r.read_str() : std::nullopt;
      auto et = to ? r.read_str() : std::nullopt;
      if (!et) return std::nullopt;
      if (op == 2) return wal::Link{std::move(*from), std::move(*to), std::move(*et)};
      return wal::Unlink{std::move(*from), std::move(*to), std::move(*et)};
    }
    case 3: {
      auto from = r.read_str();
      auto to = from ? r.read_str() : std::nullopt;
      auto et = to ? r.read_str() : std::nullopt;
      auto meta = et ? r.read_str() : std::nullopt;
      if (!meta) return std::nullopt;
      return wal::LinkMeta{std::move(*from), std::move(*to), std::move(*et), std::move(*meta)};
    }
    case 5:
    case 10: {
      auto coll = r.read_str();
      auto text = coll ? r.read_str() : std::nullopt;
      if (!text) return std::nullopt;
      if (op == 5) return wal::CreateTable{std::move(*coll), std::move(*text)};
      return wal::AlterTable{std::move(*coll), std::move(*text)};
    }
    case 6: {
      auto slug = r.read_str();
      auto field = slug ? r.read_str() : std::nullopt;
      auto data = field ? r.read_vec_f32() : std::nullopt;
      if (!data) return std::nullopt;
      return wal::PutVector{std::move(*slug), std::move(*field), std::move(*data)};
    }
    case 7: {
      auto coll = r.read_str();
      auto method = coll ? r.read_str() : std::nullopt;
      auto fields = method ? r.read_vec_str() : std::nullopt;
      if (!fields) return std::nullopt;
      return wal::CreateIndex{std::move(*coll), std::move(*method), std::move(*fields)};
    }
    case 8: {
      auto coll = r.read_str();
      if (!coll) return std::nullopt;
      return wal::DropTable{std::move(*coll)};
    }
    case 9: {
      auto coll = r.read_str();
      auto method = coll ? r.read_str() : std::nullopt;
      auto field = method ? r.read_str() : std::nullopt;
      if (!field) return std::nullopt;
      return wal::DropIndex{std::move(*coll), std::move(*method), std::move(*field)};
    }
    case 11:
      return wal::TxnBegin{};
    case 12:
      return wal::TxnEnd{};
    case 13: {
      auto steps = r.read_str();
      auto updates = steps ? r.read_str() : std::nullopt;
      auto now = updates ? r.read_i64() : std::nullopt;
      if (!now) return std::nullopt;
      return wal::Update{std::move(*steps), std::move(*updates), *now};
    }
    default:
      return wal::Unknown{};
  }
}

Result<std::string> encode_entry(const WalEntry& e, bool binary) {
  if (binary) return binary_encode(e);
  return json_encode_entry(e);
}

Result<WalEntry> decode_entry(std::string_view payload, bool binary) {
  if (binary) {
    auto e = binary_decode(payload);
    if (!e) return Error::io("bad binary WAL frame");
    return std::move(*e);
  }
  return json_decode_entry(payload);
}

bool wal_entry_changes_data(const WalEntry& e) {
  return std::holds_alternative<wal::Put>(e) || std::holds_alternative<wal::Remove>(e) ||
         std::holds_alternative<wal::PutVector>(e) || std::holds_alternative<wal::Update>(e);
}

bool wal_entry_changes_schema(const WalEntry& e) {
  return std::holds_alternative<wal::CreateTable>(e) || std::holds_alternative<wal::DropTable>(e) ||
         std::holds_alternative<wal::AlterTable>(e) ||
         std::holds_alternative<wal::CreateIndex>(e) || std::holds_alternative<wal::DropIndex>(e);
}

}  // namespace tolvane::storage
