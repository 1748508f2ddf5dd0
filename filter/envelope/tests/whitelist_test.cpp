#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <zep_testing/path_kinds.h>

#include <zepfilter/whitelist.h>

#include <zepfilter/testing/capture_output.h>
#include <zepfilter/testing/temp_folder.h>

namespace zepfilter {
namespace {

using zepfilter::testing::CaptureOutput;
using zepfilter::testing::TempFolder;

TEST(WildcardMatch, StarsQuestionMarksAndCase) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*@example.org", "Bob@Example.ORG", true},
      {"*@example.org", "bob@example.org.evil", false},
      {"bob@example.org", "BOB@EXAMPLE.ORG", true},
      {"bob@example.org", "bob@example.or", false},
      {"b?b@*", "bib@x", true},
      {"b?b@*", "bb@x", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*a*", "bab", true},
      {"***", "x", true},
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9@x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(WildcardMatch, ManyStarsNeverBacktrackExponentially) {
  // A pattern of 60 "a*" pairs against 5000 a's and a final b: exponential
  // backtracking would not end in any reasonable time.
  std::string pattern;
  for (int i = 0; i < 60; ++i) pattern += "a*";
  pattern += "c";
  const std::string text = std::string(5000, 'a') + "b";
  EXPECT_FALSE(WildcardMatch(pattern, text));
  EXPECT_TRUE(WildcardMatch(pattern, std::string(5000, 'a') + "c"));
}

TEST(Whitelist, LoadsPatternsByTheFileRules) {
  TempFolder dir;
  const std::string tooLong = std::string(1023, 'x') + "TAIL@example.org";
  dir.Put("whitelist.txt",
          "# comment\n"
          "*@Example.ORG\r\n"
          "ab\n"                 // two characters: skipped
          "\n"
          "\r\n"
          "#*@skipped.org\n"
          "Bob@Trusted.NET\r\r\n"
          " x*\n" +
              tooLong + "\n"
          "last@no-newline.org");
  CaptureOutput log(true);
  Whitelist list;
  list.Load(dir.Sub("whitelist.txt"), log.out);
  EXPECT_EQ(list.Patterns(), (std::vector<std::string>{"*@example.org", "bob@trusted.net", " x*",
                                                        std::string(1023, 'x'), "last@no-newline.org"}));
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "* whitelisted: *@example.org");
  EXPECT_EQ(lines[5], "* 5 items read from " + dir.Sub("whitelist.txt"));

  const std::string* hit = list.Match("Alice@example.org");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, "*@example.org");
  EXPECT_EQ(list.Match("bob@trusted.net.example"), nullptr);
}

TEST(Whitelist, MissingFileIsAnEmptyListSilently) {
  TempFolder dir;
  CaptureOutput log(true);
  Whitelist list;
  list.Load(dir.Sub("whitelist.txt"), log.out);
  EXPECT_TRUE(list.Patterns().empty());
  EXPECT_EQ(log.Text(), "");
}

// Anything at the whitelist's name that is not a regular file of a sane
// size counts as no whitelist, and is answered at once: a FIFO would hold
// the start for good, a link to /dev/zero grew the process without end.
TEST(Whitelist, WhatIsNoRegularFileIsAnEmptyListAtOnce) {
  TempFolder dir;
  const std::string path = dir.Sub("whitelist.txt");
  for (const zep_testing::PathKind kind : zep_testing::AllPathKinds()) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    ASSERT_TRUE(zep_testing::PlantPath(path, kind, "*@example.org\n"));
    CaptureOutput log(true);
    Whitelist list;
    ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] { list.Load(path, log.out); }, {path}));
    if (kind == zep_testing::PathKind::kRegular) {
      EXPECT_EQ(list.Patterns(), std::vector<std::string>{"*@example.org"});
    } else {
      EXPECT_TRUE(list.Patterns().empty());
      EXPECT_EQ(log.Text(), "");
    }
  }
  // A sparse giant: refused by its size before anything is read.
  ASSERT_TRUE(zep_testing::PlantPath(path, zep_testing::PathKind::kRegular, "*@example.org\n"));
  std::filesystem::resize_file(path, kMaxWhitelistBytes + 1);
  CaptureOutput log(true);
  Whitelist list;
  list.Load(path, log.out);
  EXPECT_TRUE(list.Patterns().empty());
}

}  // namespace
}  // namespace zepfilter
