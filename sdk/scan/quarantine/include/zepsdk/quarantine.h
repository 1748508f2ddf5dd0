// Quarantine: the reputation-filtering store. A clean message that the
// anti-spam engine wants held is written to a file, answered QUARANTINED at
// once, and scanned again once its hold time is over; the new result goes
// to the same callback under the same scan id.
//
// Contract
// - Construction: the folder "<working folder>/quarantine" is made (mode
//   0700: it holds mail) and opened as a handle; every file of an earlier
//   process named by IsQuarantineFileName is removed ("Removed old
//   quarantined file: '<path>'", 800), other files stay; then the worker
//   starts. A folder that cannot be made or listed, or an old file that
//   cannot be removed, fails the construction (traced at 300 "Reputation
//   Filtering: Error reading storage directory '<folder>': ...").
// - Hold(id, data, handler): the hold ends at now + messageTTL minutes (64-bit
//   arithmetic). When usage + the file's size would pass storageSize MiB
//   (equality allowed): warning "Reputation Filtering: storage size limit
//   reached (<n> MB) when trying to save file of size <s> B" and false.
//   Otherwise the file (mode 0600) is written under a temporary name, synced
//   and renamed to HeldFileName(id) before the entry exists and true is
//   returned; a failure there is 0xA0100002 "Reputation Filtering: error
//   writing file: '<path>'" with nothing left behind. The room is reserved
//   under the store's lock, the file written outside it; the held list stays
//   in expiry order.
// - Delivered(id): the scan's QUARANTINED delivery is over; an entry is
//   re-scanned only after that, so its two deliveries never overlap.
// - The worker wakes every period (and at Kick) and re-scans, oldest first,
//   each delivered entry whose hold has ended (one whose first delivery is
//   still running is passed over and waits for a later pass): the file read back (ERROR with
//   ZEP_E_IO when it is missing, unreadable or its MD5 line does not match),
//   the Scanner without holding, the results dump, DeliverAsyncResult under
//   the name "Reputation Filtering"; then file and entry go. A failure is
//   traced and the entry still goes; the worker goes on.
// - Cancel(id): an entry being re-scanned is waited for; any other goes with
//   its file, and no second delivery comes. Wait(id): returns once no entry
//   has the id. WaitAll: once the store is empty. CancelAll: every entry
//   not being re-scanned goes with its file, then WaitAll. DropAll (shutdown):
//   the same without removing files (the next start-up removes them).
//   An entry that goes also leaves the asynchronous-scan table; every
//   waiter is woken whenever any entry goes.
// - Calls from a delivery never wait for that delivery: from the first
//   (QUARANTINED) delivery of a held scan, WaitAll does not wait for that
//   scan; from the delivery of a re-scan (on the thread of the pass), Wait
//   of a held scan, Cancel of the scan being delivered and WaitAll while
//   other scans are held would wait for this very pass and throw 0x80000042
//   instead, and CancelAll does not wait for the entry being delivered.
// - Destruction stops the worker (a re-scan in progress ends first) and
//   drops what is left, files kept.
// - Threading: every operation from any thread. The store's lock guards the
//   list, the index and the usage; it is never held while a file is written
//   or read, while a message is re-scanned, or while a callback runs. Lock
//   order: the store's lock, then the asynchronous-scan table's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <platform/clock.h>
#include <platform/folder.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <zepsdk/async_scan.h>
#include <zepsdk/scanner.h>

namespace zepsdk {

class Quarantine final : public HeldScanStore {
 public:
  struct Settings {
    std::uint32_t messageTtlMinutes = 40;
    std::uint32_t storageSizeMiB = 100;
    const platform::Clock* clock = &platform::SystemClock();
    std::chrono::milliseconds workerPeriod{10000};
  };

  Quarantine(yra::IServiceLocator* locator, Scanner& scanner, const std::string& workingFolder,
             const Settings& settings);
  ~Quarantine() override;
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  bool Hold(std::uint64_t scanId, const ScanData& data, const AsyncHandler& handler) override;
  void Delivered(std::uint64_t scanId) noexcept override;

  void Cancel(std::uint64_t scanId);
  void Wait(std::uint64_t scanId);
  void WaitAll();
  void CancelAll();
  void DropAll();

  // Wakes the worker for a pass now, without waiting for its period.
  void Kick();
  // One pass of the worker, on the calling thread (tests drive it so).
  void RescanExpired();
  bool Holds(std::uint64_t scanId);
  std::size_t Count();
  std::uint64_t Usage();
  const std::string& Folder() const noexcept { return folderPath_; }
  std::string FilePath(std::uint64_t scanId) const;

 private:
  struct Entry {
    std::uint64_t scanId = 0;
    AsyncHandler handler;
    std::uint64_t expiry = 0;  // FILETIME
    std::uint64_t size = 0;
    bool delivered = false;
    bool rescanning = false;
  };
  using EntryList = std::list<Entry>;

  void RemoveOldFiles();
  // True while this thread runs a pass of this store (its final deliveries).
  bool OnOwnPass() const noexcept;
  // 0x80000042 (ZEP_E_NOT_SUPPORTED): a wait that would wait for the
  // delivery it is called from.
  [[noreturn]] void RefuseSelfWait(int line, const char* why) const;
  void WorkerProc();
  void Rescan(const Entry& entry);
  void WriteHeldFile(std::uint64_t scanId, const std::string& header, std::string_view body);
  // The lock held:
  void RemoveFile(const Entry& entry);
  // The held file removed and traced; false (traced) when it could not be.
  bool UnlinkHeldFile(std::uint64_t scanId, std::uint64_t size, std::uint64_t usageAfter) const;
  void EraseEntry(EntryList::iterator entry);
  void DropEntries(bool removeFiles, std::unique_lock<std::mutex>& lock);
  void Trace(std::int32_t level, const std::string& text) const noexcept;

  yra::ref_ptr<yra::ITracer> tracer_;
  Scanner& scanner_;
  std::string folderPath_;
  platform::Folder folder_;
  std::uint64_t ttl_;           // FILETIME units
  std::uint64_t storageLimit_;  // bytes
  std::uint32_t storageSizeMiB_;
  const platform::Clock& clock_;
  std::chrono::milliseconds period_;

  std::mutex mutex_;
  std::condition_variable changed_;
  EntryList held_;
  std::unordered_map<std::uint64_t, EntryList::iterator> index_;
  std::uint64_t usage_ = 0;
  std::atomic<std::uint64_t> tempCounter_{0};

  std::mutex passMutex_;  // one pass at a time
  std::mutex workerMutex_;
  std::condition_variable workerWake_;
  bool stop_ = false;
  bool kicked_ = false;
  std::thread worker_;
};

}  // namespace zepsdk
