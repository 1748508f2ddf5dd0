// The digest that tells releases of one date apart, and its cache: a set
// changed in any way is read again, whatever the cache file says or is. The
// identity of a set's files changes with any change to them as well. The
// manifest the update library keeps names the release only while it is the
// set's own.
#include <zepsdk/set_digest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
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

void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The manifest names the set in place only when it is the set's own: its
// date is the one in place and every file it lists is there as listed, a
// regular file of the listed size. Otherwise it may be the manifest of the
// set before (left by a library that does not keep one, or by a set put in
// place by other means). Files that earlier sets left beside them change
// nothing.
TEST(ManifestOfSet, NamesTheSetOnlyWhenItIsTheSetsOwn) {
  const std::string manifest =
      "ZEP-UPDATE-MANIFEST 1\n"
      "release_date 133444736000000000\n"
      "file core 24 1b95db508e454d2277942a9b326a00b0558e90216c5d8bbb378eb555cb1c70b8 library\n"
      "file core 21 2afd9f2ffaee9d3153ecc4e4877aaba41cbc5fb7126735a1e1b1b8e7a7abf5d3 rules.txt\n"
      "file data 18 f5848842e158f46b51f62312f475f3fdc5f27bc15e7f6375a572250d7485f666 lists.txt\n";
  // md5sum of the text above.
  const std::string manifestMd5 = "2b60fd85a427a18cf2a74d4fdecad32f";
  struct Row {
    const char* name;
    std::function<void(const fs::path& bases)> change;
    bool own;
  };
  const Row rows[] = {
      {"the set's own manifest", [](const fs::path&) {}, true},
      {"a file no longer listed beside them", [](const fs::path& b) { Put(b / "core/old.dat", "old"); }, true},
      {"no date file", [](const fs::path& b) { fs::remove(b / "data/release_date.txt"); }, false},
      {"another date", [](const fs::path& b) { Put(b / "data/release_date.txt", "133444736000000001\n"); }, false},
      {"a date that does not parse",
       [](const fs::path& b) { Put(b / "data/release_date.txt", "13344473600000000x\n"); }, false},
      {"a line that does not parse",
       [&](const fs::path& b) { Put(b / "data/release_manifest.txt", manifest + "file core 1 lib\n"); }, false},
      {"a listed file missing", [](const fs::path& b) { fs::remove(b / "core/rules.txt"); }, false},
      {"a listed file of another size", [](const fs::path& b) { Put(b / "data/lists.txt", "black 203.0.113.77\n"); },
       false},
      {"a link to a file of the listed size",
       [](const fs::path& b) {
         fs::rename(b / "core/library", b.parent_path() / "library");
         fs::create_symlink(b.parent_path() / "library", b / "core/library");
       },
       false},
      {"a folder in place of a listed file",
       [](const fs::path& b) {
         fs::remove(b / "data/lists.txt");
         fs::create_directory(b / "data/lists.txt");
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zep_testing::TempFolder folder("zep_manifest_of_set");
    ASSERT_FALSE(folder.path().empty());
    const fs::path bases = fs::path(folder.path()) / "bases";
    fs::create_directories(bases / "core");
    fs::create_directories(bases / "data");
    Put(bases / "core/library", "ELF engine library bytes");
    Put(bases / "core/rules.txt", "phrase 5 cheap pills\n");
    Put(bases / "data/lists.txt", "black 203.0.113.7\n");
    Put(bases / "data/release_manifest.txt", manifest);
    Put(bases / "data/release_date.txt", "133444736000000000\n");
    row.change(bases);
    std::uint64_t date = 0;
    std::string hex;
    EXPECT_EQ(zepsdk::ManifestOfSet(bases.string(), &date, &hex), row.own);
    if (row.own) {
      EXPECT_EQ(date, 133444736000000000u);
      EXPECT_EQ(hex, manifestMd5);
    }
  }
}

}  // namespace
