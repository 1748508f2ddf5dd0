/*
 * Checks recursive folder creation on a real disk, below a fresh temporary folder per test. Tests
 * that must watch or disturb single creation steps hand their own creator to
 * CreateDirectoryRecursiveWith; the others go through CreateDirectoryRecursive, which returns a
 * result code, or EnsureDirectoryExists, which reports failure by an exception. After the code,
 * most tests read the disk back with std::filesystem, so a call that claims success without making
 * the folder still fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <yra/directory.h>
#include <yra/exception.h>

#include "test_folder.h"

namespace {

using files_test::TempFolder;
using files_test::U;
namespace fs = std::filesystem;

TEST(CreateDirectoryRecursive, CreatesEveryMissingParentOutermostFirst) {
  TempFolder dir;
  std::vector<std::string> created;
  // The temporary folder is cut off the front, so the list holds "/a" and not a path that changes
  // with each run. The folder must really be made here, because the next level needs its parent.
  auto record = [&](const std::string& p) {
    created.push_back(p.substr(dir.path().size()));
    return platform::CreateDirectory(p);
  };
  ASSERT_EQ(yra::detail::CreateDirectoryRecursiveWith(dir.Wide("a/b/c"), record), yra::kOk);
  EXPECT_EQ(created, (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
  EXPECT_TRUE(fs::is_directory(dir.Sub("a/b/c")));
  // Existing folders: nothing is created again.
  created.clear();
  ASSERT_EQ(yra::detail::CreateDirectoryRecursiveWith(dir.Wide("a/b/c"), record), yra::kOk);
  // A trailing slash names the same folder, so it must not lead to one more creation call for an
  // empty last name.
  ASSERT_EQ(yra::detail::CreateDirectoryRecursiveWith(dir.Wide("a/b/c/"), record), yra::kOk);
  EXPECT_TRUE(created.empty());
  // Doubled and trailing slashes add no level: only x and x/y are made.
  EXPECT_EQ(yra::CreateDirectoryRecursive(dir.Wide("x//y/")), yra::kOk);
  EXPECT_TRUE(fs::is_directory(dir.Sub("x/y")));
}

TEST(CreateDirectoryRecursive, ExistingPathsOfOtherKinds) {
  TempFolder dir;
  dir.Put("file", "x");
  ASSERT_EQ(::mkdir(dir.Sub("real").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(dir.Sub("real").c_str(), dir.Sub("link").c_str()), 0);
  EXPECT_EQ(yra::CreateDirectoryRecursive(dir.Wide("file")), yra::kPlatformInvalidPathName);
  // A file in the middle of the path gives the same code as a file at its end.
  EXPECT_EQ(yra::CreateDirectoryRecursive(dir.Wide("file/sub")), yra::kPlatformInvalidPathName);
  EXPECT_EQ(yra::CreateDirectoryRecursive(dir.Wide("link")), yra::kOk);  // a link to a folder is a folder
  EXPECT_EQ(yra::CreateDirectoryRecursive(dir.Wide("link/inner")), yra::kOk);
  // Creation through the link lands in its target, so "inner" is looked for below "real".
  EXPECT_TRUE(fs::is_directory(dir.Sub("real/inner")));
}

TEST(CreateDirectoryRecursive, CreationFailuresGiveTheirCode) {
  TempFolder dir;
  // A name longer than the file system allows: an unlisted platform error.
  EXPECT_EQ(yra::CreateDirectoryRecursive(dir.Wide("ok/" + std::string(300, 'n') + "/x")), yra::kPlatformUnspecified);
  // Levels made before the failing one stay: "ok" exists although the 300-byte name below it was
  // refused.
  EXPECT_TRUE(fs::is_directory(dir.Sub("ok")));
  // Mode 0555 has no write bit, so an ordinary user can enter the folder but create nothing in it.
  ASSERT_EQ(::mkdir(dir.Sub("locked").c_str(), 0555), 0);
  // Permissions do not bind the super-user: as root, the creation is tried
  // by a child that has dropped to an ordinary user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // mkdtemp makes a folder only its owner may enter; with mode 0755 the child can still reach
  // "locked" after it has changed its user.
  const bool root = ::geteuid() == 0;
  // The block runs in a child process, so the changed identity never reaches the other tests. The
  // group is dropped first, since after setuid the right to change it is gone. The child exits
  // with 0 for the expected code, 1 for another result and 2 if the identity could not be changed.
  EXPECT_EXIT(
      {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        ::_exit(yra::CreateDirectoryRecursive(dir.Wide("locked/a/b")) == yra::kAccessDenied ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(dir.Sub("locked/a")));
}

TEST(CreateDirectoryRecursive, AFolderMadeByAnotherProcessBetweenCheckAndCreateIsSuccess) {
  TempFolder dir;
  // The other process wins the race: the folder appears just before our
  // creation runs, which then finds it existing.
  auto racing = [&](const std::string& p) {
    // That this mkdir succeeds also shows that the creator is called only for levels still
    // missing, here first for a and then for a/b.
    EXPECT_EQ(::mkdir(p.c_str(), 0777), 0);
    return platform::CreateDirectory(p);
  };
  EXPECT_EQ(yra::detail::CreateDirectoryRecursiveWith(dir.Wide("a/b"), racing), yra::kOk);
  EXPECT_TRUE(fs::is_directory(dir.Sub("a/b")));
  // A file that appears instead is no folder: the creation's failure stays.
  auto file_instead = [&](const std::string& p) {
    FILE* f = std::fopen(p.c_str(), "w");
    if (f) std::fclose(f);
    return platform::CreateDirectory(p);
  };
  EXPECT_EQ(yra::detail::CreateDirectoryRecursiveWith(dir.Wide("c"), file_instead), yra::kPlatformAlreadyExists);
}

TEST(CreateDirectoryRecursive, ConcurrentCallersForOneTreeAllSucceed) {
  TempFolder dir;
  constexpr int kThreads = 8;
  // Every round takes a new top folder, so all five levels, such as r0/p/q/r/s, are missing again
  // when the threads start.
  for (int round = 0; round < 20; ++round) {
    const std::string leaf = "r" + std::to_string(round) + "/p/q/r/s";
    std::atomic<int> go{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // A simple start gate: each thread counts itself in and spins until all 8 are there, so
        // that their calls overlap as much as possible.
        go.fetch_add(1);
        while (go.load() < kThreads) {
        }
        if (yra::CreateDirectoryRecursive(dir.Wide(leaf)) != yra::kOk) failures.fetch_add(1);
      });
    }
    // The threads hold references to go, failures, leaf and dir, so they must be joined before the
    // counter is read and before these locals go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_TRUE(fs::is_directory(dir.Sub(leaf)));
  }
}

TEST(EnsureDirectoryExists, CreatesMissingAndLeavesExistingPathsAlone) {
  TempFolder dir;
  dir.Put("file", "x");
  EXPECT_NO_THROW(yra::EnsureDirectoryExists(dir.Wide("file")));  // a file: nothing, no throw
  EXPECT_TRUE(fs::is_regular_file(dir.Sub("file")));
  EXPECT_NO_THROW(yra::EnsureDirectoryExists(dir.Wide("n/m")));
  EXPECT_TRUE(fs::is_directory(dir.Sub("n/m")));
  try {
    // The parent is a file, so the folder cannot be made. The exception carries the code that
    // CreateDirectoryRecursive returns for the same path.
    yra::EnsureDirectoryExists(dir.Wide("file/sub"));
    FAIL() << "no exception";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kPlatformInvalidPathName);
    // The message ends with the path itself; there is no closing quote after it.
    EXPECT_EQ(U(e.Message()), u"Error creating directory '" + U(dir.Wide("file/sub")));
  }
}

}  // namespace
