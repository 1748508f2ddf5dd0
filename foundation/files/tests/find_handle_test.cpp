/*
 * Checks the listing of one folder with FindHandle, the walk over a tree with
 * RecursiveDirectoryIterator, and two functions that tell plain folders from links. A successful
 * Open already stands on the first entry, so callers use the current entry before they advance.
 * kFalse is the normal end of a listing and not an error, so loops stop on any code but kOk and
 * then check which one it was. Entries are gathered in sets and maps because the system lists them
 * in no fixed order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include <yra/find_handle.h>
#include <yra/wildcard.h>

#include "test_folder.h"
#include <zep_testing/path_kinds.h>

namespace {

using files_test::TempFolder;
using files_test::U;
using files_test::W;
namespace fsys = yra::filesystem;

TEST(FindHandle, ListsDotEntriesAndFilesThenEnds) {
  TempFolder dir;
  dir.Put("a.pid", "1");
  dir.Put("b.txt", "2");
  fsys::FindHandle handle;
  ASSERT_EQ(handle.Open(dir.Wide()), yra::kOk);
  // The first entry comes from Open itself. A loop that began with FindNext would lose it.
  std::set<std::u16string> names{U(handle.GetFileName())};
  yra::result_t r;
  while ((r = handle.FindNext()) == yra::kOk) names.insert(U(handle.GetFileName()));
  // Without this check a listing cut short by an error would look like a complete one.
  EXPECT_EQ(r, yra::kFalse);
  EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"a.pid", u"b.txt"}));
}

// A FIFO, socket or device is marked so that no reader of files opens it,
// also behind a link; names that are not UTF-8 are skipped and counted, and
// the entries behind them are still listed, whatever order the system
// lists them in.
TEST(FindHandle, OddEntriesAreMarkedAndNamesThatAreNotUtf8Skipped) {
  namespace zt = zep_testing;
  TempFolder dir;
  ASSERT_TRUE(zt::PlantPath(dir.Sub("fifo"), zt::PathKind::kFifo));
  ASSERT_TRUE(zt::PlantPath(dir.Sub("socket"), zt::PathKind::kSocket));
  ASSERT_TRUE(zt::PlantPath(dir.Sub("zero"), zt::PathKind::kDevZeroLink));
  // The bytes 0xFF and 0xFE never occur in UTF-8, so none of these four names can be converted.
  for (int i = 0; i < 4; ++i) dir.Put("\xff\xfe" + std::to_string(i), "x");
  for (int i = 0; i < 8; ++i) dir.Put("file" + std::to_string(i), "x");
  fsys::FindHandle handle;
  ASSERT_EQ(handle.Open(dir.Wide()), yra::kOk);
  std::map<std::u16string, std::uint32_t> attributes;
  yra::result_t r = yra::kOk;
  for (; r == yra::kOk; r = handle.FindNext()) attributes[U(handle.GetFileName())] = handle.Current().dwFileAttributes;
  EXPECT_EQ(r, yra::kFalse);
  EXPECT_EQ(handle.SkippedNames(), 4u);
  // Two dot entries, three odd ones and eight files make 13. The four skipped names appear only in
  // SkippedNames.
  EXPECT_EQ(attributes.size(), 2u + 3u + 8u);
  EXPECT_EQ(attributes[u"fifo"], fsys::kAttributeDevice);
  EXPECT_EQ(attributes[u"socket"], fsys::kAttributeDevice);
  // A link carries its own mark together with that of its target, so a reader that tests only the
  // device bit still leaves it alone.
  EXPECT_EQ(attributes[u"zero"], fsys::kAttributeReparsePoint | fsys::kAttributeDevice);
  for (int i = 0; i < 8; ++i) {
    const std::string name = "file" + std::to_string(i);
    EXPECT_EQ(attributes[std::u16string(name.begin(), name.end())], fsys::kAttributeNormal) << name;
  }
}

TEST(FindHandle, MissingFolderIsPathNotFound) {
  TempFolder dir;
  dir.Put("file", "x");
  fsys::FindHandle handle;
  EXPECT_EQ(handle.Open(dir.Wide("missing")), yra::kPlatformPathNotFound);
  // A file given as the folder counts as a missing path too.
  EXPECT_EQ(handle.Open(dir.Wide("file")), yra::kPlatformPathNotFound);
  // After a failed Open there is no listing to advance, which is an invalid handle and not the
  // end.
  EXPECT_EQ(handle.FindNext(), yra::kPlatformInvalidHandle);
}

TEST(RecursiveDirectoryIterator, OneFolderWithTwoFilesGivesFourEntriesThenTheEnd) {
  TempFolder dir;
  dir.Put("1234.pid", "");
  dir.Put("other", "");
  fsys::RecursiveDirectoryIterator it;
  ASSERT_EQ(it.Open(dir.path()), yra::kOk);
  std::set<std::u16string> names;
  int count = 0;
  for (;;) {
    ASSERT_NE(it.Current(), nullptr);
    names.insert(U(it.Current()->cFileName));
    // The folder is reported without a trailing slash, so callers add the separator themselves.
    EXPECT_EQ(U(it.GetCurrentDirectory()), U(dir.Wide()));
    ++count;
    const yra::result_t r = it.Increment();
    if (r == yra::kFalse) break;
    ASSERT_EQ(r, yra::kOk);
  }
  // The set would hide an entry that is given twice, so the number of steps is checked as well.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"1234.pid", u"other"}));
  EXPECT_TRUE(it.AtEnd());
  // The end is a stable state: there is no current entry and no folder, and a further Increment
  // gives kFalse again.
  EXPECT_EQ(it.Current(), nullptr);
  EXPECT_TRUE(it.GetCurrentDirectory().empty());
  EXPECT_EQ(it.Increment(), yra::kFalse);
}

TEST(RecursiveDirectoryIterator, PidMarkersOfOneFolderAsTheBackupGuardFindsThem) {
  TempFolder dir;
  dir.Put("100.pid", "");
  dir.Put("200.PID", "");
  dir.Put("x.pid.bak", "");
  ASSERT_EQ(::mkdir(dir.Sub("sub").c_str(), 0777), 0);
  // This marker must not be found, since the iterator stays in the top folder unless it is told to
  // descend.
  dir.Put("sub/300.pid", "");
  fsys::RecursiveDirectoryIterator it;
  ASSERT_EQ(it.Open(dir.path()), yra::kOk);
  std::set<std::u16string> found;
  do {
    const fsys::FindData* e = it.Current();
    // Folders are left out before the name is matched. Letter case does not count, so 200.PID
    // matches, while x.pid.bak does not because the pattern must reach the end of the name.
    if ((e->dwFileAttributes & fsys::kAttributeDirectory) == 0 && fsys::MatchWildcard(e->cFileName, "*.pid")) {
      yra::string16_t full = it.GetCurrentDirectory();
      full.push_back(u'/');
      full.append(e->cFileName);
      found.insert(U(full));
    }
  } while (it.Increment() == yra::kOk);
  const std::u16string base = U(dir.Wide());
  EXPECT_EQ(found, (std::set<std::u16string>{base + u"/100.pid", base + u"/200.PID"}));
}

TEST(RecursiveDirectoryIterator, DescendsIntoPlainSubfoldersOnlyWhenAsked) {
  TempFolder dir;
  ASSERT_EQ(::mkdir(dir.Sub("sub").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(dir.Sub("sub/deep").c_str(), 0777), 0);
  dir.Put("sub/deep/f", "");
  dir.Put("top", "");
  ASSERT_EQ(::symlink(dir.Sub("sub").c_str(), dir.Sub("link").c_str()), 0);
  fsys::RecursiveDirectoryIterator it;
  // Descending is off by default and is switched on here before Open.
  it.SetDescendIntoSubfolders(true);
  ASSERT_EQ(it.Open(dir.path()), yra::kOk);
  // A multiset keeps repeats, so a folder that is walked twice, for example through the link,
  // would show up.
  std::multiset<std::u16string> seen;
  std::map<std::u16string, uint32_t> attributes;
  yra::result_t r = yra::kOk;
  while (r == yra::kOk) {
    std::u16string name = U(it.Current()->cFileName);
    // The top folder is cut off, which leaves "" for its own entries and "/sub/deep" for the
    // deepest ones.
    std::u16string folder = U(it.GetCurrentDirectory()).substr(U(dir.Wide()).size());
    seen.insert(folder + u":" + name);
    // The key is the bare name, so the "." entries of the three folders overwrite each other. The
    // check below holds for whichever comes last, since each is a plain folder.
    attributes[name] = it.Current()->dwFileAttributes;
    r = it.Increment();
  }
  EXPECT_EQ(r, yra::kFalse);
  // A folder that is entered is replaced by its own "." entry; the link to a
  // folder is listed but not entered.
  EXPECT_EQ(seen, (std::multiset<std::u16string>{u":.", u":..", u":top", u":link", u"/sub:.", u"/sub:..",
                                                  u"/sub/deep:.", u"/sub/deep:..", u"/sub/deep:f"}));
  EXPECT_EQ(attributes[u"link"], fsys::kAttributeReparsePoint | fsys::kAttributeDirectory);
  EXPECT_EQ(attributes[u"top"], fsys::kAttributeNormal);
  EXPECT_EQ(attributes[u"."], fsys::kAttributeDirectory);
}

TEST(RecursiveDirectoryIterator, OpenFailures) {
  TempFolder dir;
  fsys::RecursiveDirectoryIterator it;
  EXPECT_EQ(it.Open(dir.Sub("none")), yra::kPlatformPathNotFound);
  // A failed Open leaves the iterator at its end, with no entry to read.
  EXPECT_TRUE(it.AtEnd());
  EXPECT_EQ(it.Open(std::string("\xff\xfe")), yra::kInvalidArgument);  // not UTF-8
}

TEST(AttributeTests, PlainFoldersLinksAndOthers) {
  TempFolder dir;
  dir.Put("file", "x");
  ASSERT_EQ(::mkdir(dir.Sub("d").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(dir.Sub("d").c_str(), dir.Sub("dlink").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("file").c_str(), dir.Sub("flink").c_str()), 0);
  struct Case {
    std::string name;
    // The expected codes run against the function names: kOk from IsNotPlainDirectory means a
    // plain folder, and kOk from IsNotDirectoryLink means a link to a folder. kFalse means that
    // the path exists but is something else.
    yra::result_t not_plain, not_link;
  };
  // A missing last name gives file not found. A parent that is missing or is itself a file, as in
  // "file/x", gives path not found. A link to a file is neither kind and gives kFalse twice.
  const Case cases[] = {
      {"d", yra::kOk, yra::kFalse},
      {"dlink", yra::kFalse, yra::kOk},
      {"file", yra::kFalse, yra::kFalse},
      {"flink", yra::kFalse, yra::kFalse},
      {"missing", yra::kPlatformFileNotFound, yra::kPlatformFileNotFound},
      {"file/x", yra::kPlatformPathNotFound, yra::kPlatformPathNotFound},
      {"none/x", yra::kPlatformPathNotFound, yra::kPlatformPathNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fsys::IsNotPlainDirectory(dir.Wide(c.name)), c.not_plain) << c.name;
    EXPECT_EQ(fsys::IsNotDirectoryLink(dir.Wide(c.name)), c.not_link) << c.name;
  }
  // An empty path is an error and not a plain "no", so callers must not treat each code other than
  // kOk alike.
  EXPECT_TRUE(yra::Failed(fsys::IsNotPlainDirectory(yra::string16_t())));
  EXPECT_TRUE(yra::Failed(fsys::IsNotDirectoryLink(yra::string16_t())));
}

}  // namespace
