// Typed interface lookups, module object creation, service holders.
#include <yra/interface_query.h>

#include <platform/dynlib.h>
#include <platform/errors.h>

#include <yra/exception_catch.h>
#include <yra/object_root.h>

namespace yra {

// Fetches interfaces from a locator or an object and creates objects through a module's exported
// factory function. The lookups throw on failure and treat success with a null pointer as failure,
// so their callers never get null; creation returns a code instead. LocatorServices acquires
// everything in its constructor, whereas StoreServiceStrategy fetches on first use and keeps the
// reference until its destructor.
void* GetInterfaceRaw(IServiceLocator* locator, iid_t iid) {
  if (locator == nullptr) throw GetInterfaceException(iid, kInvalidArgument);
  void* out = nullptr;
  const result_t r = locator->GetInterface(iid, 0, &out);
  if (Failed(r)) throw GetInterfaceException(iid, r);
  if (out == nullptr) throw GetInterfaceException(iid, kUnexpected);
  return out;
}

void* QueryInterfaceCastRaw(IObject* object, iid_t iid, int line) {
  void* out = nullptr;
  if (object == nullptr || Failed(object->QueryInterface(iid, &out)) || out == nullptr) {
    throw BadQueryInterfaceException(iid, line);
  }
  return out;
}

result_t CreateObjectFromModule(void* module, IServiceLocator* locator, iid_t iid, clsid_t clsid,
                                void** out) noexcept {
  try {
    auto entry = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(module, "yraGetObjectFactory"));
    // The last error must be read right after the failed lookup, before another system call can
    // overwrite it.
    if (entry == nullptr) return ResultFromWin32Error(platform::GetLastError());
    IObjectFactory* factory = nullptr;
    result_t r = entry(locator, clsid, &factory);
    // Success without a factory becomes an error here, which keeps the next line from calling
    // through null.
    if (Succeeded(r) && factory == nullptr) r = kUnexpected;
    if (Succeeded(r)) r = factory->CreateInstance(locator, iid, out);
    if (factory != nullptr) factory->Release();
    return r;
  } catch (...) {
    return ResultFromCurrentException();
  }
}

LocatorServices::LocatorServices(IServiceLocator* loc) {
  try {
    allocator = GetInterface<IAllocator>(loc);
    tracer = GetInterface<ITracer>(loc);
    loc->AddRef();
    locator = loc;
  } catch (...) {
    // A constructor that throws never gets its destructor run, so references already taken are
    // given back here.
    ReleaseInterfaceTriple(*this);
    throw;
  }
}

LocatorServices::~LocatorServices() { ReleaseInterfaceTriple(*this); }

StoreServiceStrategy::~StoreServiceStrategy() {
  if (tracer_) tracer_->Release();
  if (allocator_) allocator_->Release();
  if (locator_) locator_->Release();
}

// Each call asks the locator again and returns a new reference that the caller must release.
ITracer* StoreServiceStrategy::GetTracer() const {
  void* out = nullptr;
  if (locator_ == nullptr || Failed(locator_->GetInterface(kIidTracer, 0, &out)) || out == nullptr) {
    throw RuntimeError("object_base", 0, "GetTracer error: can't get interface");
  }
  return static_cast<ITracer*>(out);
}

ITracer* StoreServiceStrategy::GetCachedTracer() {
  // The member keeps the reference GetTracer returned and the destructor releases it, so callers
  // must not release the cached pointer.
  if (tracer_ == nullptr) tracer_ = GetTracer();
  return tracer_;
}

IAllocator* StoreServiceStrategy::GetCachedAllocator() {
  if (allocator_ == nullptr) {
    void* out = nullptr;
    if (locator_ == nullptr || Failed(locator_->GetInterface(kIidAllocator, 0, &out)) || out == nullptr) {
      throw RuntimeError("object_base", 0, "GetAllocator error: can't get interface");
    }
    allocator_ = static_cast<IAllocator*>(out);
  }
  return allocator_;
}

// Fills both caches up front, so later getter calls only read them. If the tracer lookup throws,
// the allocator stays cached.
void StoreServiceStrategy::AcquireAll() {
  GetCachedAllocator();
  GetCachedTracer();
}

}  // namespace yra
