// tvbin encoder and decoders. See tvbin.h for the layout.
#include "storage/tvbin.h"

#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/utf8.h"
#include "util/crc32.h"
#include "util/coding.h"

namespace tolvane::inline storage::tvbin {
namespace {

// Largest reservation made from a count read from the input.
constexpr uint64_t kInitialReserve = 64;

void enc_string(std::string_view s, bool compress_strings, std::string& out) {
  if (compress_strings && s.size() >= kCompressMinLength) {
    std::string frame(ZSTD_compressBound(s.size()), '\0');
    size_t n = ZSTD_compress(frame.data(), frame.size(), s.data(), s.size(), 3);
    if (!ZSTD_isError(n) && 1 + uv_size(s.size()) + uv_size(n) + n < s.size() + 1) {
      out.push_back(char(kZstdString));
      put_uv(out, s.size());
      put_uv(out, n);
      out.append(frame.data(), n);
      return;
    }
  }
  out.push_back(char(kString));
  put_uv(out, s.size());
  out.append(s);
}

// One zstd frame, decompressed with `limit` as the output bound: more output
// fails, less is accepted. The buffer grows with the output actually produced,
// so a hostile length never turns into a large reservation by itself.
std::optional<std::string> zstd_bounded(std::string_view frame, uint64_t limit) {
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit) return std::nullopt;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) return std::nullopt;
  std::string out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  const size_t chunk = ZSTD_DStreamOutSize();
  bool ok = false;
  for (;;) {
    size_t old = out.size();
    // Room for one more chunk, never beyond limit + 1 (one byte past the
    // limit is enough to see that the frame is too long).
    uint64_t remaining = limit - old;  // old <= limit here
    uint64_t room = remaining >= chunk ? chunk : remaining + 1;
    out.resize(old + room);
    ZSTD_outBuffer ob{out.data() + old, size_t(room), 0};
    size_t r = ZSTD_decompressStream(dctx, &ob, &in);
    out.resize(old + ob.pos);
    if (ZSTD_isError(r)) break;
    if (out.size() > limit) break;
    if (r == 0) {  // frame complete
      ok = true;
      break;
    }
    // No progress possible: input used up with the frame incomplete.
    if (in.pos == in.size && ob.pos < room) break;
  }
  ZSTD_freeDCtx(dctx);
  if (!ok) return std::nullopt;
  return out;
}

// Decodes into `out` (an out-parameter rather than an optional return, which
// also keeps GCC's -Wmaybe-uninitialized quiet under the sanitizer build).
bool dec_at(std::string_view d, size_t& pos, const FieldTable& table, size_t depth, Json& out) {
  if (pos >= d.size()) return false;
  auto tag = static_cast<uint8_t>(d[pos++]);
  switch (tag) {
    case kNull: out = Json(nullptr); return true;
    case kFalse: out = Json(false); return true;
    case kTrue: out = Json(true); return true;
    case kInt: {
      auto u = get_uv(d, pos);
      if (!u) return false;
      if ((*u & 1) == 0) {
        out = Json(uint64_t(*u >> 1));
      } else {
        out = Json(int64_t(unzigzag(*u)));
      }
      return true;
    }
    case kDouble: {
      if (d.size() - pos < 8) return false;
      double v = load_le_f64(d.data() + pos);
      pos += 8;
      if (!std::isfinite(v)) return false;
      out = Json(v);
      return true;
    }
    case kBigUInt: {
      auto u = get_uv(d, pos);
      if (!u) return false;
      out = Json(uint64_t(*u));
      return true;
    }
    case kString: {
      auto len = get_uv(d, pos);
      if (!len || *len > d.size() - pos) return false;
      std::string_view s = d.substr(pos, size_t(*len));
      pos += size_t(*len);
      if (!is_valid_utf8(s)) return false;
      out = Json(s);
      return true;
    }
    case kArray: {
      if (depth >= kMaxDecodeDepth) return false;
      auto n = get_uv(d, pos);
      // Every element takes at least one byte. The vector grows with the
      // elements actually decoded: a reservation from the count, repeated at
      // every nesting level, could add up to far more than the input.
      if (!n || *n > d.size() - pos) return false;
      JsonArray items;
      items.reserve(std::min<uint64_t>(*n, kInitialReserve));
      for (uint64_t i = 0; i < *n; ++i) {
        items.emplace_back();
        if (!dec_at(d, pos, table, depth + 1, items.back())) return false;
      }
      out = Json(std::move(items));
      return true;
    }
    case kObject: {
      if (depth >= kMaxDecodeDepth) return false;
      auto n = get_uv(d, pos);
      // Every member takes at least two bytes (id and tag).
      if (!n || *n > (d.size() - pos) / 2) return false;
      JsonObject members;
      members.reserve(std::min<uint64_t>(*n, kInitialReserve));
      for (uint64_t i = 0; i < *n; ++i) {
        auto id = get_uv(d, pos);
        // Checked at full width: an id past the table (even one that only
        // its low 32 bits would bring inside it) is damage.
        if (!id || *id >= table.names.size()) return false;
        members.emplace_back(table.names[size_t(*id)], Json());
        if (!dec_at(d, pos, table, depth + 1, members.back().second)) return false;
      }
      // Sorts by key; a repeated id: the later value replaces the earlier.
      out = Json::object(std::move(members));
      return true;
    }
    case kZstdString: {
      auto len = get_uv(d, pos);
      if (!len) return false;
      auto clen = get_uv(d, pos);
      if (!clen || *clen > d.size() - pos) return false;
      std::string_view frame = d.substr(pos, size_t(*clen));
      pos += size_t(*clen);
      auto s = zstd_bounded(frame, *len);
      if (!s || !is_valid_utf8(*s)) return false;
      out = Json(std::move(*s));
      return true;
    }
    default: return false;
  }
}

}  // namespace

