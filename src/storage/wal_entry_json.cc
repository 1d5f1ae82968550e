// The JSON decoder of log entries: {"op":<tag>, <fields under their names>}.
#include <utility>

#include "storage/wal_entry.h"
#include "util/json.h"
#include "util/json_scan.h"

namespace tolvane::inline storage {

namespace {

// The members of a decoded object, with duplicate detection on the raw text.
class Fields {
 public:
  // keys holds the top-level member names as scanned from the raw text, in order and with repeats,
  // so a repeated name can be counted from the text itself.
  Fields(const Json& obj, std::vector<std::string> keys) : obj_(obj), keys_(std::move(keys)) {}

  // Counts the name among the raw keys: zero gives a missing-field error, two or more a duplicate
  // error, and only exactly one reaches the parsed object's lookup.
  Result<const Json*> field(std::string_view name) const {
    size_t n = 0;
    for (const auto& k : keys_) n += (k == name);
    if (n == 0) return Error::io("missing field `" + std::string(name) + "`");
    if (n > 1) return Error::io("duplicate field `" + std::string(name) + "`");
    return obj_.get(name);
  }
  Result<std::string> str(std::string_view name) const {
    auto f = field(name);
    if (!f.ok()) return f.error();
    if (!(*f)->is_string())
      return Error::io("invalid type for `" + std::string(name) + "`: expected a string");
    return (*f)->str();
  }
  // Every element must be a JSON number; each is narrowed to float by a cast, and one wrong
  // element fails the whole field.
  Result<std::vector<float>> floats(std::string_view name) const {
    auto f = field(name);
    if (!f.ok()) return f.error();
    if (!(*f)->is_array())
      return Error::io("invalid type for `" + std::string(name) + "`: expected an array");
    std::vector<float> out;
    out.reserve((*f)->arr().size());
    for (const auto& x : (*f)->arr()) {
      if (!x.is_number())
        return Error::io("invalid type for `" + std::string(name) + "`: expected a number");
      out.push_back(float(x.number()));
    }
    return out;
  }
  // Any non-string element fails the whole list; an empty array gives an empty list.
  Result<std::vector<std::string>> strs(std::string_view name) const {
    auto f = field(name);
    if (!f.ok()) return f.error();
    if (!(*f)->is_array())
      return Error::io("invalid type for `" + std::string(name) + "`: expected an array");
    std::vector<std::string> out;
    for (const auto& x : (*f)->arr()) {
      if (!x.is_string())
        return Error::io("invalid type for `" + std::string(name) + "`: expected a string");
      out.push_back(x.str());
    }
    return out;
  }
  // Accepts a signed integer, or an unsigned one up to INT64_MAX: 9223372036854775807 passes,
  // 9223372036854775808 fails, and any other kind of number fails as well.
  Result<int64_t> i64(std::string_view name) const {
    auto f = field(name);
    if (!f.ok()) return f.error();
    const Json& v = **f;
    if (v.is_i64()) return v.as_i64();
    if (v.is_u64() && v.as_u64() <= uint64_t(INT64_MAX)) return int64_t(v.as_u64());
    return Error::io("invalid type for `" + std::string(name) + "`: expected an i64 integer");
  }

