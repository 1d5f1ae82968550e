#include "engine/manifest.h"

#include "schema/record_reader.h"
#include "util/json.h"

namespace tolvane::inline engine {

namespace {

// Reads an object record: members in any order, unknown ones skipped, a known
// one twice or a missing one refused; each(i) with the reader at member i.
template <size_t N, class F>
void read_members(RecordReader& r, std::string_view expecting, const std::string_view (&names)[N],
                  F&& each) {
  static_assert(N <= 64);
  // The array form of a record is refused: only the object form is written.
  if (r.next_kind() != NextKind::Object) r.fail_invalid_type(expecting);
  uint64_t seen = 0;
  if (r.object_begin()) {
    do {
      std::string key = r.object_key();
      size_t i = 0;
      while (i < N && names[i] != key) ++i;
      if (i == N) {
        r.skip_value();
        continue;
      }
      if (seen & (uint64_t(1) << i)) r.fail("duplicate field `" + key + "`", r.key_end());
      seen |= uint64_t(1) << i;
      each(i);
    } while (r.object_next());
  }
  for (size_t i = 0; i < N; ++i) {
    if (!(seen & (uint64_t(1) << i))) r.fail_here("missing field `" + std::string(names[i]) + "`");
  }
}

ManifestSegment read_segment(RecordReader& r) {
  static constexpr std::string_view kNames[] = {"name", "size", "crc32"};
  ManifestSegment s;
  read_members(r, "struct Segment", kNames, [&](size_t i) {
    switch (i) {
      case 0: s.name = r.read_string(); break;
      case 1: s.size = r.read_u64(); break;
      default: s.crc32 = r.read_u32(); break;
    }
  });
  return s;
}

}  // namespace

const ManifestSegment* Manifest::find(std::string_view name) const {
  for (const auto& s : segments) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Result<Manifest> read_manifest(std::string_view bytes) {
  return read_text<Manifest>(bytes, [](RecordReader& r) {
    static constexpr std::string_view kNames[] = {"version", "generation", "segments", "created_unix"};
    Manifest m;
    read_members(r, "struct Manifest", kNames, [&](size_t i) {
      switch (i) {
        case 0: m.version = r.read_u32(); break;
        case 1: m.generation = r.read_u64(); break;
        case 2:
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
    if (i) out.push_back(',');
    out += "{\"name\":";
    json_escape_to(out, s.name);
    out += ",\"size\":" + std::to_string(s.size) + ",\"crc32\":" + std::to_string(s.crc32) + "}";
  }
  out += "],\"created_unix\":" + std::to_string(m.created_unix) + "}";
  return out;
}

}  // namespace tolvane::engine
