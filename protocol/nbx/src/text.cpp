/*
 * Produces and parses the XML and JSON text forms of numbers, booleans, octets and digests.
 * Writers build a detail::Emitter over the sink, which counts bytes and stops sending after the
 * first failure; nested writers share the sink and hand their counts back through Emitter::Add.
 * The XML readers scan the caller's buffer and keep no state: the open tag is found first, then
 * the text up to the next '<' is copied out and, for numbers, parsed. A kMore result means that
 * the buffer ended too early, so the read has to be repeated from the start of the element with
 * more data.
 */
#include "nbx/text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace nbx {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Tab, line feed and carriage return are the control bytes that pass unescaped. Bytes from 0x20
// up, including those above 0x7F, are not escaped on this ground.
bool NeedsControlEscape(std::uint8_t c) { return c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D; }

// Returns -1 for a character that is no hex digit, which DecodeEntities tests before combining two
// digits. Lower case is accepted although kHex yields upper case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

namespace detail {

// After a failed sink call ok_ stays false, so later calls send nothing and the failed bytes are
// not counted. That lets writers chain calls without testing each one. With no sink, only the
// count advances.
bool Emitter::Put(const void* data, std::size_t size) {
  if (!ok_) return false;
  if (sink_ != nullptr && sink_(data, size, user_) < 0) {
    ok_ = false;
    return false;
  }
  count_ += size;
  return true;
}

bool Emitter::Put(const char* text) { return Put(text, std::strlen(text)); }

bool Emitter::Indent(std::int32_t level) {
  static const char kSpaces[] = "\n                                                                ";
  constexpr std::size_t kChunk = sizeof(kSpaces) - 2;  // spaces after the newline
  std::size_t spaces = level > 0 ? 4 * static_cast<std::size_t>(level) : 0;
  std::size_t first = spaces < kChunk ? spaces : kChunk;
  // The newline goes out with the first run of spaces; further runs start at kSpaces + 1 so that
  // it is not repeated. Level 3 gives 1 + 12 = 13 bytes, the same as XmlIndentSize(3), which the
  // readers skip.
  if (!Put(kSpaces, 1 + first)) return false;
  spaces -= first;
  while (spaces > 0) {
    const std::size_t n = spaces < kChunk ? spaces : kChunk;
    if (!Put(kSpaces + 1, n)) return false;
    spaces -= n;
  }
  return true;
}

bool Emitter::Decorated(const char* prefix, const char* text, const char* suffix) {
  return Put(prefix) && Put(text) && Put(suffix);
}

bool Emitter::Key(const char* name) {
  // A missing or empty name writes no key; returning ok_ still reports an earlier failure.
  if (name == nullptr || *name == '\0') return ok_;
  return Decorated("\"", name, "\":");
}

// The nested writer has already sent its bytes to the same sink, so only its count is merged. A
// partial count is added even when that writer failed.
bool Emitter::Add(EncodeResult r) {
  if (!ok_) return false;
  count_ += r.count;
  if (r.status != kDone) ok_ = false;
  return ok_;
}

std::size_t Find(const char* data, std::size_t length, const char* needle,
                 std::size_t needle_length) {
  if (needle_length == 0) return 0;
  if (length < needle_length) return length;
  for (std::size_t i = 0; i + needle_length <= length; ++i) {
    if (data[i] == needle[0] && std::memcmp(data + i, needle, needle_length) == 0) return i;
  }
  return length;
}

std::size_t FindEndTag(const char* data, std::size_t length, const char* tag,
                       std::size_t tag_length) {
  // An end tag is the name plus three characters: '<', '/' and '>'. Requiring that many to remain
  // keeps the indexes below in range and makes a hit always smaller than length, so length can
  // stand for "not found".
  const std::size_t need = tag_length + 3;
  for (std::size_t i = 0; i + need <= length; ++i) {
    if (data[i] == '<' && data[i + 1] == '/' && data[i + 2 + tag_length] == '>' &&
        std::memcmp(data + i + 2, tag, tag_length) == 0)
      return i;
  }
  return length;
}

// Skips the indentation by size alone, takes what lies between '<' and '>' as the tag, and
// compares only its start with name, so further characters after the name are accepted. For the
// tag name bool at level 1, pos is 5, the '>' is at 10 and taglen is 4. The tag outputs are filled
// before the comparison, so they are set on a mismatch too.
DecodeResult ReadOpenTag(const char* data, std::size_t length, std::int32_t level,
                         const char* name, const char** tag, std::size_t* tag_length) {
  std::size_t pos = 0;
  if (level > 0) {
    pos = XmlIndentSize(level);
    if (pos >= length) return {kMore, length};
  }
  const char* start = nullptr;
  const DecodeResult r = ReadDecorated("<", &start, ">", data + pos, length - pos);
  if (r.status != kDone) return {r.status, pos + r.count};
  const std::size_t end = pos + r.count - 1;  // the '>'
  const std::size_t taglen = static_cast<std::size_t>(data + end - start);
  if (tag != nullptr) *tag = start;
  if (tag_length != nullptr) *tag_length = taglen;
  const std::size_t namelen = std::strlen(name);
  if (taglen < namelen || std::memcmp(start, name, namelen) != 0) return {kError, pos + r.count};
  return {kDone, pos + r.count};
}

DecodeResult ReadCloseTag(const char* data, std::size_t length, std::int32_t level) {
  std::size_t pos = 0;
  // The indentation is optional here: it is skipped only when the data starts with a newline. The
  // name in the tag is not compared.
  if (length > 0 && data[0] == '\n') {
    pos = level > 0 ? XmlIndentSize(level) : 1;
    if (pos > length) return {kMore, length};
  }
  const char* start = nullptr;
  const DecodeResult r = ReadDecorated("</", &start, ">", data + pos, length - pos);
  return {r.status, pos + r.count};
}

// Each entity yields one byte, so the output never outgrows the input and out needs room for at
// most length bytes. In the numeric form exactly two hex digits are read: 1F gives 1 * 16 + 15 =
// 31. Any other '&', including an entity cut off at the end, fails and leaves *out_length unset.
bool DecodeEntities(const char* data, std::size_t length, char* out, std::size_t* out_length) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < length;) {
    if (data[i] != '&') {
      out[o++] = data[i++];
      continue;
    }
    const char* rest = data + i;
    const std::size_t left = length - i;
    if (left >= 5 && std::memcmp(rest, "&amp;", 5) == 0) {
      out[o++] = '&';
      i += 5;
    } else if (left >= 4 && std::memcmp(rest, "&lt;", 4) == 0) {
      out[o++] = '<';
      i += 4;
    } else if (left >= 4 && std::memcmp(rest, "&gt;", 4) == 0) {
      out[o++] = '>';
      i += 4;
    } else if (left >= 6 && rest[1] == '#' && rest[2] == 'x' && HexValue(rest[3]) >= 0 &&
               HexValue(rest[4]) >= 0 && rest[5] == ';') {
      out[o++] = static_cast<char>(HexValue(rest[3]) * 16 + HexValue(rest[4]));
      i += 6;
    } else {
      return false;
    }
  }
  *out_length = o;
  return true;
}

}  // namespace detail

