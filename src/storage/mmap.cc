// Read-only file maps.
#include "storage/mmap.h"

#include <sys/mman.h>

namespace tolvane::inline storage {

std::optional<MmapView> MmapView::try_new(const File& f, uint64_t len, bool shared) {
  // A zero length is refused before mmap, which rejects it. A length beyond size_t cannot be
  // mapped where size_t is 32 bits.
  if (len == 0 || !f.is_open() || len > uint64_t(SIZE_MAX)) return std::nullopt;
  void* p = ::mmap(nullptr, size_t(len), PROT_READ, shared ? MAP_SHARED : MAP_PRIVATE, f.fd(), 0);
  if (p == MAP_FAILED) return std::nullopt;
  ::madvise(p, size_t(len), MADV_NORMAL);
  return MmapView(static_cast<const uint8_t*>(p), len);
}

MmapView& MmapView::operator=(MmapView&& o) noexcept {
  if (this != &o) {
    // The view's own map goes before it takes the other's. The self check stops it from unmapping
    // the map it would then keep.
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_t(len_));
    data_ = o.data_;
    len_ = o.len_;
    o.data_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

MmapView::~MmapView() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_t(len_));
}

}  // namespace tolvane::storage