void enc_value(const Json& v, FieldTable& table, bool compress_strings, std::string& out) {
  switch (v.kind()) {
    case JsonKind::Null: out.push_back(char(kNull)); return;
    case JsonKind::Bool: out.push_back(char(v.as_bool() ? kTrue : kFalse)); return;
    case JsonKind::UInt: {
      uint64_t u = v.as_u64();
      if (u <= uint64_t(INT64_MAX)) {
        out.push_back(char(kInt));
        put_uv(out, zigzag(int64_t(u)));
      } else {
        out.push_back(char(kBigUInt));
        put_uv(out, u);
      }
      return;
    }
    case JsonKind::Int:
      out.push_back(char(kInt));
      put_uv(out, zigzag(v.as_i64()));
      return;
    case JsonKind::Double:
      out.push_back(char(kDouble));
      put_le_f64(out, v.as_double_raw());
      return;
    case JsonKind::String: enc_string(v.str(), compress_strings, out); return;
    case JsonKind::Array:
      out.push_back(char(kArray));
      put_uv(out, v.arr().size());
      for (const auto& e : v.arr()) enc_value(e, table, compress_strings, out);
      return;
    case JsonKind::Object:
      out.push_back(char(kObject));
      put_uv(out, v.obj().size());
      for (const auto& [key, val] : v.obj()) {  // ascending key order
        put_uv(out, table.intern(key));
        enc_value(val, table, compress_strings, out);
      }
      return;
  }
}

std::string encode(const Json& v, FieldTable& table, bool compress_strings) {
  std::string body;
  enc_value(v, table, compress_strings, body);
  std::string rec;
  rec.reserve(kRecordHeaderSize + body.size());
  rec.push_back(char(kRecordByte));
  put_le32(rec, crc32(body));
  rec += body;
  return rec;
}

std::optional<Json> dec_value(std::string_view data, size_t& pos, const FieldTable& table) {
  std::optional<Json> out(std::in_place);
  if (!dec_at(data, pos, table, 0, *out)) out.reset();
  return out;
}

bool skip_value(std::string_view d, size_t& pos) {
  // Iterative: `pending` counts the values still to skip at each open level;
  // object levels also read an id before each value. No recursion, so a deep
  // value cannot exhaust the stack; counts are checked against the input.
  struct Level {
    uint64_t left;
    bool object;
  };
  std::vector<Level> stack;
  uint64_t top_left = 1;
  bool top_object = false;
  for (;;) {
    while (top_left == 0) {
      if (stack.empty()) return true;
      top_left = stack.back().left;
      top_object = stack.back().object;
      stack.pop_back();
    }
    --top_left;
    if (top_object && !get_uv(d, pos)) return false;
    if (pos >= d.size()) return false;
    auto tag = static_cast<uint8_t>(d[pos++]);
    switch (tag) {
      case kNull:
      case kFalse:
      case kTrue: break;
      case kInt:
      case kBigUInt:
        if (!get_uv(d, pos)) return false;
        break;
      case kDouble:
        if (d.size() - pos < 8) return false;
        pos += 8;
        break;
      case kString: {
        auto len = get_uv(d, pos);
        if (!len || *len > d.size() - pos) return false;
        pos += size_t(*len);
        break;
      }
      case kArray:
      case kObject: {
        auto n = get_uv(d, pos);
        uint64_t min_each = tag == kObject ? 2 : 1;
        if (!n || *n > (d.size() - pos) / min_each) return false;
        if (*n == 0) break;
        stack.push_back({top_left, top_object});
        top_left = *n;
        top_object = tag == kObject;
        break;
      }
      case kZstdString: {
        if (!get_uv(d, pos)) return false;
        auto clen = get_uv(d, pos);
        if (!clen || *clen > d.size() - pos) return false;
        pos += size_t(*clen);
        break;
      }
      default: return false;
    }
  }
}

