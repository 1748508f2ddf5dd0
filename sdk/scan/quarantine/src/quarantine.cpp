#include <zepsdk/quarantine.h>

#include <exception>
#include <utility>

#include <platform/file.h>
#include <platform/folder.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/trace_stream.h>
#include <zepsdk/globals.h>
#include <zepsdk/held_file.h>
#include <zepsdk/result_mapping.h>
#include <zepsdk/results_dump.h>

namespace zepsdk {
namespace {

constexpr char kSource[] = "quarantine";
constexpr std::uint64_t kFileTimePerMinute = 600000000ull;
constexpr std::uint64_t kBytesPerMiB = 1048576ull;
// Held mail is private to the library's user.
constexpr std::uint32_t kFolderMode = 0700;
constexpr std::uint32_t kFileMode = 0600;

yra::result_t FileResult(platform::Error error) noexcept {
  return yra::ResultFromWin32Error(platform::Win32ErrorFromFileErrno(error));
}

std::string Tag() { return ReputationFilteringComponentName(); }

// The store whose re-scan pass runs on the calling thread.
thread_local const Quarantine* t_passOf = nullptr;

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

Quarantine::Quarantine(yra::IServiceLocator* locator, Scanner& scanner, const std::string& workingFolder,
                       const Settings& settings)
    : scanner_(scanner),
      folderPath_(JoinFolder(workingFolder, "quarantine")),
      ttl_(std::uint64_t{settings.messageTtlMinutes} * kFileTimePerMinute),
      storageLimit_(std::uint64_t{settings.storageSizeMiB} * kBytesPerMiB),
      storageSizeMiB_(settings.storageSizeMiB),
      clock_(*settings.clock),
      period_(settings.workerPeriod) {
  if (locator != nullptr) locator->GetInterface(yra::kIidTracer, 0, tracer_.put_void());
  try {
    const platform::Error opened = platform::Folder::OpenOrCreate(folderPath_, &folder_);
    if (opened != 0)
      throw yra::CheckResultFailedException(kSource, __LINE__, "error opening storage dir '" + folderPath_,
                                            FileResult(opened));
    RemoveOldFiles();
  } catch (const std::exception&) {
    const std::string prefix = Tag() + ": Error reading storage directory '" + folderPath_ + "': ";
    yra::TraceCurrentException(tracer_.get(), prefix.c_str());
    throw;
  }
  {
    platform::File self;
    platform::OpenOptions options;
    if (platform::File::Open(folderPath_, options, &self) != 0 || platform::SetPermissions(self, kFolderMode) != 0)
      Trace(yra::kTraceWarning, Tag() + ": could not make the storage folder '" + folderPath_ + "' private");
  }
  worker_ = std::thread([this] { WorkerProc(); });
}

Quarantine::~Quarantine() {
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    stop_ = true;
  }
  workerWake_.notify_all();
  if (worker_.joinable()) worker_.join();
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    DropEntries(false, lock);
  } catch (const std::exception&) {
    const std::string prefix = "Error in " + Tag() + " destructor: ";
    yra::TraceCurrentException(tracer_.get(), prefix.c_str());
  }
}

