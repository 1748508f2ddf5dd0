#include "zepsdk/antispam/antispam_engine.h"

#include <platform/dynlib.h>
#include <platform/errors.h>
#include <platform/file.h>
#include <platform/new_file.h>
#include <yra/datetime.h>
#include <yra/directory.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/path.h>
#include <yra/to_string.h>
#include <yra/tracer_socks.h>
#include <yra/unsqueeze.h>
#include <yra/whole_file.h>
#include <zep/sqze_format.h>

#include "set_answer.h"
#include "trace_line.h"
#include "zepsdk/antispam/bases_folder_claim.h"
#include "zepsdk/antispam/compiled_set.h"
#include "zepsdk/antispam/engine_log_level.h"
#include "zepsdk/antispam/trace_level.h"

namespace zepsdk {
namespace {

// An address inside this binary: bare module names resolve beside it.
void Anchor() {}

yra::result_t LastSystemError() { return yra::ResultFromWin32Error(platform::GetLastError()); }

yra::string16_t CoreFolderOf(std::string_view updateFolder) {
  yra::string16_t core = qm_sdk::ToWideFromStdString(std::string(updateFolder));
  yra::filesystem::AppendPath(core, yra::string16_t(u"core"));
  return core;
}

}  // namespace

class AntispamEngine::LoaderModule {
 public:
  explicit LoaderModule(platform::ModuleHandle handle) noexcept : handle_(handle) {}
  ~LoaderModule() {
    // Errors freeing the module are of no use to anyone at this point.
    platform::FreeModule(handle_);
  }
  platform::ModuleHandle Handle() const noexcept { return handle_; }

 private:
  platform::ModuleHandle handle_;
};

AntispamEngine::AntispamEngine(yra::IServiceLocator* locator, std::string_view workingFolder,
                               std::string_view updateFolder, bool vanto, const AntispamEngineOptions& options)
    : locator_(locator),
      folders_(workingFolder),
      coreFolder_(CoreFolderOf(updateFolder)),
      compiledSet_(qm_sdk::ToUtf8(folders_.database)),
      options_(options),
      locks_(std::make_shared<HolderLocks>()) {
  if (locator_) locator_->GetInterface(yra::kIidTracer, 0, tracer_.put_void());
  // Nothing in the working folder is made or removed for a second bases
  // folder, and the claim stays until the holder goes: no compile or load of
  // another bases folder's database in between.
  yra::EnsureDirectoryExists(folders_.base);
  claim_ = WorkingFolderClaim::Take(std::string(workingFolder), std::string(updateFolder), tracer_.get());
  for (const yra::string16_t* folder :
       {&folders_.base, &folders_.service, &folders_.local, &folders_.plugins, &folders_.tmp})
    yra::EnsureDirectoryExists(*folder);
  // What unpacks and library copies of processes that ended half-way left
  // (killed, or the power went): each such file is held while its maker is
  // at work, so one that another process sharing the folders writes now
  // stays.
  for (const yra::string16_t* folder : {&folders_.plugins, &folders_.tmp})
    for (const char* prefix : {zep::sqze::kUnpackTemporaryPrefix, platform::kModuleCopyPrefix})
      platform::RemoveAbandonedFiles(qm_sdk::ToUtf8(*folder), prefix);
  LoadLoaderModule(options_.loaderModule);
  vortel_ = std::make_unique<Vortel>(locator_.get(), workingFolder, loader_.get(), vanto,
                                     std::shared_ptr<std::mutex>(locks_, &locks_->loader));
  try {
    // Called from here only: the holder keeps no call of its caller's.
    const std::function<void()> startingUp = std::move(options_.startingUp);
    options_.startingUp = nullptr;
    if (startingUp) startingUp();
    StartUp();
  } catch (...) {
    // A component started by a first load must not outlive a failed start-up.
    vortel_->Stop();
    throw;
  }
}

AntispamEngine::~AntispamEngine() {
  vortel_->Stop();
  vortel_.reset();
  current_.reset();
  loader_.reset();
  module_.reset();
}

void AntispamEngine::LoadLoaderModule(const std::string& name) {
  platform::ModuleHandle handle = platform::LoadModule(name, reinterpret_cast<const void*>(&Anchor));
  if (handle == nullptr) {
    const yra::result_t code = LastSystemError();
    // Looked for in one folder only, never through the library search path:
    // the message names that folder and the file.
    const platform::ModuleLoadFailure failure =
        platform::DescribeModuleLoadFailure(name, reinterpret_cast<const void*>(&Anchor));
    throw yra::CheckResultFailedException(
        YRA_SOURCE, __LINE__,
        std::string_view("Can not load " + failure.file + " module from " + failure.folder + " (" + failure.reason +
                         ")"),
        code);
  }
  module_ = std::make_unique<LoaderModule>(handle);
  auto entry = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(handle, "yraGetObjectFactory"));
  if (entry == nullptr) throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, LastSystemError());

  yra::ref_ptr<yra::IObjectFactory> factory;
  YRA_CHECK_RESULT(entry(locator_.get(), zep_engine::loader::kClsidLoaderV2, factory.put()));
  if (!factory) throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, yra::kUnexpected);

  auto tracer = yra::ref_ptr<TracerSocks>::adopt(TracerSocks::Create(locator_.get()));
  auto wrapped = yra::ref_ptr<ServiceLocatorSocks>::adopt(ServiceLocatorSocks::Create(locator_.get(), tracer.get()));
  YRA_CHECK_RESULT(
      factory->CreateInstance(wrapped.get(), zep_engine::loader::IZepLoaderV2::kIid, loader_.put_void()));
  if (!loader_) throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, yra::kUnexpected);
}

