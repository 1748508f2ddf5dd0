#include <array>
#include <cstring>

#include "um/ascii.h"
#include "um/errors.h"
#include "um/url.h"

namespace um {
namespace {

using intl::HexValue;
using intl::IsHexDigit;

constexpr std::array<bool, 256> MakeEscapeTable() {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = c <= 0x20 || c >= 0x7F;
  for (unsigned char c : {'"', '#', '<', '>', '@', '[', ']', '^', '`', '{', '|', '}'}) t[c] = true;
  return t;
}

constexpr std::array<bool, 256> kEscape = MakeEscapeTable();
constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes that the byte rule writes unchanged whatever follows them: not "%",
// not a capital letter, not escaped. Most bytes of a URL are such bytes, so
// runs of them are copied whole.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = !kEscape[c] && c != '%' && !(c >= 'A' && c <= 'Z');
  return t;
}

constexpr std::array<bool, 256> kPlain = MakePlainTable();

// Largest host plus rest whose normalised form (at most six bytes per input
// byte) still fits 32-bit offsets.
constexpr std::size_t kMaxInput = 0xFFFFFFFFu / 6;

// Writes the input bytes [p, end) through the byte rule.
void WriteBytes(const char* p, const char* end, std::string& out) {
  while (p != end) {
    const char* run = p;
    while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    if (p != run) out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '%' && end - p >= 3 && IsHexDigit(static_cast<unsigned char>(p[1])) &&
        IsHexDigit(static_cast<unsigned char>(p[2]))) {
      c = static_cast<unsigned char>(HexValue(static_cast<unsigned char>(p[1])) * 16 +
                                     HexValue(static_cast<unsigned char>(p[2])));
      p += 3;
    } else {
      ++p;
    }
    c = intl::ToLowerAscii(c);
    if (kEscape[c]) {
      const char esc[6] = {'%', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
      out.append(esc, 6);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

bool IsEscapedByte(unsigned char c) noexcept { return kEscape[c]; }

void NormalizeUrl(const ParsedUrl& parsed, NormalizedUrl& out) {
  std::string& buf = out.buffer;
  buf.clear();
  if (parsed.host.size() + parsed.rest.size() > kMaxInput) throw Error("url too long");

  // Host without its trailing dots.
  const char* hb = parsed.host.data();
  const char* he = hb + parsed.host.size();
  while (he != hb && he[-1] == '.') --he;
  WriteBytes(hb, he, buf);
  out.host_start = (buf.size() >= 4 && buf.compare(0, 4, "www.") == 0) ? 4 : 0;
  out.host_end = static_cast<std::uint32_t>(buf.size());

  // Rest: one "/" of a leading run, up to the first raw "#".
  const char* rb = parsed.rest.data();
  const char* re = rb + parsed.rest.size();
  if (rb != re && *rb == '/') {
    while (re - rb >= 2 && rb[1] == '/') ++rb;
  }
  const void* hash = std::memchr(rb, '#', static_cast<std::size_t>(re - rb));
  const char* stop = hash != nullptr ? static_cast<const char*>(hash) : re;
  WriteBytes(rb, stop, buf);

  out.url_end = static_cast<std::uint32_t>(buf.size());
  if (out.url_end > out.host_end && buf.back() == '/') --out.url_end;
}

NormalizedUrl NormalizeUrl(const ParsedUrl& parsed) {
  NormalizedUrl out;
  NormalizeUrl(parsed, out);
  return out;
}

void NormalizeUrlText(std::string_view input, NormalizedUrl& out) { NormalizeUrl(ParseUrl(input), out); }

}  // namespace um
