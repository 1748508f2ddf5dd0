/*
 * Loads engine libraries, creates their objects and keeps track of both until they are given back.
 * One path reads the plugin records from the bases file and loads the library they name from a
 * working folder; the other reads them from an update folder and first unpacks the library into a
 * temporary folder. Both end in CreateDllInstance, which appends the object and its library handle
 * to loaded_. DestroyObject or the destructor later releases the object before its library,
 * because the object's code lives there. Failures are traced and answered as result codes, and the
 * allocator comes from the shared engine context.
 */
#include "loader_base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <platform/dynlib.h>
#include <platform/errors.h>
#include <platform/file.h>
#include <yra/string.h>
#include <yra/text.h>
#include <yra/trace_stream.h>

#include "loader/fstorage/fstorage.h"
#include "loader/sqz/plugin_info.h"
#include "loader/sqz/sqz.h"
#include "loader/sqz/tracer.h"
#include "loader/util/dirs.h"
#include "loader/util/text_alloc.h"
#include "wutils/error.h"

namespace zep_engine::loader {
namespace {

constexpr std::uint32_t kPluginInfoSection = 0x300001;

// Both characters count whatever the host uses, so a recorded name such as "..\engine.dll" is
// refused even where a backslash is an ordinary character in file names.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::size_t WideLength(const char16_t* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A NUL-terminated UTF-16 path as the platform layer takes it.
bool HostPath(const char16_t* path, std::string* out) {
  // The path must not be null, since its length is measured at once; both callers have checked
  // that before.
  return yra::text::Utf16RangeToUtf8(path, path + WideLength(path), *out) == yra::kOk;
}

// True when nothing at all is at `path`: no bases file yet.
bool NoSuchFile(const char16_t* path) {
  std::string host;
  platform::FileStatus status;
  // Only ENOENT answers true. A path that cannot be converted, or a status call that fails for
  // another reason, answers false, so the caller goes on to the real open and reports that
  // failure.
  return HostPath(path, &host) && platform::GetStatus(host, &status) == ENOENT;
}

// The text of an octet string (bytes, no terminator).
std::string Text(const nbx::OctetString& s) { return std::string(s.c_str() != nullptr ? s.c_str() : "", s.GetLength()); }

// Frees a module cell and, when it holds one, the library.
void FreeCell(void** cell) {
  // Takes over the cell: the caller must drop its pointer afterwards. A cell whose load failed
  // holds null, and then only the cell itself is deleted.
  if (cell == nullptr) return;
  if (*cell != nullptr) platform::FreeModule(*cell);
  delete cell;
}

}  // namespace

bool IsBareFileName(const char* name, std::size_t length) {
  // A name longer than any folder entry takes is the record's fault, not
  // the folder's that would refuse it.
  if (name == nullptr || length == 0 || length > platform::kMaxFileNameBytes) return false;
  // The length is counted but later users stop at the terminator: "a.so", a zero byte and "x"
  // would be checked as one name and opened as "a.so".
  if (std::memchr(name, 0, length) != nullptr) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (IsSeparator(name[i])) return false;
  // "." and ".." contain no separator, so the loop lets them through, yet they name folders.
  // Longer runs such as "..." are ordinary names and pass.
  if (length == 1 && name[0] == '.') return false;
  if (length == 2 && name[0] == '.' && name[1] == '.') return false;
  return true;
}

// Answers 0 when the records were decoded, 2 when decoding failed, 3 when no storage object could
// be made, and kReadPluginInfoNotOpened when the file or its section cannot be opened or loaded.
// The storage is a plain handle without a destructor, so each way out has to free it, and only
// after the decode, which reads from the section's own data.
std::int32_t ReadPluginInfo(ZEPAllocator* allocator, const char16_t* path, nbx::PluginInfoList* infos) {
  fstorage_t* storage = fstorage_create(allocator);
  if (storage == nullptr) return 3;
  if (fstorage_connect(storage, path, 0, 0x1ff, kFstorageModeRead, nullptr) != FSTORAGE_OK) {
    fstorage_free(storage);
    return kReadPluginInfoNotOpened;
  }
  fstorage_section_t* section = fstorage_get_section(storage, kPluginInfoSection);
  if (section == nullptr || fstorage_section_load(section) != FSTORAGE_OK) {
    fstorage_free(storage);
    return kReadPluginInfoNotOpened;
  }
  nbx::DecodeResult r{-1, 0};
  try {
    infos->ResetReadState();
    r = infos->Read(fstorage_section_data(section), static_cast<std::size_t>(fstorage_section_size(section)));
  } catch (...) {
    // Frees the handle before passing the exception on; the caller never sees the storage and
    // could not do it.
    fstorage_free(storage);
    throw;
  }
  fstorage_free(storage);
  return r.status != 0 ? 2 : 0;
}

CZepLoaderBase::CZepLoaderBase(yra::IServiceLocator* locator, yra::IObject* parent)
    : services_(locator),
      parent_(parent),
      contextHolder_(services_.allocator, services_.tracer),
      allocator_(nullptr),
      context_(contextHolder_.Context()) {
  // Taken from the shared record, not from this loader's own services: when another loader was
  // there first, this is the table that forwards to that loader's allocator.
  allocator_ = context_->allocator;
}

// An entry may have a null object: DestroyDllInstance released it but the library declined to be
// unloaded, so only the library is left to free here. Both fields are cleared before the calls
// that use them up. The context holder is a member and is destroyed after this body, so the engine
// allocator still works while the objects are released.
CZepLoaderBase::~CZepLoaderBase() {
  try {
    for (LoadedObject& entry : loaded_) {
      if (entry.object != nullptr) {
        yra::IObject* object = entry.object;
        entry.object = nullptr;
        object->Release();
      }
      void** cell = entry.module;
      entry.module = nullptr;
      FreeCell(cell);
    }
  } catch (const std::exception& e) {
    TraceOperationException("zep_engine::loader::CZepLoaderBase::~CZepLoaderBase", e.what());
  } catch (...) {
    TraceOperationException("zep_engine::loader::CZepLoaderBase::~CZepLoaderBase", "unknown exception");
  }
}

void CZepLoaderBase::TraceText(std::int32_t level, const char* text, const char* suffix) const noexcept {
  yra::TraceRecord record(services_.tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text << suffix;
  stream.Commit();
}

void CZepLoaderBase::Trace(std::int32_t level, const char* text, const char16_t* wide) const noexcept {
  yra::TraceRecord record(services_.tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
  // A null text is left out, which lets callers trace a plain message and lets LibraryFailure pass
  // on a null path.
  if (wide != nullptr) stream << wide;
  stream.Commit();
}

// Loads the library, gets a factory from it, creates the object, sets its parent and only then
// records it. The reference that CreateInstance returned is the one loaded_ keeps; *out receives
// the same pointer without another AddRef. The caller therefore hands the object back through
// DestroyObject instead of releasing it, or the single reference would be dropped twice.
yra::result_t CZepLoaderBase::CreateDllInstance(const char16_t* path, std::uint32_t clsid,
                                                yra::IObject** out) noexcept {
  if (out == nullptr || path == nullptr) return kLoaderInvalidArgument;
  *out = nullptr;
  void** cell = nullptr;
  yra::IObjectFactory* factory = nullptr;
  yra::IObject* object = nullptr;
  // Undoes a partial load: the object (whose code lives in the library)
  // first, then the factory, then the library.
  auto undo = [&]() {
    if (object != nullptr) object->Release();
    if (factory != nullptr) factory->Release();
    object = nullptr;
    factory = nullptr;
    FreeCell(cell);
    cell = nullptr;
    *out = nullptr;
  };
  try {
    // The cell exists before the library is loaded, so running out of memory here cannot leave a
    // loaded library without an owner.
    cell = new void*(nullptr);
    std::string host;
    const bool converted = HostPath(path, &host);
    // The library the file holds now, never one that this process loaded
    // from the same path before an update wrote the file anew: an update is
    // judged by its own code.
    platform::ModuleFileLoad how;
    if (converted) *cell = platform::LoadModuleFile(host, yra::ThisModuleAnchor(), &how);
    // Read right after the load, before the trace calls below can run other system calls that
    // change the last error.
    const std::uint32_t error = converted ? platform::GetLastError() : platform::kErrorInvalidParameter;
    Trace(yra::kTraceDebug, "Loading library: ", path);
    if (how.from_copy)
      Trace(yra::kTraceDebug, "Loaded from a copy of its own: an earlier library of this path is still loaded: ",
            path);
    if (*cell == nullptr) {
      // With no handle in the cell this only deletes the cell. No library is unloaded, so the
      // module error text read further down is still that of the failed load.
      undo();
      if (how.write_error != 0) {
        TraceText(yra::kTraceError, "The library's copy cannot be written beside it: ",
                  std::strerror(how.write_error));
        return zep_engine::WorkingFolderWriteResult(
            how.write_error, yra::MakeResult(kLoaderFailureBase | static_cast<std::uint32_t>(ZEP_ERROR_WRITE)));
      }
      if (how.refused_error != 0) {
        // The folder refused the file to the load (a "noexec" mount, no
        // access, no descriptors): any library there would fail the same
        // way, so this is the folder's answer, never the library's.
        TraceText(yra::kTraceError, "The working folder refuses to load the library: ",
                  platform::LastModuleErrorText().c_str());
        return zep_engine::WorkingFolderWriteResult(
            how.refused_error, yra::MakeResult(kLoaderFailureBase | static_cast<std::uint32_t>(ZEP_ERROR_WRITE)));
      }
      // A failed load can leave an error value of 0, which would translate to success; the
      // fallback makes sure that a null handle is never answered as kOk.
      const yra::result_t code = yra::ResultFromWin32Error(error);
      return code != yra::kOk ? code : kLoaderNoEntryPoints;
    }

    // The decorated export name is tried first and the plain one second, so a library may export
    // either form. The parent entry below and the unload query in DestroyDllInstance are looked up
    // the same way.
    auto getFactory = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(*cell, "_yraGetObjectFactory@16"));
    if (getFactory == nullptr)
      getFactory = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(*cell, "yraGetObjectFactory"));
    auto setParent = reinterpret_cast<zep_engine::SetParentObjectFn>(platform::FindSymbol(*cell, "_setParentObject@16"));
    if (setParent == nullptr)
      setParent = reinterpret_cast<zep_engine::SetParentObjectFn>(platform::FindSymbol(*cell, "setParentObject"));
    if (getFactory == nullptr || setParent == nullptr) {
      undo();
      return kLoaderNoEntryPoints;
    }

    yra::result_t r = getFactory(services_.locator, clsid, &factory);
    // A success code with a null pointer counts as a failure too. It has no code of its own to
    // report, so it is answered as kLoaderNoEntryPoints; CreateInstance below is judged by the
    // same rule.
    if (yra::Failed(r) || factory == nullptr) {
      undo();
      // undo has already unloaded the library here, which is fine for the report: it needs only
      // the code, the caller's path and a literal of this module.
      return yra::Failed(r) ? LibraryFailure("its factory entry", path, r) : kLoaderNoEntryPoints;
    }
    r = factory->CreateInstance(services_.locator, 0, reinterpret_cast<void**>(&object));
    if (yra::Failed(r) || object == nullptr) {
      undo();
      return yra::Failed(r) ? LibraryFailure("its factory's CreateInstance", path, r) : kLoaderNoEntryPoints;
    }
    r = setParent(object, parent_);
    if (yra::Failed(r)) {
      undo();
      return LibraryFailure("its parent entry", path, r);
    }

    // From here loaded_ owns the object and the library. The local cell is cleared only after the
    // append succeeded: if push_back throws, the cell is still set and undo frees the library.
    loaded_.push_back(LoadedObject{object, cell});
    cell = nullptr;

    void* receiver = nullptr;
    // The context is optional: an object that does not answer this interface is still returned as
    // a success. The reference that QueryInterface added is given back once the record's address
    // is stored.
    if (object->QueryInterface(kIidContextReceiver, &receiver) == yra::kOk && receiver != nullptr) {
      StoreEngineContext(receiver, context_);
      static_cast<yra::IObject*>(receiver)->Release();
    }
    factory->Release();
    factory = nullptr;
    *out = object;
    return kLoaderOk;
  } catch (...) {
    TraceCaughtException("zep_engine::loader::CZepLoaderBase::CreateDllInstance");
  }
  // Only a failed append can get here after the object was made.
  undo();
  return kLoaderException;
}

// Example: a code of 0x80004005 from CreateInstance is traced as "its factory's CreateInstance
// answered 0x80004005, library: " and the path. The trace shows the library's code even when the
// returned one is replaced. Text beyond the 160-byte buffer is cut by snprintf.
yra::result_t CZepLoaderBase::LibraryFailure(const char* call, const char16_t* path, yra::result_t code) const noexcept {
  char text[160];
  std::snprintf(text, sizeof text, "The library refused the engine object: %s answered 0x%08X%s", call,
                static_cast<unsigned>(code), path != nullptr ? ", library: " : "");
  Trace(yra::kTraceError, text, path);
  // Only the loader's own writes into the working folder may answer that the
  // folder refused them; the library's code is the update's, whatever it says.
  return zep_engine::IsWorkingFolderWriteResult(code) ? kLoaderNoEntryPoints : code;
}

yra::result_t CZepLoaderBase::DestroyObject(yra::IObject* object) noexcept {
  if (object == nullptr) return kLoaderInvalidArgument;
  try {
    return DestroyDllInstance(object);
  } catch (...) {
    TraceCaughtException("zep_engine::loader::CZepLoaderBase::DestroyObject");
  }
  return kLoaderException;
}

// Looks the object up by pointer value alone, so a pointer that is not in the list is never
// called. Entries whose object is already gone hold null and cannot match, because null was
// refused above; a second call with the same pointer therefore ends in kLoaderObjectNotFound.
yra::result_t CZepLoaderBase::DestroyDllInstance(yra::IObject* object) {
  if (object == nullptr) return kLoaderInvalidArgument;
  std::size_t index = 0;
  while (index < loaded_.size() && loaded_[index].object != object) ++index;
  // Not ours: nothing of it is touched.
  if (index == loaded_.size()) return kLoaderObjectNotFound;

  // Cleared before Release so that the destructor cannot release the object a second time.
  loaded_[index].object = nullptr;
  object->Release();

  void* module = *loaded_[index].module;
  auto canUnload = reinterpret_cast<yraCanUnloadModuleFn>(platform::FindSymbol(module, "_yraCanUnloadModule@16"));
  if (canUnload == nullptr)
    canUnload = reinterpret_cast<yraCanUnloadModuleFn>(platform::FindSymbol(module, "yraCanUnloadModule"));
  // A library without the query, or one that answers nonzero, stays loaded. Its entry remains with
  // a null object until the destructor frees it, and the result is still kLoaderOk because the
  // object itself has been released.
  if (canUnload == nullptr || canUnload() != 0) return kLoaderOk;

  void** cell = loaded_[index].module;
  // The cell pointer is copied out first, since erase destroys the entry, and the entry goes
  // before the cell is freed, so the list never holds a pointer to a deleted cell.
  loaded_.erase(loaded_.begin() + static_cast<std::ptrdiff_t>(index));
  FreeCell(cell);
  return kLoaderOk;
}

yra::result_t CZepLoaderBase::ExtractPluginInfoFromBase(const char16_t* basePath, nbx::PluginInfoList* infos) {
  if (basePath == nullptr) {
    Trace(yra::kTraceError, "Error during basePath string conversion");
    return kLoaderInvalidArgument;
  }
  // No bases file at all is what a first start finds before anything was
  // compiled, and its caller goes on to compile: the same answer as a file
  // that cannot be opened, traced at debug level, without the storage's
  // error-level trace of a failed open.
  if (NoSuchFile(basePath)) {
    Trace(yra::kTraceDebug, "Error while extract plugin info from base");
    return yra::MakeResult(kLoaderFailureBase | static_cast<std::uint32_t>(kReadPluginInfoNotOpened));
  }
  const std::int32_t n = ReadPluginInfo(allocator_, basePath, infos);
  if (n != 0) {
    Trace(yra::kTraceError, "Error while extract plugin info from base");
    // The small reader code is merged into the low bits of the loader's failure base, so a decode
    // failure (2) and a lack of memory (3) stay distinguishable to the caller.
    return yra::MakeResult(kLoaderFailureBase | static_cast<std::uint32_t>(n));
  }
  return kLoaderOk;
}

yra::result_t CZepLoaderBase::ExtractPluginInfoFromUpdate(const char16_t* updDir, nbx::PluginInfoList* infos) {
  // An empty folder would join to a name in the process's current folder:
  // like a missing one, it is refused before anything is read.
  if (updDir == nullptr || updDir[0] == 0) {
    Trace(yra::kTraceError, "Error during tPath string conversion");
    return kLoaderInvalidArgument;
  }
  const std::int32_t n = ReadSqueezedPluginInfo(allocator_, updDir, *infos);
  if (n != 0) {
    Trace(yra::kTraceError, "Error while extract plugin info from update");
    return yra::MakeResult(kLoaderFailureBase | static_cast<std::uint32_t>(n));
  }
  return kLoaderOk;
}

// Builds the library's path from a recorded file name and a folder, then loads it. *out is written
// only by CreateDllInstance, so a failure before that call leaves it as the caller had it.
yra::result_t CZepLoaderBase::CreateFromBase(const EngineBasePaths* paths, std::uint32_t clsid,
                                             yra::IObject** out) noexcept {
  if (out == nullptr || paths == nullptr) return kLoaderInvalidArgument;
  constexpr const char* kOperation = "zep_engine::loader::CZepLoaderBase::CreateFromBase";
  try {
    nbx::PluginInfoList infos(allocator_);
    yra::result_t r = ExtractPluginInfoFromBase(paths->basePath, &infos);
    if (yra::Failed(r)) return r;

    nbx::ZepDllInfoItems items(allocator_);
    if (!FindLoaderDllInfo(infos, items)) {
      Trace(yra::kTraceError, "No information about ZEP-Engine plugin");
      return kLoaderNoPluginInfo;
    }
    std::string name;
    bool haveName = false;
    // The first item that carries an unpacked name decides; later ones are not looked at, even if
    // that name is then refused.
    for (const nbx::ZepDllInfoItem& item : items.items()) {
      if (item.p_unsqueezeName() != nullptr) {
        // Judged by the name the file has here ("engine.dll" is loaded as
        // "engine.so"), as the unpack that wrote it judged it.
        name = platform::ModuleFileName(Text(*item.p_unsqueezeName()));
        haveName = true;
        break;
      }
    }
    // A name from the records never steers the load outside its folder.
    if (!haveName || !IsBareFileName(name.data(), name.size())) {
      Trace(yra::kTraceError, "Invalid ZEP-Engine plugin library name");
      return kLoaderNoPluginInfo;
    }

    std::string folder;
    // The caller's working folder wins. The folder stored in the records is used only when the
    // caller gave none, and then the first entry that has one supplies it.
    if (paths->workingDir != nullptr) {
      yra::string8_t converted;
      r = yra::text::Utf16UnitsToUtf8(paths->workingDir, paths->workingDir + WideLength(paths->workingDir),
                                      converted);
      if (yra::Failed(r)) {
        Trace(yra::kTraceError, "Error during string converstion");
        return r;
      }
      folder.assign(converted.data(), converted.size());
    } else {
      const nbx::OctetString* dir = nullptr;
      for (const nbx::ZepDllInfoFull& entry : infos.items()) {
        if (entry.p_workingDir() != nullptr) {
          dir = entry.p_workingDir();
          break;
        }
      }
      if (dir == nullptr) {
        Trace(yra::kTraceError, "No information about ZEP-Engine plugin working dir");
        return kLoaderNoPluginInfo;
      }
      folder = Text(*dir);
      // The finished path is passed on as terminated text, so a zero byte inside the folder would
      // silently cut off the rest of it and the file name.
      if (folder.find('\0') != std::string::npos) {
        Trace(yra::kTraceError, "No information about ZEP-Engine plugin working dir");
        return kLoaderNoPluginInfo;
      }
    }
    if (folder.empty()) {
      Trace(yra::kTraceError, "Empty ZEP-Engine plugin working dir");
      return kLoaderException;
    }
    // "/work" and "engine.so" become "/work/engine.so"; a folder that already ends in either
    // separator is left alone.
    if (!IsSeparator(folder.back())) folder.push_back('/');
    folder += name;

    yra::string16_t wide;
    r = yra::text::Utf8RangeToWide(folder.data(), folder.data() + folder.size(), wide);
    if (yra::Failed(r)) {
      Trace(yra::kTraceError, "Error during string converstion");
      return r;
    }
    return CreateDllInstance(wide.c_str(), clsid, out);
  } catch (...) {
    TraceCaughtException(kOperation);
  }
  return kLoaderException;
}

// The class id is not used: the object created from an update is requested with kClsidUpdateLoader
// at the end of LoadLoaderFromUpdate.
yra::result_t CZepLoaderBase::CreateFromUpdate(const EngineUpdatePaths* paths, std::uint32_t /*clsid*/,
                                               yra::IObject** out) noexcept {
  if (out == nullptr || paths == nullptr) return kLoaderInvalidArgument;
  constexpr const char* kOperation = "zep_engine::loader::CZepLoaderBase::CreateFromUpdate";
  try {
    nbx::PluginInfoList infos(allocator_);
    const yra::result_t r = ExtractPluginInfoFromUpdate(paths->updDir, &infos);
    if (yra::Failed(r)) {
      Trace(yra::kTraceError, "Error while extracting information from update");
      return r;
    }
    const yra::result_t loaded = LoadLoaderFromUpdate(paths, &infos, out);
    if (yra::Failed(loaded)) Trace(yra::kTraceError, "Error while extracting loader library from update");
    return loaded;
  } catch (...) {
    TraceCaughtException(kOperation);
  }
  return kLoaderException;
}

yra::result_t CZepLoaderBase::LoadLoaderFromUpdate(const EngineUpdatePaths* paths, const nbx::PluginInfoList* infos,
                                                   yra::IObject** out) noexcept {
  constexpr const char* kOperation = "zep_engine::loader::CZepLoaderBase::LoadLoaderFromUpdate";
  // Declared outside the try blocks because the load happens after them, when the allocator-backed
  // strings that the path is built from are gone.
  std::u16string libraryPath;
  try {
    nbx::ZepDllInfoItems items(allocator_);
    if (!FindLoaderDllInfo(*infos, items)) {
      Trace(yra::kTraceError, "No information about ZEP-Engine plugin");
      return kLoaderNoPluginInfo;
    }
    const nbx::OctetString* squeezed = nullptr;
    const nbx::OctetString* unpacked = nullptr;
    // The two names may come from different items, and a later value replaces an earlier one until
    // both are known. If item 1 has only squeezed name "a" and item 2 has "b" and "c", the pair is
    // "b" and "c"; if item 2 has only the unpacked name "c", it is "a" and "c".
    for (const nbx::ZepDllInfoItem& item : items.items()) {
      if (item.p_squeezeName() != nullptr) squeezed = item.p_squeezeName();
      if (item.p_unsqueezeName() != nullptr) unpacked = item.p_unsqueezeName();
      if (squeezed != nullptr && unpacked != nullptr) break;
    }
    if (squeezed == nullptr || unpacked == nullptr) {
      Trace(yra::kTraceError, "Incorrect data in archive with plugins information");
      return kLoaderNoPluginInfo;
    }
    // Kept exactly as recorded, since it must match the file in the update folder; only the
    // unpacked name follows the host's module naming.
    const std::string squeezedName = Text(*squeezed);
    // The library is written under the name it is loaded by: the module-name
    // rule that loading applies ("engine.dll" loads "engine.so") applies to
    // the unpacked file too.
    const std::string unpackedName = platform::ModuleFileName(Text(*unpacked));
    // Names from downloaded data never leave their folders.
    if (!IsBareFileName(squeezedName.data(), squeezedName.size()) ||
        !IsBareFileName(unpackedName.data(), unpackedName.size())) {
      Trace(yra::kTraceError, "Incorrect data in archive with plugins information");
      return kLoaderNoPluginInfo;
    }

    // The inner handlers turn unpacking errors into specific result codes, while the outer one
    // catches what they do not name and answers kLoaderException.
    try {
      if (paths->updDir == nullptr || paths->updDir[0] == 0) {
        Trace(yra::kTraceError, "Error during updDir string conversion");
        return kLoaderInvalidArgument;
      }
      char16_t* squeezed16 = ZEPAllocator_widen(allocator_, squeezedName.c_str());
      char16_t* unpacked16 = ZEPAllocator_widen(allocator_, unpackedName.c_str());
      // The widened names are raw allocator blocks, so each way out has to call this exactly once.
      // After the call on the missing temporary folder only noexcept tracing follows, so the catch
      // block below cannot free them again.
      auto freeNames = [&]() {
        if (squeezed16 != nullptr) ZEPAllocator_free(allocator_, squeezed16);
        if (unpacked16 != nullptr) ZEPAllocator_free(allocator_, unpacked16);
      };
      if (squeezed16 == nullptr || unpacked16 == nullptr) {
        freeNames();
        Trace(yra::kTraceError, "Incorrect data in archive with plugins information");
        return kLoaderInvalidArgument;
      }
      try {
        TEString<char16_t> squeezedPath(allocator_);
        zep_join_path(paths->updDir, squeezed16, squeezedPath);
        if (paths->tempDir == nullptr || paths->tempDir[0] == 0) {
          freeNames();
          Trace(yra::kTraceError, "Error during tempDir string conversion");
          return kLoaderInvalidArgument;
        }
        zep_sqz::ZEPSqueezeTracer tracer;
        zep_sqz::unsqueeze_via_remove_rename(allocator_, squeezedPath.c_str(), paths->tempDir, unpacked16, &tracer);
        TEString<char16_t> joined(allocator_);
        zep_join_path(paths->tempDir, unpacked16, joined);
        // Copies the path by its length into a standard string that no longer depends on the
        // engine allocator.
        libraryPath.assign(joined.c_str(), joined.GetLength());
      } catch (...) {
        freeNames();
        throw;
      }
      freeNames();
    } catch (const zep_sqz::TargetWriteError& e) {
      // The write of the library failed: said with its system error, and
      // answered as a refused write when the temporary folder itself refused
      // it, else as the update's failure.
      TraceText(yra::kTraceError, "Something happened while unsqueezing data from update ", e.name());
      TraceText(yra::kTraceError, "The library cannot be written into the temporary folder: ",
                std::strerror(e.system_error()));
      return zep_engine::WorkingFolderWriteResult(
          e.system_error(), yra::MakeResult(kLoaderFailureBase | static_cast<std::uint32_t>(e.code())));
    } catch (const ZEPErrorException& e) {
      TraceText(yra::kTraceError, "Something happened while unsqueezing data from update ", e.name());
      return yra::MakeResult(kLoaderFailureBase | static_cast<std::uint32_t>(e.code()));
    } catch (const std::exception& e) {
      TraceText(yra::kTraceError, "Something happened while unsqueezing data from update ", e.what());
      return kLoaderUnpackFailed;
    }
  } catch (...) {
    TraceCaughtException(kOperation);
    return kLoaderException;
  }

  // Runs outside the handlers above, so a library that unpacked but does not load is answered with
  // CreateDllInstance's own code, not as an unpacking failure.
  const yra::result_t r = CreateDllInstance(libraryPath.c_str(), kClsidUpdateLoader, out);
  if (yra::Failed(r)) Trace(yra::kTraceError, "Zep engine loader interface creation failed");
  return r;
}

}  // namespace zep_engine::loader
