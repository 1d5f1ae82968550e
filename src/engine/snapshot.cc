// Writer and readers of the snapshot body (see snapshot.h).
//
// The readers are functions of a RecordReader, one per record, over the
// body in memory (a byte slice, or a read-only map of the file) or, when a
// file cannot be mapped, over a stream of the file. The record rules differ
// from RecordReader::read_record in two ways, so the object walk is our own
// here: a record must be an object (nothing writes the array form), and a
// member with a default refuses null where an optional one reads it as absent.
#include "engine/snapshot.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/record_members.h"
#include "engine/snapshot_header.h"
#include "geo/geometry.h"
#include "schema/record_reader.h"
#include "storage/mmap.h"
#include "util/crc32c.h"
#include "vector/hnsw_json.h"

namespace tolvane::inline engine {

namespace {

// ------------------------------------------------------------------ writing

void put_key(std::string& out, std::string_view key) {
  // Appends `"key":` with the name copied as it is and no escaping, so `nodes` becomes `"nodes":`;
  // every caller must pass a name that needs no escaping in JSON.
  out.push_back('"');
  out.append(key);  // member names are plain ASCII
  out += "\":";
}

void put_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Returns false if any of the six coordinates is NaN or infinite. JSON has no text for those
// values, so a reader could not take such a summary back.
bool finite_meta(const SpatialMeta& m) {
  for (double d : {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat,
                   m.bbox_max_lon}) {
    if (!std::isfinite(d)) return false;
  }
  return true;
}

// Writes the members in their declared order. The slug is always written; each optional member is
// written only when set, so a reader sees it as missing rather than null. A non-finite spatial
// summary returns an error after part of the node is already in `out`; the caller drops the whole
// string through TV_TRY.
Status write_node(std::string& out, const SnapNode& n) {
  out += "{\"slug\":";
  json_escape_to(out, n.slug);
  if (n.payload) {
    out += ",\"payload\":";
    n.payload->dump_to(out);
  }
  if (n.payload_offset) {
    out += ",\"payload_offset\":";
    json_u64_to(out, *n.payload_offset);
  }
  if (n.payload_len) {
    out += ",\"payload_len\":";
    json_u64_to(out, *n.payload_len);
  }
  if (n.collection) {
    out += ",\"collection\":";
    json_escape_to(out, *n.collection);
  }
  if (n.spatial_meta) {
    // The refusal names the node by its quoted slug, so the damaged record can be found in the
    // source data.
    if (!finite_meta(*n.spatial_meta)) {
      return Error::json("the spatial summary of " + json_quote(n.slug) +
                         " is not finite and cannot be written to the snapshot");
    }
    out += ",\"spatial_meta\":";
    spatial_meta_to_json(*n.spatial_meta, out);
  }
  out.push_back('}');
  return {};
}

// Cannot fail: the three strings are always written and `meta` only when set. The reader reads a
// null `meta` the same way as a missing one.
void write_edge(std::string& out, const SnapEdge& e) {
  out += "{\"from\":";
  json_escape_to(out, e.from);
  out += ",\"to\":";
  json_escape_to(out, e.to);
  out += ",\"edge_type\":";
  json_escape_to(out, e.edge_type);
  if (e.meta) {
    out += ",\"meta\":";
    e.meta->dump_to(out);
  }
  out.push_back('}');
}

// Each component is checked before it is written, so the first non-finite one stops the record.
// For data {1.5, NaN}, `out` ends in `[1.5` when the error naming the field and the slug is
// returned.
Status write_vector(std::string& out, const SnapVector& v) {
  out += "{\"slug\":";
  json_escape_to(out, v.slug);
  out += ",\"field\":";
  json_escape_to(out, v.field);
  out += ",\"data\":[";
  for (size_t i = 0; i < v.data.size(); ++i) {
    if (!std::isfinite(v.data[i])) {
      return Error::json("vector field " + json_quote(v.field) + " of " + json_quote(v.slug) +
                         " holds a non-finite component, which the snapshot cannot hold");
    }
    if (i) out.push_back(',');
    json_float_to(out, v.data[i]);
  }
  out += "]}";
  return {};
}

// Needs a live graph or a stored graph value that is an object or an array. These are the two
// shapes read_graph gives back. When both are present, the live graph wins and `graph_json` is
// ignored.
Status write_hnsw(std::string& out, const SnapHnsw& h) {
  if (!h.graph && !h.graph_json.is_object() && !h.graph_json.is_array()) {
    return Error::json("HNSW index on " + json_quote(h.field) + " has no graph to write");
  }
  out += "{\"field\":";
  json_escape_to(out, h.field);
  out += ",\"version\":";
  json_u64_to(out, h.version);
  out += ",\"m\":";
  json_u64_to(out, h.m);
  out += ",\"ef_construction\":";
  json_u64_to(out, h.ef_construction);
  out += ",\"graph\":";
  if (h.graph) {
    hnsw_to_json(*h.graph, out);
  } else {
    h.graph_json.dump_to(out);
  }
  out.push_back('}');
  return {};
}

// Each entry is written as the pair `[key,[id,...]]`, which read_btree_entry expects as a tuple of
// exactly two. `whole_doubles` is written only when set; a set but empty list still prints `[]`,
// so the reader can tell empty apart from absent.
void write_btree(std::string& out, const SnapBtree& b) {
  out += "{\"collection_hash\":";
  json_u64_to(out, b.collection_hash);
  out += ",\"field\":";
  json_escape_to(out, b.field);
  out += ",\"entries\":[";
  for (size_t i = 0; i < b.entries.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    b.entries[i].first.dump_to(out);
    out += ",[";
    const auto& ids = b.entries[i].second;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (k) out.push_back(',');
      json_u64_to(out, ids[k]);
    }
    out += "]]";
  }
  out.push_back(']');
  if (b.whole_doubles) {
    out += ",\"whole_doubles\":[";
    for (size_t k = 0; k < b.whole_doubles->size(); ++k) {
      if (k) out.push_back(',');
      json_u64_to(out, (*b.whole_doubles)[k]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// `key` and `id` appear only when the member stores a string; a missing one reads back as absent.
void write_key_exceptions(std::string& out, const SnapKeyExceptions& k) {
  out += "{\"collection\":";
  json_escape_to(out, k.collection);
  out += ",\"nodes\":[";
  for (size_t i = 0; i < k.nodes.size(); ++i) {
    const SnapKeyNode& n = k.nodes[i];
    if (i) out.push_back(',');
    out += "{\"slug\":";
    json_escape_to(out, n.slug);
    if (n.key) {
      out += ",\"key\":";
      json_escape_to(out, *n.key);
    }
    if (n.id) {
      out += ",\"id\":";
      json_escape_to(out, *n.id);
    }
    out.push_back('}');
  }
  out += "]}";
}

// Starts with a comma because it always follows the other members. The `member` lambda puts a
// comma before every part except the first. An empty file list, an unset payload and an unset log
// are left out, so an ImageChecks with nothing set writes `,"checks":{}`.
void write_checks(std::string& out, const ImageChecks& c) {
  out += ",\"checks\":{";
  bool first = true;
  auto member = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    put_key(out, key);
  };
  if (!c.files.empty()) {
    member("files");
    out.push_back('{');
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (i) out.push_back(',');
      json_escape_to(out, c.files[i].first);
      out += ":{\"size\":";
      json_u64_to(out, c.files[i].second.size);
      out += ",\"crc32c\":";
      json_u64_to(out, c.files[i].second.crc32c);
      out.push_back('}');
    }
    out.push_back('}');
  }
  if (c.payload) {
    member("payload");
    out += "{\"size\":";
    json_u64_to(out, c.payload->size);
    out += ",\"block_crc32c\":[";
    for (size_t i = 0; i < c.payload->crc32c.size(); ++i) {
      if (i) out.push_back(',');
      json_u64_to(out, c.payload->crc32c[i]);
    }
    out += "]}";
  }
  if (c.log) {
    member("log");
    out += "{\"folded_size\":";
    json_u64_to(out, c.log->folded_size);
    out += ",\"folded_crc32c\":";
    json_u64_to(out, c.log->folded_crc32c);
    out += ",\"generation\":";
    json_u64_to(out, c.log->generation);
    out.push_back('}');
  }
  out.push_back('}');
}

// Prints `,"key":[...]`. The leading comma is correct because "version" is always written first.
// Element writers that return nothing are just called; those that return a Status go through
// TV_TRY, so the first failing element ends the whole list with its error.
template <class T, class F>
Status write_list(std::string& out, std::string_view key, const std::vector<T>& items, F&& each) {
  out.push_back(',');
  put_key(out, key);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    if constexpr (std::is_void_v<decltype(each(items[i]))>) {
      each(items[i]);
    } else {
      TV_TRY(each(items[i]));
    }
  }
  out.push_back(']');
  return {};
}

// ------------------------------------------------------------------ reading

// A vector component, rounded from its text straight to the nearest float:
// going through a double first rounds twice, and a few shortest texts of
// floats (7.038531e-26) then come back as the neighbouring float. A number
// too small for a float reads as zero, one too large is refused.
float read_f32(RecordReader& r) {
  // Only a JSON number is taken; a string such as "1.5" fails as a type error naming f32.
  if (r.next_kind() != NextKind::Number) r.fail_invalid_type("f32");
  Captured c = r.capture_value();  // short texts stay in the string's own buffer
  const char* b = c.text.data();
  const char* e = b + c.text.size();
  float f;
  // Parsing straight into a float rounds once, which gives the nearest float for any text in
  // range.
  if (std::from_chars(b, e, f).ec == std::errc()) return f;
  double d = 0;
  // On failure the text is parsed again as a double. A magnitude below 1 here means the value was
  // too small for a float, so it reads as zero with the sign of the text: "-1e-50" gives -0.0f. A
  // large value such as 1e40 falls through to the refusal.
  if (std::from_chars(b, e, d).ec != std::errc() || std::fabs(d) < 1) return c.text[0] == '-' ? -0.0f : 0.0f;
  r.fail_here("invalid value: floating point `" + float_text(d) + "`, expected f32");
}

// Unlike the other records in this file, this one goes through RecordReader::read_record, so its
// member rules are that walk's rules. The slot table maps a member's index to its field;
// "bbox_max_lat" is index 4 and fills slots[4], which is m.bbox_max_lat.
SpatialMeta read_spatial_meta(RecordReader& r) {
  static constexpr RecordMember kMembers[] = {{"centroid_lat"}, {"centroid_lon"}, {"bbox_min_lat"},
                                              {"bbox_min_lon"}, {"bbox_max_lat"}, {"bbox_max_lon"}};
  static constexpr RecordShape kShape{"struct SpatialMeta", kMembers};
  SpatialMeta m;
  double* slots[6] = {&m.centroid_lat, &m.centroid_lon, &m.bbox_min_lat,
                      &m.bbox_min_lon, &m.bbox_max_lat, &m.bbox_max_lon};
  r.read_record(kShape, [&](size_t i) { *slots[i] = r.read_f64(); });
  return m;
}

// The index passed to the callback is the member's position in kMembers, so each `case` must keep
// the same order as that table. Only the slug is required. A null optional member is absent, so
// `"payload":null` leaves `payload` empty.
SnapNode read_node(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"slug", Need::Required},           {"payload", Need::Optional},
      {"payload_offset", Need::Optional}, {"payload_len", Need::Optional},
      {"collection", Need::Optional},     {"spatial_meta", Need::Optional},
  };
  SnapNode n;
  read_object(r, "struct SnapNode", kMembers, [&](size_t i) {
    switch (i) {
      case 0: n.slug = r.read_string(); break;
      case 1: n.payload = r.read_value(); break;
      case 2: n.payload_offset = r.read_u64(); break;
      case 3: n.payload_len = r.read_u32(); break;
      case 4: n.collection = r.read_string(); break;
      case 5: n.spatial_meta = read_spatial_meta(r); break;
    }
  });
  return n;
}