EncodeResult WriteIndent(std::int32_t level, WriteSink sink, void* user) {
  detail::Emitter out(sink, user);
  out.Indent(level);
  return out.Result();
}

// Must match what Emitter::Indent writes: a newline and four spaces per level, or the newline
// alone for level 0 and below.
std::size_t XmlIndentSize(std::int32_t level) {
  return level > 0 ? 4 * static_cast<std::size_t>(level) + 1 : 1;
}

EncodeResult WriteDecorated(const char* prefix, const char* text, const char* suffix,
                            WriteSink sink, void* user) {
  detail::Emitter out(sink, user);
  out.Decorated(prefix, text, suffix);
  return out.Result();
}

// The prefix is skipped by its length, not compared, and the search looks for the first character
// of suffix. With a one-character prefix, four characters of text and a one-character suffix, the
// hit is at 5 and the count is 6. *text_start may already be set when the result is kMore.
DecodeResult ReadDecorated(const char* prefix, const char** text_start, const char* suffix,
                           const char* data, std::size_t length) {
  if (length == 0 || data == nullptr) return {kMore, 0};
  const std::size_t n = std::strlen(prefix);
  if (n >= length) return {kMore, length};
  if (text_start != nullptr) *text_start = data + n;
  const void* hit = std::memchr(data + n, suffix[0], length - n);
  if (hit == nullptr) return {kMore, length};
  const std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(hit) - data) +
                          std::strlen(suffix);
  if (pos > length) return {kMore, length};
  return {kDone, pos};
}

EncodeResult WriteXmlElement(const char* value, std::size_t value_length, WriteSink sink,
                             void* user, std::int32_t level, const char* name) {
  if (name == nullptr) name = "";
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Decorated("<", name, ">");
  out.Put(value, value_length);
  out.Decorated("</", name, ">");
  return out.Result();
}

