#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "um/url.h"

namespace um {
namespace {

struct ParseCase {
  std::string input;
  std::string scheme, user_info, host, port, rest;
};

TEST(ParseUrl, SplitsEveryPart) {
  const ParseCase cases[] = {
      {"HTTP://User:Pw@WWW.A.B:8080//P/Q/?X=1#F", "HTTP", "User:Pw", "WWW.A.B", "8080", "//P/Q/?X=1#F"},
      {"a.b:8080/x", "", "", "a.b", "8080", "/x"},       // "." cannot be in a scheme
      {"host:8080/x", "host", "", "8080", "", "/x"},     // a bare word before ":" is a scheme
      {"[::1]:80/x", "", "", "[::1]", "80", "/x"},
      {"[::1", "", "", "[", ":1", ""},                   // unclosed literal falls back
      {"mailto:x@y.z", "mailto", "x", "y.z", "", ""},
      {"//a.b/x", "", "", "", "", "//a.b/x"},
      {"a+b-1.c:", "", "", "a+b-1.c", "", ""},
      {"s+1-x:///h?q", "s+1-x", "", "h", "", "?q"},
      {"1a:b", "", "", "1a", "b", ""},                   // a scheme starts with a letter
      {"u@h@i/x", "", "u", "h@i", "", "/x"},             // the first "@" ends the user info
      {"a/b@c", "", "", "a", "", "/b@c"},                // "/" before "@": no user info
      {"#x", "", "", "", "", "#x"},
      {"", "", "", "", "", ""},
      {"\xE9x:y/z", "", "", "\xE9x", "y", "/z"},         // a high byte is never a letter
      {"x\xE9:y/z", "", "", "x\xE9", "y", "/z"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    const ParsedUrl p = ParseUrl(c.input);
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.user_info, c.user_info);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.rest, c.rest);
    // Parts that are absent sit at the end of the input; the authority runs
    // from after the scheme to the end of the port.
    if (c.scheme.empty()) {
      EXPECT_EQ(p.scheme.data(), c.input.data() + c.input.size());
    }
    EXPECT_EQ(p.authority.data() + p.authority.size(), p.rest.data());
  }
}

struct NormCase {
  std::string input;
  std::string buffer;
  std::uint32_t host_start, host_end, url_end;
};

const NormCase kNormCases[] = {
    {"HTTP://User:Pw@WWW.A.B:8080//P/Q/?X=1#F", "www.a.b/p/q/?x=1", 4, 7, 16},
    {"a.b...", "a.b", 0, 3, 3},
    {"a.b/%41%2f%20", "a.b/a/%u0020", 0, 3, 12},
    {"a.b/%zz", "a.b/%zz", 0, 3, 7},
    {"a.b/x/", "a.b/x/", 0, 3, 5},
    {"a.b/", "a.b/", 0, 3, 3},
    {"a.b:8080/x", "a.b/x", 0, 3, 5},
    {"host:8080/x", "8080/x", 0, 4, 6},
    {"[::1]:80/x", "%u005b::1%u005d/x", 0, 15, 17},
    {"#x", "", 0, 0, 0},
    {"", "", 0, 0, 0},
    {"http:", "", 0, 0, 0},
    {"a.b?x#y", "a.b?x", 0, 3, 5},                       // "?" does not stop, "#" does
    {"a.b/x%23y#z", "a.b/x%u0023y", 0, 3, 12},           // a decoded "#" is not a fragment
    {"a.b/%2541", "a.b/%41", 0, 3, 7},                   // decoded once only
    {"a.b/%%41", "a.b/%a", 0, 3, 6},
    {"a.b/%4", "a.b/%4", 0, 3, 6},
    {"a.b/%4A%4a", "a.b/jj", 0, 3, 6},
    {"a.b/%00%7f%FF", "a.b/%u0000%u007f%u00ff", 0, 3, 22},
    {"a.b/\xC3\xA9", "a.b/%u00c3%u00a9", 0, 3, 16},
    {"A B.c", "a%u0020b.c", 0, 10, 10},
    {"x[\"<>]^`{|}y.z", "x%u005b%u0022%u003c%u003e%u005d%u005e%u0060%u007b%u007c%u007dy.z", 0, 64, 64},
    {"a.b/@#", "a.b/%u0040", 0, 3, 10},
    {"WWW.A.B", "www.a.b", 4, 7, 7},
    {"www.", "www", 0, 3, 3},
    {"www%2ex", "www.x", 4, 5, 5},
    {"ftp://a.b///", "a.b/", 0, 3, 3},
    {"//a.b/x", "/a.b/x", 0, 0, 6},
    {"a.b//", "a.b/", 0, 3, 3},
    {"a.b/x//", "a.b/x//", 0, 3, 6},
    {"a.b?", "a.b?", 0, 3, 4},
    {"a.b/%2F", "a.b//", 0, 3, 4},
    {"[::1", "%u005b", 0, 6, 6},
};

TEST(NormalizeUrl, EveryCase) {
  for (const NormCase& c : kNormCases) {
    SCOPED_TRACE(c.input);
    const NormalizedUrl n = NormalizeUrl(ParseUrl(c.input));
    EXPECT_EQ(n.buffer, c.buffer);
    EXPECT_EQ(n.host_start, c.host_start);
    EXPECT_EQ(n.host_end, c.host_end);
    EXPECT_EQ(n.url_end, c.url_end);
  }
}

TEST(NormalizeUrl, EscapeSetIsExactlyTheListedBytes) {
  for (unsigned c = 0; c < 256; ++c) {
    const bool listed = c <= 0x20 || c >= 0x7F || c == 0x22 || c == 0x23 || c == 0x3C || c == 0x3E ||
                        c == 0x40 || c == 0x5B || c == 0x5D || c == 0x5E || c == 0x60 || c == 0x7B ||
                        c == 0x7C || c == 0x7D;
    EXPECT_EQ(IsEscapedByte(static_cast<unsigned char>(c)), listed) << c;
    // Decoded through "%xx", every byte comes out escaped or as itself, small.
    char hex[8];
    std::snprintf(hex, sizeof hex, "a/%%%02X", c);
    const NormalizedUrl n = NormalizeUrl(ParseUrl(hex));
    std::string expected = "a/";
    if (listed) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "%%u00%02x", c);
      expected += esc;
    } else {
      expected += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    EXPECT_EQ(n.buffer, expected) << c;
  }
}

