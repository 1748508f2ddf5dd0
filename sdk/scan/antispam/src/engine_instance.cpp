#include "zepsdk/antispam/engine_instance.h"

#include <yra/exception.h>

#include "set_answer.h"
#include "trace_line.h"
#include "zepsdk/antispam/engine_log_level.h"

namespace zepsdk {

EngineInstance::EngineInstance(yra::IServiceLocator* locator, std::shared_ptr<HolderLocks> locks)
    : locator_(locator), locks_(std::move(locks)) {
  if (locator_) locator_->GetInterface(yra::kIidTracer, 0, tracer_.put_void());
}

EngineInstance::~EngineInstance() {
  for (Slot& slot : slots_) yra::ref_ptr<zep_engine::IZEPMessageChecker>::adopt(slot.checker.exchange(nullptr));
  while (!pool_.empty()) pool_.pop_front();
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
    detail::CheckFolderTookTheWrite(r, YRA_SOURCE, __LINE__, "Error loading the engine library", folders.plugins);
    detail::TraceLine(tracer_.get(), yra::kTraceInfo,
                      [&](yra::TraceStream& s) { s << "Can not load database: " << yra::AsResultCodeWithText{r}; });
    return false;
  }
  zep_engine::zep_engine550::IZEPEngine* engine = engineHolder_->GetObject();
  detail::CheckAnswerOfTheSet(engine->SetLogLevel(level), YRA_SOURCE, __LINE__, "The engine refused SetLogLevel");
  detail::CheckAnswerOfTheSet(engine->SetServiceFolder(folders.service.c_str()), YRA_SOURCE, __LINE__,
                              "The engine refused SetServiceFolder");
  const zep_engine::DatabasePaths databasePaths{folders.database.c_str(), nullptr};
  r = engine->LoadDatabase(0, &databasePaths, database_.put());
  if (yra::Failed(r)) {
    database_.reset();
    detail::TraceLine(tracer_.get(), yra::kTraceInfo,
                      [&](yra::TraceStream& s) { s << "Error loading database: " << yra::AsResultCodeWithText{r}; });
    return false;
  }
  GetVersion();
  // Asked in every load, the one after a compile too: a database that will
  // not tell its date fails its set there, rather than passing for one in
  // use until the next start's check of its date finds it.
  GetDatabaseDate();
  return true;
}

void EngineInstance::GetVersion() {
  zep_engine::DatabaseVersion version{};
  detail::CheckAnswerOfTheSet(database_->GetVersion(&version), YRA_SOURCE, __LINE__,
                              "The engine's database refused GetVersion");
  detail::TraceLine(tracer_.get(), yra::kTraceBanner, [&](yra::TraceStream& s) {
    s << "ZEP Engine Version: " << version.major << "." << version.minor << "." << version.build << ", '"
      << version.text << "'";
  });
}

FileTime EngineInstance::GetDatabaseDate() {
  std::uint64_t seconds = 0;
  detail::CheckAnswerOfTheSet(database_->GetDatabaseDate(&seconds), YRA_SOURCE, __LINE__,
                              "The engine's database refused GetDatabaseDate");
  return UnixSecondsToFileTime(seconds);
}

namespace {

// The slot of the calling thread: threads are numbered as they first check,
// so the scanning threads of a process each get a slot of their own.
std::size_t HomeSlot(std::size_t slotCount) noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % slotCount;
}

}  // namespace

yra::ref_ptr<zep_engine::IZEPMessageChecker> EngineInstance::AcquireChecker() {
  Slot& home = slots_[HomeSlot(kSlotCount)];
  if (home.checker.load(std::memory_order_relaxed) != nullptr) {
    if (zep_engine::IZEPMessageChecker* idle = home.checker.exchange(nullptr, std::memory_order_acquire))
      return yra::ref_ptr<zep_engine::IZEPMessageChecker>::adopt(idle);
  }
  qm_sdk::CriticalSectionLock lock(locks_->holder);
  return AcquireCheckerLocked();
}

yra::ref_ptr<zep_engine::IZEPMessageChecker> EngineInstance::AcquireCheckerLocked() {
  // Any idle checker serves before a new one is made, so the pool never
  // grows beyond the checks that ran at the same time.
  for (Slot& slot : slots_) {
    if (slot.checker.load(std::memory_order_relaxed) == nullptr) continue;
    if (zep_engine::IZEPMessageChecker* idle = slot.checker.exchange(nullptr, std::memory_order_acquire))
      return yra::ref_ptr<zep_engine::IZEPMessageChecker>::adopt(idle);
  }
  if (!pool_.empty()) {
    yra::ref_ptr<zep_engine::IZEPMessageChecker> checker = std::move(pool_.front());
    pool_.pop_front();
    return checker;
  }
  yra::ref_ptr<zep_engine::IZEPMessageChecker> checker;
  YRA_CHECK_RESULT(database_->CreateChecker(0, checker.put()));
  ++created_;
  return checker;
}

void EngineInstance::ReleaseChecker(yra::ref_ptr<zep_engine::IZEPMessageChecker> checker) {
  if (!checker) return;
  Slot& home = slots_[HomeSlot(kSlotCount)];
  zep_engine::IZEPMessageChecker* empty = nullptr;
  if (home.checker.load(std::memory_order_relaxed) == nullptr &&
      home.checker.compare_exchange_strong(empty, checker.get(), std::memory_order_release,
                                           std::memory_order_relaxed)) {
    checker.detach();  // the slot holds the reference now
    return;
  }
  qm_sdk::CriticalSectionLock lock(locks_->holder);
  pool_.push_back(std::move(checker));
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
  std::size_t count = pool_.size();
  for (const Slot& slot : slots_)
    if (slot.checker.load(std::memory_order_acquire) != nullptr) ++count;
  return count;
}

std::size_t EngineInstance::CreatedCheckers() {
  qm_sdk::CriticalSectionLock lock(locks_->holder);
  return created_;
}

}  // namespace zepsdk
