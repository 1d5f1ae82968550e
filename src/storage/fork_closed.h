// Descriptors that a child made by fork() does not keep: a database's locks.
//
// A lock taken with flock() belongs to the open file description, which a
// forked child shares with its parent: while any child forked during the
// database's life keeps its copy of the descriptor, the parent's close does
// not release the lock, and the parent cannot open its own database again.
// A descriptor marked here is therefore taken from every child at the fork
// itself (a pthread_atfork child handler): the child gets a descriptor of
// "/dev/null" under the same number, so its copy of the database (which it
// may not use) closes a harmless descriptor when dropped, and no file the
// child opens later is closed in its place. The child never unlocks
// (flock(LOCK_UN) on the shared description would release the parent's
// lock): it only lets go of its reference. Should "/dev/null" not open in
// the child, the descriptor is closed outright.
//
// A descriptor is opened and marked, and closed and unmarked, with forks
// held off, so that no child is made between the two. The marks are the
// process's own (fork is process-wide), kept behind a mutex that the fork
// handlers hold across each fork. exec() is covered by O_CLOEXEC, which
// every open of the file layer sets.
#pragma once

namespace tolvane::inline storage {

// Holds off fork() in every other thread of the process while it lives.
// Not reentrant: nothing in its scope may close a marked descriptor.
class ForkHold {
 public:
  ForkHold();
  ~ForkHold();
  ForkHold(const ForkHold&) = delete;
  ForkHold& operator=(const ForkHold&) = delete;

  // Marks `fd`: every child forked from now on does not keep it.
  void close_in_children(int fd);
};

// Unmarks and closes a marked descriptor, with forks held off.
void close_marked(int fd);

}  // namespace tolvane::storage