// All three endpoints and the type are required; only `meta` may be missing or null.
SnapEdge read_edge(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"from", Need::Required},
      {"to", Need::Required},
      {"edge_type", Need::Required},
      {"meta", Need::Optional},
  };
  SnapEdge e;
  read_object(r, "struct SnapEdge", kMembers, [&](size_t i) {
    switch (i) {
      case 0: e.from = r.read_string(); break;
      case 1: e.to = r.read_string(); break;
      case 2: e.edge_type = r.read_string(); break;
      case 3: e.meta = r.read_value(); break;
    }
  });
  return e;
}

// All three members are required. The list of components is read one at a time through read_f32,
// so each one is rounded only once.
SnapVector read_vector(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"slug", Need::Required},
      {"field", Need::Required},
      {"data", Need::Required},
  };
  SnapVector v;
  read_object(r, "struct SnapVector", kMembers, [&](size_t i) {
    switch (i) {
      case 0: v.slug = r.read_string(); break;
      case 1: v.field = r.read_string(); break;
      case 2: r.read_seq("a sequence", [&] { v.data.push_back(read_f32(r)); }); break;
    }
  });
  return v;
}

// The graph is kept as a value for the loader, which checks it with the
// graph's own reader. A value of another JSON type and a repeated member of
// the graph's object (which a value no longer shows) are refused here.
Json read_graph(RecordReader& r) {
  constexpr std::string_view kExpecting = "struct HnswGraph";
  NextKind k = r.next_kind();
  if (k == NextKind::Array) return r.read_value();
  if (k != NextKind::Object) r.fail_invalid_type(kExpecting);
  static constexpr std::string_view kNames[] = {"m", "m_max0", "level_mult", "nodes", "entry_point"};
  JsonObject members;
  uint32_t seen = 0;
  if (r.object_begin()) {
    do {
      std::string key = r.object_key();
      size_t i = 0;
      while (i < std::size(kNames) && kNames[i] != key) ++i;
      if (i == std::size(kNames)) {
        r.skip_value();
        // In a do-while, `continue` jumps to the condition, so object_next still runs and the walk
        // moves past the skipped member.
        continue;
      }
      if (seen & (1u << i)) r.fail("duplicate field `" + key + "`", r.key_end());
      seen |= 1u << i;
      Json v = r.read_value();
      members.emplace_back(std::move(key), std::move(v));
    } while (r.object_next());
  }
  return Json::object(std::move(members));
}

