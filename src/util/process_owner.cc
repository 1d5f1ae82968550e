/*
 * Records the pid and, where MADV_WIPEONFORK exists, a private page set to 1 that a forked child
 * gets zeroed. is_current reads that page, or compares the pid when mapping or advising failed.
 */
#include "util/process_owner.h"

#include <sys/mman.h>
#include <unistd.h>

namespace tolvane::inline util {

namespace {

size_t page_size() { return size_t(::sysconf(_SC_PAGESIZE)); }

}  // namespace

ProcessOwner::ProcessOwner() : pid_(::getpid()) {
#ifdef MADV_WIPEONFORK
  void* p =
      ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  if (::madvise(p, page_size(), MADV_WIPEONFORK) != 0) {
    ::munmap(p, page_size());
    return;
  }
  page_ = static_cast<volatile uint32_t*>(p);
  *page_ = 1;
#endif
}

ProcessOwner::~ProcessOwner() {
  if (page_) ::munmap(const_cast<uint32_t*>(page_), page_size());
}

bool ProcessOwner::is_current() const {
  if (page_) return *page_ != 0;
  return ::getpid() == pid_;
}

}  // namespace tolvane::util