std::int32_t AntispamEngine::GetTraceLevel() { return ReadSdkTraceLevel(tracer_.get()); }

std::int32_t AntispamEngine::AppliedTraceLevel() {
  qm_sdk::CriticalSectionLock lock(locks_->holder);
  return appliedLevel_;
}

std::shared_ptr<EngineInstance> AntispamEngine::CurrentInstance() {
  qm_sdk::CriticalSectionLock lock(locks_->holder);
  return current_;
}

void AntispamEngine::StartUp() {
  // A start killed before it renamed the database or its record into place
  // left the whole file beside it, and no later write of the same name
  // takes it over. Those of processes that still run (another start on the
  // same folder) stay.
  platform::RemoveStaleTemporaries(qm_sdk::ToUtf8(folders_.database));
  platform::RemoveStaleTemporaries(compiledSet_.Path());
  const FileTime updates = ReadUpdatesDateTime();
  if (updates != kUnknownTime) {
    detail::TraceLine(tracer_.get(), yra::kTraceDebug, [&](yra::TraceStream& s) {
      s << "Updates datetime (local): ";
      yra::datetime::WriteLocalDateTime(s, updates, false);
    });
    if (LoadDatabaseOfTheBasesInPlace(updates)) return;
    CompileDatabase();
  }
  if (LoadEngine()) return;
  throw yra::CheckFailedException(YRA_SOURCE, __LINE__, "Error loading compiled database");
}

bool AntispamEngine::LoadBasesInPlace() {
  const FileTime updates = ReadUpdatesDateTime();
  if (updates != kUnknownTime && LoadDatabaseOfTheBasesInPlace(updates)) return true;
  CompileDatabase();
  return LoadEngine();
}

bool AntispamEngine::LoadDatabaseOfTheBasesInPlace(FileTime updates) {
  const std::string bases = BasesFingerprint(qm_sdk::ToUtf8(coreFolder_));
  if (bases.empty() || compiledSet_.RecordedFingerprint(bases) != bases) {
    detail::TraceLine(tracer_.get(), yra::kTraceInfo, [&](yra::TraceStream& s) {
      s << "The compiled database is not known to come from the bases in place; they are compiled";
    });
    return false;
  }
  // Made from these very bases, it may still fail (a file of it damaged
  // since): any failure of it is met by compiling the bases afresh, and only
  // a failure of what they make then counts against them.
  try {
    if (!LoadEngine()) return false;
    const FileTime database = CurrentInstance()->GetDatabaseDate();
    detail::TraceLine(tracer_.get(), yra::kTraceDebug, [&](yra::TraceStream& s) {
      s << "Database datetime (local): ";
      yra::datetime::WriteLocalDateTime(s, database, false);
    });
    return database == updates;
  } catch (...) {
    yra::ExceptionTracer(tracer_.get(), "The compiled database does not load; the bases are compiled again: ",
                         yra::kTraceWarning)
        .TraceAndGetResult();
    return false;
  }
}