// Defaulted members keep the struct's defaults (0, 16, 200) only when they are missing; a null
// fails as a type error. The reader fills only `graph_json`, and `graph` stays null.
SnapHnsw read_hnsw(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"field", Need::Required},           {"version", Need::Defaulted}, {"m", Need::Defaulted},
      {"ef_construction", Need::Defaulted}, {"graph", Need::Required},
  };
  SnapHnsw h;
  read_object(r, "struct SnapHnsw", kMembers, [&](size_t i) {
    switch (i) {
      case 0: h.field = r.read_string(); break;
      case 1: h.version = r.read_u32(); break;
      case 2: h.m = r.read_u64(); break;
      case 3: h.ef_construction = r.read_u64(); break;
      case 4: h.graph_json = read_graph(r); break;
    }
  });
  return h;
}

// Takes an array of exactly two elements: the key as a value, then a list of u64 ids. Extra
// elements are skipped but still counted, so `[k,[1,2],3]` reaches the length check with n = 3 and
// fails with length 3. An empty array fails with 0.
std::pair<Json, std::vector<uint64_t>> read_btree_entry(RecordReader& r) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (r.next_kind() != NextKind::Array) r.fail_invalid_type(kTuple);
  std::pair<Json, std::vector<uint64_t>> entry;
  size_t n = 0;
  if (r.array_begin()) {
    do {
      if (n == 0) {
        entry.first = r.read_value();
      } else if (n == 1) {
        r.read_seq("a sequence", [&] { entry.second.push_back(r.read_u64()); });
      } else {
        r.skip_value();
      }
      ++n;
    } while (r.array_next());
  }
  if (n != 2) r.fail_invalid_length(n, kTuple);
  return entry;
}

