#include <gtest/gtest.h>

#include "mask_text.h"
#include "um/mask_tokens.h"

namespace um::db::mask {
namespace {

using test::Render;

TEST(MaskTokens, EscapesWildcardsAndRewriting) {
  struct Case {
    std::string mask;
    TokenSequence tokens;
  };
  const Token a = Literal('a'), b = Literal('b');
  const Case cases[] = {
      {"a\\*b", {a, Literal('*'), b}},
      {"a*?*b", {a, kAnyByte, kStar, b}},
      {"a\\", {a, Literal('\\')}},
      {"\\\\", {Literal('\\')}},
      {"\\a", {a}},
      {"**", {kStar}},
      {"*??", {kAnyByte, kAnyByte, kStar}},
      {"?*?", {kAnyByte, kAnyByte, kStar}},
      {"*?*?*", {kAnyByte, kAnyByte, kStar}},
      {"\\?*", {Literal('?'), kStar}},
      {"*\\?", {kStar, Literal('?')}},   // an escaped "?" is a literal and stays after the star
      {"*\\*", {kStar, Literal('*')}},
      {"\xE9\x80", {-23, -128}},         // high bytes are negative literals
      {std::string("a\0b", 3), {a, 0, b}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(TokenizeMask(c.mask), c.tokens);
  }
  // Literals sort before both wildcards, star before "?".
  EXPECT_LT(Literal(0x7F), kStar);
  EXPECT_LT(Literal(0xFF), Literal('a'));
  EXPECT_LT(kStar, kAnyByte);
}

TEST(MaskTokens, HostMaskRule) {
  struct Case {
    const char* mask;
    bool host;
  };
  const Case cases[] = {
      {"a.b.c", true},        {"*.b.c", true},       {"*.*.b.c", true},  {"*.*.*.b.c", false},
      {"b.c", false},         {"a.b.c?", false},     {"a.b.c/", false},  {"a.b.c/x", false},
      {"a\\?.b.c", true},     {"a\\/b.c.d", false},  {"a\\.b.c", true},  {"*a*.b.c", true},
      {"*a*b*.c.d", false},   {"..", true},          {"", false},        {"a.b.c\\", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(IsHostMask(TokenizeMask(c.mask)), c.host);
  }
}

TEST(MaskSequences, EveryInsertionVariant) {
  struct Case {
    const char* mask;
    std::vector<std::string> sequences;
  };
  const Case cases[] = {
      // Host forms.
      {"*.b.c", {"*.b.c", "b.c"}},                          // host mask: host alone, prefixed and plain
      {"a.b.c", {"a.b.c"}},
      {".a.b.c", {"a.b.c"}},                                // a leading "." is dropped
      {"*.*.b.c", {"*.*.b.c", "*.b.c"}},
      {"*.b", {"*.b", "*.b/*", "b", "b/*"}},                // one dot: not a host mask
      {"*.", {"*.", "*./*"}},                               // fewer than three host tokens
      {"a*", {"a*"}},                                       // host ending in a star: alone
      {"*", {"*"}},
      {"/", {"/*"}},                                        // empty host inserts nothing alone
      {"/x", {"/x/*", "/x"}},
      // Path table, row by row.
      {"b.c", {"b.c", "b.c/*"}},                            // empty path
      {"a.b.c/", {"a.b.c", "a.b.c/*"}},
      {"b.c//", {"b.c", "b.c/*"}},                          // a single "/"
      {"b.c/*", {"b.c", "b.c/*"}},                          // a single star
      {"b.c/d*/", {"b.c/d*/"}},                             // ends with star, "/"
      {"b.c/*/", {"b.c/*/"}},
      {"b.c/d/", {"b.c/d/*", "b.c/d"}},                     // ends with "/" not after a star
      {"b.c/d/e/", {"b.c/d/e/*", "b.c/d/e"}},
      {"b.c//*", {"b.c//*", "b.c/"}},                       // exactly "/", star
      {"b.c/d*/*", {"b.c/d*"}},                             // ends with star, "/", star
      {"b.c/*/*", {"b.c", "b.c/*"}},                        // ... leaving a single star
      {"b.c/d/*", {"b.c/d/*", "b.c/d"}},                    // ends with "/", star
      {"b.c/d/e/*", {"b.c/d/e/*", "b.c/d/e"}},
      {"b.c/d*", {"b.c/d*"}},                               // ends with a star not after "/"
      {"b.c/d", {"b.c/d/*", "b.c/d"}},                      // any other last token
      {"b.c/d?", {"b.c/d?/*", "b.c/d?"}},
      {"b.c/d\\*", {"b.c/d\\*/*", "b.c/d\\*"}},             // an escaped star is a literal
      // Both forms of the host get every path variant.
      {"*.b.c/x", {"*.b.c/x/*", "*.b.c/x", "b.c/x/*", "b.c/x"}},
      {"*.b.c/", {"*.b.c", "*.b.c/*", "b.c", "b.c/*"}},     // not a host mask: "/*" too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    const TokenSequence tokens = TokenizeMask(c.mask);
    EXPECT_EQ(Render(MaskSequences(tokens, IsHostMask(tokens))), c.sequences);
  }
}

}  // namespace
}  // namespace um::db::mask
