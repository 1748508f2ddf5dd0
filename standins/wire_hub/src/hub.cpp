/*
 * Answers a request by decoding its bytes, looking up each entry in the rule table and encoding
 * the results in request order. The service name picks one of two packet formats, one for
 * addresses and domains and one for URLs. The table is const and filled in the constructor, so an
 * existing object never sees later changes to the rules.
 */
#include "hub.h"

#include <string_view>
#include <vector>

#include <wutils/error.h>
#include <yra/exception_catch.h>

#include "exchange.h"
#include "url_exchange.h"

namespace wire_hub {

void* WireHub::FindInterface(yra::iid_t iid) noexcept {
  // Converted to IWireHub before it becomes void*: the class has two bases, and a void* keeps no
  // type by which to adjust the pointer later.
  if (iid == yra::kIidObject || iid == IWireHub::kIid) return static_cast<IWireHub*>(this);
  return nullptr;
}

yra::result_t WireHub::Exchange(const char* service, const std::uint8_t* first, const std::uint8_t* last,
                                std::uint32_t, yra::vector_t<std::uint8_t>* answer) {
  try {
    if (service == nullptr || answer == nullptr) return yra::kInvalidArgument;
    const std::string_view name(service);
    if (name == "zep") {
      const auto queries = ReadRequest(first, last);
      if (!queries) return yra::kInvalidArgument;
      std::vector<AnswerCode> codes;
      codes.reserve(queries->size());
      for (const std::string& q : *queries) codes.push_back(rules_.Answer(q));
      answer->clear();
      WriteAnswer(*queries, codes, answer);
      return yra::kOk;
    }
    if (name == kUrlServiceName) {
      const auto urls = ReadUrlRequest(first, last);
      if (!urls) return yra::kInvalidArgument;
      std::vector<UrlAnswer> answers;
      answers.reserve(urls->size());
      for (const std::string& url : *urls) answers.push_back(rules_.AnswerUrl(url));
      // Cleared only after decoding and lookup have succeeded, so a refused request leaves the
      // caller's bytes alone. WriteUrlAnswer appends, so old bytes would otherwise stand before
      // the packet.
      answer->clear();
      WriteUrlAnswer(answers, answer);
      return yra::kOk;
    }
    return yra::kNotSupported;
  } catch (const ZEPErrorException&) {
    // This handler must stand before the catch-all, which would otherwise take these exceptions
    // too.
    return yra::kOutOfMemory;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

namespace {

yra::result_t MakeHub(yra::IServiceLocator* locator, const cloud_client::PublishedClass* published, yra::iid_t iid,
                      void** out, bool block) {
  return MakeCloudObject<WireHub>(locator, published->classId, iid, out, block);
}

}  // namespace

yra::result_t GetHubClassFactory(yra::IServiceLocator* locator, yra::clsid_t clsid,
                                 yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  for (const auto& published : cloud_client::kWireHubClasses)
    if (published.classId == clsid) return CreateCloudClassFactory(locator, &published, &MakeHub, out);
  return yra::kNotImplemented;
}

}  // namespace wire_hub
