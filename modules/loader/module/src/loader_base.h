// The working half of every loader object: finding an engine library through
// the plug-in records, loading it, creating an engine object in it, and
// giving objects back so that libraries are unloaded when they allow it.
//
// Contract:
// - Results: kLoaderOk or the codes of zep_engine/loader_api.h; framework
//   codes pass up unchanged. No exception leaves a public operation.
// - CreateDllInstance either succeeds with *out set and an entry recorded, or
//   fails with *out null, nothing recorded and the library unloaded again
//   (objects made before the failure are released before the library goes).
// - DestroyObject of an object this loader did not make returns
//   kLoaderObjectNotFound and releases nothing. A found object is released;
//   its library is unloaded when its "yraCanUnloadModule" exists and answers
//   0, else the entry stays (object cleared) until the loader goes.
// - Library file names taken from records must be bare names (no separator,
//   not "." or "..", not empty, no zero byte, at most
//   platform::kMaxFileNameBytes bytes); anything else is
//   kLoaderNoPluginInfo. The working folder from the caller or the records is
//   a folder used as given, never empty.
// - A library is loaded from what its file holds now (platform::
//   LoadModuleFile): when this process still has a library loaded from the
//   same path that an update has written anew since, from a copy of its own
//   beside the file. A copy that cannot be written answers as a write into
//   the temporary folder below, and so does a library file that the folder
//   refuses to the load (platform::ModuleFileLoad::refused_error: a folder
//   mounted "noexec", no access to the file, no descriptors left): access
//   denied, whatever the file holds. A file that is not a library, or one
//   that needs a symbol nobody has, is the library's failure (the platform's
//   code for a bad image).
// - A library from an update is unpacked (CRC-32 of its squeezed file checked
//   by the unsqueezer) into the temporary folder under a fresh name and moved
//   into place by rename, then loaded from there. A write that fails answers
//   WorkingFolderWriteResult (zep_engine/engine_api.h) of the system error,
//   with its text traced: out of space or access denied when the temporary
//   folder itself refused it (no room, a name taken, no access, no
//   descriptors), else kLoaderFailureBase | ZEP_ERROR_WRITE, as a squeezed
//   file that does not unpack answers.
// - A failure the library answers (its factory entry, the factory's
//   CreateInstance, its parent entry; for a holder, its object's
//   QueryInterface) is traced with the call that failed
//   and passed up unchanged, except out of space and access denied, which
//   become kLoaderNoEntryPoints: those two say that the working folder
//   refused a write of the loader's own, and code from an update can never
//   speak for the folder.
// - The destructor releases every recorded object and unloads every recorded
//   library without asking it.
// Threading: none inside; one thread at a time per loader.
#pragma once

#include <cstdint>
#include <vector>

#include <yra/interface_query.h>
#include <yra/object.h>

#include "engine_context.h"
#include "loader/records/plugin_records.h"
#include "zep_engine/engine_api.h"
#include "zep_engine/loader_api.h"

namespace zep_engine::loader {

// 0 read, 2 the section's data did not decode, 3 no memory for the storage,
// 7 the file cannot be opened or has no loadable section 0x300001.
constexpr std::int32_t kReadPluginInfoNotOpened = 7;
std::int32_t ReadPluginInfo(ZEPAllocator* allocator, const char16_t* path, nbx::PluginInfoList* infos);

// True for a bare file name: no separator, not "." or "..", not empty, no
// zero byte, no longer than a folder entry takes.
bool IsBareFileName(const char* name, std::size_t length);

class CZepLoaderBase {
 public:
  CZepLoaderBase(yra::IServiceLocator* locator, yra::IObject* parent);
  CZepLoaderBase(const CZepLoaderBase&) = delete;
  CZepLoaderBase& operator=(const CZepLoaderBase&) = delete;
  virtual ~CZepLoaderBase();

  yra::result_t CreateDllInstance(const char16_t* path, std::uint32_t clsid, yra::IObject** out) noexcept;
  yra::result_t DestroyObject(yra::IObject* object) noexcept;
  yra::result_t CreateFromBase(const EngineBasePaths* paths, std::uint32_t clsid, yra::IObject** out) noexcept;
  yra::result_t CreateFromUpdate(const EngineUpdatePaths* paths, std::uint32_t clsid, yra::IObject** out) noexcept;

  // For inspection (tests): the number of recorded entries.
  std::size_t LoadedCount() const noexcept { return loaded_.size(); }
  yra::IServiceLocator* Locator() const noexcept { return services_.locator; }

 protected:
  struct LoadedObject {
    yra::IObject* object;
    void** module;  // separately allocated cell holding the module handle
  };

  yra::result_t DestroyDllInstance(yra::IObject* object);
  yra::result_t ExtractPluginInfoFromBase(const char16_t* basePath, nbx::PluginInfoList* infos);
  yra::result_t ExtractPluginInfoFromUpdate(const char16_t* updDir, nbx::PluginInfoList* infos);
  yra::result_t LoadLoaderFromUpdate(const EngineUpdatePaths* paths, const nbx::PluginInfoList* infos,
                                     yra::IObject** out) noexcept;
  void Trace(std::int32_t level, const char* text, const char16_t* wide = nullptr) const noexcept;
  void TraceText(std::int32_t level, const char* text, const char* suffix) const noexcept;
  // Traces which of the library's calls failed (and the library's path,
  // when given), and answers its code, but kLoaderNoEntryPoints for the two
  // codes of a refused write.
  yra::result_t LibraryFailure(const char* call, const char16_t* path, yra::result_t code) const noexcept;

  yra::LocatorServices services_;
  std::vector<LoadedObject> loaded_;
  yra::IObject* parent_;
  GContextHolder contextHolder_;
  ZEPAllocator* allocator_;
  EngineContext* context_;
};

}  // namespace zep_engine::loader
