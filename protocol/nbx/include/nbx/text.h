// Text forms of nbx values: XML (written and read) and JSON (written only).
//
// Layout: an element at level L > 0 starts with a newline and 4 x L spaces.
// Names: a null XML name falls back to the value's default tag; a null or empty
// JSON name writes no key (digests and booleans have a default key).
// Escaping: XML turns & < > into &amp; &lt; &gt; and control bytes other than
// tab, line feed and carriage return into &#xHH;. JSON turns those control bytes
// and the double quote into \xHH. Every other byte passes unchanged.
// Sink answers: every piece is checked; a refusal stops the writer with status
// -1 and the count of the bytes accepted before that piece.
// Readers: positional, accepting the layout the writers produce; bounded by the
// given length (never read past it); status 1 when the input ends early, -1 for
// a wrong element name, a malformed number, an unknown or malformed entity, or a
// digest (digests cannot be read from XML).
// Stateless; thread-safe over distinct data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nbx/result.h"
#include "nbx/varint.h"

namespace nbx {

inline constexpr std::size_t kXmlElementTextLimit = 256;

EncodeResult WriteIndent(std::int32_t level, WriteSink sink, void* user);
std::size_t XmlIndentSize(std::int32_t level);

EncodeResult WriteDecorated(const char* prefix, const char* text, const char* suffix,
                            WriteSink sink, void* user);
// Skips the prefix (not compared), then finds the first byte equal to the
// suffix's first character. *text_start points just past the prefix.
DecodeResult ReadDecorated(const char* prefix, const char** text_start, const char* suffix,
                           const char* data, std::size_t length);

EncodeResult WriteXmlElement(const char* value, std::size_t value_length, WriteSink sink,
                             void* user, std::int32_t level, const char* name);
// Reads one simple element into a 256-byte buffer (zero-terminated); an element
// text of 256 bytes or more gives -1.
DecodeResult ReadXmlElement(const char* data, std::size_t length, std::int32_t level,
                            char* text, std::size_t* text_length, const char* name);
EncodeResult WriteJsonValue(const char* value, std::size_t value_length, WriteSink sink,
                            void* user, std::int32_t level, const char* name);

EncodeResult WriteXmlUInt64(std::uint64_t value, WriteSink sink, void* user, std::int32_t level,
                            const char* name);
EncodeResult WriteJsonUInt64(std::uint64_t value, WriteSink sink, void* user,
                             std::int32_t level, const char* name);
DecodeResult ReadXmlUInt64(std::uint64_t* value, const char* data, std::size_t length,
                           std::int32_t level, const char* name);
EncodeResult WriteXmlInt64(std::int64_t value, WriteSink sink, void* user, std::int32_t level,
                           const char* name);
EncodeResult WriteJsonInt64(std::int64_t value, WriteSink sink, void* user, std::int32_t level,
                            const char* name);
DecodeResult ReadXmlInt64(std::int64_t* value, const char* data, std::size_t length,
                          std::int32_t level, const char* name);
EncodeResult WriteXmlBool(bool value, WriteSink sink, void* user, std::int32_t level,
                          const char* name);
EncodeResult WriteJsonBool(bool value, WriteSink sink, void* user, std::int32_t level,
                           const char* name);
DecodeResult ReadXmlBool(bool* value, const char* data, std::size_t length, std::int32_t level,
                         const char* name);

// Byte blocks: the XML element holds the escaped bytes (default tag "raw"); the
// JSON value is always "notsupported" in double quotes.
EncodeResult WriteXmlOctets(const void* data, std::size_t size, WriteSink sink, void* user,
                            std::int32_t level, const char* name);
EncodeResult WriteJsonOctets(WriteSink sink, void* user, std::int32_t level, const char* name);
DecodeResult ReadXmlRaw(void* destination, std::size_t size, const char* data,
                        std::size_t length, std::int32_t level, const char* name);

// Digest forms (default tag and key "RAW_MD5Signature").
EncodeResult WriteXmlDigest(const RAW_MD5Signature& value, WriteSink sink, void* user,
                            std::int32_t level, const char* name);
EncodeResult WriteJsonDigest(const RAW_MD5Signature& value, WriteSink sink, void* user,
                             std::int32_t level, const char* name);

// Escaped contents, one sink piece per byte.
EncodeResult WriteXmlEscaped(const void* data, std::size_t size, WriteSink sink, void* user);
EncodeResult WriteJsonEscaped(const void* data, std::size_t size, WriteSink sink, void* user);

namespace detail {

// Collects sink calls of one text writer: stops at the first refusal and keeps
// the count of bytes accepted before it.
class Emitter {
 public:
  Emitter(WriteSink sink, void* user) : sink_(sink), user_(user) {}

  bool ok() const { return ok_; }
  std::size_t count() const { return count_; }
  EncodeResult Result() const { return {ok_ ? kDone : kError, count_}; }

  bool Put(const void* data, std::size_t size);
  bool Put(const char* text);
  bool Indent(std::int32_t level);
  bool Decorated(const char* prefix, const char* text, const char* suffix);
  bool Key(const char* name);  // "\"name\":" when the name is present and not empty
  // Adds a nested writer's result.
  bool Add(EncodeResult r);

  WriteSink sink() const { return ok_ ? sink_ : nullptr; }
  void* user() const { return user_; }

 private:
  WriteSink sink_;
  void* user_;
  std::size_t count_ = 0;
  bool ok_ = true;
};

// Bounded helpers of the composite XML readers. Positions are offsets into data.
// The opening tag at a level: indentation (level > 0), "<", a tag that begins
// with name, ">". *tag/*tag_length receive the whole tag text.
DecodeResult ReadOpenTag(const char* data, std::size_t length, std::int32_t level,
                         const char* name, const char** tag, std::size_t* tag_length);
// The closing indentation (when present) and a closing tag "</...>".
DecodeResult ReadCloseTag(const char* data, std::size_t length, std::int32_t level);
// Offset of needle in data[0, length), or length when absent.
std::size_t Find(const char* data, std::size_t length, const char* needle, std::size_t needle_length);
// Offset of the end tag "</" + tag + ">" in data[0, length), or length when absent.
std::size_t FindEndTag(const char* data, std::size_t length, const char* tag, std::size_t tag_length);
// Decodes &amp; &lt; &gt; &#xHH; into out (at most length bytes); false for a
// malformed or unknown entity.
bool DecodeEntities(const char* data, std::size_t length, char* out, std::size_t* out_length);

}  // namespace detail

}  // namespace nbx
