#pragma once
// yra::IXmlParser: the XML parser service of the settings storage library
// (interface id 0x47EAA67D), as the service locator hands it out.
//
// Contract
// - CreateDocument: a new document on `io` (may be null: no target) whose root
//   element has the given name; nothing is read.
// - Parse: reads the whole stream and gives the root element's node; an empty
//   stream fails with 0x80000072. The stream becomes the document's target.
// - ParseWithError: as Parse; on a parse error fills `error` (text, 1-based
//   row and column, kind) and fails with 0x80000059; on a read error appends
//   "Can't read from IO object. Error code: " and the code's text to
//   error->text. `error` may be null.
// - XmlParseError is the one record every caller and the parser share.
// - Results are result codes; nothing throws across these calls.

#include <cstddef>
#include <cstdint>

#include <yra/file_io.h>
#include <yra/object.h>
#include <yra/storage.h>
#include <yra/string.h>

namespace yra {

inline constexpr iid_t kIidXmlParser = 0x47EAA67Du;

// Kinds of parse errors.
enum XmlParseErrorKind : std::uint32_t {
  kXmlErrorNone = 0,
  kXmlErrorGeneric = 1,
  kXmlErrorDeclaration = 2,
  kXmlErrorElement = 3,
  kXmlErrorElementName = 4,
  kXmlErrorElementValue = 5,
  kXmlErrorAttributes = 6,
  kXmlErrorEmptyTag = 7,
  kXmlErrorEndTag = 8,
  kXmlErrorComment = 9,
  kXmlErrorCdata = 10,
  kXmlErrorDocumentEmpty = 11,
};

struct XmlParseError {
  string16_t text;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::uint32_t kind = 0;
};
static_assert(offsetof(XmlParseError, text) == 0);
static_assert(offsetof(XmlParseError, row) == 48);
static_assert(offsetof(XmlParseError, column) == 52);
static_assert(offsetof(XmlParseError, kind) == 56);
static_assert(sizeof(XmlParseError) == 64);

struct IXmlParser : IObject {
  static constexpr iid_t kIid = kIidXmlParser;
  virtual result_t CreateDocument(IIO* io, const string8_t* rootName, IStorage** out) = 0;
  virtual result_t Parse(IIO* io, bool readOnly, IStorage** out) = 0;
  virtual result_t ParseWithError(IIO* io, bool readOnly, IStorage** out, XmlParseError* error) = 0;

 protected:
  ~IXmlParser() = default;
};

}  // namespace yra
