// Item texts of every kind through both request parsers, and answer bytes
// through ExtractReputationVerdict. The input holds a count of items, each a
// kind byte, a length byte and that many text bytes, then the answer.
// Checks: whatever the parsers add goes out as exactly those queries (read
// back by the cloud client stand-in's request reader); an answer gives one
// of the module's codes and a verdict that fits it; nothing leaks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzz_support/heap_allocator.h>

#include "exchange.h"
#include "nbx_helper.h"
#include "request_parser.h"

namespace {

using namespace ratingcore;
using namespace ratingcore::data;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Accepts every record, so the trace lines are formatted too, and drops it.
class DiscardingTracer final : public yra::ITracer {
 public:
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t AllocRecord(std::int32_t, char** buffer, std::size_t size) override {
    void* grown = std::realloc(*buffer, size);
    if (grown == nullptr) return yra::kOutOfMemory;
    *buffer = static_cast<char*>(grown);
    return 0;
  }
  yra::result_t SubmitRecord(char* buffer, std::size_t) override {
    std::free(buffer);
    return 0;
  }
};

class Locator final : public yra::IServiceLocator {
 public:
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    if (iid == yra::kIidAllocator) return allocator.QueryInterface(iid, out);
    if (iid == yra::kIidTracer) {
      *out = static_cast<yra::ITracer*>(&tracer);
      return 0;
    }
    return yra::kNotFound;
  }
  fuzz_support::HeapAllocator allocator;
  DiscardingTracer tracer;
};

// Passes every query on and remembers it as the request will carry it.
class Recorder final : public INbxRequest {
 public:
  explicit Recorder(INbxHelper* helper) : helper_(helper) {}
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t Add(const yra::string8_t& query) override {
    const yra::result_t r = helper_->Add(query);
    if (r == kRcOk) queries.emplace_back(query.c_str());
    return r;
  }
  std::vector<std::string> queries;

 private:
  INbxHelper* helper_;
};

Locator gLocator;

struct Parsers {
  Parsers() {
    Check(CreateRequestParser(kClsidDomainParser, &gLocator, &domain) == 0);
    Check(CreateRequestParser(kClsidIpParser, &gLocator, &ip) == 0);
  }
  IRequestParser* domain = nullptr;
  IRequestParser* ip = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Parsers parsers;  // made once, as an engine makes them
  std::size_t at = 0;
  const std::size_t count = size > 0 ? data[at++] % 8 : 0;

  yra::ref_ptr<INbxHelper> request;
  Check(CreateNbxHelper(&gLocator, request.put()) == 0);
  Recorder recorder(request.get());
  for (std::size_t i = 0; i < count && at + 2 <= size; ++i) {
    const auto kind = static_cast<std::int32_t>(static_cast<std::int8_t>(data[at]));
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const ReputationRequestItem item{kind, yra::string8_t(reinterpret_cast<const char*>(data + at + 2), length)};
    at += 2 + length;
    for (IRequestParser* parser : {parsers.domain, parsers.ip})
      if (parser->CanParse(&item)) parser->Parse(&item, &recorder);
  }

  yra::vector_t<std::uint8_t> bytes;
  Check(request->GetSerializedRequest(&bytes) == kRcOk);
  Check(bytes.empty() == recorder.queries.empty());
  if (!bytes.empty()) {
    const auto sent = wire_hub::ReadRequest(bytes.begin(), bytes.end());
    Check(sent.has_value() && *sent == recorder.queries);
  }

  yra::ref_ptr<INbxHelper> answer;
  Check(CreateNbxHelper(&gLocator, answer.put()) == 0);
  yra::vector_t<std::uint8_t> answerBytes;
  yra::VectorAppendBytes(answerBytes, data + at, size - at);
  std::int32_t verdict = 77;
  const yra::result_t r = answer->ExtractReputationVerdict(&answerBytes, &verdict);
  if (r == kRcOk) {
    Check(answerBytes.empty() ? verdict == 77 : verdict == 3 || verdict == 4 || verdict == 6);
  } else if (r == kRcServerTimeout) {
    Check(verdict == 0);
  } else {
    Check(r == kRcNoVerdict);
    Check(verdict == 77 || verdict == 0);
  }
  return 0;
}