TEST(NormalizeUrl, ReusesTheBufferAndKeepsNothingFromTheLastUrl) {
  NormalizedUrl n;
  NormalizeUrlText("WWW.LONG-HOST.EXAMPLE/a/b/c/d", n);
  NormalizeUrlText("x.y", n);
  EXPECT_EQ(n.buffer, "x.y");
  EXPECT_EQ(n.host_start, 0u);
  EXPECT_EQ(n.host_end, 3u);
  EXPECT_EQ(n.url_end, 3u);
}

// The same bytes give the same parts and normal form under every locale the
// process may be switched to: byte classes are ASCII, not the locale's.
TEST(NormalizeUrl, IndependentOfTheProcessLocale) {
  const std::string inputs[] = {"\xE9x:y/z", "\xC4\xD6:80/\xDC", "x\xB5\xDF+:h/%C4", "WWW.\xC9.B/\xC9"};
  std::vector<std::string> expected;
  for (const std::string& in : inputs) {
    const ParsedUrl p = ParseUrl(in);
    expected.push_back(std::string(p.scheme) + "|" + std::string(p.host) + "|" + NormalizeUrl(p).buffer);
  }
  const char* const locales[] = {"C.UTF-8", "de_DE.ISO-8859-1", "de_DE", "fr_FR.ISO-8859-15", "en_US.UTF-8",
                                 "tr_TR.ISO-8859-9", "POSIX"};
  for (const char* name : locales) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    SCOPED_TRACE(name);
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
      const ParsedUrl p = ParseUrl(inputs[i]);
      EXPECT_EQ(std::string(p.scheme) + "|" + std::string(p.host) + "|" + NormalizeUrl(p).buffer, expected[i]);
    }
  }
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(expected[0], "|\xE9x|%u00e9x/z");
  EXPECT_EQ(expected[3], "|WWW.\xC9.B|www.%u00c9.b/%u00c9");
}

}  // namespace
}  // namespace um
