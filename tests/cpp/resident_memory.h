// Resident bytes of this process, for tests that check how much memory one
// call takes from the kernel.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

// Resident bytes of this process, read from an open /proc/self/statm.
inline size_t resident_bytes(int statm) {
  char buf[128];
  const ssize_t n = pread(statm, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return 0;
  buf[n] = 0;
  char* rest = nullptr;
  std::strtoull(buf, &rest, 10);  // the total size comes first
  return size_t(std::strtoull(rest, nullptr, 10)) * size_t(sysconf(_SC_PAGESIZE));
}
