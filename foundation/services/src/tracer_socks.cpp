/*
 * Wraps a tracer so that each non-null record submitted through it starts with a prefix, and wraps
 * a service locator so that requests for the tracer get a substitute. The two halves of tracing
 * depend on each other: AllocRecord asks for extra room in front of the caller's text, and
 * SubmitRecord fills that room. Both derive the room from the prefix's length, so the prefix must
 * not change while a record is lent out. The locator wrapper answers two interface ids itself and
 * forwards the others.
 */
#include <yra/tracer_socks.h>

#include <cstring>
#include <new>

#include <yra/exception_catch.h>
#include <yra/text.h>

namespace {

constexpr char kSource[] = "tracer_socks";

// The description as UTF-16; "Unknown description" when it cannot be made.
yra::string16_t Describe(const char* text) {
  // This runs while another error is being reported, so a failed conversion costs only the text
  // and the caller still throws its own exception with its own code.
  try {
    return yra::text::LocaleCStrToWide(text);
  } catch (...) {
    return yra::string16_t(u"Unknown description");
  }
}

}  // namespace

// ---- TracerSocks -----------------------------------------------------------

TracerSocks::TracerSocks(yra::IServiceLocator* locator)
    : services_(locator), prefix_(kPrefix) {
  tracer_ = yra::GetInterface<yra::ITracer>(locator);
}

TracerSocks::~TracerSocks() {
  // Members go in the order the wrapper was built on: the prefix, the
  // wrapped tracer, then the locator's services.
  prefix_ = yra::string8_t();
  if (tracer_ != nullptr) tracer_->Release();
}

TracerSocks* TracerSocks::Create(yra::IServiceLocator* locator) {
  yra::result_t rc;
  try {
    return new TracerSocks(locator);
  } catch (...) {
    // The tracing call needs the current exception, so it stays inside the handler; the new
    // exception is thrown after the handler has ended, carrying the result code.
    rc = yra::TraceCurrentExceptionViaLocator(locator, "Exception during object construction: ");
  }
  throw yra::SystemException(kSource, __LINE__,
                             Describe("TracerSocks:: Create() failed to create an object"), rc);
}

std::uint32_t TracerSocks::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint32_t TracerSocks::Release() {
  // fetch_sub returns the old count, hence the minus one. Acquire-release ordering makes the other
  // threads' last writes visible to the thread that deletes the object.
  std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

yra::result_t TracerSocks::QueryInterface(yra::iid_t iid, void** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  if (iid == yra::kIidObject || iid == yra::kIidTracer) {
    AddRef();
    *out = static_cast<yra::ITracer*>(this);
    return yra::kOk;
  }
  *out = nullptr;
  return yra::kInterfaceNotSupported;
}

yra::result_t TracerSocks::AllocRecord(std::int32_t level, char** buffer, std::size_t size) {
  if (buffer == nullptr) return yra::kInvalidArgument;
  const std::size_t gap = prefix_.size();
  // The caller's pointer lies past the gap, so growing a record means stepping back to the start
  // the wrapped tracer knows. With a gap of 8, a pointer at 1008 goes down as 1000, and a request
  // for 100 bytes becomes 108.
  char* real = *buffer != nullptr ? *buffer - gap : nullptr;
  // Checked by subtraction because size + gap could wrap: with a gap of 8, the largest size less 7
  // would become a request for 0 bytes.
  if (size > static_cast<std::size_t>(-1) - gap) {
    *buffer = nullptr;
    return yra::kOutOfMemory;
  }
  yra::result_t rc = tracer_->AllocRecord(level, &real, size + gap);
  // Only a plain success with a buffer hands the caller room after the gap;
  // "not kept" and refused growth leave it nothing to write into.
  *buffer = (rc == yra::kOk && real != nullptr) ? real + gap : nullptr;
  return rc;
}

yra::result_t TracerSocks::SubmitRecord(char* buffer, std::size_t length) {
  // Null has no gap in front of it, so it is passed on as it came and the wrapped tracer decides
  // the answer.
  if (buffer == nullptr) return tracer_->SubmitRecord(nullptr, length);
  const std::size_t gap = prefix_.size();
  char* real = buffer - gap;
  // The text already sits right behind the gap, so only the prefix is copied and the length grows
  // by the same amount.
  std::memcpy(real, prefix_.data(), gap);
  return tracer_->SubmitRecord(real, length + gap);
}

// ---- ServiceLocatorSocks ------------------------------------------------------

ServiceLocatorSocks::ServiceLocatorSocks(yra::IServiceLocator* locator, yra::ITracer* tracer)
    : services_(locator), substitute_(tracer) {
  substitute_->AddRef();
}

ServiceLocatorSocks::~ServiceLocatorSocks() { substitute_->Release(); }

ServiceLocatorSocks* ServiceLocatorSocks::Create(yra::IServiceLocator* locator,
                                                 yra::ITracer* tracer) {
  // Both arguments are checked before construction, since the constructor already calls AddRef on
  // the tracer.
  if (locator == nullptr)
    throw oem::helpers::LogicError(
        kSource, __LINE__, Describe("ServiceLocatorSocks::Create(): service locator requiered"),
        yra::kInvalidArgument);
  if (tracer == nullptr)
    throw oem::helpers::LogicError(
        kSource, __LINE__,
        Describe("ServiceLocatorSocks::Create(): what is these socks about without interface?"),
        yra::kInvalidArgument);
  yra::result_t rc;
  try {
    return new ServiceLocatorSocks(locator, tracer);
  } catch (...) {
    rc = yra::TraceCurrentExceptionViaLocator(locator, "Exception during object construction: ");
  }
  throw yra::SystemException(kSource, __LINE__,
                             Describe("ServiceLocatorSocks::Create(): failed to create an object"),
                             rc);
}

std::uint32_t ServiceLocatorSocks::AddRef() {
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t ServiceLocatorSocks::Release() {
  std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

yra::result_t ServiceLocatorSocks::QueryInterface(yra::iid_t iid, void** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  if (iid == yra::kIidObject || iid == yra::kIidServiceLocator) {
    AddRef();
    *out = static_cast<yra::IServiceLocator*>(this);
    return yra::kOk;
  }
  *out = nullptr;
  return yra::kInterfaceNotSupported;
}

yra::result_t ServiceLocatorSocks::GetInterface(yra::iid_t iid, std::uint32_t reserved, void** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  if (iid == yra::kIidTracer) {
    // The caller receives its own reference, separate from the one this object holds until its
    // destructor. The reserved value plays no part in this answer.
    substitute_->AddRef();
    *out = substitute_;
    return yra::kOk;
  }
  if (iid == yra::kIidServiceLocator) {
    // A component that asks for the locator continues with the unwrapped one.
    services_.locator->AddRef();
    *out = services_.locator;
    return yra::kOk;
  }
  return services_.locator->GetInterface(iid, reserved, out);
}
