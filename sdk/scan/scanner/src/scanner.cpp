/*
 * Runs one message through a chain of checks: the anti-spam engine, then anti-phishing, then a
 * cloud lookup of the message's URLs. The anti-spam step fills the URL list that the later steps
 * read, and they run only for a message it calls clean. One deadline spans the chain, tested
 * between steps and used as the limit of the cloud wait. The lookup runs on the Scanner's own
 * pool, the other steps on the caller's thread. The anti-phishing engines and the dump settings
 * may change while scans run, each under its own mutex.
 */
#include <zepsdk/scanner.h>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/object_root.h>
#include <yra/trace_stream.h>
#include <zepsdk/mime_dump.h>

#include "url_reputation_task.h"

namespace zepsdk {
namespace {

constexpr char kSource[] = "scanner";

// The Scanner's own pool: effectively unbounded, spare threads end after a
// second of idleness.
constexpr qm_sdk::ThreadPoolSettings kPoolSettings{0x1000000u, 0x1000000u, 1000u};

yra::ref_ptr<yra::ITracer> TracerOf(yra::IServiceLocator* locator) {
  yra::ref_ptr<yra::ITracer> tracer;
  if (locator != nullptr) locator->GetInterface(yra::kIidTracer, 0, tracer.put_void());
  return tracer;
}

// Null means no header: a verdict with both flags 0 still marks the message as spam but adds no
// reason. The case with both flags set must come first, or a single-flag case would hide it.
const char* ReasonHeader(std::uint8_t phishing, std::uint8_t malware) noexcept {
  if (phishing != 0 && malware != 0) return "Reason: phishing, malware";
  if (phishing != 0) return "Reason: phishing";
  if (malware != 0) return "Reason: malware";
  return nullptr;
}

}  // namespace

// A null antispam makes Scan throw, while a null anti-phishing engine, cloud or cloudStatus only
// skips its check.
Scanner::Scanner(yra::IServiceLocator* locator, IDeterministicAP* deterministic, IHeuristicAP* heuristic,
                 AntispamCheck* antispam, UrlReputationChecker* cloud, NbxStatus* cloudStatus,
                 const EngineSettings& settings, const platform::Clock& clock)
    : locator_(locator),
      tracer_(TracerOf(locator)),
      antispam_(antispam),
      cloud_(cloud),
      cloudStatus_(cloudStatus),
      settings_(settings),
      clock_(clock),
      antiPhishing_{yra::ref_ptr<IDeterministicAP>(deterministic), yra::ref_ptr<IHeuristicAP>(heuristic)} {
  auto pool = std::make_unique<qm_sdk::ThreadPool>(locator);
  pool->Create();
  pool->ChangeSettings(kPoolSettings);
  pool_ = std::move(pool);
}

// pool_ is set here for certain, since a constructor that throws leaves no Scanner to destroy.
Scanner::~Scanner() {
  try {
    // The pool service waits for running tasks in CancelAll; WaitAll makes
    // sure of it, so no task uses the cloud engine after this point.
    pool_->CancelAll();
    pool_->WaitAll();
  } catch (const std::exception&) {
    yra::TraceCurrentException(tracer_.get(), "Error in Scanner destructor: ");
  }
}

void Scanner::Trace(std::int32_t level, const char* text) const noexcept {
  yra::TraceRecord record(tracer_.get(), level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

// A switch-off leaves the stored folder alone. mimeDumpOn_ repeats mimeDump_.on as an atomic, so a
// scan with the dump off does not take the mutex.
void Scanner::SetMimeDump(bool on, const yra::string16_t& folder) {
  std::lock_guard<std::mutex> lock(mimeDumpMutex_);
  if (on) mimeDump_.folder = folder;
  mimeDump_.on = on;
  mimeDumpOn_.store(on, std::memory_order_release);
}

void Scanner::SetAntiPhishing(IDeterministicAP* deterministic, IHeuristicAP* heuristic) {
  AntiPhishingPair replaced{yra::ref_ptr<IDeterministicAP>(deterministic), yra::ref_ptr<IHeuristicAP>(heuristic)};
  {
    std::lock_guard<std::mutex> lock(antiPhishingMutex_);
    std::swap(antiPhishing_, replaced);
  }
  // The old pair is let go here, outside the lock; scans still using it keep
  // their own references.
}

AntiPhishingPair Scanner::CurrentAntiPhishing() {
  std::lock_guard<std::mutex> lock(antiPhishingMutex_);
  return antiPhishing_;
}

void Scanner::Scan(const ScanData& data, CheckResult& result, bool& hold, bool mayHold) {
  // Never freed: a scan still running while the host ends in order uses it.
  static const HoldRequest& kHoldAlways = *new const HoldRequest([] { return true; });
  Scan(data, result, hold, mayHold ? kHoldAlways : HoldRequest());
}

void Scanner::Scan(const ScanData& data, CheckResult& result, bool& hold, const HoldRequest& tryHold) {
  // 1. One deadline for the whole scan, on the steady clock: a change of the
  // wall clock neither cuts a scan short nor stretches it.
  const std::uint32_t timeoutMs = settings_.scanTimeoutMs;
  // With a timeout of 0 this is just the present moment; the uses below are guarded by timeoutMs,
  // so 0 means no limit.
  const platform::SteadyClock::time_point deadline = clock_.Steady() + std::chrono::milliseconds(timeoutMs);

  // 2.-3.
  if (antispam_ == nullptr)
    throw yra::ResultCodeException(kSource, __LINE__, "ZEP SDK: Scan: antispam engine is disabled",
                                   kAntispamDisabled);
  if (mimeDumpOn_.load(std::memory_order_acquire)) SaveMime(data);

  // 4.-5.
  MessageData messageData{};
  antispam_->CheckMessage(settings_, data, messageData, result, hold);

  // 6.-7.
  if (result.status != kStatusNotSpam) return;
  // A hold that cannot be made (the store is full) leaves a clean message
  // that still gets every follow-up check.
  if (hold && tryHold && tryHold()) return;

  // 8.-9.
  if (timeoutMs != 0) CheckDeadline(deadline);
  if (settings_.IsOptionEnabled(kOptionAntiPhishing) && CheckAntiPhishing(messageData)) {
    result.MarkSpam("anti-phishing");
    return;
  }

  // 10.-11.
  if (timeoutMs != 0) CheckDeadline(deadline);
  if (!messageData.urls.empty() && cloud_ != nullptr && cloudStatus_ != nullptr && cloudStatus_->IsEnabled())
    CheckUrlReputation(messageData.urls, result, timeoutMs, deadline);
}

// Throws, so a scan found late between steps ends in an error, unlike a late cloud answer, which
// leaves the result clean.
void Scanner::CheckDeadline(platform::SteadyClock::time_point deadline) const {
  // The deadline itself counts as late: with 6000 ms, a check at 5999 ms passes and one at 6000 ms
  // throws.
  if (clock_.Steady() < deadline) return;
  Trace(yra::kTraceInfo, "Scan operation is timed out; following checks will be skipped");
  throw yra::ResultCodeException(kSource, __LINE__, "Scan operation is timed out", yra::kOperationTimeout);
}

// Asks the deterministic engine URL by URL and stops at the first hit; the heuristic engine sees
// the whole message once, and only when no URL was hit. A failing engine ends the scan with an
// exception.
bool Scanner::CheckAntiPhishing(const MessageData& data) {
  // One pair for the whole step, whatever a reload does meanwhile.
  const AntiPhishingPair engines = CurrentAntiPhishing();
  if (engines.deterministic) {
    for (const yra::string8_t& url : data.urls) {
      bool phishing = false;
      const yra::result_t r = engines.deterministic->Check(url.c_str(), &phishing);
      if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, __LINE__, r);
      if (phishing) return true;
    }
  }
  if (!engines.heuristic) return false;
  bool phishing = false;
  const yra::result_t r = engines.heuristic->Check(&data, &phishing);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, 148, r);
  return phishing;
}

void Scanner::CheckUrlReputation(const UrlList& urls, CheckResult& result, std::uint32_t timeoutMs,
                                 platform::SteadyClock::time_point deadline) {
  auto slot = std::make_shared<TaskResultSlot>(1);
  // The task has its own copy of the URLs and a share of the slot, so this scan may time out and
  // return while the task still runs.
  yra::ref_ptr<UrlReputationTask> task = yra::ref_ptr<UrlReputationTask>::adopt(
      yra::SimpleObjectFactory::New<UrlReputationTask>(tracer_.get(), cloud_, urls, slot));
  pool_->AddTask(task.get());
  task.reset();

  TaskResultSlot::Result answer;
  if (timeoutMs == 0) {
    answer = slot->Wait();
  } else {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock_.Steady());
    // The wait is passed in units of 100 ns: 1500 ms left is 1,500,000,000 ns, given as
    // 15,000,000.
    answer = slot->WaitFor(left.count() / 100);
  }

  // An answer without a verdict matches neither branch and leaves the result as it was.
  if (answer.status == TaskResultSlot::kStatusVerdict) {
    result.MarkSpam("url-reputation");
    if (const char* reason = ReasonHeader(answer.flag1, answer.flag2)) result.AppendHeader(reason);
  } else if (answer.status == TaskResultSlot::kStatusTimedOut) {
    Trace(yra::kTraceInfo,
          "Timed out waiting for heuristic anti-phishing or url-reputation results; will report CLEAN status");
  }
}

void Scanner::SaveMime(const ScanData& data) {
  try {
    yra::string16_t folder;
    {
      // Held just to copy the folder, so writing the file holds up neither SetMimeDump nor other
      // scans.
      std::lock_guard<std::mutex> lock(mimeDumpMutex_);
      // The atomic flag was read without the lock, so the dump may have been switched off since.
      if (!mimeDump_.on) return;
      folder = mimeDump_.folder;
    }
    WriteMimeDump(folder, data);
  } catch (...) {
    yra::TraceCurrentException(tracer_.get(), "failed to save mime");
  }
}

}  // namespace zepsdk
