#include <array>

#include "um/ascii.h"
#include "um/url.h"

// The URL grammar, hand-written: every repetition is greedy and never gives a
// byte back, and an optional part that does not complete is taken back whole.

namespace um {
namespace {

using intl::IsAsciiAlnum;
using intl::IsAsciiAlpha;

struct Cursor {
  const char* p;
  const char* end;
};

std::string_view Span(const char* b, const char* e) { return std::string_view(b, static_cast<std::size_t>(e - b)); }

bool IsSchemeByte(unsigned char c) { return IsAsciiAlnum(c) || c == '+' || c == '-'; }

// One table lookup per byte for the scans that stop at any of a few bytes.
struct StopSet {
  std::array<bool, 256> stop{};
  constexpr explicit StopSet(std::string_view bytes) {
    for (char c : bytes) stop[static_cast<unsigned char>(c)] = true;
  }
};

constexpr StopSet kUserInfoEnd("@/?#");
constexpr StopSet kHostEnd(":/?#");
constexpr StopSet kPortEnd("/?#");

// The first byte from p on that is in the set, or end.
const char* Until(const char* p, const char* end, const StopSet& set) {
  while (p != end && !set.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// scheme ":" "/"* — optional.
void ParseScheme(Cursor& c, ParsedUrl& out) {
  const char* p = c.p;
  if (p == c.end || !IsAsciiAlpha(static_cast<unsigned char>(*p))) return;
  ++p;
  while (p != c.end && IsSchemeByte(static_cast<unsigned char>(*p))) ++p;
  if (p == c.end || *p != ':') return;
  out.scheme = Span(c.p, p);
  ++p;
  while (p != c.end && *p == '/') ++p;
  c.p = p;
}

// user-info "@" — optional.
void ParseUserInfo(Cursor& c, ParsedUrl& out) {
  const char* p = Until(c.p, c.end, kUserInfoEnd);
  if (p == c.end || *p != '@') return;
  out.user_info = Span(c.p, p);
  c.p = p + 1;
}

// "[" non-"]"* "]" | non-(":/?#")* — always recorded, possibly empty.
void ParseHost(Cursor& c, ParsedUrl& out) {
  const char* p = c.p;
  if (p != c.end && *p == '[') {
    const char* q = p + 1;
    while (q != c.end && *q != ']') ++q;
    if (q != c.end) {
      out.host = Span(p, q + 1);
      c.p = q + 1;
      return;
    }
  }
  p = Until(p, c.end, kHostEnd);
  out.host = Span(c.p, p);
  c.p = p;
}

// ":" non-("/?#")* — optional.
void ParsePort(Cursor& c, ParsedUrl& out) {
  if (c.p == c.end || *c.p != ':') return;
  const char* p = Until(c.p + 1, c.end, kPortEnd);
  out.port = Span(c.p + 1, p);
  c.p = p;
}

}  // namespace

ParsedUrl ParseUrl(std::string_view input) {
  const char* end = input.data() + input.size();
  const std::string_view none(end, 0);
  ParsedUrl out{none, none, none, none, none, none};
  Cursor c{input.data(), end};
  ParseScheme(c, out);
  const char* authority = c.p;
  ParseUserInfo(c, out);
  ParseHost(c, out);
  ParsePort(c, out);
  out.authority = Span(authority, c.p);
  out.rest = Span(c.p, end);
  return out;
}

}  // namespace um
