#pragma once
// The XML storage: a settings tree kept as an XML document (TinyXML) and
// written back to where it came from; its factory and the XML parser service.
//
// Contract
// - A node is an element, its child nodes its child elements, its values the
//   element's attributes; the value with the empty name is the element's
//   text. Node and value names pass through a check (ASCII letters, digits,
//   "-", ".", ":", "_" and bytes from 0x80 pass; anything else gives
//   0x80000046, "Invalid character in xml tag name") and become "item_" +
//   name unless they start with an ASCII letter. Names read back are the XML
//   names.
// - Handles: the root handle owns the document and its target (a path, a
//   stream, or a caller's wide string); child handles keep the root alive.
//   Removing an element detaches every handle on it or below it: such a
//   handle answers 0x80010103 (missing node) to every node and value call.
//   Read-only handles refuse CreateNode and RemoveNode (0x8000004B), accept
//   SetValue in memory, and never write.
// - Codes: missing element 0x80010103, missing attribute 0x80010102, a text
//   that does not read as the asked kind 0x8000005D, an empty or null node
//   name 0x80000072, a value without a text form 0x8000004B, parse errors and
//   documents without a root element 0x80000059, read-only open of a missing
//   or empty source 0x8000004B. GetName with a buffer of size 0 answers 0 and
//   copies nothing.
// - Flush writes the whole document (four-space indentation, CR LF line
//   ends); a path target is replaced atomically (temporary file in the same
//   folder, synced, renamed), so an interrupted write leaves the old file.
//   The root handle's last release flushes a changed, writable document with
//   a target (the result is ignored). A failed write keeps the changed mark.
// - Flags (IXmlStorageFlags): bit 0 writes a text value holding any of
//   " ' & < > CR LF (and not "]]>") as a CDATA section; child handles made
//   later inherit the word.
// - Walks by index and lookups by name go on from what the handle found last
//   while no element or attribute of the document was added or removed, so
//   reading a long document costs its length. Elements with more than
//   kMaxXmlAttributes attributes are neither read nor written (below).
// - No locking: all handles of one document are used by one thread at a
//   time, reads included (they update what the handle keeps). Reference
//   counts are atomic. Nothing throws across the interfaces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <yra/file_io.h>
#include <yra/interface_query.h>
#include <yra/object.h>
#include <yra/storage.h>
#include <yra/string.h>
#include <yra/xml_parser.h>

namespace storage {

inline constexpr yra::clsid_t kClsidXmlStorageFactory = 0x624D978Fu;
inline constexpr yra::clsid_t kClsidXmlParser = 0x6332D8FDu;

struct IXmlStorageFlags : yra::IObject {
  static constexpr yra::iid_t kIid = 0x7CE0C413u;
  virtual yra::result_t GetFlags(std::uint32_t* flags) = 0;
  virtual yra::result_t SetFlags(std::uint32_t flags) = 0;

 protected:
  ~IXmlStorageFlags() = default;
};

inline constexpr std::uint32_t kXmlFlagCdata = 1;

// Deepest element nesting a parsed document may have; deeper documents are
// refused as parse errors (0x80000059) before the document model sees them.
inline constexpr std::size_t kMaxXmlDepth = 256;

// Most attributes one element may have (a container of plain values keeps
// one per element, and 10001 elements must fit). The document model checks
// every new attribute against all earlier ones of its element, so a parse
// costs the square of an element's attribute count: elements with more are
// refused as parse errors (0x80000059, kind 6) before the document model
// sees them, and SetValue refuses to add one more with 0x80000062, so what
// is written always reads back.
inline constexpr std::size_t kMaxXmlAttributes = 16384;

struct IXmlStorageFactory : yra::IObject {
  static constexpr yra::iid_t kIid = 0x570372FAu;
  // A zero-terminated UTF-8 text; the storage is read-only, with no target.
  virtual yra::result_t OpenText(const char* text, yra::IStorage** out) = 0;
  // A file: a missing or empty one gives a new document unless readOnly.
  virtual yra::result_t OpenFile(const yra::string16_t* path, bool readOnly, yra::IStorage** out) = 0;
  virtual yra::result_t OpenIO(yra::IIO* io, bool readOnly, yra::IStorage** out) = 0;
  // The caller's string is the target and must outlive the storage.
  virtual yra::result_t OpenWideText(yra::string16_t* text, bool readOnly, yra::IStorage** out) = 0;

 protected:
  ~IXmlStorageFactory() = default;
};

// The class objects (made through the locator's allocator).
class XmlStorageFactory : public IXmlStorageFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit XmlStorageFactory(yra::IServiceLocator* locator) : services_(locator) {}
  void* FindInterface(yra::iid_t iid) noexcept;

  yra::result_t OpenText(const char* text, yra::IStorage** out) override;
  yra::result_t OpenFile(const yra::string16_t* path, bool readOnly, yra::IStorage** out) override;
  yra::result_t OpenIO(yra::IIO* io, bool readOnly, yra::IStorage** out) override;
  yra::result_t OpenWideText(yra::string16_t* text, bool readOnly, yra::IStorage** out) override;

 private:
  yra::LocatorServices services_;
};

class XmlParser : public yra::IXmlParser {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit XmlParser(yra::IServiceLocator* locator) : services_(locator) {}
  void* FindInterface(yra::iid_t iid) noexcept;

  yra::result_t CreateDocument(yra::IIO* io, const yra::string8_t* rootName, yra::IStorage** out) override;
  yra::result_t Parse(yra::IIO* io, bool readOnly, yra::IStorage** out) override;
  yra::result_t ParseWithError(yra::IIO* io, bool readOnly, yra::IStorage** out,
                               yra::XmlParseError* error) override;

 private:
  yra::LocatorServices services_;
};

// The XML name of a node or value name. A bad character raises
// yra::ResultCodeException 0x80000046 "Invalid character in xml tag name";
// the storage's operations turn it into their result.
std::string XmlNameOf(const char* name);
// The same as a result: 0x80000046 for a bad character.
yra::result_t ToXmlName(const char* name, std::string* out);

// Reads a whole XML document from a stream into `bytes`, zero-terminated.
// A failed read raises yra::ResultCodeException with the read's code and
// "Can't read XML document from IO object" (with `error` given, its text
// first gets "Can't read from IO object. Error code: " and the code's text);
// a failed size query answers its code, fewer bytes than the size 0x80000072.
yra::result_t ReadXmlDocument(yra::IIO* io, std::vector<char>* bytes, yra::XmlParseError* error);

}  // namespace storage
