/*
 * Turns request items into query strings with one PCRE pattern per parser. CreateRequestParser
 * picks the class and its pattern and compiles it through Init, so a parser is handed out only
 * when it is ready to match. Parse then runs Match, cuts out the captured groups with Capture and
 * adds them to the request. The IP parser passes its group through ReverseAddress first, while the
 * domain parser falls back to the whole text when nothing matches.
 */
#include "request_parser.h"

#include <climits>

#include <wutils/ipv4.h>

#include "module_trace.h"

namespace ratingcore::data {
namespace {

// Built as the module loads and freed as it unloads.
const yra::string8_t gIpv4Pattern(
    "((?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))");
const yra::string8_t gEmailPattern("[^@\\s<]*@([^@\\s>]+)");

constexpr char kIpParse[] = "ratingcore::data::IpParser::Parse";
constexpr char kDomainParse[] = "ratingcore::data::DomainParser::Parse";
constexpr char kNoParse[] = " won't do any parse cause CanParse return false";

}  // namespace

const yra::string8_t& Ipv4Pattern() { return gIpv4Pattern; }
const yra::string8_t& EmailPattern() { return gEmailPattern; }

RequestParser::~RequestParser() {
  // compiled_ is null when Init did not run or the pattern did not compile. The block comes from
  // PCRE, so PCRE's own function frees it.
  if (compiled_ != nullptr) pcre_free(compiled_);
}

void* RequestParser::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IRequestParser::kIid) return static_cast<IRequestParser*>(this);
  return nullptr;
}

yra::result_t RequestParser::Init(const yra::string8_t& pattern) {
  pattern_ = pattern;
  const char* error = nullptr;
  int offset = 0;
  // The result is stored without looking at an earlier one, so Init runs once per parser, as
  // CreateRequestParser has it.
  compiled_ = pcre_compile(pattern_.c_str(), 0, &error, &offset, nullptr);
  if (compiled_ != nullptr) return kRcOk;
  Trace(Tracer(), yra::kTraceError, "ratingcore::data::RequestParser::Init", " Can't compile regex ", pattern_,
        " error: ", error != nullptr ? error : "(null)", " at ", static_cast<std::int32_t>(offset));
  return kRcException;
}

int RequestParser::Match(const yra::string8_t& text, int (&offsets)[kOffsetCount]) const {
  // PCRE counts in int; a longer text cannot be matched at all.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return PCRE_ERROR_BADLENGTH;
  // The length is passed along, so a zero byte does not end the text. PCRE returns pairs in the
  // first two thirds of the array: 66 of the 99 ints, or 33 pairs.
  return pcre_exec(compiled_, nullptr, text.data(), static_cast<int>(text.size()), 0, 0, offsets, kOffsetCount);
}

yra::string8_t RequestParser::Capture(const yra::string8_t& text, const int (&offsets)[kOffsetCount],
                                      int group) const {
  const int first = offsets[2 * group];
  const int last = offsets[2 * group + 1];
  if (first < 0 || last < first) return yra::string8_t(RootAllocator());  // the group took no part
  return yra::string8_t(text.data() + first, static_cast<std::size_t>(last - first), RootAllocator());
}

bool IpParser::CanParse(const ReputationRequestItem* item) {
  // Anything let through here must also match the pattern in Parse before it is asked.
  return item->kind == kItemSenderIp && !item->text.empty();
}