void Quarantine::Trace(std::int32_t level, const std::string& text) const noexcept {
  yra::TraceRecord record(tracer_.get(), level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

std::string Quarantine::FilePath(std::uint64_t scanId) const { return JoinFolder(folderPath_, HeldFileName(scanId)); }

void Quarantine::RemoveOldFiles() {
  std::vector<platform::DirectoryEntry> entries;
  const platform::Error listed = folder_.List(&entries);
  if (listed != 0)
    throw yra::CheckResultFailedException(kSource, __LINE__, "error opening storage dir '" + folderPath_,
                                          FileResult(listed));
  for (const platform::DirectoryEntry& entry : entries) {
    if (entry.type == platform::FileType::kDirectory || !IsQuarantineFileName(entry.name)) continue;
    const std::string path = JoinFolder(folderPath_, entry.name);
    const platform::Error removed = folder_.Remove(entry.name);
    if (removed != 0)
      throw yra::CheckResultFailedException(kSource, __LINE__, "error removing old quarantined file: '" + path,
                                            FileResult(removed));
    Trace(yra::kTraceDebug, "Removed old quarantined file: '" + path + "'");
  }
}

// --- holding ---------------------------------------------------------------------

bool Quarantine::Hold(std::uint64_t scanId, const ScanData& data, const AsyncHandler& handler) {
  const std::string header = HeldFileHeader(data);
  const std::uint64_t size = header.size() + data.content.size();
  std::uint64_t expiry = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (usage_ + size > storageLimit_) {
      lock.unlock();
      Trace(yra::kTraceWarning, Tag() + ": storage size limit reached (" + std::to_string(storageSizeMiB_) +
                                    " MB) when trying to save file of size " + std::to_string(size) + " B");
      return false;
    }
    // The room is taken now; the file is written outside the lock.
    usage_ += size;
    expiry = clock_.Now() + ttl_;
  }
  try {
    WriteHeldFile(scanId, header, data.content);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    usage_ -= size;
    throw;
  }
  std::uint64_t usage = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Expiry order: a hold whose file took longer than a later one's goes
    // before it.
    auto at = held_.end();
    while (at != held_.begin() && std::prev(at)->expiry > expiry) --at;
    const auto inserted = held_.insert(at, Entry{scanId, handler, expiry, size, false, false});
    index_.emplace(scanId, inserted);
    usage = usage_;
  }
  Trace(yra::kTraceInfo, Tag() + ": stored file: '" + FilePath(scanId) + "' of size " + std::to_string(size) +
                             " B; storage usage is now " + std::to_string(usage / 1024) + " KB");
  return true;
}

void Quarantine::WriteHeldFile(std::uint64_t scanId, const std::string& header, std::string_view body) {
  const std::string name = HeldFileName(scanId);
  // A name of the store's own kind, so a start-up after a crash removes it.
  const std::string temp = name.substr(0, name.size() - 4) + "-" + std::to_string(++tempCounter_) + ".tmp.msg";
  platform::File file;
  platform::Error error = folder_.CreateFile(temp, kFileMode, &file);
  if (error == 0) {
    std::size_t done = 0;
    error = file.Write(header.data(), header.size(), &done);
    if (error == 0) error = file.Write(body.data(), body.size(), &done);
    // On disk before the hold is answered: the scan reports it held.
    if (error == 0) error = file.Sync();
    const platform::Error closed = file.Close();
    if (error == 0) error = closed;
    if (error == 0) error = folder_.Rename(temp, folder_, name);
    if (error != 0) folder_.Remove(temp);
  }
  if (error != 0)
    throw yra::ResultCodeException(kSource, __LINE__,
                                   Tag() + ": error writing file: '" + FilePath(scanId) + "'", kQuarantineIoError);
}

void Quarantine::Delivered(std::uint64_t scanId) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(scanId);
  if (found != index_.end()) found->second->delivered = true;
}

// --- the worker --------------------------------------------------------------------

void Quarantine::Kick() {
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    kicked_ = true;
  }
  workerWake_.notify_all();
}

void Quarantine::WorkerProc() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(workerMutex_);
      workerWake_.wait_for(lock, period_, [this] { return stop_ || kicked_; });
      if (stop_) return;
      kicked_ = false;
    }
    try {
      RescanExpired();
    } catch (const std::exception&) {
      // Traced; the held entries still need the worker.
      const std::string prefix = "Error in " + Tag() + " thread: ";
      yra::TraceCurrentException(tracer_.get(), prefix.c_str());
    }
  }
}

