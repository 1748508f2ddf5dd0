// InprocEngine: the in-process scanning part of an Engine. It owns every
// component a scan needs and builds and ends them in one fixed order.
//
// Construction (each step skips what its options leave out):
//   1. the packed-file reader module "bundle_reader" (its failure passes on
//      untraced, nothing else built);
//   2. the platform texts; from here every step runs in one failure guard;
//   3. (the trial of the set in place, its check, note and marker, is the
//      Engine's, around the whole construction: engine.h);
//   4. the packed-I/O factory, published as service 0xF8A6F064;
//   5. the cloud status (option CLOUD), published as service 0xC8B47DE5;
//   6. CLOUD: the cloud URL-reputation engine; CLOUD and IP_REPUTATION: the
//      IP-reputation binding;
//   7. ANTI_SPAM: the anti-spam engine holder (option VANTO as its flag),
//      which joins the start's claim of the working folder
//      (ClaimBeforeTheLoad) where the start took one;
//   8. ANTI_SPAM and ANTI_PHISHING: the deterministic, then the heuristic
//      anti-phishing engine (a failure code is thrown as
//      yra::CheckResultFailedException, source "engine", lines 508, 509);
//   9. the Scanner;
//  10. ANTI_SPAM and REPUTATION_FILTERING: the quarantine (the settings'
//      message TTL and storage size, read once);
//  11. the asynchronous-scan pool (the settings' queue limit and thread
//      count, idle time 1000 ms);
//  12. the cloud permissions: 2, and 3 when ZEP_PROVIDE_STATISTICS is on;
//      failures are only traced.
// An optional check whose maker is missing (check_makers.h) fails with
// 0x80000042 naming the option, before step 7. A failure in step 8, or in
// the anti-spam engine's start-up on the bases in step 7, is one of the
// bases: it is noted to the engine (NoteBasesDidNotLoad), which may then
// restore the set before the last update and build again. Any other failure
// of step 7 (the working folders, the loader module, and a write the working
// folder refused during the start-up: a WorkingFolderRefusal, which only
// the loader's unpack and the compiler's database write can bring, whatever
// code anything else answers) is not: it would fail the same way on the
// earlier set. A failure in steps 4 to 12 is traced
// at level 300 ("Can't construct InprocEngine: " and the exception's full
// description), everything built is shut down and the exception passes on;
// a new construction may follow.
//
// Shutdown (also after a failed construction; every step runs even when
// one before it failed, and each failure is traced at level 300 with
// "InprocEngine shutdown failed: "):
//   1. the automatic update's schedule stopped (its task never runs again,
//      even when the scheduler refuses the removal);
//   2. the asynchronous pool's tasks cancelled, running ones waited for
//      (their callbacks run to their end);
//   3. the quarantine's entries dropped (files kept), a re-scan in progress
//      waited for; then the callers still inside a wait or cancel export
//      (which hold no API lock while they wait) have left;
//   4. the quarantine, the Scanner (which waits for its cloud tasks), then
//      the IP-reputation binding;
//   5. the cloud status withdrawn (service 0xC8B47DE5);
//   6. the anti-spam holder, the heuristic then the deterministic
//      anti-phishing engine, the cloud engine, the cloud status;
//   7. the packed-I/O factory withdrawn (service 0xF8A6F064), before its
//      module is freed.
// (The Engine marks the process Stopped before, and removes the markers of
// ended processes after.)
//
// - StopChecks: the cloud engine's StopChecks (url_reputation.h), ahead of
//   the shutdown, which does it again as its first step.
//
// Work
// - ScanSync(message, result): the message's scan data, the trace "Sync
//   scan: scanning message, md5=<md5>" (700), the Scanner's scan (no hold),
//   the results dump (scan id 0); failures pass on.
// - ApplyTraceSettings: the engine log level to the anti-spam holder, the
//   MIME dump switch and folder to the Scanner.
// - ReloadAfterUpdate: the anti-spam holder compiles and loads the new
//   bases (a load that fails keeps the engine in use and raises
//   yra::CheckFailedException "Error loading compiled database"; a
//   WorkingFolderRefusal of the holder's becomes FolderRefusedTheReload with
//   its text and code, inproc_part.h); then new
//   anti-phishing engines over the update folder (lines 677
//   and 685 for their failure codes; an engine already replaced stays
//   replaced), handed to the Scanner as its new pair.
// - StartAutoUpdate(engine handle, callback, period, source, flag): stops
//   the automatic update's schedule, then schedules a new AutoUpdateTask
//   (auto_update_task.h) over the engine's link every period (0 means
//   60000 ms). Calls are serialised; called from an automatic run's own
//   callback while another thread replaces the schedule (and so waits for
//   that run), it refuses with 0x80000042 instead of waiting for it.
// - WaitAsyncScan(id, task): the task's end in the pool (when given), then,
//   while the id is registered and the quarantine holds it, its final
//   delivery. CancelAsyncScan(id, task): the same with the pool's cancel of
//   the task and the quarantine's cancel of the id. CancelAllAsyncScans /
//   WaitAllAsyncScans: every task of the pool, then every held scan.
// - Called from a delivery (async_scan.h), none of them waits for that
//   delivery: the pool passes over the caller's own task, the quarantine
//   over the scan being delivered (quarantine.h); a wait for the scan being
//   delivered, or its cancel from its final (not QUARANTINED) delivery,
//   throws 0x80000042 with the reason.
// - Waiters(): the gate that callers of those operations pass while they
//   wait without the API lock; shutdown lets them out and waits for them.
//
// Threading: built and destroyed under the API lock held exclusively;
// ScanSync from any number of threads (the API lock held shared);
// ApplyTraceSettings from the logging thread; ReloadAfterUpdate under the
// engine's update lock. The components lock for themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <platform/clock.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/service_maker.h>
#include <yra/string.h>
#include <yra/scheduled_task.h>
#include <yra/thread_pool.h>
#include <zepsdk/antispam/antispam_engine.h>
#include <zepsdk/check_result.h>
#include <zepsdk/checks/check_makers.h>
#include <zepsdk/engine.h>
#include <zepsdk/inproc_part.h>
#include <zepsdk/message.h>
#include <zepsdk/quarantine.h>
#include <zepsdk/scanner.h>

