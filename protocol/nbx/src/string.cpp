/*
 * Encodes and decodes text values in three forms: binary, as a varint length followed by the raw
 * bytes, and escaped XML and JSON. Writers work through a sink callback, and a null sink yields
 * only the size. Binary reading keeps its progress in state_ between calls, so a value may arrive
 * in pieces, while XML reading needs the whole element in one buffer.
 */
#include "nbx/string.h"

#include <cstdint>
#include <cstring>

#include "nbx/text.h"
#include "nbx/varint.h"
#include "wutils/error.h"

namespace nbx {

namespace {

// Lengths at or above 2^63 cannot be held as a signed size.
constexpr std::uint64_t kLargestText = static_cast<std::uint64_t>(INT64_MAX) - 2;

}  // namespace

EncodeResult String::Write(WriteSink sink, void* user) const {
  const std::size_t length = GetLength();
  const EncodeResult head = WriteVarint(length, sink, user);
  if (head.status != kDone) return {kError, 0};
  if (sink != nullptr && sink(c_str(), length, user) < 0) return {kError, head.count};
  return {kDone, head.count + length};
}

// An incomplete length consumes nothing, so the caller offers those bytes again; text bytes are
// consumed as they come. With a declared length of 5, the four bytes 05 'a' 'b' 'c' give kMore
// with count 4 and leave expected at 2, and the next call with 'd' 'e' gives kDone with count 2.
DecodeResult String::Read(const void* data, std::size_t length) {
  if (data == nullptr) return {kError, 0};
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t used = 0;
  if (state_.phase == 0) {
    std::uint64_t declared = 0;
    const DecodeResult r = ReadVarint(&declared, p, length);
    if (r.status != kDone) return r;
    if (declared > kLargestText) return {kError, r.count};
    used = r.count;
    // Runs once per value, before phase 1, so that later pieces append to what is already
    // collected.
    Truncate();
    state_.expected = static_cast<std::size_t>(declared);
    state_.phase = 1;
  }
  if (state_.phase == 1) {
    const std::size_t left = length - used;
    const std::size_t n = state_.expected < left ? state_.expected : left;
    if (n > 0) {
      const std::int32_t rc = Append(reinterpret_cast<const char*>(p + used), n);
      if (rc != ZEP_OK) throw ZEPErrorException(rc);
    }
    used += n;
    state_.expected -= n;
    if (state_.expected == 0) {
      ClearReadState();
      return {kDone, used};
    }
    return {kMore, used};
  }
  ClearReadState();
  return {kDone, 0};
}

EncodeResult String::WriteXml(WriteSink sink, void* user, std::int32_t level,
                              const char* name) const {
  if (name == nullptr) name = TypeName();
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Decorated("<", name, ">");
  // The check comes first because the escaper writes to the sink itself and would go on after a
  // failed open tag.
  if (out.ok()) out.Add(WriteXmlEscaped(c_str(), GetLength(), sink, user));
  out.Decorated("</", name, ">");
  return out.Result();
}

EncodeResult String::WriteJson(WriteSink sink, void* user, std::int32_t level,
                               const char* name) const {
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Key(name);
  out.Put("\"", 1);
  if (out.ok()) out.Add(WriteJsonEscaped(c_str(), GetLength(), sink, user));
  out.Put("\"", 1);
  return out.Result();
}

DecodeResult String::ReadXml(const char* data, std::size_t length, std::int32_t level,
                             const char* name) {
  if (data == nullptr) return {kError, 0};
  if (name == nullptr) name = "String";
  const DecodeResult open = detail::ReadOpenTag(data, length, level, name, nullptr, nullptr);
  if (open.status != kDone) return open;
  const std::size_t namelen = std::strlen(name);
  const std::size_t from = open.count;
  const std::size_t at = detail::FindEndTag(data + from, length - from, name, namelen);
  if (at == length - from) return {kMore, length};
  // Entities only ever shrink the text, so the raw length bounds the result.
  TEString<char> text(GetAllocator());
  if (text.Resize(static_cast<std::int64_t>(at), '\0') != ZEP_OK)
    throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
  std::size_t decoded = 0;
  if (at > 0 && !detail::DecodeEntities(data + from, at, text.data(), &decoded))
    return {kError, from};
  // Assigned only after decoding succeeded, so a malformed entity leaves the current text alone.
  if (Assign(text.c_str(), decoded) != ZEP_OK) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
  // The closing tag takes namelen + 3 characters. With the name "String" and six raw characters of
  // text, the count is 8 + 6 + 6 + 3 = 23.
  return {kDone, from + at + namelen + 3};
}

bool String::operator==(const String& other) const {
  return GetLength() == other.GetLength() &&
         std::memcmp(c_str(), other.c_str(), GetLength()) == 0;
}

EncodeResult OctetString::WriteXml(WriteSink sink, void* user, std::int32_t level,
                                   const char* name) const {
  return WriteXmlOctets(c_str(), GetLength(), sink, user, level,
                        name != nullptr ? name : TypeName());
}

EncodeResult OctetString::WriteJson(WriteSink sink, void* user, std::int32_t level,
                                    const char* name) const {
  return WriteJsonOctets(sink, user, level, name);
}

}  // namespace nbx
