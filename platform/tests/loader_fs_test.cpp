/*
 * Checks the loader's file locks through two descriptors opened separately on one temporary file,
 * which the fixture makes before a test and removes after it. Both descriptors belong to this
 * process and still conflict, so a lock goes with the open file and not with the process. With the
 * last argument false, a conflict comes back as EWOULDBLOCK.
 */
#include "platform/loader_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

class LoaderFsLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zep-loader-fs-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // Each call opens the file anew; a duplicated descriptor would share its lock and never
  // conflict.
  int OpenReadOnly() { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }
  std::string path_;
};

TEST_F(LoaderFsLock, ExclusiveOnReadOnlyDescriptorsConflicts) {
  const int a = OpenReadOnly();
  const int b = OpenReadOnly();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(platform::loader_fs::LockFile(a, true, true), 0);
  EXPECT_EQ(platform::loader_fs::LockFile(b, true, false), EWOULDBLOCK);
  EXPECT_EQ(platform::loader_fs::LockFile(b, false, false), EWOULDBLOCK);
  EXPECT_EQ(platform::loader_fs::UnlockFile(a), 0);
  EXPECT_EQ(platform::loader_fs::LockFile(b, true, false), 0);
  ::close(b);  // closing drops the lock
  EXPECT_EQ(platform::loader_fs::LockFile(a, true, false), 0);
  ::close(a);
}

TEST_F(LoaderFsLock, SharedLocksCoexist) {
  const int a = OpenReadOnly();
  const int b = OpenReadOnly();
  EXPECT_EQ(platform::loader_fs::LockFile(a, false, false), 0);
  EXPECT_EQ(platform::loader_fs::LockFile(b, false, false), 0);
  // Descriptor b already holds a shared lock, but a's shared lock still bars the exclusive one.
  EXPECT_EQ(platform::loader_fs::LockFile(b, true, false), EWOULDBLOCK);
  ::close(a);
  ::close(b);
}

TEST(LoaderFsLockErrors, BadDescriptor) {
  EXPECT_EQ(platform::loader_fs::LockFile(-1, true, false), EBADF);
  EXPECT_EQ(platform::loader_fs::UnlockFile(-1), EBADF);
}

}  // namespace
