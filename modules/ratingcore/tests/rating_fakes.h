// Services for the module's unit tests: a locator that hands out a counting
// allocator, a recording tracer and, when given one, a cloud client facade;
// it can refuse each of them, or the allocator after a number of answers. A
// facade that records every request and answers with given bytes or a given
// code. Helpers for hexadecimal bytes and request items.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <cloud_client/client_facade.h>
#include <ratingcore/rating_api.h>
#include <yra/object.h>

#include "fake_services.h"

namespace rating_testing {

using loader_testing::FakeAllocator;
using loader_testing::FakeTracer;

// Characters that are not hexadecimal digits are skipped wherever they stand, even between the two
// digits of a byte: "0A 1f" gives 0A and 1F, and "A B" gives the single byte AB. A digit left
// without a partner at the end is dropped, so "ABC" also gives only AB.
inline std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  unsigned value = 0;
  int digits = 0;
  for (char c : hex) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) continue;
    value = value * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

inline std::string Hex(const std::uint8_t* first, const std::uint8_t* last) {
  std::string out;
  // Holds the longest piece, a space and two digits, with its terminating zero.
  char two[4];
  for (const std::uint8_t* p = first; p != last; ++p) {
    // The space goes before each byte but the first, so the text has none at its end; an empty
    // range gives an empty string.
    std::snprintf(two, sizeof two, p == first ? "%02X" : " %02X", *p);
    out += two;
  }
  return out;
}
inline std::string Hex(const std::vector<std::uint8_t>& v) { return Hex(v.data(), v.data() + v.size()); }
inline std::string Hex(const yra::vector_t<std::uint8_t>& v) { return Hex(v.begin(), v.end()); }

inline ratingcore::ReputationRequestList Items(const std::vector<std::pair<std::int32_t, std::string>>& items) {
  ratingcore::ReputationRequestList list;
  for (const auto& [kind, text] : items) {
    ratingcore::ReputationRequestItem item{kind, yra::string8_t(text.data(), text.size())};
    list.push_back(item);
  }
  return list;
}

struct FacadeCall {
  std::string service;
  std::vector<std::uint8_t> request;
  std::uint32_t timeout;
};

// The counter only records references: reaching zero deletes nothing, so the test owns the object
// and must keep it alive while callers hold it. The lock covers the recorded calls alone; set code
// and answer before other threads make requests.
class FakeFacade final : public cloud_client::INbxClientFacade {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == kIid) {
      AddRef();
      *out = static_cast<cloud_client::INbxClientFacade*>(this);
      return 0;
    }
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }
  yra::result_t MakeSyncRequest(const yra::string8_t& service, const std::uint8_t* first, const std::uint8_t* last,
                                std::uint32_t timeout, yra::vector_t<std::uint8_t>* response) override {
    {
      // Recorded before the code is looked at, so a refused request shows up in calls() too. The
      // bytes are copied, as the caller's range need not outlive the call.
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back(FacadeCall{std::string(service.data(), service.size()), {first, last}, timeout});
    }
    // A failure leaves the response untouched; a nonzero code that does not count as failed still
    // delivers the answer and is returned with it.
    if (yra::Failed(code)) return code;
    yra::VectorAppendBytes(*response, answer.data(), answer.size());
    return code;
  }
  // Gives a copy taken under the lock, so a test can walk it while further requests arrive.
  std::vector<FacadeCall> calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

  // Starts at 1 for the test's own reference; a value back at 1 shows that users released what
  // they took.
  std::atomic<std::uint32_t> refs{1};
  yra::result_t code = 0;
  std::vector<std::uint8_t> answer;

 private:
  std::mutex lock_;
  std::vector<FacadeCall> calls_;
};

class RatingLocator final : public yra::IServiceLocator {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == kIid) {
      AddRef();
      *out = static_cast<yra::IServiceLocator*>(this);
      return 0;
    }
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    *out = nullptr;
    if (iid == yra::kIidAllocator) {
      // Counts every allocator request, refused ones and those made before a refusal is set
      // included. With allocatorAnswersBeforeRefusal at 2, the requests seeing 0 and 1 are
      // answered, and the one seeing 2 and all later ones are refused.
      const int answered = allocatorAnswers_++;
      if (allocatorRefusal != 0 && answered >= allocatorAnswersBeforeRefusal) return allocatorRefusal;
      allocator.AddRef();
      *out = static_cast<yra::IAllocator*>(&allocator);
      return 0;
    }
    if (iid == yra::kIidTracer) {
      if (tracerRefusal != 0) return tracerRefusal;
      tracer.AddRef();
      *out = static_cast<yra::ITracer*>(&tracer);
      return 0;
    }
    // The facade adds the caller's reference itself. Without a facade the request ends in
    // kNotFound, like an unknown interface.
    if (iid == cloud_client::INbxClientFacade::kIid && facade != nullptr) return facade->QueryInterface(iid, out);
    return yra::kNotFound;
  }

  FakeAllocator allocator;
  FakeTracer tracer;
  // Not owned and no reference is taken: it must outlive its use through the locator.
  cloud_client::INbxClientFacade* facade = nullptr;
  // The allocator is refused with this code (when not 0) from its
  // (allocatorAnswersBeforeRefusal + 1)-th request on.
  yra::result_t allocatorRefusal = 0;
  int allocatorAnswersBeforeRefusal = 0;
  yra::result_t tracerRefusal = 0;
  std::atomic<std::uint32_t> refs{1};

 private:
  std::atomic<int> allocatorAnswers_{0};
};

// The trace lines at one level, in order.
inline std::vector<std::string> LinesAt(FakeTracer& tracer, std::int32_t level) {
  // Matches the level exactly, so lines of other levels, higher or lower, are left out.
  std::vector<std::string> out;
  for (const auto& line : tracer.lines())
    if (line.level == level) out.push_back(line.text);
  return out;
}

}  // namespace rating_testing
