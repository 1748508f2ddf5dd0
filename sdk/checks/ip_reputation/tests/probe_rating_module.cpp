// Small stand-ins for the reputation module, one build per way it can fail
// the SDK: no entry point (PROBE_NO_ENTRY), a factory lookup, a
// CreateInstance or an Init that refuses with a given code
// (PROBE_FACTORY_REFUSES, PROBE_CREATE_REFUSES, PROBE_INIT_REFUSES), and,
// without any of these, an engine that answers what the item's text asks
// for: "<module result in hex>/<verdict>". Every build records what it was
// given and counts its live objects and the references on its factory,
// read through the export probe_record().
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ratingcore/rating_api.h>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

#include "probe_record_layout.h"

namespace {

ProbeRecord gRecord{};

class Engine final : public ratingcore::IRatingCore {
 public:
  Engine() { ++gRecord.live; }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) {
      --gRecord.live;
      delete this;
    }
    return left;
  }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == kIid) {
      AddRef();
      *out = static_cast<ratingcore::IRatingCore*>(this);
      return 0;
    }
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }
  yra::result_t Init(const ratingcore::RatingCoreParams* params) override {
    std::memcpy(gRecord.params, params, sizeof gRecord.params);
    ++gRecord.inits;
#ifdef PROBE_INIT_REFUSES
    return yra::MakeResult(PROBE_INIT_REFUSES);
#else
    return ratingcore::kRcOk;
#endif
  }
  yra::result_t Check(const ratingcore::ReputationRequestList* items, std::uint32_t timeout,
                      std::int32_t* verdict) override {
    ++gRecord.checks;
    gRecord.items = items->size();
    gRecord.timeout = timeout;
    *verdict = 77;
    if (items->empty()) return ratingcore::kRcNoVerdict;
    const ratingcore::ReputationRequestItem& item = (*items)[0];
    gRecord.kind = item.kind;
    gRecord.textSize = item.text.size();
    std::memset(gRecord.text, 0, sizeof gRecord.text);
    std::memcpy(gRecord.text, item.text.data(), std::min(item.text.size(), sizeof gRecord.text - 1));
    const std::string text(item.text.data(), item.text.size());
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return ratingcore::kRcNoVerdict;
    *verdict = std::atoi(text.c_str() + slash + 1);
    return static_cast<yra::result_t>(std::strtoul(text.substr(0, slash).c_str(), nullptr, 16));
  }

 private:
  std::atomic<std::uint32_t> refs_{1};
};

class Factory final : public yra::IObjectFactory {
 public:
  std::uint32_t AddRef() override { return static_cast<std::uint32_t>(++gRecord.factoryRefs); }
  std::uint32_t Release() override { return static_cast<std::uint32_t>(--gRecord.factoryRefs); }
  yra::result_t QueryInterface(yra::iid_t, void** out) override {
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }
  yra::result_t CreateInstance(yra::IServiceLocator*, yra::iid_t iid, void** out) override {
    *out = nullptr;
#ifdef PROBE_CREATE_REFUSES
    (void)iid;
    return yra::MakeResult(PROBE_CREATE_REFUSES);
#else
    Engine* engine = new Engine;
    const yra::result_t r = engine->QueryInterface(iid, out);
    engine->Release();
    return r;
#endif
  }
};

Factory gFactory;

}  // namespace

PROBE_EXPORT const ProbeRecord* probe_record() { return &gRecord; }

#ifndef PROBE_NO_ENTRY
PROBE_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t clsid, yra::IObjectFactory** out) {
  *out = nullptr;
#ifdef PROBE_FACTORY_REFUSES
  (void)clsid;
  return yra::MakeResult(PROBE_FACTORY_REFUSES);
#else
  if (clsid != ratingcore::kClsidRatingCore) return yra::kNotImplemented;
  gFactory.AddRef();
  *out = &gFactory;
  return 0;
#endif
}
#endif

PROBE_EXPORT std::int32_t yraCanUnloadModule() { return gRecord.live.load() == 0 ? 0 : 1; }
