// Runs every storage decoder of the binary codec, the field table, the
// topology files, the GIN record (with its Roaring bitmaps), the term
// dictionary image, the HNSW graph's JSON form, the search index record, the
// snapshot body, the vector records, the saved GIN and search index images
// and the remote image's manifest over arbitrary bytes and checks the
// invariants that must hold whatever the input. Shared by
// decoder_fuzz_test.cc (bounded loop in the normal suite) and
// tests/fuzz/decoders_fuzzer.cc (libFuzzer target).
// Each function returns an empty string, or a description of the broken
// invariant. Memory faults are what ASan is for.
#pragma once
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index_images.h"
#include "engine/manifest.h"
#include "engine/snapshot.h"
#include "storage/field_table.h"
#include "storage/topology.h"
#include "storage/tvbin.h"
#include "storage/vecfile.h"
#include "search/disk.h"
#include "search/fst.h"
#include "search/index.h"
#include "text_index/gin.h"
#include "text_index/roaring_bitmap.h"
#include "util/utf8.h"
#include "util/crc32.h"
#include "util/crc32c.h"
#include "vector/hnsw.h"
#include "vector/hnsw_json.h"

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

// The HNSW graph's JSON form. A graph that reads writes a text that reads
// back to the same text, the reader of parsed values accepts it too, and the
// graph stands insertion, removal of its entry point and search without
// breaking its caps or its entry point.
inline std::string exercise_hnsw_json(std::string_view in) {
  auto g = hnsw_from_json(in);
  if (!g) {
    if (g.error().text.empty()) return "HNSW refusal without a text";
    return {};
  }
  std::string text = hnsw_to_json(*g);
  auto again = hnsw_from_json(text);
  if (!again || hnsw_to_json(*again) != text) return "HNSW graph does not round-trip";
  auto parsed = Json::parse(in);
  if (!parsed) return "HNSW text read where the JSON parser refused";
  auto from_value = hnsw_from_json_value(*parsed);
  if (!from_value || hnsw_to_json(*from_value) != text) return "HNSW value reader disagrees";
  // A vector for every node and for one newcomer.
  MapVectorSource src;
  std::vector<uint64_t> ids = g->node_ids();
  uint64_t fresh = ids.empty() ? 1 : ids.back() + 1;
  ids.push_back(fresh);
  for (uint64_t id : ids) src.map()[id] = {float(id % 7) - 3.0f, float(id % 5) + 0.5f, 1.0f};
  HnswGraph work = *g;
  work.insert_node(fresh, src, 8);
  if (auto e = g->entry_point()) work.remove(e->first);
  auto found = work.search(std::vector<float>{1, 2, 3}, src, 4, 8);
  if (found.size() > 4) return "HNSW search returned more than k";
  auto e = work.entry_point();
  if (work.empty() != !e) return "HNSW entry point without nodes, or nodes without one";
  for (uint64_t id : work.node_ids()) {
    auto ls = *work.lists(id);
    if (e && ls.size() > e->second + 1) return "HNSW node above the entry point";
    for (size_t l = 0; l < ls.size(); ++l)
      if (ls[l].size() > (l == 0 ? work.m_max0() : work.m())) return "HNSW list over its cap";
  }
  return {};
}

// Automata for walks over damaged term dictionary images: every key of at
// most two bytes, and the keys of a sorted list (their prefixes are states
// made on demand, as a matcher with an arena makes them).
struct FstUpToTwoBytes final : FstAutomaton {
  uint32_t start() override { return 0; }
  bool is_match(uint32_t) override { return true; }
  bool can_match(uint32_t s) override { return s <= 2; }
  uint32_t accept(uint32_t s, uint8_t) override { return s + 1; }
};

struct FstListedKeys final : FstAutomaton {
  static constexpr uint32_t kDead = ~0u;
  const std::vector<std::string>& keys;
  std::vector<std::string> prefixes;
  explicit FstListedKeys(const std::vector<std::string>& k) : keys(k) {}
  uint32_t start() override {
    prefixes.assign(1, std::string());
    return 0;
  }
  bool is_match(uint32_t s) override {
    return s != kDead && std::binary_search(keys.begin(), keys.end(), prefixes[s]);
  }
  bool can_match(uint32_t s) override { return s != kDead; }
  uint32_t accept(uint32_t s, uint8_t b) override {
    if (s == kDead) return kDead;
    std::string p = prefixes[s] + char(b);
    auto it = std::lower_bound(keys.begin(), keys.end(), p);
    if (it == keys.end() || it->compare(0, p.size(), p) != 0) return kDead;
    prefixes.push_back(std::move(p));
    return uint32_t(prefixes.size() - 1);
  }
};