// `whole_doubles` is made present before its list is read, so `[]` yields an empty list, not an
// absent one.
SnapBtree read_btree(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"collection_hash", Need::Required},
      {"field", Need::Required},
      {"entries", Need::Required},
      {"whole_doubles", Need::Optional},
  };
  SnapBtree b;
  read_object(r, "struct SnapBtree", kMembers, [&](size_t i) {
    switch (i) {
      case 0: b.collection_hash = r.read_u64(); break;
      case 1: b.field = r.read_string(); break;
      case 2: r.read_seq("a sequence", [&] { b.entries.push_back(read_btree_entry(r)); }); break;
      case 3:
        b.whole_doubles.emplace();
        r.read_seq("a sequence", [&] { b.whole_doubles->push_back(r.read_u64()); });
        break;
    }
  });
  return b;
}

// File name -> value; a name given twice is refused. Kept sorted by name.
template <typename V, typename ReadValue>
std::vector<std::pair<std::string, V>> read_file_map(RecordReader& r, std::string_view member,
                                                     ReadValue read_value) {
  std::vector<std::pair<std::string, V>> out;
  // The pairs are collected in file order, then sorted by name so that a repeated name lands next
  // to its twin. For {"b":1,"a":2,"b":3}, the sorted names are a, b, b, and the read fails on "b".
  // The error text uses `member`, which is "checks" for the file list of checks.
  r.read_map("a map", [&](const std::string& key) { out.emplace_back(key, read_value()); });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto dup = std::adjacent_find(out.begin(), out.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; });
  if (dup != out.end()) {
    r.fail_here("duplicate file `" + dup->first + "` in `" + std::string(member) + "`");
  }
  return out;
}

