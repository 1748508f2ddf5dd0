// The objects of the cloud modules "wire_hub" and "nbx_facade" that the SDK
// creates, publishes and calls, and the answer cache the SDK offers them.
//
// Contract
// - Every interface starts with the three yra::IObject operations; its own
//   operations follow in the order below. No exception crosses them.
// - Publication: the SDK creates each class of kWireHubClasses and
//   kFacadeClasses by class id through its module's yraGetObjectFactory and
//   registers it under its service id with its interface list (the classes
//   marked `factory` have their factory registered first). The modules find
//   each other's objects and the SDK's services in the same registry.
// - INbxClientConfig::Configure (of the client, class 0x0F278645): once,
//   after creation; a failure code fails the engine.
// - INbxClientControl::Stop (of the client): ends requests in flight (they
//   return) and refuses new ones; called once as the engine shuts down.
// - IUrlReputationServiceSetup::Setup: once, with UrlServiceSettings.
// - IUrlReputationService::Request(header, items, timeout ms, answers): all
//   URLs of one message; fills `answers` (empty on entry, its allocator the
//   caller's) with one answer per item in item order. 0x80000221 is a
//   time-out (answers that came may be there); other negative codes are
//   failures. A time-out of 0 means no limit. Entered from several threads
//   at once.
// - CacheIface (0xFD330CCE), the SDK's answer cache, service 0x93F2F96B
//   (registered only when a cache size is set): Put(key, value, ttl) stores
//   or replaces an answer for `ttl` seconds; Get(key, out) copies a live
//   answer into `out` (its old contents replaced) or gives 0x8000004C;
//   Delete is not offered (0x80000043). A key is the byte range
//   [begin, end); any length, 0 included.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cloud_client/records.h>
#include <yra/object.h>
#include <yra/vector.h>

namespace cloud_client {

// Services the SDK publishes for the cloud modules.
inline constexpr std::uint32_t kCacheServiceId = 0x93F2F96Bu;

struct CacheIface : yra::IObject {
  static constexpr yra::iid_t kIid = 0xFD330CCEu;
  virtual yra::result_t Put(const std::uint8_t* key_begin, const std::uint8_t* key_end,
                            const yra::vector_t<std::uint8_t>* value, const std::uint32_t* ttl_seconds) = 0;
  virtual yra::result_t Get(const std::uint8_t* key_begin, const std::uint8_t* key_end,
                            yra::vector_t<std::uint8_t>* out) = 0;
  virtual yra::result_t Delete(const std::uint8_t* key_begin, const std::uint8_t* key_end) = 0;

 protected:
  ~CacheIface() = default;
};

struct INbxClientConfig : yra::IObject {
  static constexpr yra::iid_t kIid = 0x6CA99C2Cu;
  virtual yra::result_t Configure(const NbxClientConfig* config) = 0;

 protected:
  ~INbxClientConfig() = default;
};

struct INbxClientControl : yra::IObject {
  static constexpr yra::iid_t kIid = 0xFE614BF3u;
  virtual yra::result_t Stop() = 0;

 protected:
  ~INbxClientControl() = default;
};

struct IUrlReputationServiceSetup : yra::IObject {
  static constexpr yra::iid_t kIid = 0x2D238B8Fu;
  virtual yra::result_t Setup(const UrlServiceSettings* settings) = 0;

 protected:
  ~IUrlReputationServiceSetup() = default;
};

struct IUrlReputationService : yra::IObject {
  static constexpr yra::iid_t kIid = 0xBB0E6A76u;
  virtual yra::result_t Request(const UrlReputationItem* header, const yra::vector_t<UrlReputationItem>* items,
                                std::uint32_t timeoutMs, yra::vector_t<UrlReputationAnswer>* answers) = 0;

 protected:
  ~IUrlReputationService() = default;
};

// One class the SDK creates from a cloud module and publishes.
struct PublishedClass {
  std::uint32_t classId;
  std::uint32_t createIid;  // 0: the object itself
  bool factory;             // the module's factory is registered first
  std::uint32_t iidCount;
  std::uint32_t iids[6];
};

inline constexpr std::uint32_t kWireHubClassId = 0x2BCEB3A9u;
inline constexpr std::uint32_t kWireHubIid = 0x7916923Bu;
inline constexpr std::uint32_t kClientClassId = 0x0F278645u;
inline constexpr std::uint32_t kUrlServiceClassId = 0x2AF01C8Cu;
inline constexpr std::uint32_t kPermissionProviderClassId = 0xC9801B67u;
inline constexpr std::uint32_t kFacadeTransportClassId = 0x70B61075u;

// What "wire_hub" publishes: its network services.
inline constexpr PublishedClass kWireHubClasses[] = {
    {kWireHubClassId, kWireHubIid, false, 1, {kWireHubIid}},
};

// What "nbx_facade" publishes, in the order the SDK creates it.
inline constexpr PublishedClass kFacadeClasses[] = {
    {0x9EE11D29u, 0xB90338B2u, false, 1, {0xB90338B2u}},
    {0x1290B372u, 0x747F0FDEu, false, 1, {0x747F0FDEu}},
    {0x15902EECu, 0xD96CEA39u, false, 1, {0xD96CEA39u}},
    {0x0CB6A5C5u, 0x3E9EDEF6u, false, 1, {0x3E9EDEF6u}},
    {0xEDE8B8B2u, 0x89AAB616u, false, 1, {0x89AAB616u}},
    {0x59B7B6F6u, 0x89AAB616u, false, 1, {0x89AAB616u}},
    {kClientClassId, 0, false, 6, {0xAAC11FE1u, 0xC439CE7Au, 0xD5505930u, 0xA4F12C26u, 0x32DE8FE2u, 0x3B2D210Du}},
    {kUrlServiceClassId, IUrlReputationService::kIid, false, 1, {IUrlReputationService::kIid}},
    {kPermissionProviderClassId, 0, true, 1, {0x33CCE1BFu}},
    {0xB231FC19u, 0, true, 5, {0xA791CE78u, 0x87E475ABu, 0x4C28270Du, 0xCCB43873u, 0x6B8F57FDu}},
    {0xB280667Au, 0, true, 4, {0x2702A491u, 0x2BE8AB19u, 0x7A28F295u, 0x4093CB38u}},
    {0x54C65C74u, 0, true, 1, {0x850E5478u}},
    {kFacadeTransportClassId, 0xEAFD34BFu, false, 1, {0xEAFD34BFu}},
};

}  // namespace cloud_client