// A term dictionary image. The full check implies the cheap one; an image
// that fails the check gives no lookup and no walk; walks give strictly
// increasing keys that their automaton accepts. `probes` is sorted.
inline std::string exercise_fst(std::string_view in, const std::vector<std::string>& probes) {
  auto info = fst_check(in);
  if (fst_check_full(in) && !info) return "FST full check passed where the cheap check refused";
  if (info && (info->version < 1 || info->version > 3 || info->root >= in.size()))
    return "FST check accepted a bad version or root";
  for (const auto& k : probes)
    if (fst_get(in, k) && !info) return "FST lookup in an image that fails the check";
  auto check_walk = [&](FstAutomaton& a, auto accepts) {
    std::string prev, err;
    size_t n = 0;
    fst_walk(in, a, [&](std::string_view k, uint64_t) {
      if (!err.empty()) return;
      if (n++ > 0 && !(std::string_view(prev) < k)) err = "FST walk keys not increasing";
      else if (!accepts(k)) err = "FST walk gave a key its automaton refuses";
      prev.assign(k);
    });
    if (err.empty() && n > 0 && !info) err = "FST walk in an image that fails the check";
    return err;
  };
  FstUpToTwoBytes two;
  std::string e = check_walk(two, [](std::string_view k) { return k.size() <= 2; });
  if (!e.empty()) return e;
  FstListedKeys listed(probes);
  return check_walk(listed, [&](std::string_view k) {
    return std::binary_search(probes.begin(), probes.end(), std::string(k));
  });
}

// Where the dictionary of a search index record lies, when the record gets
// that far (its checksum word is the last 4 bytes of the image).
inline std::optional<std::pair<size_t, size_t>> search_record_dictionary(std::string_view in) {
  auto num = [&](size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(in[at + i])) << (8 * i);
    return v;
  };
  size_t at = 12;
  if (in.size() < at + 2) return std::nullopt;
  const uint64_t fields = num(at, 2);
  at += 2;
  for (uint64_t f = 0; f < fields; ++f) {
    if (in.size() < at + 2) return std::nullopt;
    at += 2 + num(at, 2);
  }
  if (in.size() < at + 4) return std::nullopt;
  const uint64_t docs = num(at, 4);
  at += 4 + docs * 8 + docs * fields * 2;
  if (in.size() < at + 8) return std::nullopt;
  const uint64_t len = num(at, 8);
  at += 8;
  if (len > in.size() - at) return std::nullopt;
  return std::make_pair(at, size_t(len));
}

// A search index record. A record that reads writes a record that reads
// back to an equal index and the same bytes; queries over whatever it holds
// answer without fault and rank within the cascade's range. A record refused
// only for its dictionary checksum is tried again with the checksum made
// right, so that damaged dictionaries reach the lookups too.
inline std::string exercise_search_record(std::string_view in) {
  std::string_view cur = in;
  auto ix = SearchIndex::read_binary(cur);
  if (!ix) {
    if (ix.error().text.empty()) return "search record refusal without a text";
    if (cur.size() != in.size()) return "search record refusal moved the cursor";
    if (ix.error().text != "search index dictionary damaged") return {};
    auto dict = search_record_dictionary(in);
    if (!dict) return "search record dictionary refused where there is none";
    if (dict->second < 4) return {};
    std::string fixed(in);
    const size_t crc_at = dict->first + dict->second - 4;
    const uint32_t c = crc32c_mask(crc32c(std::string_view(fixed).substr(dict->first, dict->second - 4)));
    for (int i = 0; i < 4; ++i) fixed[crc_at + i] = char((c >> (8 * i)) & 0xff);
    if (fixed == in) return {};  // refused for its structure, not its checksum
    return exercise_search_record(fixed);
  }
  if (cur.size() > in.size()) return "search record cursor past the input";
  std::string out;
  if (!ix->write_binary(out)) return {};  // a term too long to write
  std::string_view again_in = out;
  auto again = SearchIndex::read_binary(again_in);
  if (!again || !again_in.empty()) return "search record does not read back";
  if (!(*again == *ix)) return "search record reads back to another index";
  std::string out2;
  if (!again->write_binary(out2) || out2 != out) return "search record writes different bytes";
  std::vector<std::string> queries = {"alpha beta", "brown fox dog", "quikc browm", "éléphant"};
  for (const auto& [t, e] : ix->terms()) {
    if (queries.size() >= 8) break;
    queries.push_back(t + " " + t + "x");
  }
  const uint32_t docs = std::min<uint32_t>(ix->num_docs(), 4);
  for (const auto& q : queries) {
    const SearchQuery prepared = ix->prepare(q);
    (void)ix->search(prepared);
    for (uint32_t d = 0; d <= docs; ++d) {
      const double s = ix->score(prepared, d);
      if (!(s >= 0.0 && s <= 1.0e12 + 1.0e9 + 1.0e6 + 1000.0 + 1.0)) return "search score out of range";
    }
  }
  return {};
}

// The snapshot body. A body that reads also writes, what it writes reads
// back and writes the same bytes again; a refusal is a JSON error with a
// text, or the newer-format refusal of a body version above 3.
inline std::string exercise_snapshot_body(std::string_view in) {
  auto s = read_snapshot_body(in);
  if (!s) {
    if (s.error().text.empty()) return "snapshot refusal without a text";
    if (s.error().kind != ErrorKind::Json && s.error().text.find("newer tolvane") == std::string::npos)
      return "snapshot refusal of another kind: " + s.error().text;
    return {};
  }
  if (s->version > 3) return "snapshot body of a newer version read";
  auto w = write_snapshot_body(*s);
  if (!w) return "a read snapshot does not write: " + w.error().text;
  auto again = read_snapshot_body(*w);
  if (!again) return "a written snapshot does not read: " + again.error().text;
  auto w2 = write_snapshot_body(*again);
  if (!w2 || *w2 != *w) return "snapshot body does not round-trip";
  return {};
}

