// Runs every storage decoder of the binary codec, the field table, the
// topology files and the GIN record (with its Roaring bitmaps) over
// arbitrary bytes and checks the invariants that must hold whatever the
// input. Shared by decoder_fuzz_test.cc (bounded loop in
// the normal suite) and tests/fuzz/decoders_fuzzer.cc (libFuzzer target).
// Each function returns an empty string, or a description of the broken
// invariant. Memory faults are what ASan is for.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "storage/field_table.h"
#include "storage/topology.h"
#include "storage/tvbin.h"
#include "text_index/gin.h"
#include "text_index/roaring_bitmap.h"
#include "util/utf8.h"
#include "util/crc32.h"

namespace tolvane::fuzzing {

inline FieldTable fuzz_table() {
  FieldTable t;
  for (const char* n : {"a", "b", "c", "name", "tags", "geo", "é"}) t.intern(n);
  return t;
}

// A tvbin value body at any position.
inline std::string exercise_tvbin_body(std::string_view in, const FieldTable& t) {
  size_t p1 = 0, p2 = 0;
  auto v = tvbin::dec_value(in, p1, t);
  bool skipped = tvbin::skip_value(in, p2);
  if (p1 > in.size() || p2 > in.size()) return "position past the input";
  if (v) {
    if (!skipped) return "dec_value succeeded where skip_value failed";
    if (p1 != p2) return "dec_value and skip_value end at different positions";
    // A decoded value re-encodes to a value that decodes to itself.
    FieldTable t2 = t;
    std::string again;
    tvbin::enc_value(*v, t2, false, again);
    size_t p3 = 0;
    auto w = tvbin::dec_value(again, p3, t2);
    if (!w || !(*w == *v) || p3 != again.size()) return "decoded value does not round-trip";
  }
  return {};
}

// A binary record (0x02, CRC, body) and the single-member reads.
inline std::string exercise_tvbin_record(std::string_view rec, const FieldTable& t) {
  auto whole = tvbin::decode_record(rec, t);
  auto text = tvbin::record_to_json_text(rec, t);
  if (bool(whole) != bool(text)) return "decode_record and record_to_json_text disagree";
  std::vector<std::string> keys = t.names;
  keys.push_back("missing");
  JsonObject all = tvbin::get_fields(rec, keys, t);
  for (const auto& k : keys) {
    auto one = tvbin::get_field(rec, k, t);
    auto it = std::find_if(all.begin(), all.end(), [&](const JsonMember& m) { return m.first == k; });
    if (bool(one) != (it != all.end())) return "get_fields differs from get_field for " + k;
    if (one && !(it->second == *one)) return "get_fields value differs from get_field for " + k;
    // A whole decode of an object holds the member: get_field must agree,
    // except for repeated ids (get_field takes the first, decode the last).
    if (whole && whole->is_object() && one) {
      const Json* m = whole->get(k);
      if (!m) return "get_field found a member the whole decode lacks: " + k;
    }
  }
  return {};
}

inline std::string with_crc(std::string rec) {
  if (rec.size() >= 5) {
    uint32_t c = crc32(std::string_view(rec).substr(5));
    for (int i = 0; i < 4; ++i) rec[1 + i] = char((c >> (8 * i)) & 0xff);
  }
  return rec;
}

inline std::string exercise_field_table(std::string_view in) {
  auto t = FieldTable::from_frame(in);
  if (t) {
    if (t->names.size() > in.size()) return "more names than input bytes";
    for (const auto& n : t->names)
      if (!is_valid_utf8(n)) return "field name with invalid UTF-8";
    for (const auto& [name, id] : t->ids)
      if (id >= t->names.size() || t->names[id] != name) return "ids map disagrees with names";
    auto again = FieldTable::from_frame(t->to_frame());
    if (!again || again->names != t->names) return "field table does not round-trip";
  }
  return {};
}

inline std::string exercise_utf8(std::string_view in) {
  std::string l = utf8_lossy(in);
  if (!is_valid_utf8(l)) return "utf8_lossy produced invalid UTF-8";
  if (is_valid_utf8(in) != (l == in)) return "utf8_lossy changed valid text";
  return {};
}

// The nine sections; any of them may be damaged.
inline std::string exercise_topology(const topology::TopologyBlob& b) {
  using namespace topology;
  auto v = TopologyView::from_slices(b.nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict);
  if (v.ok()) {
    const TopologyView& view = *v;
    uint64_t n = view.node_count;
    if (n > b.nodes.size()) return "node count beyond the section";
    for (uint64_t i = 0; i < n + 2; ++i) {
      auto r = view.node_record(i);
      if (bool(r) != (i < n)) return "node_record answers beyond the node count";
      auto s = view.slug(i);
      if (s && (i >= n || !is_valid_utf8(*s))) return "bad slug answer";
      for (const auto& adj : {view.adj_fwd, view.adj_rev}) {
        auto es = TopologyView::edges_of(adj, i, n);
        if (i >= n && !es.empty()) return "edges beyond the node count";
        if (es.size() > adj.size()) return "more edges than bytes";
        for (size_t j = 0; j < es.size(); ++j) {
          if (es[j].neighbour >= n) return "neighbour beyond the node count";
          if (j && es[j].neighbour < es[j - 1].neighbour) return "neighbours out of order";
        }
      }
      if (r) {
        auto f = view.find_index(r->id);
        if (f && *f >= n) return "find_index beyond the node count";
      }
    }
    view.find_index(0);
    view.find_index(~0ull);
    for (const auto& names : {view.collection_names, view.edge_type_names})
      for (const auto& s : names)
        if (!is_valid_utf8(s) || s.size() > 3 * kMaxDictNameBytes) return "bad dict name";
  }
  for (const std::string* t : {&b.slugs, &b.edgemeta, &b.collections}) {
    (void)check_header(*t, kMagicSlugs);
    auto c = blob_count(*t);
    if (c && *c > t->size()) return "blob count beyond the section";
    uint64_t limit = c ? std::min<uint64_t>(*c + 2, 4096) : 4;
    for (uint64_t k = 0; k < limit; ++k) {
      auto blob = blob_at(*t, k);
      if (!blob) continue;
      if (blob->data() < t->data() || blob->data() + blob->size() > t->data() + t->size())
        return "blob outside its section";
      if (auto m = decode_member_list(*blob))
        if (m->size() > blob->size()) return "more members than bytes";
    }
    slug_in(*t, ~0ull, 0);
    slug_in(*t, ~0ull, ~0ull - 1);
  }
  uint64_t sc = spatial_count(b.spatial);
  if (sc > b.spatial.size() / 48) return "spatial count beyond the records";
  for (uint64_t k = 0; k < std::min<uint64_t>(sc + 2, 4096); ++k)
    if (bool(spatial_at(b.spatial, k)) != (k < sc)) return "spatial_at answers beyond the count";
  for (size_t pos : {size_t(0), size_t(16), b.dict.size()}) {
    auto st = read_string_table(b.dict, pos);
    if (st && st->second > b.dict.size()) return "string table position past the section";
  }
  return {};
}

inline std::string exercise_svb(std::string_view in) {
  if (in.empty()) return {};
  size_t count = static_cast<unsigned char>(in[0]);
  size_t ctrl = std::min(in.size() - 1, (count + 3) / 4);
  std::vector<uint64_t> out;
  auto used = topology::svb_decode(in.substr(1, ctrl), in.substr(1 + ctrl), count, out);
  if (used && (*used > in.size() || out.size() != count)) return "svb_decode overran";
  return {};
}

// A GIN record at the front of the input, and the input as one portable
// Roaring bitmap.
inline std::string exercise_gin_record(std::string_view in) {
  std::string_view cur = in;
  auto r = GINIndex::read_binary(cur, gin_format::kGinVersion);
  if (!r) {
    if (cur.size() != in.size()) return "a failed GIN read moved the cursor";
  } else {
    if (cur.size() > in.size() || cur.data() != in.data() + (in.size() - cur.size()))
      return "GIN cursor outside the input";
    const GINIndex& g = r->second;
    if (r->first != g.name()) return "GIN name copy differs from the name";
    if (!is_valid_utf8(g.name())) return "GIN name with invalid UTF-8";
    if (g.doc_ids().size() > in.size() / 8) return "more GIN ids than bytes";
    std::vector<uint64_t> ids = g.doc_ids();
    std::sort(ids.begin(), ids.end());
    for (const char* p : {"%abc%", "%in%put%", "xyz", "%"}) {
      auto c = g.candidates(p, false);
      if (!c) continue;
      if (!std::is_sorted(c->begin(), c->end()) || std::adjacent_find(c->begin(), c->end()) != c->end())
        return "GIN candidates not ascending";
      for (uint64_t id : *c)
        if (!std::binary_search(ids.begin(), ids.end(), id)) return "GIN candidate that is not indexed";
    }
    std::string again;
    if (!g.write_binary(again)) return "a read GIN index does not write";
    std::string_view cur2 = again;
    auto r2 = GINIndex::read_binary(cur2, gin_format::kGinVersion);
    if (!r2 || !cur2.empty() || !(r2->second == g)) return "GIN record does not round-trip";
  }
  auto n = check_portable_bitmap(in);
  if (n && *n > in.size()) return "bitmap checker reached past the input";
  auto b = RoaringBitmap::read_portable(in);
  if (b) {
    if (!n || *n != in.size()) return "bitmap read where the checker refused";
    std::string again;
    b->write_portable(again);
    auto b2 = RoaringBitmap::read_portable(again);
    if (!b2 || !(*b2 == *b)) return "bitmap does not round-trip";
  }
  return {};
}

// Everything at once, for the libFuzzer target: the input is read as each
// kind of thing in turn.
inline std::string exercise_all(std::string_view in) {
  static const FieldTable t = fuzz_table();
  std::string e;
  if (!(e = exercise_tvbin_body(in, t)).empty()) return e;
  if (!(e = exercise_tvbin_record(in, t)).empty()) return e;
  if (!(e = exercise_tvbin_record(with_crc(std::string(in)), t)).empty()) return e;
  if (!(e = exercise_field_table(in)).empty()) return e;
  if (in.size() > 9) {
    std::string f(in);
    uint32_t c = crc32(std::string_view(f).substr(9));
    for (int i = 0; i < 4; ++i) f[5 + i] = char((c >> (8 * i)) & 0xff);
    if (!(e = exercise_field_table(f)).empty()) return e;
  }
  if (!(e = exercise_utf8(in)).empty()) return e;
  if (!(e = exercise_svb(in)).empty()) return e;
  if (!(e = exercise_gin_record(in)).empty()) return e;
  // The same bytes as every section at once (after a valid header).
  topology::TopologyBlob b;
  std::string_view magics[9] = {topology::kMagicNodes,   topology::kMagicAdjFwd, topology::kMagicAdjRev,
                                topology::kMagicIdx,     topology::kMagicSlugs,  topology::kMagicDict,
                                topology::kMagicSpatial, topology::kMagicEdgeMeta,
                                topology::kMagicCollections};
  std::string* secs[9] = {&b.nodes, &b.adj_fwd, &b.adj_rev, &b.idx,        &b.slugs,
                          &b.dict,  &b.spatial, &b.edgemeta, &b.collections};
  for (int i = 0; i < 9; ++i) {
    topology::put_header(*secs[i], magics[i]);
    secs[i]->append(in);
  }
  return exercise_topology(b);
}

}  // namespace tolvane::fuzzing