std::optional<std::string_view> record_body(std::string_view record) {
  if (record.size() < kRecordHeaderSize || static_cast<uint8_t>(record[0]) != kRecordByte)
    return std::nullopt;
  std::string_view body = record.substr(kRecordHeaderSize);
  if (crc32(body) != load_le32(record.data() + 1)) return std::nullopt;
  return body;
}

std::optional<Json> decode_record(std::string_view record, const FieldTable& table) {
  auto body = record_body(record);
  if (!body) return std::nullopt;
  size_t pos = 0;
  return dec_value(*body, pos, table);
}

std::optional<std::string> record_to_json_text(std::string_view record,
                                               const FieldTable& table) {
  auto v = decode_record(record, table);
  if (!v) return std::nullopt;
  return v->dump();
}

namespace {

// The body of a valid binary record whose value is an object, positioned
// after the member count; none otherwise.
std::optional<std::string_view> object_body(std::string_view record, size_t& pos,
                                            uint64_t& count) {
  auto body = record_body(record);
  if (!body || body->empty() || static_cast<uint8_t>((*body)[0]) != kObject)
    return std::nullopt;
  pos = 1;
  auto n = get_uv(*body, pos);
  if (!n) return std::nullopt;
  count = *n;
  return body;
}

// The field id of the next member. None when it does not read or lies beyond
// the 32 bits a field id has: damage, not an id some other table might know.
std::optional<uint32_t> member_id(std::string_view body, size_t& pos) {
  auto id = get_uv(body, pos);
  if (!id || *id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return uint32_t(*id);
}

}  // namespace

std::optional<Json> get_field(std::string_view record, std::string_view key,
                              const FieldTable& table) {
  auto want = table.id_of(key);
  if (!want) return std::nullopt;
  size_t pos;
  uint64_t count;
  auto body = object_body(record, pos, count);
  if (!body) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    auto id = member_id(*body, pos);
    if (!id) return std::nullopt;
    if (*id == *want) return dec_value(*body, pos, table);
    if (!skip_value(*body, pos)) return std::nullopt;
  }
  return std::nullopt;
}

JsonObject get_fields(std::string_view record, const std::vector<std::string>& keys,
                      const FieldTable& table) {
  // (field id, key) of every requested key that the table knows, each key once.
  std::vector<std::pair<uint32_t, std::string_view>> wanted;
  for (const auto& k : keys) {
    auto id = table.id_of(k);
    if (!id) continue;
    bool dup = false;
    for (const auto& w : wanted) dup = dup || w.second == k;
    if (!dup) wanted.emplace_back(*id, k);
  }
  JsonObject out;
  if (wanted.empty()) return out;
  size_t pos;
  uint64_t count;
  auto body = object_body(record, pos, count);
  if (!body) return out;
  std::vector<bool> done(wanted.size(), false);
  size_t left = wanted.size();
  for (uint64_t i = 0; i < count && left > 0; ++i) {
    auto id = member_id(*body, pos);
    if (!id) break;
    uint32_t fid = *id;
    size_t value_at = pos;
    bool hit = false, decoded_ok = false;
    for (size_t w = 0; w < wanted.size(); ++w) {
      if (done[w] || wanted[w].first != fid) continue;
      // The first member with this id answers the key, as get_field does.
      done[w] = true;
      --left;
      hit = true;
      size_t p = value_at;
      if (auto v = dec_value(*body, p, table)) {
        out.emplace_back(std::string(wanted[w].second), std::move(*v));
        pos = p;
        decoded_ok = true;
      }
    }
    if (!hit || !decoded_ok) {
      pos = value_at;
      if (!skip_value(*body, pos)) break;
    }
  }
  std::sort(out.begin(), out.end(),
            [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  return out;
}

}  // namespace tolvane::storage::tvbin
