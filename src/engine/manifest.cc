/*
 * Reads and writes the remote image's manifest.json. read_manifest goes through read_text and
 * read_object, which map each key to its index in a member table. Each switch handles the table's
 * last member in `default`, so table order and case numbers must agree. write_manifest builds
 * compact JSON by hand, escaping only segment names, since every other value is a number.
 */
#include "engine/manifest.h"

#include "engine/record_members.h"
#include "schema/record_reader.h"
#include "util/json.h"

namespace tolvane::inline engine {

namespace {

ManifestSegment read_segment(RecordReader& r) {
  static constexpr Member kMembers[] = {
      {"name", Need::Required}, {"size", Need::Required}, {"crc32", Need::Required}};
  ManifestSegment s;
  read_object(r, "struct Segment", kMembers, [&](size_t i) {
    switch (i) {
      case 0: s.name = r.read_string(); break;
      case 1: s.size = r.read_u64(); break;
      default: s.crc32 = r.read_u32(); break;
    }
  });
  return s;
}

}  // namespace

// A linear scan that returns the first match; repeated names are not refused, so later ones are
// never found.
const ManifestSegment* Manifest::find(std::string_view name) const {
  for (const auto& s : segments) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Result<Manifest> read_manifest(std::string_view bytes) {
  return read_text<Manifest>(bytes, [](RecordReader& r) {
    static constexpr Member kMembers[] = {{"version", Need::Required},
                                          {"generation", Need::Required},
                                          {"segments", Need::Required},
                                          {"created_unix", Need::Required}};
    Manifest m;
    read_object(r, "struct Manifest", kMembers, [&](size_t i) {
      switch (i) {
        case 0: m.version = r.read_u32(); break;
        case 1: m.generation = r.read_u64(); break;
        case 2:
          // Each element of the "segments" array is read as one segment object, in order.
          r.read_seq("a sequence", [&] { m.segments.push_back(read_segment(r)); });
          break;
        default: m.created_unix = r.read_u64(); break;
      }
    });
    return m;
  });
}

std::string write_manifest(const Manifest& m) {
  std::string out = "{\"version\":" + std::to_string(m.version) +
                    ",\"generation\":" + std::to_string(m.generation) + ",\"segments\":[";
  for (size_t i = 0; i < m.segments.size(); ++i) {
    const ManifestSegment& s = m.segments[i];
    // A comma goes before every segment except the first, so an empty list writes "[]".
    if (i) out.push_back(',');
    out += "{\"name\":";
    json_escape_to(out, s.name);
    out += ",\"size\":" + std::to_string(s.size) + ",\"crc32\":" + std::to_string(s.crc32) + "}";
  }
  out += "],\"created_unix\":" + std::to_string(m.created_unix) + "}";
  return out;
}

}  // namespace tolvane::engine