FileTime AntispamEngine::ReadUpdatesDateTime() {
  yra::string16_t path(coreFolder_);
  yra::filesystem::AppendPath(path, yra::string16_t(u"data.set.idn.qbf"));
  detail::TraceLine(tracer_.get(), yra::kTraceInfo,
                    [&](yra::TraceStream& s) { s << "Loading updates datetime from: '" << path << "'"; });
  std::vector<std::uint8_t> bytes;
  try {
    bytes = qm_sdk::ReadWholeFile(path);
  } catch (const yra::CheckResultFailedException& e) {
    detail::TraceLine(tracer_.get(), yra::kTraceError, [&](yra::TraceStream& s) {
      s << "Error loading updates datetime from '" << qm_sdk::ToUtf8(path) << "': " << e.GetDescription();
    });
    return kUnknownTime;
  }
  std::vector<std::uint8_t> unpacked;
  const std::span<const std::uint8_t> text = qm_sdk::Unsqueeze(bytes.data(), bytes.size(), unpacked);
  if (text.empty()) return kUnknownTime;
  return ParseUpdatesDateTimeText(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

bool AntispamEngine::LoadEngine() {
  const std::int32_t level = GetTraceLevel();
  auto instance = std::make_shared<EngineInstance>(locator_.get(), locks_);
  if (!instance->Load(folders_, loader_.get(), level)) return false;
  // The engine and its Vortel component are of one set: the new engine goes
  // in only together with its component. A component that cannot be made
  // (its copy refused by the working folder, its set-up refused) leaves the
  // running pair as it is, and the new engine goes here.
  yra::ref_ptr<Vortel::ComponentHolder> component = vortel_->Prepare();
  {
    qm_sdk::CriticalSectionLock lock(locks_->holder);
    current_.swap(instance);
    appliedLevel_ = level;
  }
  // The previous instance goes here, outside the lock, unless checks still
  // hold it; then the last of them lets it go.
  instance.reset();
  vortel_->Replace(std::move(component));
  return true;
}

void AntispamEngine::CompileDatabase() {
  using CompilerHolder = zep_engine::loader::IZepObjectHolder<zep_engine::IZEPEngineCompiler>;
  const std::uint32_t level = EngineLogLevel(GetTraceLevel());
  const zep_engine::loader::EngineUpdatePaths paths{coreFolder_.c_str(), folders_.tmp.c_str()};
  yra::ref_ptr<CompilerHolder> holder;
  // The compiler holder goes back to the loader under the loader lock on
  // every path.
  struct Release {
    yra::ref_ptr<CompilerHolder>& holder;
    std::mutex& lock;
    ~Release() {
      std::lock_guard<std::mutex> guard(lock);
      holder.reset();
    }
  } release{holder, locks_->loader};
  yra::result_t r;
  {
    std::lock_guard<std::mutex> guard(locks_->loader);
    r = loader_->CreateZepEngineObjectHolderEx(&paths, holder.put());
  }
  detail::CheckFolderTookTheWrite(r, YRA_SOURCE, __LINE__, "Error unpacking the update's compiler", folders_.tmp);
  YRA_CHECK_RESULT(r);
  zep_engine::IZEPEngineCompiler* compiler = holder->GetObject();
  detail::CheckAnswerOfTheSet(compiler->SetLogLevel(level), YRA_SOURCE, __LINE__,
                              "The update's compiler refused SetLogLevel");
  detail::CheckAnswerOfTheSet(compiler->SetServiceFolder(folders_.service.c_str()), YRA_SOURCE, __LINE__,
                              "The update's compiler refused SetServiceFolder");
  // Taken before the compile and again after it: the record names only
  // bases that stayed as they were all the while.
  const std::string core = qm_sdk::ToUtf8(coreFolder_);
  const std::string bases = BasesFingerprint(core);
  ForgetCompiledSet();
  if (options_.compiling) options_.compiling(false);
  const zep_engine::CompilePaths compilePaths{coreFolder_.c_str(), folders_.local.c_str(), folders_.tmp.c_str(),
                                              folders_.database.c_str(), folders_.plugins.c_str()};
  std::uint32_t one = 1;
  r = compiler->Compile(0, &compilePaths, &one);
  if (options_.compiling) options_.compiling(true);
  detail::CheckFolderTookTheWrite(r, YRA_SOURCE, __LINE__, "Error compiling zep database", folders_.base);
  YRA_CHECK_RESULT_MSG(r, "Error compiling zep database (updates). Updates may be invalid");
  if (bases.empty()) return;
  if (BasesFingerprint(core) != bases) {
    // Another process sharing the bases changed them while the compiler
    // read them (an install, and perhaps its rollback): the database may
    // hold the rules of a set that is no longer in place.
    detail::TraceLine(tracer_.get(), yra::kTraceWarning, [&](yra::TraceStream& s) {
      s << "The bases changed while they were compiled; no record of them is written in '" << compiledSet_.Path()
        << "', and the next start compiles them again";
    });
    return;
  }
  if (const platform::Error e = compiledSet_.Remember(bases)) {
    // Only costs a compile: a start that finds no record compiles first.
    detail::TraceLine(tracer_.get(), yra::kTraceWarning, [&](yra::TraceStream& s) {
      s << "Can not record which bases the database was compiled from in '" << compiledSet_.Path()
        << "' (errno " << e << "); the next start compiles them again";
    });
  }
}

void AntispamEngine::ForgetCompiledSet() {
  const platform::Error e = compiledSet_.Forget();
  if (e == 0) return;
  // A record that stays would name the earlier bases for whatever the
  // compile leaves behind.
  const yra::result_t r = zep_engine::WorkingFolderWriteResult(
      e, yra::ResultFromWin32Error(platform::Win32ErrorFromFileErrno(e)));
  const std::string what = "Error removing '" + compiledSet_.Path() + "'";
  detail::CheckFolderTookTheWrite(r, YRA_SOURCE, __LINE__, what.c_str(), folders_.base);
  throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, std::string_view(what), r);
}

void AntispamEngine::SetLogLevel(std::int32_t sdkLevel) {
  qm_sdk::CriticalSectionLock lock(locks_->holder);
  if (sdkLevel == appliedLevel_) return;
  const std::uint32_t level = EngineLogLevel(sdkLevel);
  detail::TraceLine(tracer_.get(), yra::kTraceInfo,
                    [&](yra::TraceStream& s) { s << "Setting zep engine log level to " << EngineLogLevelName(level); });
  if (!current_) return;
  YRA_CHECK_RESULT(current_->Engine()->SetLogLevel(level));
  appliedLevel_ = sdkLevel;
}

}  // namespace zepsdk
