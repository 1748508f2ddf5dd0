// AntispamEngine: the binding of the library to the anti-spam engine.
//
// Contract
// - Construction (locator, working folder, update folder, VANTO flag; both
//   folders UTF-8): creates the working folder with "service", "local",
//   "plugins" and "tmp"; claims the working folder for the update folder
//   (bases_folder_claim.h: while a process serves it from another bases
//   folder the start is refused with 0x80000046 before anything else is
//   done in it), a claim the holder keeps until it is destroyed, so that no
//   other bases folder's database is compiled or loaded there meanwhile;
//   removes from "plugins" and "tmp" the temporary
//   files of unpacks and the library copies of loads that no process is at
//   work on any more (platform::RemoveAbandonedFiles: those of processes that
//   ended half-way); loads the loader module "libzep-loader-5-7-0.dll" by
//   bare name and makes its version-2 loader over a locator whose tracer
//   prefixes "ZEP_ENGINE: "; creates the Vortel component owner; then starts
//   up: it removes the temporary files that ended processes left beside
//   "db.fs" and its record (platform::RemoveStaleTemporaries); with no
//   readable updates date the compiled database is loaded as it
//   is; with one, the database is compiled from the update folder's "core"
//   and loaded again, unless the record beside it (compiled_set.h) says it
//   was compiled from the bases in place and it loads with their date (any
//   failure of that load, an exception included, leads on to the compile).
//   So what was compiled from other bases (an update's that was rolled back
//   since, by this process or by another sharing the bases) is never loaded
//   and never counts against the bases in place. Failures are exceptions
//   and no holder is built (options.startingUp, when given, is called
//   between the set-up and the start-up):
//   * loader module missing: yra::CheckResultFailedException with the system
//     error's code and "Can not load libzep-loader-5-7-0.so module from
//     <folder> (<reason>)": the file this platform loads, the one folder it
//     was looked for in (never the library search path) and why;
//   * entry point missing, factory or loader not made: the same class with
//     the code and no text;
//   * no database after start-up: yra::CheckFailedException "Error loading
//     compiled database"; compilation failures as CompileDatabase.
// - CompileDatabase: the update's compiler (made by the loader from the core
//   folder, unpacked into "tmp") builds "db.fs"; the record of the bases it
//   was compiled from is removed before the compile and written after one
//   that succeeded, only when the bases are still as they were before it
//   (another process sharing them may install a set, and roll it back,
//   while the compiler reads them: then what it compiled may be of neither,
//   and no record is written, which is traced and costs the next start a
//   compile). A record that cannot be removed fails the compile, as a write
//   the folder refused when the folder refused it; one that cannot be
//   written is traced and costs the next start a compile. A refused
//   compilation raises yra::CheckResultFailedException with "Error
//   compiling zep database (updates). Updates may be invalid". A write the
//   working folders refuse (zep_engine::IsWorkingFolderWriteResult: no room,
//   a name taken, no access, no descriptors, a failed device; at the write,
//   its sync or its close), while the compiler is
//   unpacked or while it compiles, raises WorkingFolderRefusal (a
//   CheckResultFailedException)
//   with that code and a text that names the folder that refused it: the
//   failure is the folder's, not the update's. Nothing else raises it: an
//   answer of the update's own code (its libraries' entry points and
//   objects, the compiler's other calls, the engine and Vortel objects made
//   from the set) is the set's failure whatever its code, and its text says
//   which call failed and what it answered; the two codes of a refused write
//   become 0x8000004B there, as the loader makes of a library's.
// - LoadBasesInPlace: what the reload after an update does: the database
//   of the bases in place is loaded as the start-up loads it: as it is,
//   when the record says it was compiled from them (another host sharing
//   the working folder loaded them first) and it loads with their date;
//   else compiled, then loaded. False when the compiled one does not load
//   (the engine loaded before stays); failures as CompileDatabase's.
// - LoadEngine: loads a new EngineInstance and swaps it in under the holder
//   lock; checks running on the old one finish on it, and it goes when the
//   last of them gives its checker back. The new instance runs the library
//   that the working folder holds now, also when the old one's library came
//   from the same path (the loader then loads a copy of its own). False (old
//   engine kept) when the engine or database cannot be loaded; a database
//   that refuses its version or its date is the set's failure
//   (EngineInstance::Load), in the load after a compile as in any other; a
//   copy of the library that the working folder refuses raises
//   WorkingFolderRefusal. The Vortel component of the same set is made
//   before the swap (Vortel::Prepare) and replaces the running one right
//   after it: the engine and the component that run are always of one set.
//   When the component cannot be made (its copy refused: WorkingFolderRefusal;
//   its set-up refused), the new engine goes and the running pair stays.
// - SetLogLevel(sdkLevel): passes a changed level to the current engine
//   (trace 700 "Setting zep engine log level to " + name); the same level
//   does nothing.
// - CheckMessage: one message through the engine (see check_message.cpp):
//   the eight lists, parameter, envelope and message blocks, a pooled
//   checker, the verdict into `result`; the engine's time-out becomes
//   0x80000221. With shared lists on (the default) the lists are built once
//   per list content and engine instance and shared by the checks.
// - Origin of the code that runs: engine and Vortel libraries are loaded
//   only from the working folder's "plugins" folder under a bare file name;
//   the compiler's library only from the update's "core" folder, unpacked
//   into "tmp" under a bare name (the loader refuses other names).
// - Threading: CheckMessage from any number of threads; LoadEngine and
//   CompileDatabase from one update thread at a time (the owner serialises
//   them); SetLogLevel from the logging thread. The holder lock is held only
//   for short steps, never while the engine loads, compiles or checks.
//   Destruction after every check has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <yra/exception.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <zep_engine/engine_api.h>
#include <zep_engine/loader_api.h>
#include <zepsdk/check_result.h>
#include <zepsdk/engine_settings.h>
#include <zepsdk/scan_data.h>

