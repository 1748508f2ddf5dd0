// Wrappers put between the engine loader module and the real tracer:
// TracerSocks writes "ZEP_ENGINE: " in front of every line without copying
// it; ServiceLocatorSocks answers the tracer interface with a substitute and
// forwards every other request to the locator it wraps.
//
// Contract
// - TracerSocks::AllocRecord asks the wrapped tracer for size + 12 bytes at
//   the same level (a growth request first moves the caller's pointer back to
//   the real start). Only when the answer is 0 and a buffer came back does the
//   caller get a pointer 12 bytes into it; with any other answer the caller
//   gets a null buffer (a refused growth leaves the lent buffer with the
//   wrapped tracer as it was; the caller keeps its own pointer to it). The
//   wrapped tracer's answer is returned unchanged.
// - TracerSocks::SubmitRecord writes the prefix into the gap, adds 12 to the
//   length and passes the real buffer on; a null buffer is passed on as is.
// - ServiceLocatorSocks::GetInterface: a null out gives 0x80000046; the
//   tracer id gives the substitute, the locator id the wrapped locator itself
//   (not the wrapper); every other id goes to the wrapped locator unchanged.
// - Both answer QueryInterface for 0 and their own interface id; any other id
//   clears *out and gives 0x80000001. Both count among the module's live
//   objects. Create failures: TracerSocks "TracerSocks:: Create() failed to
//   create an object" (yra::SystemException); ServiceLocatorSocks a null
//   locator or tracer raises oem::helpers::LogicError 0x80000046 with
//   "ServiceLocatorSocks::Create(): service locator requiered" / "...what is
//   these socks about without interface?", a failed construction
//   yra::SystemException "ServiceLocatorSocks::Create(): failed to create an
//   object". Construction failures are traced through the creating locator's
//   tracer with "Exception during object construction: ".
// - Threading: fields are fixed after Create and counts are atomic; every
//   call may come from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <yra/exception.h>
#include <yra/interface_query.h>
#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/string.h>

namespace oem::helpers {

// A broken precondition of a caller, with a result code.
class LogicError : public yra::ExceptionBase<LogicError, yra::ResultCodeException> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "LogicError"; }
};

}  // namespace oem::helpers

class TracerSocks final : public yra::ITracer {
 public:
  static constexpr char kPrefix[] = "ZEP_ENGINE: ";
  static constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;  // 12

  // An AddRef'd wrapper over the locator's tracer.
  static TracerSocks* Create(yra::IServiceLocator* locator);

  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override;
  yra::result_t AllocRecord(std::int32_t level, char** buffer, std::size_t size) override;
  yra::result_t SubmitRecord(char* buffer, std::size_t length) override;

  yra::ITracer* Wrapped() const noexcept { return tracer_; }

 private:
  explicit TracerSocks(yra::IServiceLocator* locator);
  ~TracerSocks();

  yra::detail::ObjectModuleAutoLock counted_;
  yra::LocatorServices services_;
  yra::ITracer* tracer_ = nullptr;
  yra::string8_t prefix_;
  std::atomic<std::uint32_t> refs_{1};
};

class ServiceLocatorSocks final : public yra::IServiceLocator {
 public:
  // An AddRef'd wrapper of `locator` answering the tracer id with `tracer`.
  static ServiceLocatorSocks* Create(yra::IServiceLocator* locator, yra::ITracer* tracer);

  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override;
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t reserved, void** out) override;

 private:
  ServiceLocatorSocks(yra::IServiceLocator* locator, yra::ITracer* tracer);
  ~ServiceLocatorSocks();

  yra::detail::ObjectModuleAutoLock counted_;
  yra::LocatorServices services_;
  yra::ITracer* substitute_;
  std::atomic<std::uint32_t> refs_{1};
};
