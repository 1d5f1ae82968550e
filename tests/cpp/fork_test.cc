// Objects copied into a child by fork(): the child can tell it is not the
// owner, refuses to write, and dropping its copies touches no file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/core_db.h"
#include "storage/wal.h"
#include "util/process_owner.h"
#include "files/database_files.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Runs `child` in a forked process and returns its exit code (the child's
// own return value; 99 when it threw).
int in_child(const std::function<int()>& child) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = child();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fork_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

}  // namespace

TEST(ProcessOwner, OnlyTheMakingProcessOwns) {
  ProcessOwner owner;
  EXPECT_TRUE(owner.is_current());
  EXPECT_EQ(in_child([&] { return owner.is_current() ? 1 : 0; }), 0);
  EXPECT_TRUE(owner.is_current());
  // A value made in the child belongs to the child.
  EXPECT_EQ(in_child([] { return ProcessOwner().is_current() ? 0 : 1; }), 0);
}

TEST_F(ForkTest, ChildDroppingTheDatabaseLeavesTheLogAlone) {
  auto opened = files::open_directory(dir_);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  std::unique_ptr<CoreDB> db = std::move(*opened);
  ASSERT_TRUE(db->put("p/0", "{}").ok());
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    close(pipe_fd[1]);
    (void)!read(pipe_fd[0], &c, 1);  // until the parent has written after the fork
    int code = 0;
    if (db->check_owner().ok()) code |= 1;
    auto st = db->put("child/1", "{}");
    if (st.ok() || st.error().text != "database was opened by another process") code |= 2;
    if (db->link("a", "b", "t").ok()) code |= 4;
    db.reset();  // the writer's copy would give back its reserved space here
    _exit(code);
  }
  close(pipe_fd[0]);
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(db->put("p/" + std::to_string(i), "{}").ok());
  ASSERT_EQ(write(pipe_fd[1], "x", 1), 1);
  close(pipe_fd[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(db->put("p/11", "{}").ok());
  db.reset();
  auto again = files::open_directory(dir_);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ((*again)->node_count(), 12u);
  EXPECT_FALSE((*again)->contains("child/1"));
  EXPECT_EQ((*again)->edge_store().edge_count(), 0u);
}

// The lock of a directory database is the parent's alone: a child forked
// while it is open keeps no reference to it, yet does not unlock it either.
TEST_F(ForkTest, ForkedChildHoldsNoLockAndReleasesNone) {
  auto opened = files::open_directory(dir_);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  std::unique_ptr<CoreDB> db = std::move(*opened);
  ASSERT_TRUE(db->put("p/0", "{}").ok());
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    // While the parent has the database open, the child cannot take it.
    auto refused = files::open_directory(dir_);
    char verdict = !refused.ok() && refused.error().text == "database is locked by another process"
                       ? 'y'
                       : 'n';
    (void)!write(to_parent[1], &verdict, 1);
    char c;
    (void)!read(to_child[0], &c, 1);  // alive until the parent has reopened
    db.reset();  // the child's copy closes what stands in for the lock descriptors
    _exit(0);
  }
  close(to_child[0]);
  close(to_parent[1]);
  char verdict = 0;
  ASSERT_EQ(read(to_parent[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y') << "the child could open the database the parent holds";
  // Another open in this process is refused too: the lock still holds.
  auto second = files::open_directory(dir_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "database is locked by another process");
  // The parent closes and opens again while the child lives.
  db.reset();
  auto again = files::open_directory(dir_);
  EXPECT_TRUE(again.ok()) << again.error().text;
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  close(to_child[1]);
  close(to_parent[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->node_count(), 1u);
  ASSERT_TRUE((*again)->put("p/1", "{}").ok());
}