// A whole "gin.bin" or "search.bin". An image that reads holds each name
// once (a GIN index under its own name); written again from what was read,
// it reads back to the same names and equal indexes.
template <typename Index, typename Read, typename Record>
std::string exercise_index_image(std::string_view in, std::string_view magic, Read&& read,
                                 Record&& record) {
  auto image = read(in);
  if (!image) {
    if (image.error().text.empty()) return "index image refusal without a text";
    return {};
  }
  std::vector<std::string_view> names;
  for (const auto& [name, _] : *image) names.push_back(name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return "index image repeats a name";
  std::string again(magic);
  const uint32_t n = uint32_t(image->size());
  for (int i = 0; i < 4; ++i) again.push_back(char((n >> (8 * i)) & 0xFF));
  for (const auto& [name, index] : *image)
    if (!record(name, index, again)) return "a read index image entry does not write";
  auto back = read(again);
  if (!back || back->size() != image->size()) return "index image does not read back";
  for (size_t i = 0; i < back->size(); ++i)
    if ((*back)[i].first != (*image)[i].first || !((*back)[i].second == (*image)[i].second))
      return "index image reads back to other indexes";
  return {};
}

inline std::string exercise_index_images(std::string_view in) {
  std::string e = exercise_index_image<GINIndex>(
      in, kGinImageMagic, [](std::string_view b) { return read_gin_image(b); },
      [](const std::string& name, const GINIndex& g, std::string& out) {
        return name == g.name() && g.write_binary(out).ok();
      });
  if (!e.empty()) return e;
  return exercise_index_image<SearchIndex>(
      in, kSearchImageMagic, [](std::string_view b) { return read_search_image(b); },
      [](const std::string& name, const SearchIndex& ix, std::string& out) {
        out.push_back(char(name.size() & 0xFF));
        out.push_back(char(name.size() >> 8));
        out.append(name);
        return ix.write_binary(out).ok();
      });
}

// The manifest of a remote image. A manifest that reads writes a text that
// reads back to the same manifest; a refusal is a JSON error with a text.
inline std::string exercise_manifest(std::string_view in) {
  auto m = read_manifest(in);
  if (!m) {
    if (m.error().text.empty()) return "manifest refusal without a text";
    if (m.error().kind != ErrorKind::Json) return "manifest refusal of another kind: " + m.error().text;
    return {};
  }
  if (m->segments.size() > in.size() / 8) return "more manifest segments than bytes";
  std::string text = write_manifest(*m);
  auto again = read_manifest(text);
  if (!again) return "a written manifest does not read: " + again.error().text;
  if (write_manifest(*again) != text) return "manifest does not round-trip";
  for (const auto& s : m->segments)
    if (m->find(s.name) == nullptr || m->find(s.name)->name != s.name) return "manifest find misses a segment";
  return {};
}

// Everything at once, for the libFuzzer target: the input is read as each
// kind of thing in turn.
// A vector object: whole records only, each of the first record's length,
// inside the bytes; decoding the re-encoded records gives them back.
inline std::string exercise_vector_records(std::string_view in) {
  std::vector<std::pair<uint64_t, std::vector<float>>> got;
  uint64_t used = decode_vector_records(in, [&](uint64_t id, std::vector<float> v) {
    got.emplace_back(id, std::move(v));
  });
  if (used > in.size()) return "vector records end past the bytes";
  std::string again;
  for (const auto& [id, v] : got) {
    if (v.empty() || v.size() != got.front().second.size()) return "vector record of another length";
    again += encode_vector_record(id, v);
  }
  if (again.size() > used) return "vector records take more bytes than were read";
  size_t n = 0;
  bool same = true;
  decode_vector_records(again, [&](uint64_t id, std::vector<float> v) {
    same = same && n < got.size() && got[n].first == id &&
           std::memcmp(v.data(), got[n].second.data(), 4 * v.size()) == 0;
    ++n;
  });
  if (!same || n != got.size()) return "vector records do not round-trip";
  return {};
}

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
  static const std::vector<std::string> fst_probes = {"", "a", "ab", "abc", "b", "te", "ten", "zz", "\xc3\xa9"};
  if (!(e = exercise_fst(in, fst_probes)).empty()) return e;
  if (!(e = exercise_hnsw_json(in)).empty()) return e;
  if (!(e = exercise_search_record(in)).empty()) return e;
  if (!(e = exercise_snapshot_body(in)).empty()) return e;
  if (!(e = exercise_index_images(in)).empty()) return e;
  if (!(e = exercise_vector_records(in)).empty()) return e;
  if (!(e = exercise_manifest(in)).empty()) return e;
  for (std::string_view magic : {kGinImageMagic, kSearchImageMagic})
    if (!(e = exercise_index_images(std::string(magic) + std::string(in))).empty()) return e;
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