void Quarantine::RescanExpired() {
  std::lock_guard<std::mutex> pass(passMutex_);
  // The final deliveries below run on this thread: their callbacks' waits
  // must not wait for the held scans that only this pass re-scans.
  struct PassMark {
    const Quarantine* outer;
    explicit PassMark(const Quarantine* q) noexcept : outer(std::exchange(t_passOf, q)) {}
    ~PassMark() { t_passOf = outer; }
  } mark(this);
  const std::uint64_t now = clock_.Now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Oldest first. An entry whose first delivery has not returned yet is
    // passed over and re-scanned at a later pass: its callback may wait for
    // a later held scan, and one slow callback holds back only its own
    // message.
    auto entry = held_.begin();
    while (entry != held_.end() && entry->expiry <= now && (!entry->delivered || entry->rescanning)) ++entry;
    if (entry == held_.end() || entry->expiry > now) break;
    entry->rescanning = true;
    const Entry copy = *entry;
    lock.unlock();
    try {
      Rescan(copy);
    } catch (const std::exception&) {
      const std::string prefix = Tag() + ": error delivering the re-scan of Async scan #" +
                                 std::to_string(copy.scanId) + ": ";
      yra::TraceCurrentException(tracer_.get(), prefix.c_str());
    } catch (...) {
      // The entry leaves all the same.
    }
    lock.lock();
    RemoveFile(*entry);
    EraseEntry(entry);
    changed_.notify_all();
  }
}

void Quarantine::Rescan(const Entry& entry) {
  CheckResult result(1);
  const std::string path = FilePath(entry.scanId);
  try {
    ScanData data;
    {
      platform::File file;
      platform::FileStatus status;
      platform::Error error = folder_.OpenRegular(HeldFileName(entry.scanId), &file, &status);
      std::string bytes;
      // The store wrote this many bytes: a file of another size is not the
      // one it holds (grown, perhaps to a sparse giant, or cut), and its
      // claimed size is never taken as memory.
      if (error == 0 && status.size != entry.size) error = EFBIG;
      if (error == 0) {
        bytes.resize(status.size);
        std::size_t done = 0;
        error = file.Read(bytes.data(), bytes.size(), &done);
        bytes.resize(done);
      }
      if (error != 0)
        throw yra::ResultCodeException(kSource, __LINE__, "error reading file: '" + path + "'", kQuarantineIoError);
      ParseHeldFile(bytes, path, data);
    }
    Trace(yra::kTraceInfo, Tag() + ": rescanning message for Async scan #" + std::to_string(entry.scanId) +
                               ", md5=" + data.md5);
    bool hold = false;
    scanner_.Scan(data, result, hold, false);
  } catch (const std::exception&) {
    const std::string prefix = Tag() + ": error rechecking message from Async scan #" +
                               std::to_string(entry.scanId) + ": ";
    result.status = kStatusError;
    result.error = static_cast<std::uint32_t>(
        MapResultToZepCode(yra::TraceCurrentException(tracer_.get(), prefix.c_str())));
  }
  TraceCheckResult(entry.scanId, tracer_.get(), result);
  DeliverAsyncResult(entry.handler, tracer_.get(), Tag(), entry.scanId, result);
}

// --- leaving -------------------------------------------------------------------------

void Quarantine::RemoveFile(const Entry& entry) {
  usage_ -= entry.size;
  if (!UnlinkHeldFile(entry.scanId, entry.size, usage_)) usage_ += entry.size;
}

bool Quarantine::UnlinkHeldFile(std::uint64_t scanId, std::uint64_t size, std::uint64_t usageAfter) const {
  const std::string path = FilePath(scanId);
  const platform::Error removed = folder_.Remove(HeldFileName(scanId));
  if (removed != 0) {
    yra::TraceRecord record(tracer_.get(), yra::kTraceError);
    if (record) {
      yra::TraceStream stream(record);
      stream << Tag() << ": error removing quarantined file '" << path
             << "': " << yra::AsResultCodeWithText{FileResult(removed)};
    }
    return false;
  }
  Trace(yra::kTraceDebug, Tag() + ": file '" + path + "' of size " + std::to_string(size) +
                              " B is removed from storage; storage usage is now " + std::to_string(usageAfter / 1024) +
                              " KB");
  return true;
}