// Prints `,"<member>":{...}` with the names sorted; a name given twice is an error.
template <typename V, typename PutValue>
Status write_file_map(std::string& out, std::string_view member,
                      const std::vector<std::pair<std::string, V>>& entries, PutValue put_value) {
  std::vector<const std::pair<std::string, V>*> sorted;
  sorted.reserve(entries.size());
  for (const auto& p : entries) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += ",\"";
  out += member;
  out += "\":{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i && sorted[i]->first == sorted[i - 1]->first) {
      return Error::json("file " + json_quote(sorted[i]->first) + " is listed twice in the snapshot's `" +
                         std::string(member) + "`");
    }
    if (i) out.push_back(',');
    json_escape_to(out, sorted[i]->first);
    out.push_back(':');
    put_value(sorted[i]->second);
  }
  out.push_back('}');
  return {};
}

// Only two members exist, so any index other than 0 is "crc32c", which is read as a u32.
FileCheck read_file_check(RecordReader& r) {
  static constexpr Member kMembers[] = {{"size", Need::Required}, {"crc32c", Need::Required}};
  FileCheck c;
  read_object(r, "struct FileCheck", kMembers, [&](size_t i) {
    if (i == 0) c.size = r.read_u64();
    else c.crc32c = r.read_u32();
  });
  return c;
}

// The count check runs after the whole object is read, so it holds whatever order "size" and
// "block_crc32c" come in. A list that BlockCrcs::consistent rejects is refused with both counts in
// the message.
BlockCrcs read_payload_check(RecordReader& r) {
  static constexpr Member kMembers[] = {{"size", Need::Required}, {"block_crc32c", Need::Required}};
  BlockCrcs b;
  read_object(r, "struct PayloadCheck", kMembers, [&](size_t i) {
    if (i == 0) b.size = r.read_u64();
    else r.read_seq("a sequence", [&] { b.crc32c.push_back(r.read_u32()); });
  });
  if (!b.consistent()) {
    r.fail_here("the payload checksums number " + std::to_string(b.crc32c.size()) + " for " +
                std::to_string(BlockCrcs::blocks_of(b.size)) + " blocks");
  }
  return b;
}

// All three members are required; the checksum and the generation are read as u32.
LogCheck read_log_check(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"folded_size", Need::Required}, {"folded_crc32c", Need::Required}, {"generation", Need::Required}};
  LogCheck l;
  read_object(r, "struct LogCheck", kMembers, [&](size_t i) {
    switch (i) {
      case 0: l.folded_size = r.read_u64(); break;
      case 1: l.folded_crc32c = r.read_u32(); break;
      case 2: l.generation = r.read_u32(); break;
    }
  });
  return l;
}

