/*
 * Checks a folder handle whose entry calls take one plain name and do not pass through symbolic
 * links. For each test SetUp builds two folders side by side: dir holds a file, a fifo and three
 * links, and outside is where the links point, so a call that follows one would show there. It
 * then opens dir_ on the first folder. Tests work through that handle or open their own, and look
 * at the result with the standard library. TearDown closes the handle and deletes the tree.
 */
#include <platform/folder.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "platform_folder_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "dir");
    fs::create_directory(root_ / "outside");
    std::ofstream(root_ / "dir" / "file") << "content";
    std::ofstream(root_ / "outside" / "secret") << "secret";
    fs::create_directory_symlink(root_ / "outside", root_ / "dir" / "folder_link");
    fs::create_symlink(root_ / "outside" / "secret", root_ / "dir" / "file_link");
    // The target is not created here. If it exists later, some call has created a file or folder
    // through the link.
    fs::create_symlink(root_ / "outside" / "not_yet", root_ / "dir" / "dangling");
    // Nothing writes to this fifo, so an ordinary blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((root_ / "dir" / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(platform::Folder::Open((root_ / "dir").string(), &dir_), 0);
  }
  void TearDown() override {
    dir_.Close();
    fs::remove_all(root_);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
  platform::Folder dir_;
};

TEST_F(FolderTest, OpensOnlyAFolderInTheLastPlace) {
  struct Case {
    std::string path;
    bool follow;
    platform::Error error;
  } cases[] = {
      {(root_ / "dir").string(), false, 0},
      {(root_ / "dir").string() + "//", false, 0},
      {(root_ / "dir" / "folder_link").string(), false, ELOOP},
      {(root_ / "dir" / "folder_link").string() + "/", false, ELOOP},
      {(root_ / "dir" / "folder_link").string(), true, 0},
      {(root_ / "dir" / "file").string(), false, ENOTDIR},
      {(root_ / "missing").string(), false, ENOENT},
      {"", false, ENOENT},
  };
  // A trailing slash normally makes the system follow a link, so ELOOP for "folder_link/" shows
  // that adding one does not get past the check. The same link opens once follow is true.
  for (const Case& c : cases) {
    platform::Folder f;
    EXPECT_EQ(platform::Folder::Open(c.path, &f, c.follow), c.error) << c.path;
    EXPECT_EQ(f.IsOpen(), c.error == 0) << c.path;
  }
}

