/*
 * Fixes the rules of the wildcard matcher with a table of paths, patterns and expected answers,
 * then checks the character comparison and the search for the last occurrence of a pattern on
 * their own. A pattern without a folder is compared with the last name of the path only.
 */
#include <gtest/gtest.h>

#include <yra/wildcard.h>

#include "test_folder.h"

namespace {

TEST(MatchWildcard, PatternsOfTheSystemAndTheirEdges) {
  struct Case {
    const char16_t* path;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {u"1234.pid", "*.pid", true},
      {u"x.PID", "*.pid", true},
      {u"x.pid.bak", "*.pid", false},
      {u"", "*.pid", false},
      {u"", "*", false},
      {u"/var/b/77.pid", "*.pid", true},
      {u"abc", "a?c", true},
      {u"ac", "a?c", false},
      {u"x", "*", true},
      {u"x", "*.*", true},  // no dot needed
      {u"x", "", true},
      {u"/d/", "*", false},  // an empty name matches nothing
      {u"/x/sub/1.pid", "sub/*.pid", true},
      {u"sub/1.pid", "sub/*.pid", true},
      {u"/x/mysub/1.pid", "sub/*.pid", false},
      {u"/x/sub/y/1.pid", "sub/*.pid", false},
      {u"/a/sub/x/sub/1.pid", "sub/*.pid", true},
      {u"/sub/mysub/1.pid", "sub/*.pid", false},  // boundary occurrence does not end at the name
      {u"/D/1.pid", "/d/*.pid", true},
      {u"/d/e/1.pid", "/d/*.pid", false},
      {u"/x/d/1.pid", "/d/*.pid", false},
      {u"1.pid", "/d/*.pid", false},  // pattern folder longer than the path's
      {u"aXbXc", "a*c", true},
      {u"abcbd", "a*b?", true},
      {u"abcbde", "a*b?", false},
      {u"mississippi", "m*iss*ppi", true},
      {u"mississippi", "m*iss*ppx", false},
      {u"abc", "abc***", true},
      {u"ab\u00e9", "ab?", true},
      {u"ab\u00e9", "ab\xc3\xa9", false},  // pattern bytes above 0x7F equal nothing
  };
  for (const Case& c : cases) {
    // A failure prints the pattern and the row's index, counted from 0, because the 16-bit path
    // cannot go straight into the narrow message.
    EXPECT_EQ(yra::filesystem::MatchWildcard(std::u16string_view(c.path), std::string_view(c.pattern)), c.match)
        << std::string(c.pattern) << " on path #" << (&c - cases);
  }
  EXPECT_TRUE(yra::filesystem::MatchWildcard(yra::string16_t(u"9.pid"), "*.pid"));
}

TEST(MatchWildcard, CharacterComparison) {
  using yra::filesystem::PatternCharEquals;
  EXPECT_TRUE(PatternCharEquals(u'a', 'A'));
  EXPECT_TRUE(PatternCharEquals(u'A', 'a'));
  EXPECT_TRUE(PatternCharEquals(u'\\', '/'));
  EXPECT_TRUE(PatternCharEquals(u'/', '\\'));
  EXPECT_FALSE(PatternCharEquals(u'a', 'b'));
  // Only ASCII can be equal: the byte 0xE9 does not match the character with the same number.
  EXPECT_FALSE(PatternCharEquals(u'\u00e9', '\xe9'));
  // The last argument limits the search, and an occurrence must end within it. The one at 6 ends
  // at 10, so a limit of 9 leaves only the one at 0.
  EXPECT_EQ(yra::filesystem::FindLastPattern(u"sub/x/sub/", "sub/", 10), 6u);
  EXPECT_EQ(yra::filesystem::FindLastPattern(u"sub/x/sub/", "sub/", 9), 0u);
  // A pattern longer than the text gives npos, which keeps it apart from a hit at 0.
  EXPECT_EQ(yra::filesystem::FindLastPattern(u"abc", "abcd", 3), std::string_view::npos);
}

}  // namespace
