/*
 * Checks the path helpers with tables of inputs and expected results. Apart from the test that
 * joins paths to the program's folder, the results rest on the text alone and nothing has to exist
 * on disk. Most tables run through both the 16-bit and the narrow form of a helper, so the two
 * must agree on every row.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <yra/path.h>
#include <yra/program_folder.h>

#include "test_folder.h"

namespace {

using files_test::U;
using files_test::W;
using yra::string16_t;

TEST(IsAbsolutePath, LeadingSlashOnly) {
  struct Case {
    const char16_t* path;
    bool absolute;
  };
  // Only "/" at the start counts. A backslash, a drive letter and "~" are ordinary name characters
  // here, so such paths are relative.
  const Case cases[] = {
      {u"/x", true}, {u"/", true}, {u"//srv/s", true}, {u"x", false}, {u"", false},
      {u"./x", false}, {u"\\x", false}, {u"X:/x", false}, {u"~/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yra::filesystem::IsAbsolutePath(W(c.path)), c.absolute);
    std::u16string u(c.path);
    // Copying unit by unit is right only for ASCII, so rows in this table must stay within it.
    std::string narrow(u.begin(), u.end());
    EXPECT_EQ(yra::filesystem::IsAbsolutePath(narrow), c.absolute) << narrow;
  }
}

TEST(AppendPath, JoinsWithOneSeparator) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
    const char16_t* result;
  };
  // A separator is added only between two parts that are not empty and only if the path does not
  // already end in one. An empty name leaves "/a" as it is, and an empty path gives a relative
  // "b", not "/b".
  const Case cases[] = {
      {u"/a", u"b", u"/a/b"}, {u"/a/", u"b", u"/a/b"}, {u"", u"b", u"b"}, {u"/a", u"", u"/a"},
      {u"/", u"b", u"/b"},    {u"a", u"b/c", u"a/b/c"},
  };
  for (const Case& c : cases) {
    string16_t p = W(c.path);
    yra::filesystem::AppendPath(p, W(c.name));
    EXPECT_EQ(U(p), std::u16string(c.result));
    std::u16string up(c.path), un(c.name), ur(c.result);
    std::string np(up.begin(), up.end());
    yra::filesystem::AppendPath(np, std::string(un.begin(), un.end()));
    EXPECT_EQ(np, std::string(ur.begin(), ur.end()));
  }
}

TEST(AppendPath, LiteralsAreCutAtTheirLimit) {
  string16_t p = W(u"/root");
  // The digit in the function name is the longest part it takes. "zepsdk6" has 7 units and
  // "backup" has 6, so both fit unchanged.
  yra::filesystem::AppendPathLiteral8(p, u"zepsdk6");
  yra::filesystem::AppendPathLiteral7(p, u"backup");
  EXPECT_EQ(U(p), u"/root/zepsdk6/backup");
  string16_t q = W(u"/r");
  // Nine units are cut to 8 and the next eight to 7, without any error.
  yra::filesystem::AppendPathLiteral8(q, u"123456789");
  yra::filesystem::AppendPathLiteral7(q, u"abcdefgh");
  EXPECT_EQ(U(q), u"/r/12345678/abcdefg");
}

TEST(PrependDirectory, PutsTheFolderInFront) {
  struct Case {
    const char16_t* path;
    const char16_t* dir;
    const char16_t* result;
  };
  const Case cases[] = {
      {u"b", u"/a", u"/a/b"}, {u"b", u"/a/", u"/a/b"}, {u"", u"/a", u"/a"}, {u"b", u"", u"b"},
  };
  for (const Case& c : cases) {
    string16_t p = W(c.path);
    // The first argument is changed in place and becomes the tail; the folder goes in front of it.
    yra::filesystem::PrependDirectory(p, W(c.dir));
    EXPECT_EQ(U(p), std::u16string(c.result));
  }
}

TEST(NormalizePath, CollapsesDotsKeepsRootAndSurplusParents) {
  struct Case {
    const char* path;
    const char* result;
  };
  // A ".." removes the name before it, and one with nothing to remove is kept, even behind the
  // root. In "a/b/../../../c" the first two remove b and a, the third stays, and the result is
  // "../c". A path that cancels out completely becomes empty if relative and "/" if absolute.
  // Repeated slashes shrink to one, also at the start.
  const Case cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/a/..", "/"},
      {"/../a", "/../a"},
      {"a/b/../../../c", "../c"},
      {".", ""},
      {"", ""},
      {"/", "/"},
      {"//srv/sh/x", "/srv/sh/x"},
      {"//srv/sh/x/../y", "/srv/sh/y"},
      {"a/./b/./", "a/b"},
      {"../..", "../.."},
      {"a/../..", ".."},
      {"/a/b/c/../../d/./e/..", "/a/d"},
      {"a\\b/../c", "c"},  // "\" is an ordinary character of a name
  };
  for (const Case& c : cases) {
    std::string narrow = c.path;
    yra::NormalizeNarrowPath(narrow);
    EXPECT_EQ(narrow, c.result) << c.path;
    std::string s = c.path;
    std::u16string u(s.begin(), s.end());
    string16_t wide(u.data(), u.size());
    yra::NormalizeWidePath(wide);
    std::string r = c.result;
    EXPECT_EQ(U(wide), std::u16string(r.begin(), r.end())) << c.path;
  }
  // The result is the index just behind the root: 1 after a leading slash, 0 for a relative path.
  EXPECT_EQ(yra::FindPathRootEnd(std::u16string_view(u"/a")), 1u);
  EXPECT_EQ(yra::FindPathRootEnd(std::string_view("a/b")), 0u);
  // The first ".." removes x; the second finds nothing to remove and stays.
  EXPECT_EQ(yra::CollapseDotSegments(std::string_view("x/../../y")), "../y");
}

TEST(MakePathAbsoluteToExeDir, JoinsRelativePathsToTheProgramFolder) {
  std::string folder;
  ASSERT_EQ(yra::GetExecutableDirectoryNarrow(folder), yra::kOk);
  EXPECT_EQ(yra::MakePathAbsoluteToExeDir("/y/x/../y"), "/y/x/../y");  // unchanged, not normalised
  // Relative paths are joined and then normalised, so "conf" and the ".." behind it cancel out.
  EXPECT_EQ(yra::MakePathAbsoluteToExeDir("conf/../log.conf"), folder + "/log.conf");
  EXPECT_EQ(yra::MakePathAbsoluteToExeDir("./a/b/.."), folder + "/a");
}

TEST(DataNames, BareNamesAndEitherSeparator) {
  struct Case {
    std::string name;
    bool bare;
  };
  // A bare name must not be empty, "." or "..", and must hold no separator of either kind and no
  // zero character. "..x" is an ordinary name. The row with the zero gives its length, because a
  // plain literal would end at "a".
  const Case cases[] = {
      {"db.fs", true},   {"a b", true},      {"..x", true},      {"", false},        {".", false},
      {"..", false},     {"a/b", false},     {"a\\b", false},    {"/x", false},      {"x/", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yra::filesystem::IsBareFileName(std::string_view(c.name)), c.bare) << c.name;
    std::u16string u(c.name.begin(), c.name.end());
    EXPECT_EQ(yra::filesystem::IsBareFileName(std::u16string_view(u)), c.bare) << c.name;
  }
  std::string narrow = "core\\sub/x\\y";
  yra::filesystem::UseSlashSeparators(narrow);
  // Each backslash is replaced one for one; nothing is collapsed and a trailing separator stays.
  EXPECT_EQ(narrow, "core/sub/x/y");
  string16_t wide = W(u"a\\b\\");
  yra::filesystem::UseSlashSeparators(wide);
  EXPECT_EQ(U(wide), u"a/b/");
}

}  // namespace