TEST_F(FolderTest, OpenOrCreateMakesParentsButNoFolderBehindALink) {
  platform::Folder f;
  EXPECT_EQ(platform::Folder::OpenOrCreate((root_ / "a" / "b" / "c").string(), &f), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  // A dangling link is refused as it stands: no folder is made at its target, and the link is not
  // replaced.
  EXPECT_EQ(platform::Folder::OpenOrCreate((root_ / "dir" / "dangling").string(), &f), ELOOP);
  EXPECT_FALSE(fs::exists(root_ / "outside" / "not_yet"));
  EXPECT_EQ(platform::Folder::OpenOrCreate((root_ / "dir" / "file").string(), &f), ENOTDIR);
}

TEST_F(FolderTest, OpensOnlyRegularFilesAndNeverBlocks) {
  struct Case {
    const char* name;
    platform::Error error;
  } cases[] = {{"file", 0},           {"file_link", ELOOP}, {"dangling", ELOOP},  {"folder_link", ELOOP},
               {"fifo", EINVAL},      {"missing", ENOENT},  {"../dir", EINVAL},   {"", EINVAL},
               {"..", EINVAL}};
  // Links give ELOOP whether they lead to a file, a folder or nothing. The empty name, ".." and a
  // name with a slash are EINVAL because they do not name a single entry of this folder.
  for (const Case& c : cases) {
    platform::File file;
    platform::FileStatus status;
    EXPECT_EQ(dir_.OpenRegular(c.name, &file, &status), c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(status.type, platform::FileType::kRegular);
      // SetUp wrote "content", which is 7 bytes.
      EXPECT_EQ(status.size, 7u);
    }
  }
  // dir_ holds a link to a folder but no folder of its own, so the EISDIR case goes through a
  // handle on the parent.
  platform::Folder parent;
  ASSERT_EQ(platform::Folder::Open(root_.string(), &parent), 0);
  platform::File file;
  EXPECT_EQ(parent.OpenRegular("dir", &file), EISDIR);
}

TEST_F(FolderTest, StatusTellsWhatAnEntryIs) {
  struct Case {
    const char* name;
    platform::FileType type;
  } cases[] = {{"file", platform::FileType::kRegular},
               {"file_link", platform::FileType::kSymlink},
               {"folder_link", platform::FileType::kSymlink},
               {"fifo", platform::FileType::kOther}};
  for (const Case& c : cases) {
    platform::FileStatus status;
    ASSERT_EQ(dir_.Status(c.name, &status), 0) << c.name;
    EXPECT_EQ(status.type, c.type) << c.name;
  }
  std::vector<platform::DirectoryEntry> entries;
  ASSERT_EQ(dir_.List(&entries), 0);
  // file, fifo, folder_link, file_link and dangling; "." and ".." are left out.
  EXPECT_EQ(entries.size(), 5u);
  // The listing has to describe the links themselves, as Status does. This also covers dangling,
  // which the table above does not have.
  for (const auto& e : entries) {
    platform::FileStatus status;
    ASSERT_EQ(dir_.Status(e.name, &status), 0);
    EXPECT_EQ(e.type, status.type) << e.name;
  }
}

TEST_F(FolderTest, WritesNeverGoThroughALink) {
  platform::File file;
  // The link itself counts as an existing entry, so creating a file fails even though the target
  // of dangling does not exist.
  EXPECT_EQ(dir_.CreateFile("dangling", 0600, &file), EEXIST);
  EXPECT_EQ(dir_.CreateFile("file_link", 0600, &file), EEXIST);
  EXPECT_FALSE(fs::exists(root_ / "outside" / "not_yet"));
  ASSERT_EQ(dir_.CreateFile("new", 0600, &file), 0);
  std::size_t done = 0;
  ASSERT_EQ(file.Write("fresh", 5, &done), 0);
  file.Close();
  // A usual umask such as 022 clears bits for group and others only, so 0600 arrives unchanged.
  EXPECT_EQ(fs::status(root_ / "dir" / "new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A rename over a link replaces the link; what it pointed at is untouched.
  ASSERT_EQ(dir_.Rename("new", dir_, "file_link"), 0);
  EXPECT_EQ(Read(root_ / "outside" / "secret"), "secret");
  EXPECT_FALSE(fs::is_symlink(root_ / "dir" / "file_link"));
  EXPECT_EQ(Read(root_ / "dir" / "file_link"), "fresh");

  // Removing a link removes the link only.
  ASSERT_EQ(dir_.Remove("folder_link"), 0);
  EXPECT_TRUE(fs::exists(root_ / "outside" / "secret"));
  EXPECT_EQ(dir_.Remove("folder_link"), ENOENT);
  // The new name has to be a single entry as well; another folder is named by its handle, not by a
  // path.
  EXPECT_EQ(dir_.Rename("file", dir_, "a/b"), EINVAL);
}

TEST_F(FolderTest, SubFoldersLinksAndRemoval) {
  platform::Folder sub;
  // The flag asks for a missing folder to be created. Even so, a link in that place is refused and
  // not followed.
  EXPECT_EQ(dir_.OpenFolder("folder_link", true, &sub), ELOOP);
  EXPECT_EQ(dir_.OpenFolder("dangling", true, &sub), ELOOP);
  EXPECT_FALSE(fs::exists(root_ / "outside" / "not_yet"));
  EXPECT_EQ(dir_.OpenFolder("missing", false, &sub), ENOENT);
  ASSERT_EQ(dir_.OpenFolder("sub", true, &sub), 0);
  // A hard link is a second name for the same file, so removing it from sub later leaves file in
  // dir.
  ASSERT_EQ(dir_.Link("file", sub, "hard"), 0);
  EXPECT_EQ(Read(root_ / "dir" / "sub" / "hard"), "content");
  EXPECT_EQ(dir_.RemoveFolder("sub"), ENOTEMPTY);
  // The folder must be empty before it can go, so the link is removed ahead of the second
  // RemoveFolder.
  ASSERT_EQ(sub.Remove("hard"), 0);
  EXPECT_EQ(sub.Sync(), 0);
  EXPECT_EQ(dir_.RemoveFolder("sub"), 0);
  EXPECT_TRUE(fs::exists(root_ / "dir" / "file"));
}

TEST_F(FolderTest, NotesStayWithTheFileThroughRenamesAndLinks) {
  platform::File file;
  ASSERT_EQ(dir_.OpenRegular("file", &file), 0);
  std::string value;
  // This first read is also the probe: ENOTSUP means that the file system cannot hold notes and
  // the test is skipped, while ENODATA means that it can but none is set.
  const platform::Error none = platform::GetNote(file, "zep.test", &value);
  if (none == ENOTSUP) GTEST_SKIP() << "no extended attributes on this file system";
  EXPECT_EQ(none, ENODATA);
  EXPECT_EQ(platform::SetNote(file, "zep.test", "noted"), 0);
  // A value of 256 bytes is too long. The refused call must keep the earlier note, since "noted"
  // is what the last check expects.
  EXPECT_EQ(platform::SetNote(file, "zep.test", std::string(256, 'x')), ERANGE);
  file.Close();
  platform::Folder sub;
  ASSERT_EQ(dir_.OpenFolder("sub", true, &sub), 0);
  // The file moves into sub and then gets a second name back in dir. The note is read through that
  // name, so it has to belong to the file and not to the name it was set under.
  ASSERT_EQ(dir_.Rename("file", sub, "moved"), 0);
  ASSERT_EQ(sub.Link("moved", dir_, "linked"), 0);
  for (const char* name : {"linked"}) {
    ASSERT_EQ(dir_.OpenRegular(name, &file), 0);
    EXPECT_EQ(platform::GetNote(file, "zep.test", &value), 0);
    EXPECT_EQ(value, "noted");
  }
}

TEST_F(FolderTest, TheLockIsOnTheFolderAndOneHolderAtATime) {
  platform::Folder a, b;
  ASSERT_EQ(platform::Folder::Open((root_ / "dir").string(), &a), 0);
  ASSERT_EQ(platform::Folder::Open((root_ / "dir").string(), &b), 0);
  // The starting values differ between a and b, so the comparisons cannot pass on variables that
  // were left unset.
  std::uint64_t deviceA = 0, inodeA = 0, deviceB = 1, inodeB = 1;
  ASSERT_EQ(a.Identity(&deviceA, &inodeA), 0);
  ASSERT_EQ(b.Identity(&deviceB, &inodeB), 0);
  EXPECT_EQ(deviceA, deviceB);
  EXPECT_EQ(inodeA, inodeB);
  ASSERT_EQ(a.Lock(false), 0);
  EXPECT_EQ(b.Lock(false), EWOULDBLOCK) << "two handles in one process conflict";
  // There is no unlock call here: closing the handle is what gives the lock up, and b can then
  // take it.
  a.Close();
  EXPECT_EQ(b.Lock(false), 0);
}

}  // namespace