 private:
  // A reference into the caller's parsed document, so a Fields must not outlive it.
  const Json& obj_;
  std::vector<std::string> keys_;
};

// Declares var##_r and var in the enclosing scope and returns the error from the enclosing
// function, so each use in one scope needs a distinct var.
#define TV_GET(var, expr)                    \
  auto var##_r = (expr);                     \
  if (!var##_r.ok()) return var##_r.error(); \
  auto var = std::move(var##_r.value())

}  // namespace

// The payload is read twice: once into a Json tree for the values, and once by the member scanner
// for the key list that Fields checks for repeats.
Result<WalEntry> json_decode_entry(std::string_view payload) {
  auto parsed = Json::parse(payload);
  if (!parsed.ok()) return Error::io(parsed.error().text);
  const Json& obj = *parsed;
  // Arrays, strings and other non-object values are refused before the key scan.
  if (!obj.is_object()) return Error::io("invalid type: expected a JSON object");
  std::vector<std::string> keys;
  bool scanned = json_for_each_top_member(payload, [&](std::string_view raw, const MemberSpan&) {
    std::string k;
    // A key whose escapes cannot be undone stops the scan, which makes the whole payload
    // malformed.
    if (!json_unescape_key(raw, k)) return false;
    keys.push_back(std::move(k));
    return true;
  });
  if (!scanned) return Error::io("malformed JSON object");
  Fields f(obj, std::move(keys));

  // op must itself appear exactly once and be a string; its position among the members is not
  // checked.
  TV_GET(op, f.str("op"));
  if (op == "put") {
    TV_GET(slug, f.str("slug"));
    TV_GET(p, f.str("payload"));
    return WalEntry(wal::Put{std::move(slug), std::move(p)});
  }
  if (op == "remove") {
    TV_GET(slug, f.str("slug"));
    return WalEntry(wal::Remove{std::move(slug)});
  }
  // The three edge kinds read from, to and edge_type in that order, so a missing from is reported
  // before a missing to; only link_meta also needs meta.
  if (op == "link" || op == "unlink" || op == "link_meta") {
    TV_GET(from, f.str("from"));
    TV_GET(to, f.str("to"));
    TV_GET(et, f.str("edge_type"));
    if (op == "link") return WalEntry(wal::Link{std::move(from), std::move(to), std::move(et)});
    if (op == "unlink")
      return WalEntry(wal::Unlink{std::move(from), std::move(to), std::move(et)});
    TV_GET(meta, f.str("meta"));
    return WalEntry(
        wal::LinkMeta{std::move(from), std::move(to), std::move(et), std::move(meta)});
  }
  if (op == "create_table") {
    TV_GET(c, f.str("collection"));
    TV_GET(s, f.str("schema_json"));
    return WalEntry(wal::CreateTable{std::move(c), std::move(s)});
  }
  if (op == "put_vector") {
    TV_GET(slug, f.str("slug"));
    TV_GET(field, f.str("field"));
    TV_GET(data, f.floats("data"));
    return WalEntry(wal::PutVector{std::move(slug), std::move(field), std::move(data)});
  }
  if (op == "create_index") {
    TV_GET(c, f.str("collection"));
    TV_GET(m, f.str("method"));
    TV_GET(fields, f.strs("fields"));
    return WalEntry(wal::CreateIndex{std::move(c), std::move(m), std::move(fields)});
  }
  if (op == "drop_table") {
    TV_GET(c, f.str("collection"));
    return WalEntry(wal::DropTable{std::move(c)});
  }
  if (op == "drop_index") {
    TV_GET(c, f.str("collection"));
    TV_GET(m, f.str("method"));
    TV_GET(field, f.str("field"));
    return WalEntry(wal::DropIndex{std::move(c), std::move(m), std::move(field)});
  }
  if (op == "alter_table") {
    TV_GET(c, f.str("collection"));
    TV_GET(o, f.str("op_json"));
    return WalEntry(wal::AlterTable{std::move(c), std::move(o)});
  }
  // now_ms goes through Fields::i64, the only integer field of any entry.
  if (op == "update") {
    TV_GET(s, f.str("steps_json"));
    TV_GET(u, f.str("updates_json"));
    TV_GET(now, f.i64("now_ms"));
    return WalEntry(wal::Update{std::move(s), std::move(u), now});
  }
  if (op == "txn_begin") return WalEntry(wal::TxnBegin{});
  if (op == "txn_end") return WalEntry(wal::TxnEnd{});
  // Any unrecognised op tag, unknown included, yields Unknown without checking fields, as the
  // binary decoder does for unassigned opcodes.
  return WalEntry(wal::Unknown{});
}

}  // namespace tolvane::storage
