// ProcessOwner: whether the calling process is the one that made the value,
// so that an object copied into a child by fork() can tell it is a copy.
//
// The mark lives on a page of its own that the kernel hands a forked child
// zeroed (MADV_WIPEONFORK): asking costs one memory load, not a system call.
// Where the kernel has no such pages, the process id is compared instead.
#pragma once
#include <sys/types.h>

#include <cstdint>

namespace tolvane::inline util {

class ProcessOwner {
 public:
  // Owned by the calling process.
  ProcessOwner();
  ~ProcessOwner();
  ProcessOwner(const ProcessOwner&) = delete;
  ProcessOwner& operator=(const ProcessOwner&) = delete;

  // True in the process that made this value; false in a child forked from it.
  bool is_current() const;

 private:
  volatile uint32_t* page_ = nullptr;  // 1 in the owner, 0 in a forked child
  pid_t pid_;
};

}  // namespace tolvane::util