DecodeResult ReadXmlElement(const char* data, std::size_t length, std::int32_t level, char* text,
                            std::size_t* text_length, const char* name) {
  if (data == nullptr) return {kError, 0};
  if (name == nullptr) name = "";
  const DecodeResult open = detail::ReadOpenTag(data, length, level, name, nullptr, nullptr);
  if (open.status != kDone) return open;
  const std::size_t pos = open.count;
  if (pos >= length) return {kMore, length};
  const void* lt = std::memchr(data + pos, '<', length - pos);
  // Without a '<' the text runs to the end of the buffer; the close tag read below then gets no
  // data and reports kMore.
  const std::size_t end =
      lt != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lt) - data) : length;
  const std::size_t n = end - pos;
  // Keeping n below the limit leaves at least one zero byte after the copied text, and the sscanf
  // call in ReadXmlDecimal relies on that terminator.
  if (n >= kXmlElementTextLimit) return {kError, pos};
  std::memset(text, 0, kXmlElementTextLimit);
  std::memcpy(text, data + pos, n);
  if (text_length != nullptr) *text_length = n;
  const DecodeResult close = ReadDecorated("</", nullptr, ">", data + end, length - end);
  return {close.status, end + close.count};
}

EncodeResult WriteJsonValue(const char* value, std::size_t value_length, WriteSink sink,
                            void* user, std::int32_t level, const char* name) {
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Key(name);
  out.Put(value, value_length);
  return out.Result();
}

namespace {

// The decimal text of the 64-bit numbers, signed or not, and its element name.
template <class T>
struct Decimal;
// The primary template has no body, so using the helpers below with another type does not compile.
template <>
struct Decimal<std::uint64_t> {
  static constexpr const char* kPrint = "%" PRIu64;
  static constexpr const char* kScan = "%" SCNu64;
  static constexpr const char* kName = "uint64-t";
};
template <>
struct Decimal<std::int64_t> {
  static constexpr const char* kPrint = "%" PRId64;
  static constexpr const char* kScan = "%" SCNd64;
  static constexpr const char* kName = "int64-t";
};

// The longest decimal text has 20 characters, such as -9223372036854775808, so the buffer needs at
// least 21 bytes. A null name falls back to the type's name here, while the JSON variant passes it
// on and so writes no key.
template <class T>
EncodeResult WriteXmlDecimal(T value, WriteSink sink, void* user, std::int32_t level,
                             const char* name) {
  char buffer[kXmlElementTextLimit];
  const int n = std::snprintf(buffer, sizeof buffer, Decimal<T>::kPrint, value);
  return WriteXmlElement(buffer, static_cast<std::size_t>(n), sink, user, level,
                         name != nullptr ? name : Decimal<T>::kName);
}

template <class T>
EncodeResult WriteJsonDecimal(T value, WriteSink sink, void* user, std::int32_t level,
                              const char* name) {
  char buffer[kXmlElementTextLimit];
  const int n = std::snprintf(buffer, sizeof buffer, Decimal<T>::kPrint, value);
  return WriteJsonValue(buffer, static_cast<std::size_t>(n), sink, user, level, name);
}

template <class T>
DecodeResult ReadXmlDecimal(T* value, const char* data, std::size_t length, std::int32_t level,
                            const char* name) {
  char text[kXmlElementTextLimit];
  std::size_t n = 0;
  const DecodeResult r =
      ReadXmlElement(data, length, level, text, &n, name != nullptr ? name : Decimal<T>::kName);
  if (r.status != kDone) return r;
  T v = 0;
  // An empty element fails here because sscanf converts nothing. *value is written only after
  // success, and a null value just checks and skips the element.
  if (std::sscanf(text, Decimal<T>::kScan, &v) != 1) return {kError, r.count};
  if (value != nullptr) *value = v;
  return r;
}

}  // namespace

EncodeResult WriteXmlUInt64(std::uint64_t value, WriteSink sink, void* user, std::int32_t level,
                            const char* name) {
  return WriteXmlDecimal(value, sink, user, level, name);
}

EncodeResult WriteJsonUInt64(std::uint64_t value, WriteSink sink, void* user, std::int32_t level,
                             const char* name) {
  return WriteJsonDecimal(value, sink, user, level, name);
}

DecodeResult ReadXmlUInt64(std::uint64_t* value, const char* data, std::size_t length,
                           std::int32_t level, const char* name) {
  return ReadXmlDecimal(value, data, length, level, name);
}

