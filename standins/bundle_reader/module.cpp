// The packed-file reader stand-in "bundle_reader": the packed-I/O factory
// behind its two entry points. No exception leaves the module.
#include <chrono>
#include <thread>
#include <new>

#include <yra/object.h>
#include <yra/object_root.h>

#include "factory.h"
#include "switches.h"
#include "unpack.h"

namespace bundle_reader {

yra::result_t PackedIOFactory::Unpack(yra::IIO* packed, yra::IIO** out) {
  if (out != nullptr) *out = nullptr;
  if (packed == nullptr || out == nullptr) return yra::kInvalidArgument;
  // Only calls with both pointers given are counted, starting at 1. The atomic gives concurrent
  // calls different numbers, so with unpack-fail=2 the second counted call fails and the third
  // goes through again. Relaxed order is enough because the counter guards no other data.
  const std::uint32_t n = unpacks_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (switches_.unpackFail != 0 && n == switches_.unpackFail) return switches_.unpackFailCode;
  return UnpackBundle(packed, settings_, switches_, out);
}

void* PackedIOFactory::FindInterface(yra::iid_t iid) noexcept {
  return iid == yra::kIidObject || iid == kIid ? static_cast<zepsdk::IPackedIOFactory*>(this) : nullptr;
}

yra::result_t ClassFactory::CreateInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  try {
    // One snapshot serves the delay, the failure code and the new factory, so a change of the
    // environment during the wait can't mix two sets of switches.
    const Switches switches = CurrentSwitches();
    // The wait comes before the create-fail check, so both switches together give a late failure.
    if (switches.createDelayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(switches.createDelayMs));
    if (switches.createFail != 0) return switches.createFail;
    auto* object = yra::SimpleObjectFactory::New<PackedIOFactory>(locator, CurrentSettings(), switches);
    // QueryInterface takes the caller's reference and Release drops the one from creation. With an
    // unknown iid no caller's reference exists, so the Release destroys the object.
    const yra::result_t r = object->QueryInterface(iid, out);
    object->Release();
    return r;
  } catch (const std::bad_alloc&) {
    return yra::kOutOfMemory;
  } catch (...) {
    return yra::kUnexpected;
  }
}

void* ClassFactory::FindInterface(yra::iid_t iid) noexcept {
  return iid == yra::kIidObject || iid == yra::kIidObjectFactory ? static_cast<yra::IObjectFactory*>(this) : nullptr;
}

}  // namespace bundle_reader

#define BUNDLE_READER_EXPORT extern "C" __attribute__((visibility("default")))

BUNDLE_READER_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t clsid,
                                                       yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  if (clsid != zepsdk::kPackedIOFactoryClassId) return yra::kNotImplemented;
  // The function is noexcept, so an exception that got past this block would end the process.
  try {
    *out = yra::SimpleObjectFactory::New<bundle_reader::ClassFactory>();
    return yra::kOk;
  } catch (...) {
    return yra::kOutOfMemory;
  }
}

BUNDLE_READER_EXPORT std::int32_t yraCanUnloadModule() noexcept { return yra::CanUnloadModule(); }