void IpParser::Parse(const ReputationRequestItem* item, INbxRequest* request) {
  // Check has already asked CanParse; the test is repeated for callers that go straight to Parse.
  if (!CanParse(item)) {
    Trace(Tracer(), yra::kTraceInfo, kIpParse, kNoParse);
    return;
  }
  int offsets[kOffsetCount];
  const int found = Match(item->text, offsets);
  // PCRE_ERROR_NOMATCH is negative as well, so it has to be tested before the general error case
  // below.
  if (found == PCRE_ERROR_NOMATCH) {
    Trace(Tracer(), yra::kTraceInfo, kIpParse, " String ", item->text, " didn't match with regex ", pattern_);
    return;
  }
  if (found < 0) {
    Trace(Tracer(), yra::kTraceError, kIpParse, " Error while matching ", item->text, " with regex ", pattern_);
    return;
  }
  // found includes the whole match as pair 0. With 2 returned, only group 1 is visited.
  for (int group = 1; group < found; ++group) {
    const yra::string8_t address = Capture(item->text, offsets, group);
    yra::string8_t reversed(RootAllocator());
    if (yra::Succeeded(ReverseAddress(Tracer(), address, &reversed))) request->Add(reversed);
  }
}

bool DomainParser::CanParse(const ReputationRequestItem* item) {
  return item->kind != kItemSenderIp && item->kind != kItemIgnored;
}

void DomainParser::Parse(const ReputationRequestItem* item, INbxRequest* request) {
  if (!CanParse(item)) {
    Trace(Tracer(), yra::kTraceInfo, kDomainParse, kNoParse);
    return;
  }
  int offsets[kOffsetCount];
  const int found = Match(item->text, offsets);
  // No match and a matching error are treated alike here, and neither is traced.
  if (found < 0) {
    // A bare domain, or a text the pattern cannot read: asked as it stands.
    request->Add(item->text);
    return;
  }
  for (int group = 1; group < found; ++group) request->Add(Capture(item->text, offsets, group));
}

yra::result_t ReverseAddress(yra::ITracer* tracer, const yra::string8_t& text, yra::string8_t* out) {
  out->clear();
  std::uint8_t octets[4];
  if (!zep_parse_ipv4(text.c_str(), octets)) {
    Trace(tracer, yra::kTraceDebug, text, " is not an ip address");
    return yra::kUnspecifiedError;
  }
  // The four numbers in reverse order, as "%d.%d.%d.%d" writes them.
  char buffer[16];
  // Four numbers of three digits and three dots make 15 characters at most, so the buffer
  // suffices. No terminator is written, as append gets the length.
  std::size_t n = 0;
  for (int i = 3; i >= 0; --i) {
    const unsigned v = octets[i];
    if (v >= 100) buffer[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buffer[n++] = static_cast<char>('0' + v / 10 % 10);
    buffer[n++] = static_cast<char>('0' + v % 10);
    if (i > 0) buffer[n++] = '.';
  }
  out->append(buffer, n);
  return yra::kOk;
}

yra::result_t CreateRequestParser(yra::clsid_t clsid, yra::IServiceLocator* locator, IRequestParser** out) noexcept {
  if (locator == nullptr || out == nullptr) return kRcInvalidArgument;
  RequestParser* parser = nullptr;
  const yra::string8_t* pattern = nullptr;
  yra::result_t r = yra::kOk;
  if (clsid == kClsidIpParser) {
    ModuleObject<IpParser>* object = nullptr;
    r = ModulePolicy::Create<IpParser>(locator, &object, locator);
    parser = object;
    pattern = &gIpv4Pattern;
  } else if (clsid == kClsidDomainParser) {
    ModuleObject<DomainParser>* object = nullptr;
    r = ModulePolicy::Create<DomainParser>(locator, &object, locator);
    parser = object;
    pattern = &gEmailPattern;
  } else {
    return kRcInvalidArgument;
  }
  if (yra::Failed(r)) return r;
  // The function is noexcept, so an exception leaving Init would end the process.
  try {
    r = parser->Init(*pattern);
  } catch (...) {
    // Copying the pattern can run out of memory.
    yra::TraceCurrentException(parser->Tracer(), "ratingcore::data::RequestParser::Init exception caught: ");
    r = kRcException;
  }
  if (yra::Failed(r)) {
    // This drops the only reference, which destroys the parser and leaves out unwritten.
    parser->Release();
    return r;
  }
  r = parser->QueryInterface(IRequestParser::kIid, reinterpret_cast<void**>(out));
  parser->Release();
  return r;
}

}  // namespace ratingcore::data
