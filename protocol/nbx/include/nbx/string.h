// nbx::String and nbx::OctetString: counted byte strings that are codec values.
//
// Binary form: varint byte length, then the bytes (no terminator). The reader is
// resumable and grows the text as the bytes arrive, so a declared length costs
// memory only for the bytes actually received; a declared length of 2^63 or more
// is refused (-1). Reading replaces the previous text. Running out of memory
// throws ZEPErrorException(3).
// XML: <name>escaped text</name> (default tag "String"); the reader decodes the
// entities the writer produces. JSON: "name":"escaped text". OctetString has the
// same binary form and XML reader; its XML escapes the bytes as octets and its
// JSON value is "notsupported".
// Copying copies the text through the source's allocator (and the read state);
// moving takes the buffer; assignment copies the text only. One thread at a time per object.
#pragma once

#include <cstdint>
#include <utility>

#include "nbx/atom.h"
#include "wutils/testring.h"

namespace nbx {

class String : public TEString<char>, public Atom {
 public:
  explicit String(ZEPAllocator* allocator) : TEString<char>(allocator) {}
  String(ZEPAllocator* allocator, const char* text) : TEString<char>(allocator, text) {}
  String(ZEPAllocator* allocator, const char* text, std::size_t length)
      : TEString<char>(allocator, text, length) {}
  explicit String(const TEString<char>& text) : TEString<char>(text), Atom() {}
  String(const String& other) = default;
  String(String&& other) noexcept : TEString<char>(std::move(other)), Atom(other) {}
  String& operator=(const String& other) {
    TEString<char>::operator=(other);
    return *this;
  }
  ~String() override = default;

  EncodeResult Write(WriteSink sink, void* user) const override;
  DecodeResult Read(const void* data, std::size_t length) override;
  EncodeResult WriteXml(WriteSink sink, void* user, std::int32_t level,
                        const char* name) const override;
  EncodeResult WriteJson(WriteSink sink, void* user, std::int32_t level,
                         const char* name) const override;
  const char* TypeName() const override { return "String"; }
  virtual DecodeResult ReadXml(const char* data, std::size_t length, std::int32_t level,
                               const char* name);

  // Byte-wise equality of the texts.
  bool operator==(const String& other) const;
};

class OctetString : public String {
 public:
  explicit OctetString(ZEPAllocator* allocator) : String(allocator) {}
  OctetString(ZEPAllocator* allocator, const char* text, std::size_t length)
      : String(allocator, text, length) {}
  OctetString(const OctetString&) = default;
  OctetString(OctetString&&) noexcept = default;
  OctetString& operator=(const OctetString&) = default;

  EncodeResult WriteXml(WriteSink sink, void* user, std::int32_t level,
                        const char* name) const override;
  EncodeResult WriteJson(WriteSink sink, void* user, std::int32_t level,
                         const char* name) const override;
};

}  // namespace nbx
