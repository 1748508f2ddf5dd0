// The digest that tells releases of one date apart, and its cache: a set
// changed in any way is read again, whatever the cache file says or is. The
// identity of a set's files changes with any change to them as well.
#include <zepsdk/set_digest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zep_testing/temp_folder.h>

namespace {

namespace fs = std::filesystem;

class SetDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    fs::create_directories(root_ / "bases" / "core");
    fs::create_directories(root_ / "bases" / "data");
    Write("core/library", std::string(3 << 20, 'x'));  // more than one block
    Write("core/rules.txt", "phrase 5 cheap pills\n");
    Write("data/release_date.txt", "133444736000000000");
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / "bases" / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Digest(bool cached = true) {
    std::string hex;
    EXPECT_TRUE(zepsdk::DigestOfSet((root_ / "bases").string(), cached ? Cache() : std::string(), &hex));
    return hex;
  }
  std::string Cache() const { return (root_ / "cache.txt").string(); }
  std::string Identity() {
    std::string hex;
    EXPECT_TRUE(zepsdk::IdentityOfSet((root_ / "bases").string(), &hex));
    EXPECT_EQ(hex.size(), 32u);
    return hex;
  }

  zep_testing::TempFolder folder_{"zep_set_digest"};
  const fs::path root_ = folder_.path();
};

TEST_F(SetDigest, TheCacheNeverStandsForASetThatChanged) {
  const std::string first = Digest(false);
  ASSERT_EQ(first.size(), 32u);
  const std::string identity = Identity();
  EXPECT_EQ(Identity(), identity);
  EXPECT_EQ(Digest(), first);
  EXPECT_TRUE(fs::exists(Cache())) << "written once the set was read";
  EXPECT_EQ(Digest(), first) << "and taken from it";
  // What is not part of a set changes nothing.
  Write("persistent_storage.xml", "<state/>");
  Write("core/.refresh-journal", "x");
  EXPECT_EQ(Digest(), first);
  EXPECT_EQ(Identity(), identity);

  // A cache that is damaged, a link or a folder is ignored (and replaced).
  const std::function<void()> damages[] = {
      [&] { std::ofstream(Cache(), std::ios::trunc) << "zepsdk-set-digest 1 ffffffffffffffffffffffffffffffff\n"; },
      [&] { std::ofstream(Cache(), std::ios::trunc) << "garbage"; },
      [&] {
        std::ofstream(root_ / "elsewhere") << "anything";
        fs::create_symlink(root_ / "elsewhere", Cache());
      },
      [&] { fs::create_directory(Cache()); },
  };
  for (const auto& damage : damages) {
    fs::remove_all(Cache());
    damage();
    EXPECT_EQ(Digest(), first);
  }
  fs::remove_all(Cache());
  ASSERT_EQ(Digest(), first);

  // One byte of the library changed, with its size and modification time
  // put back: only the change time tells, and the set is read again.
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "bases/core/library").c_str(), &before), 0);
  // Until the file system's clock has passed the library's change time, so
  // that the write gives it another one.
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                       (now.tv_sec < before.st_ctim.tv_sec ||
                        (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec <= before.st_ctim.tv_nsec));)
    std::this_thread::yield();
  {
    std::fstream f(root_ / "bases/core/library", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 << 20);
    f.put('y');
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "bases/core/library").c_str(), times, 0), 0);
  const std::string changed = Digest();
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed, Digest(false));
  const std::string changedIdentity = Identity();
  EXPECT_NE(changedIdentity, identity);

  // A file added, or one of the data folder, changes the digest too.
  Write("core/new.dat", "");
  EXPECT_NE(Digest(), changed);
  EXPECT_NE(Identity(), changedIdentity);
}

}  // namespace