namespace zepsdk {

class InprocEngine final : public InprocPart {
 public:
  struct Options {
    CheckMakers makers = InstalledCheckMakers();
    AntispamEngineOptions antispam;
    const platform::Clock* clock = &platform::SystemClock();
    // How often the quarantine looks for holds that have ended.
    std::chrono::milliseconds quarantinePeriod{10000};
  };

  // The callers that wait inside this engine without the API lock.
  class WaiterGate {
   public:
    class Ticket {
     public:
      explicit Ticket(WaiterGate& gate) : gate_(gate) { gate_.Enter(); }
      ~Ticket() { gate_.Leave(); }
      Ticket(const Ticket&) = delete;
      Ticket& operator=(const Ticket&) = delete;

     private:
      WaiterGate& gate_;
    };
    void WaitEmpty();

   private:
    void Enter();
    void Leave() noexcept;
    std::mutex mutex_;
    std::condition_variable empty_;
    std::uint32_t inside_ = 0;
  };

  InprocEngine(Engine& engine, Options options);
  explicit InprocEngine(Engine& engine) : InprocEngine(engine, Options{}) {}
  // What a start of this part claims before its load under trial begins
  // (Engine::InprocClaim): with ANTI_SPAM on, the working folder for the
  // bases folder (bases_folder_claim.h), its gate waited for as `patience`
  // says; the anti-spam holder the start builds then joins that claim.
  static std::shared_ptr<void> ClaimBeforeTheLoad(Engine& engine, const Patience& patience);
  ~InprocEngine() override;
  InprocEngine(const InprocEngine&) = delete;
  InprocEngine& operator=(const InprocEngine&) = delete;

  void ScanSync(const Message& message, CheckResult& result);
  void WaitAsyncScan(std::uint64_t scanId, yra::IThreadPoolTask* task);
  void CancelAsyncScan(std::uint64_t scanId, yra::IThreadPoolTask* task);
  void WaitAllAsyncScans();
  void CancelAllAsyncScans();
  WaiterGate& Waiters() noexcept { return waiters_; }
  void ApplyTraceSettings(const TraceSettings& settings) override;
  void ReloadAfterUpdate() override;
  void StopChecks() noexcept override;
  void StartAutoUpdate(std::uint64_t engineHandle, const EventCallbackPair& callback, std::uint32_t periodMs,
                       const std::string& source, bool fromServers) override;

  // Read access for the exports and the later components.
  Scanner* GetScanner() const noexcept { return scanner_.get(); }
  UrlReputationChecker* CloudEngine() const noexcept { return nbxEngine_.get(); }
  Quarantine* GetQuarantine() const noexcept { return quarantine_.get(); }
  qm_sdk::ThreadPool* AsyncPool() const noexcept { return asyncPool_.get(); }
  IpReputationChecker* GetIpReputation() const noexcept { return ipReputation_.get(); }
  AntispamEngine* GetAntispamEngine() const noexcept { return antispam_.get(); }
  NbxStatus* GetNbxStatus() const noexcept { return nbxStatus_.get(); }
  yra::ITracer* Tracer() const noexcept { return tracer_.get(); }
  const qm_sdk::ScheduledTask& AutoUpdateSchedule() const noexcept { return *autoUpdate_; }

 private:
  class AntispamAdapter;

  void Construct();
  // Every step runs; a failing one is traced with `failurePrefix`.
  void Shutdown(const char* failurePrefix) noexcept;
  void SetCloudPermissions(bool statisticsAllowed) noexcept;
  void Trace(std::int32_t level, const std::string& text) const noexcept;

  Engine& engine_;
  Options options_;
  yra::ref_ptr<yra::IServiceLocator> locator_;
  yra::ref_ptr<yra::ITracer> tracer_;
  std::unique_ptr<ServiceMaker> bundleReader_;
  yra::string16_t os_;
  yra::string16_t arch_;
  yra::string16_t sysarch_;
  std::unique_ptr<AntispamEngine> antispam_;
  std::unique_ptr<AntispamAdapter> antispamCheck_;
  yra::ref_ptr<IDeterministicAP> deterministic_;
  yra::ref_ptr<IHeuristicAP> heuristic_;
  yra::ref_ptr<NbxStatus> nbxStatus_;
  std::unique_ptr<UrlReputationChecker> nbxEngine_;
  std::unique_ptr<IpReputationChecker> ipReputation_;
  std::unique_ptr<Scanner> scanner_;
  std::unique_ptr<Quarantine> quarantine_;
  std::unique_ptr<qm_sdk::ThreadPool> asyncPool_;
  std::mutex autoUpdateMutex_;  // one replacement of the schedule at a time
  std::unique_ptr<qm_sdk::ScheduledTask> autoUpdate_;
  WaiterGate waiters_;
  bool packedFactoryRegistered_ = false;
  bool nbxStatusRegistered_ = false;
};

}  // namespace zepsdk
