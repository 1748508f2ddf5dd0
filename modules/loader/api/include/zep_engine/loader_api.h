// The interfaces of the engine loader module "zep-loader-5-7-0".
//
// Contract:
// - The module exports only yraGetObjectFactory and yraCanUnloadModule.
//   Class 0x64921c04 makes the factory of the version-1 loader (IZepLoader),
//   class 0x15824474 that of the version-2 loader (IZepLoaderV2); any other
//   class id gives null and 0x80000043.
// - Loader operations answer kLoaderOk (0x20000000) on success and
//   0xa0000000 | n on failure (codes below); framework codes (0x8000xxxx) are
//   passed up unchanged. No exception leaves a loader operation.
// - The path records belong to the caller and are only read during a call.
// - A version-2 loader hands out holders (IZepObjectHolder<I>, one id for
//   every I): GetObject / GetObjectPtr give the engine interface without a
//   new reference; the holder's last Release gives the engine object back to
//   its loader, which unloads the library once the library allows it.
// Threading: reference counts are atomic; the operations of one loader (and
// the release of its holders) must not run at the same time on different
// threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/object.h>

namespace zep_engine::loader {

// Class ids of the loader module.
constexpr yra::clsid_t kClsidLoaderV1 = 0x64921C04;
constexpr yra::clsid_t kClsidLoaderV2 = 0x15824474;

// Class ids asked of engine libraries.
constexpr yra::clsid_t kClsidEngine = 0xFADF7FC2;
constexpr yra::clsid_t kClsidVortel = 0x7461FE9F;
constexpr yra::clsid_t kClsidQuarantine = 0xB978BFFD;
constexpr yra::clsid_t kClsidUpdateLoader = 0xDBEF1827;

// Result codes of the loader's operations.
constexpr yra::result_t kLoaderOk = yra::MakeResult(0x20000000);
constexpr yra::result_t kLoaderInvalidArgument = yra::MakeResult(0xA0000001);
constexpr yra::result_t kLoaderException = yra::MakeResult(0xA0000003);
constexpr yra::result_t kLoaderNoEntryPoints = yra::MakeResult(0xA00000C8);
constexpr yra::result_t kLoaderNoPluginInfo = yra::MakeResult(0xA00000CB);
constexpr yra::result_t kLoaderObjectNotFound = yra::MakeResult(0xA00000CC);
constexpr yra::result_t kLoaderUnpackFailed = yra::MakeResult(0xA00000FF);
constexpr std::uint32_t kLoaderFailureBase = 0xA0000000u;

// The bases' storage file and, optionally, the folder of the engine
// libraries (null: taken from the plug-in information).
struct EngineBasePaths {
  const char16_t* basePath;
  const char16_t* workingDir;
};

// An unpacked update's folder and a folder where a library may be unpacked.
struct EngineUpdatePaths {
  const char16_t* updDir;
  const char16_t* tempDir;
};

static_assert(sizeof(EngineBasePaths) == 16 && offsetof(EngineBasePaths, workingDir) == 8, "EngineBasePaths layout");
static_assert(sizeof(EngineUpdatePaths) == 16 && offsetof(EngineUpdatePaths, tempDir) == 8, "EngineUpdatePaths layout");

struct IZepLoader : yra::IObject {
  static constexpr yra::iid_t kIid = 0x73B08CCD;
  virtual yra::result_t CreateEngine(const EngineBasePaths* paths, yra::IObject** out) = 0;               // 3
  virtual yra::result_t CreateEngineFromUpdate(const EngineUpdatePaths* paths, yra::IObject** out) = 0;   // 4
  virtual yra::result_t CreateVortel(const EngineBasePaths* paths, yra::IObject** out) = 0;               // 5
  virtual yra::result_t CreateQuarantine(const EngineBasePaths* paths, yra::IObject** out) = 0;           // 6
  virtual yra::result_t DestroyEngine(yra::IObject* object) = 0;                                          // 7
  virtual yra::result_t DestroyEngineFromUpdate(yra::IObject* object) = 0;                                // 8
  virtual yra::result_t DestroyVortel(yra::IObject* object) = 0;                                          // 9
  virtual yra::result_t DestroyQuarantine(yra::IObject* object) = 0;                                      // 10

 protected:
  ~IZepLoader() = default;
};

constexpr yra::iid_t kIidObjectHolder = 0x413C5333;

template <class I>
struct IZepObjectHolder : yra::IObject {
  static constexpr yra::iid_t kIid = kIidObjectHolder;
  virtual I* GetObject() = 0;     // 3
  virtual I* GetObjectPtr() = 0;  // 4

 protected:
  ~IZepObjectHolder() = default;
};

}  // namespace zep_engine::loader

// The engine interfaces the holders carry (slots in engine_api.h).
namespace zep_engine {
struct IZEPEngine;
struct IZEPVortel;
struct IZEPEngineCompiler;
namespace zep_engine550 {
struct IZEPEngine;
}
namespace zep_engine531 {
struct IZEPEngine;
}
namespace zep_engine554 {
struct IZEPVortel;
}
namespace quarantine {
struct IZEPQuarantine;
}
}  // namespace zep_engine

namespace zep_engine::loader {

struct IZepLoaderV2 : yra::IObject {
  static constexpr yra::iid_t kIid = 0xFFB5AC15;
  virtual yra::result_t SetLogLevel(std::int32_t level) = 0;  // 3
  virtual yra::result_t CreateVortel554ObjectHolder(const EngineBasePaths* paths,
                                                    IZepObjectHolder<zep_engine554::IZEPVortel>** out) = 0;  // 4
  virtual yra::result_t CreateZepEngine550ObjectHolder(const EngineBasePaths* paths,
                                                       IZepObjectHolder<zep_engine550::IZEPEngine>** out) = 0;  // 5
  virtual yra::result_t CreateZepEngine531ObjectHolder(const EngineBasePaths* paths,
                                                       IZepObjectHolder<zep_engine531::IZEPEngine>** out) = 0;  // 6
  virtual yra::result_t CreateVortelObjectHolder(const EngineBasePaths* paths,
                                                 IZepObjectHolder<IZEPVortel>** out) = 0;  // 7
  virtual yra::result_t CreateQuarantineObjectHolder(const EngineBasePaths* paths,
                                                     IZepObjectHolder<quarantine::IZEPQuarantine>** out) = 0;  // 8
  virtual yra::result_t CreateZepEngineObjectHolderEx(const EngineUpdatePaths* paths,
                                                      IZepObjectHolder<IZEPEngineCompiler>** out) = 0;  // 9
  virtual yra::result_t CreateZepEngineObjectHolder(const EngineBasePaths* paths,
                                                    IZepObjectHolder<IZEPEngine>** out) = 0;  // 10

 protected:
  ~IZepLoaderV2() = default;
};

}  // namespace zep_engine::loader
