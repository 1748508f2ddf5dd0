// The request parsers: the IpParser takes the sender's IPv4 address (item
// kind 1) and adds it with its octets reversed; the DomainParser takes a text
// holding an e-mail address (any kind but 1 and 4) and adds the domain after
// the "@", or the whole text when there is none. Each finds its part with one
// PCRE pattern, compiled once at creation (case-sensitive, no UTF-8 mode) and
// matched unanchored: the first match in the text counts.
//
// Contract
// - CreateRequestParser(clsid, locator, out): 0xA1210003 for a null locator
//   or out pointer or an unknown class id (nothing created); the creation
//   failure of the module's object rule; 0xA12100FF when the pattern does not
//   compile (traced, the object destroyed); otherwise the answer of the new
//   parser to IRequestParser, with one reference for the caller.
// - Matches are copied into strings on the parser's allocator, so running out
//   of memory there throws std::bad_alloc out of Parse; the caller catches it.
// - Trace lines (method "ratingcore::data::IpParser::Parse" etc.):
//   700 " won't do any parse cause CanParse return false";
//   700 " String <text> didn't match with regex <pattern>" (IpParser);
//   300 " Error while matching <text> with regex <pattern>" (IpParser);
//   800 "<text> is not an ip address" (no method);
//   300 " Can't compile regex <pattern> error: <message> at <offset>".
// Threading: after creation a parser only reads its state; PCRE matching
// keeps its offsets on the caller's stack.
#pragma once

#include <pcre.h>

#include <cstdint>

#include "interfaces.h"
#include "module_object.h"

namespace ratingcore::data {

// The process-wide patterns (built when the module loads).
const yra::string8_t& Ipv4Pattern();
const yra::string8_t& EmailPattern();

class RequestParser : public IRequestParser, public ObjectRoot {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit RequestParser(yra::IServiceLocator* locator) : ObjectRoot(locator) {}
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;
  ~RequestParser();

  // Copies and compiles the pattern: 0x21210000, or 0xA12100FF (traced).
  yra::result_t Init(const yra::string8_t& pattern);

  void* FindInterface(yra::iid_t iid) noexcept;

 protected:
  static constexpr int kOffsetCount = 99;  // the whole match and 32 groups
  // pcre_exec over the item's text: the number of pairs (match included),
  // -1 for no match, another negative value for a matching error.
  int Match(const yra::string8_t& text, int (&offsets)[kOffsetCount]) const;
  // The captured group `group` as a string on the parser's allocator.
  yra::string8_t Capture(const yra::string8_t& text, const int (&offsets)[kOffsetCount], int group) const;

  yra::string8_t pattern_;
  pcre* compiled_ = nullptr;
};

class IpParser : public RequestParser {
 public:
  using RequestParser::RequestParser;
  void Parse(const ReputationRequestItem* item, INbxRequest* request) override;
  bool CanParse(const ReputationRequestItem* item) override;
};

class DomainParser : public RequestParser {
 public:
  using RequestParser::RequestParser;
  void Parse(const ReputationRequestItem* item, INbxRequest* request) override;
  bool CanParse(const ReputationRequestItem* item) override;
};

// The dotted quad `text` written in reverse octet order into *out (emptied
// first): 0, or 0x8000004B with the level-800 line when it is not an address.
yra::result_t ReverseAddress(yra::ITracer* tracer, const yra::string8_t& text, yra::string8_t* out);

yra::result_t CreateRequestParser(yra::clsid_t clsid, yra::IServiceLocator* locator, IRequestParser** out) noexcept;

}  // namespace ratingcore::data