EncodeResult WriteXmlInt64(std::int64_t value, WriteSink sink, void* user, std::int32_t level,
                           const char* name) {
  return WriteXmlDecimal(value, sink, user, level, name);
}

EncodeResult WriteJsonInt64(std::int64_t value, WriteSink sink, void* user, std::int32_t level,
                            const char* name) {
  return WriteJsonDecimal(value, sink, user, level, name);
}

DecodeResult ReadXmlInt64(std::int64_t* value, const char* data, std::size_t length,
                          std::int32_t level, const char* name) {
  return ReadXmlDecimal(value, data, length, level, name);
}

EncodeResult WriteXmlBool(bool value, WriteSink sink, void* user, std::int32_t level,
                          const char* name) {
  return WriteXmlUInt64(value ? 1 : 0, sink, user, level, name != nullptr ? name : "bool");
}

// Unlike for the JSON numbers, a null name becomes "bool" here, so the key is left out only for an
// empty name.
EncodeResult WriteJsonBool(bool value, WriteSink sink, void* user, std::int32_t level,
                           const char* name) {
  return WriteJsonValue(value ? "1" : "0", 1, sink, user, level, name != nullptr ? name : "bool");
}

DecodeResult ReadXmlBool(bool* value, const char* data, std::size_t length, std::int32_t level,
                         const char* name) {
  std::uint64_t v = 0;
  const DecodeResult r = ReadXmlUInt64(&v, data, length, level, name != nullptr ? name : "bool");
  if (r.status == kDone && value != nullptr) *value = v != 0;
  return r;
}

// Escapes byte by byte into the forms that DecodeEntities turns back. The loop ends at the first
// sink failure.
EncodeResult WriteXmlEscaped(const void* data, std::size_t size, WriteSink sink, void* user) {
  detail::Emitter out(sink, user);
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size && out.ok(); ++i) {
    const std::uint8_t c = p[i];
    if (c == '&') {
      out.Put("&amp;", 5);
    } else if (c == '<') {
      out.Put("&lt;", 4);
    } else if (c == '>') {
      out.Put("&gt;", 4);
    } else if (NeedsControlEscape(c)) {
      const char e[6] = {'&', '#', 'x', kHex[c >> 4], kHex[c & 0xF], ';'};
      out.Put(e, 6);
    } else {
      out.Put(p + i, 1);
    }
  }
  return out.Result();
}

// Control bytes and the quote become a backslash, an 'x' and two hex digits, so the quote, 0x22,
// ends in the digits 22 and no raw quote appears inside the string.
EncodeResult WriteJsonEscaped(const void* data, std::size_t size, WriteSink sink, void* user) {
  detail::Emitter out(sink, user);
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size && out.ok(); ++i) {
    const std::uint8_t c = p[i];
    if (NeedsControlEscape(c) || c == '"') {
      const char e[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.Put(e, 4);
    } else {
      out.Put(p + i, 1);
    }
  }
  return out.Result();
}

EncodeResult WriteXmlOctets(const void* data, std::size_t size, WriteSink sink, void* user,
                            std::int32_t level, const char* name) {
  if (name == nullptr) name = "raw";
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Decorated("<", name, ">");
  if (out.ok()) out.Add(WriteXmlEscaped(data, size, sink, user));
  out.Decorated("</", name, ">");
  return out.Result();
}

// Takes no data: the value is a fixed text of 14 characters, counting both quotes, so octet
// contents do not appear in JSON.
EncodeResult WriteJsonOctets(WriteSink sink, void* user, std::int32_t level, const char* name) {
  return WriteJsonValue("\"notsupported\"", 14, sink, user, level, name);
}

DecodeResult ReadXmlRaw(void*, std::size_t, const char*, std::size_t, std::int32_t, const char*) {
  return {kError, 0};
}

// The digest goes out as escaped raw bytes, not as hex text. The sizeof is right only while bytes
// stays an array.
EncodeResult WriteXmlDigest(const RAW_MD5Signature& value, WriteSink sink, void* user,
                            std::int32_t level, const char* name) {
  return WriteXmlOctets(value.bytes, sizeof value.bytes, sink, user, level,
                        name != nullptr ? name : "RAW_MD5Signature");
}

EncodeResult WriteJsonDigest(const RAW_MD5Signature&, WriteSink sink, void* user,
                             std::int32_t level, const char* name) {
  return WriteJsonOctets(sink, user, level, name != nullptr ? name : "RAW_MD5Signature");
}

}  // namespace nbx
