// The marked descriptors and the fork handlers that take them from a child.
#include "storage/fork_closed.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tolvane::inline storage {

namespace {

// The marks of the process. Never destroyed: a fork or a close may come
// while static objects are torn down at exit.
struct Marks {
  std::mutex mu;
  std::vector<int> fds;  // guarded by mu
};

Marks& marks() {
  static Marks* m = new Marks;
  return *m;
}

void before_fork() { marks().mu.lock(); }
void after_fork_in_parent() { marks().mu.unlock(); }

// Runs in the child, which has only the forking thread: system calls only.
// The child's copy of the marks is emptied, its descriptors being harmless.
void after_fork_in_child() {
  Marks& m = marks();
  if (!m.fds.empty()) {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : m.fds) {
      if (null_fd < 0 || ::dup3(null_fd, fd, O_CLOEXEC) < 0) ::close(fd);
    }
    if (null_fd >= 0) ::close(null_fd);
    m.fds.clear();
  }
  m.mu.unlock();
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  });
}

}  // namespace

ForkHold::ForkHold() {
  install_handlers();
  marks().mu.lock();
}

ForkHold::~ForkHold() { marks().mu.unlock(); }

void ForkHold::close_in_children(int fd) { marks().fds.push_back(fd); }

void close_marked(int fd) {
  Marks& m = marks();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = std::find(m.fds.begin(), m.fds.end(), fd);
  if (it != m.fds.end()) m.fds.erase(it);
  ::close(fd);
}

}  // namespace tolvane::storage
