#include "zepsdk/antispam/engine_instance.h"

#include <yra/exception.h>

#include "trace_line.h"
#include "zepsdk/antispam/engine_log_level.h"

namespace zepsdk {

EngineInstance::EngineInstance(yra::IServiceLocator* locator, std::shared_ptr<HolderLocks> locks)
    : locator_(locator), locks_(std::move(locks)) {
  if (locator_) locator_->GetInterface(yra::kIidTracer, 0, tracer_.put_void());
}

EngineInstance::~EngineInstance() {
  while (!pool_.empty()) pool_.pop_front();
  poolCount_ = 0;
  lists_.reset();
  database_.reset();
  if (engineHolder_) {
    std::lock_guard<std::mutex> guard(locks_->loader);
    engineHolder_.reset();
  }
  tracer_.reset();
  locator_.reset();
}

zep_engine::zep_engine550::IZEPEngine* EngineInstance::Engine() const noexcept {
  return engineHolder_ ? engineHolder_->GetObjectPtr() : nullptr;
}

bool EngineInstance::Load(const VortelFolders& folders, zep_engine::loader::IZepLoaderV2* loader,
                          std::int32_t sdkLevel) {
  const std::uint32_t level = EngineLogLevel(sdkLevel);
  // The library comes only from the working folder's plug-in folder, whatever
  // folder the database's records name.
  const zep_engine::loader::EngineBasePaths paths{folders.database.c_str(), folders.plugins.c_str()};
  yra::result_t r;
  {
    std::lock_guard<std::mutex> guard(locks_->loader);
    r = loader->CreateZepEngine550ObjectHolder(&paths, engineHolder_.put());
  }
  if (yra::Failed(r)) {
    {
      std::lock_guard<std::mutex> guard(locks_->loader);
      engineHolder_.reset();
    }
    detail::TraceLine(tracer_.get(), yra::kTraceInfo,
                      [&](yra::TraceStream& s) { s << "Can not load database: " << yra::AsResultCodeWithText{r}; });
    return false;
  }
  zep_engine::zep_engine550::IZEPEngine* engine = engineHolder_->GetObject();
  YRA_CHECK_RESULT(engine->SetLogLevel(level));
  YRA_CHECK_RESULT(engine->SetServiceFolder(folders.service.c_str()));
  const zep_engine::DatabasePaths databasePaths{folders.database.c_str(), nullptr};
  r = engine->LoadDatabase(0, &databasePaths, database_.put());
  if (yra::Failed(r)) {
    database_.reset();
    detail::TraceLine(tracer_.get(), yra::kTraceInfo,
                      [&](yra::TraceStream& s) { s << "Error loading database: " << yra::AsResultCodeWithText{r}; });
    return false;
  }
  GetVersion();
  return true;
}

void EngineInstance::GetVersion() {
  zep_engine::DatabaseVersion version{};
  YRA_CHECK_RESULT(database_->GetVersion(&version));
  detail::TraceLine(tracer_.get(), yra::kTraceBanner, [&](yra::TraceStream& s) {
    s << "ZEP Engine Version: " << version.major << "." << version.minor << "." << version.build << ", '"
      << version.text << "'";
  });
}

FileTime EngineInstance::GetDatabaseDate() {
  std::uint64_t seconds = 0;
  YRA_CHECK_RESULT(database_->GetDatabaseDate(&seconds));
  return UnixSecondsToFileTime(seconds);
}

yra::ref_ptr<zep_engine::IZEPMessageChecker> EngineInstance::AcquireChecker() {
  if (!pool_.empty()) {
    yra::ref_ptr<zep_engine::IZEPMessageChecker> checker = std::move(pool_.front());
    pool_.pop_front();
    --poolCount_;
    return checker;
  }
  yra::ref_ptr<zep_engine::IZEPMessageChecker> checker;
  YRA_CHECK_RESULT(database_->CreateChecker(0, checker.put()));
  ++created_;
  return checker;
}

void EngineInstance::ReleaseChecker(yra::ref_ptr<zep_engine::IZEPMessageChecker> checker) {
  if (!checker) return;
  qm_sdk::CriticalSectionLock lock(locks_->holder);
  pool_.push_back(std::move(checker));
  ++poolCount_;
}

std::shared_ptr<const SharedEngineLists> EngineInstance::Lists(const EngineSettings& settings) {
  // The content is compared outside any lock (a built set never changes), so
  // checks on many threads do not queue behind one another's comparison.
  auto latest = [this] {
    std::lock_guard<std::mutex> guard(listsLock_);
    return lists_;
  };
  std::shared_ptr<const SharedEngineLists> current = latest();
  if (current && current->content == settings.lists) return current;
  // One thread builds; the others wait for it and then use what it built.
  std::lock_guard<std::mutex> building(listsBuildLock_);
  current = latest();
  if (current && current->content == settings.lists) return current;
  auto fresh = std::make_shared<SharedEngineLists>();
  fresh->content = settings.lists;
  BuildEngineLists(settings, database_.get(), fresh->lists);
  std::lock_guard<std::mutex> guard(listsLock_);
  lists_ = fresh;
  return fresh;
}

std::size_t EngineInstance::PoolCount() {
  qm_sdk::CriticalSectionLock lock(locks_->holder);
  return poolCount_;
}

std::size_t EngineInstance::CreatedCheckers() {
  qm_sdk::CriticalSectionLock lock(locks_->holder);
  return created_;
}

}  // namespace zepsdk
