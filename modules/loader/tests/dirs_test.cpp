/*
 * Checks the creation of folder chains and the joining of a folder with a name. The folder tests
 * work in a temporary directory from their fixture and compare the return code with what is then
 * on disk, while a test allocator shows that no block stays live. The join tests touch no files: a
 * table covers the separators, and a forced allocation failure must surface as an exception
 * instead of a return code.
 */
#include "loader/util/dirs.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "test_dir.h"
#include "wutils/error.h"
#include "wutils/testing/test_allocator.h"

namespace {

using loader_testing::TempDir;
using loader_testing::U16;
using loader_testing::WriteBytes;
namespace fs = std::filesystem;

class MakeDirectories : public ::testing::Test {
 protected:
  TempDir dir_;
  zep_testing::TestAllocator alloc_;
};

TEST_F(MakeDirectories, CreatesEveryMissingFolder) {
  // The trailing separator must not count as one more, empty folder name.
  const auto path = U16(dir_.path()) + u"/a/b/c/";
  EXPECT_EQ(zep_make_directories(alloc_.get(), path.c_str()), ZEP_OK);
  EXPECT_TRUE(fs::is_directory(dir_ / "a"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_EQ(alloc_.live(), 0u);
}

TEST_F(MakeDirectories, BackslashesSeparateToo) {
  const auto path = U16(dir_.path()) + u"\\x\\y";
  EXPECT_EQ(zep_make_directories(alloc_.get(), path.c_str()), ZEP_OK);
  EXPECT_TRUE(fs::is_directory(dir_ / "x/y"));
}

TEST_F(MakeDirectories, ExistingFolderIsSuccess) {
  EXPECT_EQ(zep_make_directories(alloc_.get(), U16(dir_.path()).c_str()), ZEP_OK);
  EXPECT_EQ(zep_make_directories(alloc_.get(), (U16(dir_.path()) + u"/").c_str()), ZEP_OK);
}

TEST_F(MakeDirectories, ExistingPlainFileIsNotAFolder) {
  WriteBytes(dir_ / "file", {'x'});
  EXPECT_EQ(zep_make_directories(alloc_.get(), (U16(dir_.path()) + u"/file").c_str()), ZEP_ERROR_WRITE);
  // A plain file in the middle of the chain blocks it as well.
  EXPECT_EQ(zep_make_directories(alloc_.get(), (U16(dir_.path()) + u"/file/sub").c_str()), ZEP_ERROR_WRITE);
  EXPECT_EQ(alloc_.live(), 0u);
}

// Callers tell a refusing folder by errno: a failure that makes no system
// call still says its own cause, never one left from before.
TEST_F(MakeDirectories, EmptyPathAndNoMemory) {
  // A stale value is planted so that the check below passes only if the call sets errno itself.
  errno = EACCES;
  EXPECT_EQ(zep_make_directories(alloc_.get(), u""), ZEP_ERROR_WRITE);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(alloc_.live(), 0u);
  alloc_.FailAll();
  errno = EACCES;
  EXPECT_EQ(zep_make_directories(alloc_.get(), U16(dir_ / "m").c_str()), ZEP_ERROR_NO_MEMORY);
  EXPECT_EQ(errno, ENOMEM);
  // Running out of memory must leave the disk untouched.
  EXPECT_FALSE(fs::exists(dir_ / "m"));
}

}  // namespace

namespace {

TEST(JoinPath, SeparatorRules) {
  zep_testing::TestAllocator alloc;
  struct Case {
    const char16_t* folder;
    const char16_t* name;
    std::u16string want;
  };
  // A separator is added only after a non-empty folder that does not end in one; an existing
  // backslash is kept, and an empty name still leaves the separator.
  const Case cases[] = {
      {u"dir", u"f.dll", u"dir/f.dll"},
      {u"dir/", u"f.dll", u"dir/f.dll"},
      {u"dir\\", u"f.dll", u"dir\\f.dll"},
      {u"", u"f.dll", u"f.dll"},
      {nullptr, u"f.dll", u"f.dll"},
      {u"/a/b", u"", u"/a/b/"},
  };
  for (const auto& c : cases) {
    TEString<char16_t> out(alloc.get());
    EXPECT_EQ(std::u16string(zep_join_path(c.folder, c.name, out).c_str()), c.want);
  }
  EXPECT_EQ(alloc.live(), 0u);
}

TEST(JoinPath, AllocationFailureThrows) {
  zep_testing::TestAllocator alloc;
  TEString<char16_t> out(alloc.get());
  // Set after the string is constructed, so the failure falls inside the join.
  alloc.FailAll();
  try {
    zep_join_path(u"dir", u"name", out);
    FAIL() << "no exception";
  } catch (const ZEPErrorException& e) {
    EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
  }
}

}  // namespace