// Only the slug is required. A null "key" or "id" reads as absent, the same as one that was never
// written.
SnapKeyNode read_key_node(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"slug", Need::Required}, {"key", Need::Optional}, {"id", Need::Optional}};
  SnapKeyNode n;
  read_object(r, "struct SnapKeyNode", kMembers, [&](size_t i) {
    switch (i) {
      case 0: n.slug = r.read_string(); break;
      case 1: n.key = r.read_string(); break;
      case 2: n.id = r.read_string(); break;
    }
  });
  return n;
}

// Both members are required; each node of the list goes through read_key_node.
SnapKeyExceptions read_key_exceptions(RecordReader& r) {
  static constexpr Member kMembers[] = {{"collection", Need::Required}, {"nodes", Need::Required}};
  SnapKeyExceptions k;
  read_object(r, "struct SnapKeyExceptions", kMembers, [&](size_t i) {
    switch (i) {
      case 0: k.collection = r.read_string(); break;
      case 1: r.read_seq("a sequence", [&] { k.nodes.push_back(read_key_node(r)); }); break;
    }
  });
  return k;
}

// Every part is optional, so `{}` gives an ImageChecks with no files, payload or log. That still
// counts as present for check_checks.
ImageChecks read_checks(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"files", Need::Optional}, {"payload", Need::Optional}, {"log", Need::Optional}};
  ImageChecks c;
  read_object(r, "struct ImageChecks", kMembers, [&](size_t i) {
    switch (i) {
      case 0: c.files = read_file_map<FileCheck>(r, "checks", [&] { return read_file_check(r); }); break;
      case 1: c.payload = read_payload_check(r); break;
      case 2: c.log = read_log_check(r); break;
    }
  });
  return c;
}

// "version" is required even though the struct defaults it to 3; its range is checked afterwards
// by refuse_newer. Optional lists are made present before they are read, so an empty list stays
// distinct from a missing one. The case numbers must follow kMembers.
Snapshot read_snapshot(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"version", Need::Required},           {"is_disk_backed", Need::Defaulted},
      {"has_vector_files", Need::Defaulted}, {"topology_in_files", Need::Defaulted},
      {"nodes", Need::Required},             {"edges", Need::Required},
      {"schemas", Need::Optional},           {"vectors", Need::Optional},
      {"hnsw_indexes", Need::Optional},      {"btree_indexes", Need::Optional},
      {"gin_indexes", Need::Optional},       {"file_sizes", Need::Optional},
      {"vector_file_fields", Need::Optional},
      {"checks", Need::Optional},            {"key_exceptions", Need::Optional},
  };
  Snapshot s;
  read_object(r, "struct Snapshot", kMembers, [&](size_t i) {
    switch (i) {
      case 0: s.version = r.read_u32(); break;
      case 1: s.is_disk_backed = r.read_bool(); break;
      case 2: s.has_vector_files = r.read_bool(); break;
      case 3: s.topology_in_files = r.read_bool(); break;
      case 4: r.read_seq("a sequence", [&] { s.nodes.push_back(read_node(r)); }); break;
      case 5: r.read_seq("a sequence", [&] { s.edges.push_back(read_edge(r)); }); break;
      case 6:
        s.schemas.emplace();
        r.read_seq("a sequence", [&] { s.schemas->push_back(TableSchema::read(r)); });
        break;
      case 7:
        s.vectors.emplace();
        r.read_seq("a sequence", [&] { s.vectors->push_back(read_vector(r)); });
        break;
      case 8:
        s.hnsw_indexes.emplace();
        r.read_seq("a sequence", [&] { s.hnsw_indexes->push_back(read_hnsw(r)); });
        break;
      case 9:
        s.btree_indexes.emplace();
        r.read_seq("a sequence", [&] { s.btree_indexes->push_back(read_btree(r)); });
        break;
      // "gin_indexes" is accepted with any well-formed value and read no further.
      case 10: r.skip_value(); break;  // known, never written, dropped
      case 11:
        s.file_sizes = read_file_map<uint64_t>(r, "file_sizes", [&] { return r.read_u64(); });
        break;
      case 12:
        s.vector_file_fields =
            read_file_map<std::string>(r, "vector_file_fields", [&] { return r.read_string(); });
        break;
      case 13: s.checks = read_checks(r); break;
      case 14:
        s.key_exceptions.emplace();
        r.read_seq("a sequence", [&] { s.key_exceptions->push_back(read_key_exceptions(r)); });
        break;
    }
  });
  return s;
}

