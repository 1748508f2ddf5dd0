// What the SDK and the cloud modules (wire_hub, nbx_facade) exchange: the
// interfaces each side calls on the other and the records passed by pointer.
// The layouts are fixed between separately built modules.
//
// Contract
// - Every interface starts with the three yra::IObject operations; the
//   operations below follow in this order. No exception crosses them.
// - CacheIface (0xFD330CCE), offered by the SDK as service 0x93F2F96B when a
//   cloud cache size is set: answers kept under opaque byte keys.
//   Put(key, value, ttl) stores or replaces the answer for `ttl` seconds;
//   Get(key, out) copies a live answer into `out` (its old contents replaced)
//   or gives 0x8000004C; Delete is not offered (0x80000043). A key is the byte
//   range [begin, end); any length, 0 included.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/vector.h>

namespace zep::cloud {

// Service ids of what the SDK publishes for the cloud modules.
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

}  // namespace zep::cloud