void Quarantine::EraseEntry(EntryList::iterator entry) {
  {
    AsyncScanTable& table = AsyncScans();
    table.Lock().LockWrite();
    qm_sdk::RwLockGuard guard(&table.Lock());
    if (table.Find(entry->scanId) != nullptr) DestroyTableRecord(table.Remove(entry->scanId));
  }
  index_.erase(entry->scanId);
  held_.erase(entry);
}

void Quarantine::DropEntries(bool removeFiles, std::unique_lock<std::mutex>&) {
  for (auto entry = held_.begin(); entry != held_.end();) {
    const auto next = std::next(entry);
    if (!entry->rescanning) {
      if (removeFiles) RemoveFile(*entry);
      EraseEntry(entry);
    }
    entry = next;
  }
  changed_.notify_all();
}

void Quarantine::Cancel(std::uint64_t scanId) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto found = index_.find(scanId);
  if (found == index_.end()) return;
  if (found->second->rescanning) {
    // Only this thread's pass re-scans it: its own final delivery.
    if (OnOwnPass()) RefuseSelfWait(__LINE__, "a held scan cannot be cancelled from the delivery of its re-scan");
    // Its re-scan result is on its way; the worker removes it after.
    changed_.wait(lock, [&] { return index_.count(scanId) == 0; });
    return;
  }
  // The entry goes under the lock, its file after it: other holds and
  // cancels do not queue behind the file system. A file that cannot be
  // removed keeps counting.
  const std::uint64_t size = found->second->size;
  EraseEntry(found->second);
  usage_ -= size;
  const std::uint64_t usage = usage_;
  changed_.notify_all();
  lock.unlock();
  if (!UnlinkHeldFile(scanId, size, usage)) {
    lock.lock();
    usage_ += size;
  }
}

bool Quarantine::OnOwnPass() const noexcept { return t_passOf == this; }

void Quarantine::RefuseSelfWait(int line, const char* why) const {
  throw yra::ResultCodeException(kSource, line, Tag() + ": " + why + ": it would wait for the delivery it is called from",
                                 yra::kNotSupported);
}

void Quarantine::Wait(std::uint64_t scanId) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (index_.count(scanId) != 0 && OnOwnPass())
    RefuseSelfWait(__LINE__, "a held scan cannot be waited for from the delivery of a re-scan");
  changed_.wait(lock, [&] { return index_.count(scanId) == 0; });
}

void Quarantine::WaitAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (OnOwnPass()) {
    // The entry whose re-scan is being delivered leaves after its delivery;
    // every other one waits for this very pass.
    for (const Entry& entry : held_)
      if (!entry.rescanning)
        RefuseSelfWait(__LINE__, "held scans cannot be waited for from the delivery of a re-scan");
    return;
  }
  // A held scan whose first delivery runs on this thread is re-scanned only
  // after that delivery: it is not waited for (scan ids start at 1).
  const DeliveryInProgress* delivery = CurrentDelivery();
  const std::uint64_t own = delivery != nullptr && delivery->status == kStatusQuarantined ? delivery->scanId : 0;
  changed_.wait(lock, [&] { return held_.size() == index_.count(own); });
}

void Quarantine::CancelAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  DropEntries(true, lock);
  // From the delivery of a re-scan, the entry left is that delivery's own.
  if (OnOwnPass()) return;
  changed_.wait(lock, [&] { return held_.empty(); });
}

void Quarantine::DropAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  DropEntries(false, lock);
  changed_.wait(lock, [&] { return held_.empty(); });
}

bool Quarantine::Holds(std::uint64_t scanId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_.count(scanId) != 0;
}

std::size_t Quarantine::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

std::uint64_t Quarantine::Usage() {
  std::lock_guard<std::mutex> lock(mutex_);
  return usage_;
}

}  // namespace zepsdk