// Applies only to a body that read; a read error passes through unchanged. A version above
// kSnapshotVersion becomes an Io error that carries the newer-format message alone.
Result<Snapshot> refuse_newer(Result<Snapshot> s) {
  if (s.ok() && s->version > kSnapshotVersion) {
    return Error::io(newer_format_msg("snapshot", s->version, kSnapshotVersion));
  }
  return s;
}

// The file from a position on, through Env reads (when it cannot be mapped).
class EnvFileSource : public ByteSource {
 public:
  EnvFileSource(Env& env, const File& f, uint64_t at) : env_(env), f_(f), at_(at) {}
  Result<size_t> read(char* buf, size_t cap) override {
    auto n = env_.read_at(f_, buf, cap, at_);
    if (!n.ok()) return file_error("reading", f_.path(), n.error());
    at_ += *n;
    return *n;
  }

 private:
  Env& env_;
  const File& f_;
  uint64_t at_;
};

// A body whose header records its checksum must match it; a body that
// records its files' checksums must have its own in the header.
Status check_body(std::string_view name, const SnapshotProbe& probe, uint32_t crc) {
  if (probe.body_crc32c != 0 && crc != probe.body_crc32c) {
    return Error::io(std::string(name) +
                     " is damaged: its body does not match the checksum in its header");
  }
  return {};
}

// A body that carries "checks" must sit under a header with a checksum. Otherwise the checks
// themselves could not be trusted to be intact, so the file is treated as damaged. Read errors
// pass through first.
Result<Snapshot> check_checks(std::string_view name, const SnapshotProbe& probe, Result<Snapshot> s) {
  if (s.ok() && s->checks && probe.body_crc32c == 0) {
    return Error::io(std::string(name) +
                     " is damaged: its body records checksums but its header holds none");
  }
  return s;
}

}  // namespace

// ------------------------------------------------------------------ entry points

Result<std::string> write_snapshot_body(const Snapshot& s) {
  std::string out;
  out.reserve(256 + s.nodes.size() * 64 + s.edges.size() * 48);
  out += "{\"version\":";
  json_u64_to(out, s.version);
  out += ",\"is_disk_backed\":";
  put_bool(out, s.is_disk_backed);
  out += ",\"has_vector_files\":";
  put_bool(out, s.has_vector_files);
  out += ",\"topology_in_files\":";
  put_bool(out, s.topology_in_files);
  TV_TRY(write_list(out, "nodes", s.nodes, [&](const SnapNode& n) { return write_node(out, n); }));
  TV_TRY(write_list(out, "edges", s.edges, [&](const SnapEdge& e) { write_edge(out, e); }));
  if (s.schemas) {
    TV_TRY(write_list(out, "schemas", *s.schemas, [&](const TableSchema& t) { t.serialize(out); }));
  }
  if (s.vectors) {
    TV_TRY(write_list(out, "vectors", *s.vectors, [&](const SnapVector& v) { return write_vector(out, v); }));
  }
  if (s.hnsw_indexes) {
    TV_TRY(write_list(out, "hnsw_indexes", *s.hnsw_indexes, [&](const SnapHnsw& h) { return write_hnsw(out, h); }));
  }
  if (s.btree_indexes) {
    TV_TRY(write_list(out, "btree_indexes", *s.btree_indexes, [&](const SnapBtree& b) { write_btree(out, b); }));
  }
  if (s.file_sizes) {
    TV_TRY(write_file_map(out, "file_sizes", *s.file_sizes, [&](uint64_t n) { json_u64_to(out, n); }));
  }
  if (s.vector_file_fields) {
    TV_TRY(write_file_map(out, "vector_file_fields", *s.vector_file_fields,
                          [&](const std::string& f) { json_escape_to(out, f); }));
  }
  if (s.key_exceptions) {
    TV_TRY(write_list(out, "key_exceptions", *s.key_exceptions,
                      [&](const SnapKeyExceptions& k) { write_key_exceptions(out, k); }));
  }
  if (s.checks) write_checks(out, *s.checks);
  out.push_back('}');
  return out;
}

