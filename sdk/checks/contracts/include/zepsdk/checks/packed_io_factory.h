// The packed-file reader's factory: the object of the outside module
// "bundle_reader" through which the anti-phishing engines read packed base
// files. The in-process engine creates it (class 0xF8A6F064, interface
// 0x5FD84AFF) and publishes it as service 0xF8A6F064 with that one
// interface id; the engines ask the service locator for it.
//
// Contract
// - IPackedIOFactory (interface id 0x5FD84AFF), after the three object
//   operations: two operations the system does not call, then Unpack(packed,
//   out): given a stream over a packed file (read from its start), *out
//   receives a new stream (one reference for the caller) over the unpacked
//   content, which supports Seek from the start, GetSize and Read. A failure
//   returns its code and leaves *out null.
// - Threading: any thread; each call works on its own streams.
#pragma once

#include <cstdint>

#include <yra/file_io.h>
#include <yra/object.h>

namespace zepsdk {

constexpr std::uint32_t kPackedIOFactoryClassId = 0xF8A6F064u;
constexpr std::uint32_t kPackedIOFactoryServiceId = 0xF8A6F064u;
// The module that offers it, by bare name.
constexpr char kBundleReaderModule[] = "bundle_reader";

struct IPackedIOFactory : yra::IObject {
  static constexpr yra::iid_t kIid = 0x5FD84AFFu;
  virtual yra::result_t Reserved03() = 0;
  virtual yra::result_t Reserved04() = 0;
  virtual yra::result_t Unpack(yra::IIO* packed, yra::IIO** out) = 0;  // 5

 protected:
  ~IPackedIOFactory() = default;
};

}  // namespace zepsdk