#include "zepsdk/antispam/bases_folder_claim.h"
#include "zepsdk/antispam/compiled_set.h"
#include "zepsdk/antispam/engine_instance.h"
#include "zepsdk/antispam/updates_datetime.h"
#include "zepsdk/antispam/vortel.h"
#include "zepsdk/antispam/vortel_folders.h"

namespace zepsdk {

constexpr char kLoaderModuleName[] = "libzep-loader-5-7-0.dll";
constexpr char kUpdatesDateFileName[] = "data.set.idn.qbf";
constexpr yra::result_t kEngineTimeoutResult = yra::MakeResult(0x80000221);

// A write that the working folders refused during the start-up, as the
// loader's unpack or the compiler's database write answered it: the one
// failure of the start-up that any set of bases would meet the same way.
class WorkingFolderRefusal : public yra::ExceptionBase<WorkingFolderRefusal, yra::CheckResultFailedException> {
 public:
  using ExceptionBase::ExceptionBase;
};

struct AntispamEngineOptions {
  // The loader module's file name (tests name a missing one).
  std::string loaderModule = kLoaderModuleName;
  // Build the engine lists once per list content instead of per check.
  bool shareLists = true;
  // Called by construction once the working folders, the loader module and
  // the Vortel component are set up, right before the start-up on the bases:
  // a failure after it is one of compiling or loading the bases.
  std::function<void()> startingUp;
  // For tests: called by every compile once it has taken the bases'
  // fingerprint, right before the compiler's Compile (with false), and as
  // soon as Compile has answered (with true), so that a test can change the
  // bases under a compile as another process sharing them may.
  std::function<void(bool compiled)> compiling;
};

class AntispamEngine {
 public:
  AntispamEngine(yra::IServiceLocator* locator, std::string_view workingFolder, std::string_view updateFolder,
                 bool vanto, const AntispamEngineOptions& options = AntispamEngineOptions());
  ~AntispamEngine();
  AntispamEngine(const AntispamEngine&) = delete;
  AntispamEngine& operator=(const AntispamEngine&) = delete;

  void CheckMessage(const EngineSettings& settings, const ScanData& data, zep_engine::MessageData& messageData,
                    CheckResult& result, bool& hold);
  void CompileDatabase();
  bool LoadEngine();
  bool LoadBasesInPlace();
  void SetLogLevel(std::int32_t sdkLevel);

  // The current instance (a shared reference taken under the holder lock).
  std::shared_ptr<EngineInstance> CurrentInstance();
  FileTime ReadUpdatesDateTime();
  std::int32_t GetTraceLevel();
  std::int32_t AppliedTraceLevel();
  const VortelFolders& Folders() const noexcept { return folders_; }
  const yra::string16_t& CoreFolder() const noexcept { return coreFolder_; }
  Vortel& VortelComponent() noexcept { return *vortel_; }
  zep_engine::loader::IZepLoaderV2* Loader() const noexcept { return loader_.get(); }

 private:
  class LoaderModule;

  void LoadLoaderModule(const std::string& name);
  void StartUp();
  bool LoadDatabaseOfTheBasesInPlace(FileTime updates);
  void ForgetCompiledSet();

  // First, so that it goes last: the working folder is served until
  // everything of the holder is gone.
  WorkingFolderClaim claim_;
  yra::ref_ptr<yra::IServiceLocator> locator_;
  yra::ref_ptr<yra::ITracer> tracer_;
  VortelFolders folders_;
  yra::string16_t coreFolder_;
  CompiledSetRecord compiledSet_;
  AntispamEngineOptions options_;
  std::unique_ptr<LoaderModule> module_;
  yra::ref_ptr<zep_engine::loader::IZepLoaderV2> loader_;
  std::shared_ptr<HolderLocks> locks_;
  std::shared_ptr<EngineInstance> current_;
  std::unique_ptr<Vortel> vortel_;
  std::int32_t appliedLevel_ = 0;
};

}  // namespace zepsdk
