// MmapView: a read-only memory map of the first `len` bytes of a file, from
// offset 0; unmapped when dropped. Readers of the payload, vector and
// edge-metadata files look at records through it without a system call.
// A shared map may reach past the file's end: bytes appended later through
// the file show through it, so a growing file is remapped only now and then.
// Reading a page that lies wholly past the file's end faults; callers bound
// their reads by what they wrote.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/file.h"

namespace tolvane::inline storage {

class MmapView {
 public:
  // None for length 0 or when the map cannot be made. `shared` maps the file
  // itself (MAP_SHARED) rather than a private copy-on-write view of it.
  static std::optional<MmapView> try_new(const File& f, uint64_t len, bool shared = false);

  MmapView(MmapView&& o) noexcept : data_(o.data_), len_(o.len_) {
    o.data_ = nullptr;
    o.len_ = 0;
  }
  MmapView& operator=(MmapView&& o) noexcept;
  MmapView(const MmapView&) = delete;
  MmapView& operator=(const MmapView&) = delete;
  ~MmapView();

  const uint8_t* data() const { return data_; }
  uint64_t len() const { return len_; }
  // The bytes [off, off+n) when they lie wholly inside the map.
  std::optional<std::string_view> slice(uint64_t off, uint64_t n) const {
    if (off > len_ || n > len_ - off) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data_) + off, size_t(n));
  }

 private:
  MmapView(const uint8_t* d, uint64_t n) : data_(d), len_(n) {}
  const uint8_t* data_ = nullptr;
  uint64_t len_ = 0;
};

}  // namespace tolvane::storage
