// The packed-file reader stand-in's one class: the packed-I/O factory
// (class 0xF8A6F064, interface 0x5FD84AFF; zepsdk/checks/packed_io_factory.h).
//
// Contract
// - PackedIOFactory answers interface ids 0 and 0x5FD84AFF; any other id
//   gives 0x80000001 and a null out pointer. Its two operations that the
//   system does not call answer 0x80000042.
// - Unpack: a null stream or out pointer gives 0x80000046; otherwise the
//   bundle is unpacked into a content stream (unpack.h), or its failure
//   code is returned with *out null. The largest base is the setting
//   (settings.h) taken when the factory was made.
// - ClassFactory::CreateInstance makes a new PackedIOFactory (one reference
//   for the caller, counted among the module's live objects). The test
//   switch create-fail (switches.h) makes it answer that code instead.
// - Threading: any thread; the objects keep no state that calls change.
#pragma once

#include <atomic>

#include <yra/object.h>
#include <zepsdk/checks/packed_io_factory.h>

#include "settings.h"
#include "switches.h"

namespace bundle_reader {

class PackedIOFactory : public zepsdk::IPackedIOFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  PackedIOFactory(yra::IServiceLocator*, const Settings& settings, const Switches& switches) noexcept
      : settings_(settings), switches_(switches) {}

  yra::result_t Reserved03() override { return yra::kNotSupported; }
  yra::result_t Reserved04() override { return yra::kNotSupported; }
  yra::result_t Unpack(yra::IIO* packed, yra::IIO** out) override;
  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  const Settings settings_;
  const Switches switches_;
  std::atomic<std::uint32_t> unpacks_{0};
};

class ClassFactory : public yra::IObjectFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  yra::result_t CreateInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) override;
  void* FindInterface(yra::iid_t iid) noexcept;
};

}  // namespace bundle_reader
