// The WalEntry encoders (through the entry writers, wal_entry_write.h), the
// binary decoder, and what both encodings share.
#include <cstring>

#include "storage/wal_entry.h"
#include "storage/wal_entry_write.h"
#include "util/utf8.h"
#include "util/coding.h"

namespace tolvane::inline storage {

namespace {

// Cursor over a binary payload, just after the opcode byte.
class BinaryReader {
 public:
  // Starts at 1 so the first read lands just past the opcode byte that binary_decode switches on;
  // binary_decode has already refused an empty view.
  explicit BinaryReader(std::string_view b) : b_(b), pos_(1) {}

  // Each reader returns none when too few bytes remain, so a truncated frame fails the decode
  // instead of reading past the end of the view.
  std::optional<uint32_t> read_u32() {
    if (b_.size() - pos_ < 4) return std::nullopt;
    const uint32_t v = load_le32(b_.data() + pos_);
    pos_ += 4;
    return v;
  }
  // A u32 length and then that many bytes, returned only when those bytes are valid UTF-8.
  std::optional<std::string> read_str() {
    auto n = read_u32();
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    std::string_view s = b_.substr(pos_, *n);
    if (!is_valid_utf8(s)) return std::nullopt;
    pos_ += *n;
    return std::string(s);
  }
  // Eight little-endian bytes reinterpreted as two's complement, e.g. eight FF bytes give -1.
  std::optional<int64_t> read_i64() {
    if (b_.size() - pos_ < 8) return std::nullopt;
    const uint64_t v = load_le64(b_.data() + pos_);
    pos_ += 8;
    return int64_t(v);
  }
  std::optional<std::vector<float>> read_vec_f32() {
    auto n = read_u32();
    // Dividing the bytes left by 4, instead of multiplying the count by 4, cannot overflow: with
    // 10 bytes left a count of 2 passes and 3 fails, before anything is allocated.
    if (!n || (b_.size() - pos_) / 4 < *n) return std::nullopt;
    std::vector<float> v(*n);
    for (uint32_t i = 0; i < *n; ++i) {
      uint32_t bits;
      std::memcpy(&bits, b_.data() + pos_, 4);  // little-endian host
      // The bits are copied into the float unchanged, so NaNs and infinities come back as written.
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
  // The whole payload, opcode byte included; pos_ indexes into it and never passes its size.
  std::string_view b_;
  size_t pos_;
};

}  // namespace

// Appends to a fresh string, so the result is exactly one entry's payload.
std::string binary_encode(const WalEntry& e) {
  std::string out;
  EntryWriter w(out, true);
  (void)write_entry(w, e);  // only the JSON encoding refuses
  return out;
}

std::optional<WalEntry> binary_decode(std::string_view b) {
  if (b.empty()) return std::nullopt;
  BinaryReader r(b);
  // The opcode follows the table in wal_entry.h, not the variant order: Update is 13 although it
  // is declared before TxnBegin.
  auto op = uint8_t(b[0]);
  switch (op) {
    case 0: {
      auto slug = r.read_str();
      // Each field is read only if the one before it succeeded, so a set last optional means all
      // are set; every case below chains its fields the same way.
      auto payload = slug ? r.read_str() : std::nullopt;
      if (!payload) return std::nullopt;
      return wal::Put{std::move(*slug), std::move(*payload)};
    }
    case 1: {
      auto slug = r.read_str();
      if (!slug) return std::nullopt;
      return wal::Remove{std::move(*slug)};
    }
    // Link and Unlink share one layout and differ only in their opcode.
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
    // Transaction markers carry no fields, so nothing past the opcode is read.
    case 11:
      return wal::TxnBegin{};
    case 12:
      return wal::TxnEnd{};
    case 13: {
      auto steps = r.read_str();
      auto updates = steps ? r.read_str() : std::nullopt;
      // now_ms is the only fixed-width field: 8 bytes with no length prefix.
      auto now = updates ? r.read_i64() : std::nullopt;
      if (!now) return std::nullopt;
      return wal::Update{std::move(*steps), std::move(*updates), *now};
    }
    // Opcodes 14 to 255 decode as Unknown rather than failing.
    default:
      return wal::Unknown{};
  }
}

Result<std::string> json_encode_entry(const WalEntry& e) {
  std::string out;
  EntryWriter w(out, false);
  TV_TRY(write_entry(w, e));
  return out;
}

// binary picks the decoder; the binary decoder's none becomes one I/O error that does not say
// which field failed, while JSON errors pass through as they are.
Result<WalEntry> decode_entry(std::string_view payload, bool binary) {
  if (binary) {
    auto e = binary_decode(payload);
    if (!e) return Error::io("bad binary WAL frame");
    return std::move(*e);
  }
  return json_decode_entry(payload);
}

// Decided only by the variant held; Link, LinkMeta, Unlink, the transaction markers and Unknown
// give false here and in wal_entry_changes_schema.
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