Result<Snapshot> read_snapshot_body(std::string_view body) {
  // The body is checked against the format version only after it reads as a whole.
  return refuse_newer(read_text<Snapshot>(body, read_snapshot));
}

// The header is probed first, so a newer header version is refused before any of the body is
// checked or read. The CRC covers only the bytes from body_offset on, and it is computed only when
// the header records one.
Result<Snapshot> read_snapshot_bytes(std::string_view bytes, std::string_view name) {
  const SnapshotProbe probe = snapshot_probe(bytes);
  if (probe.version > kSnapshotVersion) {
    return Error::io(newer_format_msg("snapshot", probe.version, kSnapshotVersion));
  }
  const std::string_view body = bytes.substr(probe.body_offset);
  if (probe.body_crc32c != 0) TV_TRY(check_body(name, probe, crc32c(body)));
  // Damage is reported before the body is parsed; check_checks then runs on the parse result, the
  // same order the file route uses.
  return check_checks(name, probe, read_snapshot_body(body));
}

Result<Snapshot> read_snapshot_file(Env& env, const std::string& path) {
  auto f = env.open(path, O_RDONLY);
  if (!f.ok()) return f.error();
  auto len = env.size(*f);
  if (!len.ok()) return file_error("reading", path, len.error());
  // The map is read in place: the body never sits whole in our heap.
  if (std::optional<MmapView> map = MmapView::try_new(*f, *len)) {
    // A mapped file goes through the same path as bytes in memory, so both routes give the same
    // results and messages.
    return read_snapshot_bytes(*map->slice(0, *len), path);
  }
  char head[kSnapshotHeaderSize];
  std::string_view first;
  if (*len > 0) {
    auto n = env.read_at(*f, head, sizeof head, 0);
    // A short file leaves fewer than kSnapshotHeaderSize bytes here, and the probe works on what
    // it gets.
    first = std::string_view(head, n.ok() ? *n : 0);  // a failed read counts as nothing read
  }
  SnapshotProbe probe = snapshot_probe(first);
  if (probe.version > kSnapshotVersion) {
    return Error::io(newer_format_msg("snapshot", probe.version, kSnapshotVersion));
  }
  // An empty file is handed to the body reader as empty text, so it fails in the same words as an
  // empty body in memory.
  if (*len == 0) return read_snapshot_body({});
  if (probe.body_crc32c != 0) {
    // One pass for the checksum, one for the records.
    uint32_t crc = 0;
    char buf[1 << 16];
    // The running CRC is passed back in on each chunk. For a 16-byte header and a 100000-byte
    // body, the reads take 65536 and then 34464 bytes. A zero-byte read ends the loop early when
    // the file is shorter than its reported size.
    for (uint64_t at = probe.body_offset; at < *len;) {
      auto n = env.read_at(*f, buf, sizeof buf, at);
      if (!n.ok()) return file_error("reading", path, n.error());
      if (*n == 0) break;
      crc = crc32c(buf, *n, crc);
      at += *n;
    }
    TV_TRY(check_body(path, probe, crc));
  }
  EnvFileSource src(env, *f, probe.body_offset);
  // The second pass reads the records from the body offset. The newer-version refusal comes before
  // the checks rule, matching read_snapshot_bytes.
  return check_checks(path, probe, refuse_newer(read_source<Snapshot>(src, read_snapshot)));
}

std::string snapshot_file_bytes(std::string body) {
  // A CRC of 0 would read back as "no checksum", so spaces are appended until the CRC is nonzero.
  // Trailing white space after the object is allowed by the readers, so the body still reads the
  // same.
  uint32_t crc = crc32c(body);
  while (crc == 0) {
    body.push_back(' ');
    crc = crc32c(body);
  }
  std::string out = snapshot_header_bytes(kSnapshotVersion, crc);
  out += body;
  return out;
}

}  // namespace tolvane::engine
