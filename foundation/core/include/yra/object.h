#pragma once
// The object model shared by every module: reference-counted interfaces that
// answer queries for other interfaces by 32-bit id.
//
// Slot order is part of the contract between modules: every interface starts
// with AddRef, Release, QueryInterface and lists its own operations after them.
// No interface has a virtual destructor; an object destroys itself when its
// last reference is released. Reference counts change atomically, so objects
// may be shared between threads. No call made through these interfaces lets
// an exception leave the callee's module.

#include <cstddef>
#include <cstdint>

#include <yra/result.h>

namespace yra {

using iid_t = std::uint32_t;
using clsid_t = std::uint32_t;

// Interface ids used across the framework.
constexpr iid_t kIidObject = 0;
constexpr iid_t kIidObjectFactory = 0x80077A33;
constexpr iid_t kIidServiceLocator = 0x84B5BC07;
constexpr iid_t kIidAllocator = 0x9CCA5603;
constexpr iid_t kIidTracer = 0x6EF3329B;
constexpr iid_t kIidObjectFactoryRegistry = 0x0FF1D94D;
constexpr iid_t kIidServiceRegistry = 0x8E3F07A2;

struct IObject {
  static constexpr iid_t kIid = kIidObject;
  // Returns the new reference count.
  virtual std::uint32_t AddRef() = 0;
  // Returns the new reference count; at 0 the object has destroyed itself.
  virtual std::uint32_t Release() = 0;
  // For an implemented id: one new reference, *out set, 0 returned. Otherwise
  // 0x80000001 ("Interface not supported").
  virtual result_t QueryInterface(iid_t iid, void** out) = 0;

 protected:
  IObject() = default;
  IObject(const IObject&) = default;
  IObject& operator=(const IObject&) = default;
  ~IObject() = default;
};

struct IServiceLocator;

struct IObjectFactory : IObject {
  static constexpr iid_t kIid = kIidObjectFactory;
  // Builds one object on `locator` and answers `iid` with one reference for
  // the caller; a failure leaves *out without a new object.
  virtual result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) = 0;

 protected:
  ~IObjectFactory() = default;
};

struct IServiceLocator : IObject {
  static constexpr iid_t kIid = kIidServiceLocator;
  // `reserved` is 0 for a registered service; a non-zero value names a class
  // to create. Success: an AddRef'd interface in *out.
  virtual result_t GetInterface(iid_t iid, std::uint32_t reserved, void** out) = 0;

 protected:
  ~IServiceLocator() = default;
};

struct IAllocator : IObject {
  static constexpr iid_t kIid = kIidAllocator;
  virtual void* Allocate(std::size_t size) = 0;                 // block or null
  virtual void* Reallocate(void* block, std::size_t size) = 0;  // block or null
  virtual void Free(void* block) = 0;

 protected:
  ~IAllocator() = default;
};

// Trace levels written by the system.
constexpr std::int32_t kTraceBanner = 100;
constexpr std::int32_t kTraceError = 300;
constexpr std::int32_t kTraceWarning = 500;
constexpr std::int32_t kTraceInfo = 700;
constexpr std::int32_t kTraceSettings = 750;
constexpr std::int32_t kTraceDebug = 800;
constexpr std::int32_t kTraceAll = 1000;  // also the level of a growth request

struct ITracer : IObject {
  static constexpr iid_t kIid = kIidTracer;
  // With *buffer null: lends a buffer of at least `size` bytes for a record at
  // `level`; non-zero (and *buffer still null) when the level is not kept.
  // With *buffer non-null: grows it to at least `size` bytes, keeping the
  // bytes written (callers pass level 1000).
  virtual result_t AllocRecord(std::int32_t level, char** buffer, std::size_t size) = 0;
  // Takes the buffer back with `length` bytes of UTF-8 text as one record.
  virtual result_t SubmitRecord(char* buffer, std::size_t length) = 0;

 protected:
  ~ITracer() = default;
};

}  // namespace yra

// The entry point that every loadable module exports as "yraGetObjectFactory".
using yraGetObjectFactoryFn = yra::result_t (*)(yra::IServiceLocator* locator, std::uint32_t clsid,
                                                yra::IObjectFactory** out);
// The unload query a plug-in module exports as "yraCanUnloadModule": 0 when no
// object of the module is alive.
using yraCanUnloadModuleFn = std::int32_t (*)();
