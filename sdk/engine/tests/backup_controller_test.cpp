#include <zepsdk/backup_controller.h>
#include <zepsdk/ended_starts.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <platform/process.h>
#include <yra/exception.h>
#include <yra/text.h>
#include <yra/to_string.h>

#include "../../api/tests/capture_tracer.h"
#include "mutex_hold.h"
#include "services_env.h"
#include <zep_testing/eventually.h>
#include <zep_testing/path_kinds.h>
#include <zep_testing/under_shim.h>

namespace zepsdk {
namespace {

namespace fs = std::filesystem;
using testing::CaptureTracer;
using testing::ReadWholeFile;

constexpr std::int64_t kEndedPid = 2147483000;  // above any process id
constexpr std::uint64_t kDate = 133444736000000000ull;
constexpr std::uint64_t kDay = 864000000000ull;
// When the ended processes of the tests started, as their notes say.
constexpr std::uint64_t kEndedStarted = 133444736000000000ull;

// The intent of an install that waits for loads of a set that ran.
constexpr char kInstallWaiting[] = "zepsdk_install_waiting.txt";

// A clock that a test moves on by hand.
std::atomic<std::int64_t> g_clockMs{0};
std::chrono::steady_clock::time_point HandClock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_clockMs.load()));
}

// A release known by its date and a digest made from `n`.
ReleaseKey Key(std::uint64_t date, unsigned n = 0) {
  char digest[33];
  std::snprintf(digest, sizeof digest, "%032x", n);
  return ReleaseKey{date, digest};
}

std::uint64_t FileTimeFromNs(std::int64_t ns) { return static_cast<std::uint64_t>(ns) / 100u + 116444736000000000ull; }

// When a process started, as a FILETIME: what its notes say.
std::uint64_t StartOf(std::int64_t pid) {
  std::int64_t ns = 0;
  EXPECT_EQ(platform::GetProcessStartTime(pid, &ns), 0) << pid;
  return FileTimeFromNs(ns);
}

std::string MarkerName(std::int64_t pid) { return std::to_string(pid) + ".pid"; }
std::string NoteName(std::int64_t pid) { return std::to_string(pid) + kReleaseNoteSuffix; }

// What a note names: its first line (the second says when its process
// started).
std::string NoteOf(const fs::path& path) {
  const std::string text = ReadWholeFile(path);
  return text.substr(0, text.find('\n'));
}

// A note's whole text, as a host writes it.
std::string NoteText(const std::string& first, std::uint64_t started) {
  return first + "\nstarted " + std::to_string(started) + "\n";
}

// Moves a file's times back, as if it had been written `ago` earlier.
void WrittenAgo(const fs::path& path, std::chrono::seconds ago) {
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  now.tv_sec -= static_cast<time_t>(ago.count());
  const timespec times[2] = {now, now};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The result code that `call` throws (kOk when it returns), and its text.
yra::result_t ThrownBy(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
    return yra::kOk;
  } catch (const yra::ResultCodeException& e) {
    if (text != nullptr) *text = qm_sdk::ToUtf8(e.GetDescription());
    return e.GetResult();
  }
}

using zep_testing::Eventually;

bool Traced(const CaptureTracer& tracer, const std::string& part) {
  for (const auto& record : tracer.Records())
    if (record.second.find(part) != std::string::npos) return true;
  return false;
}

int TracedCount(const CaptureTracer& tracer, std::int32_t level, const std::string& part) {
  int n = 0;
  for (const auto& [at, text] : tracer.Records())
    if (at == level && text.find(part) != std::string::npos) ++n;
  return n;
}

// The bases in place as the trial's steps see them: a release, known by its
// key or (`byFiles`) by the identity of its files (its digest, here), and
// the set a put-back brings back (once: the backup then holds none). The
// steps may run on several threads, each under the guard.
class Bases {
 public:
  explicit Bases(ReleaseKey inPlace, std::optional<ReleaseKey> before = std::nullopt)
      : inPlace_(std::move(inPlace)), before_(std::move(before)) {}

  TrialSteps Steps(const std::string& backupFolder, bool byFiles = false) {
    TrialSteps steps;
    steps.rollback = [this](const std::string& folder) -> yra::result_t {
      std::function<void(const std::string&)> onPutBack;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        putBacks_.push_back(folder);
        onPutBack = onPutBack_;
      }
      if (onPutBack) onPutBack(folder);
      std::lock_guard<std::mutex> lock(mutex_);
      if (throws_) throw std::runtime_error("the backup cannot be read");
      if (answer_ != yra::kOk) return answer_;
      if (!before_) return yra::result_t{1};
      inPlace_ = *before_;
      if (!keepsBackup_) before_.reset();
      return yra::kOk;
    };
    steps.releaseInPlace = [this](ReleaseKey* key) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++keys_;
      *key = inPlace_;
      return true;
    };
    steps.dateInPlace = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return inPlace_.date;
    };
    if (byFiles)
      steps.setInPlace = [this](std::string* identity) {
        std::lock_guard<std::mutex> lock(mutex_);
        *identity = inPlace_.digest;
        return true;
      };
    steps.backupFolder = backupFolder;
    return steps;
  }

  ReleaseKey InPlace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inPlace_;
  }
  void Install(const ReleaseKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    inPlace_ = key;
  }
  void Answer(yra::result_t answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
  }
  // As the update library's backup: it stays as it is, and each put-back
  // puts the same set in place again.
  void KeepsBackup() {
    std::lock_guard<std::mutex> lock(mutex_);
    keepsBackup_ = true;
  }
  void Throws() {
    std::lock_guard<std::mutex> lock(mutex_);
    throws_ = true;
  }
  void OnPutBack(std::function<void(const std::string&)> call) {
    std::lock_guard<std::mutex> lock(mutex_);
    onPutBack_ = std::move(call);
  }
  // The folders the put-backs asked for were made from, in turn.
  std::vector<std::string> PutBacks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return putBacks_;
  }
  // How often the set was read for its key.
  int Keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }
  void CountKeysAfresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  ReleaseKey inPlace_;
  std::optional<ReleaseKey> before_;
  yra::result_t answer_ = yra::kOk;
  bool throws_ = false;
  bool keepsBackup_ = false;
  std::function<void(const std::string&)> onPutBack_;
  std::vector<std::string> putBacks_;
  int keys_ = 0;
};

// Another host of the bases: a process that lives while the test needs it.
// Either a forked child asleep until the test ends it, or the init process,
// alive whatever the test does and older than any load a test plays: a note
// of a long load needs a writer that started before it was written (else
// it was another process's, of an id used again).
class OtherHost {
 public:
  static std::unique_ptr<OtherHost> Child() {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return nullptr;
    if (child == 0) {
      // Never outlives the test program, whose output it shares.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
      for (;;) ::pause();
    }
    auto host = std::unique_ptr<OtherHost>(new OtherHost(child, true));
    host->started = StartOf(child);
    return host;
  }
  // Null when init started too recently to have loaded for a minute (the
  // longest load these tests play), with room.
  static std::unique_ptr<OtherHost> Init() {
    auto host = std::unique_ptr<OtherHost>(new OtherHost(1, false));
    host->started = StartOf(1);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    if (FileTimeFromNs(nowNs) < host->started + 120ull * 10000000ull) return nullptr;
    return host;
  }
  ~OtherHost() { Ends(); }

  // Its marker and its note of a load of `name` that has lasted `lasted`.
  void Loads(const fs::path& dir, const std::string& name, std::chrono::seconds lasted = {}) const {
    std::ofstream(dir / MarkerName(pid)) << "0";
    std::ofstream(dir / NoteName(pid)) << NoteText(name, started);
    WrittenAgo(dir / MarkerName(pid), lasted);
    WrittenAgo(dir / NoteName(pid), lasted);
  }
  // Its load ran: the note goes, the marker says so.
  void Ran(const fs::path& dir) const {
    fs::remove(dir / NoteName(pid));
    std::ofstream(dir / MarkerName(pid)) << "1";
  }
  void Ends() {
    if (!child_ || ended_) return;
    ended_ = true;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid), &status, 0);
  }
  std::string EndName() const { return zepsdk::EndName(pid, started); }

  const std::int64_t pid;
  std::uint64_t started = 0;

 private:
  OtherHost(std::int64_t id, bool child) : pid(id), child_(child) {}
  const bool child_;
  bool ended_ = false;
};

std::string LiveName(std::int64_t id) { return std::to_string(id) + ".live"; }

// A host as the others see it through its life lock: a child process that
// holds the lock of `file` until it is ended, whatever process its id names
// here (none, for a host of another pid namespace or another machine).
class LifeLockHolder {
 public:
  static std::unique_ptr<LifeLockHolder> Holding(const fs::path& file) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return nullptr;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return nullptr;
    if (child == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    auto holder = std::unique_ptr<LifeLockHolder>(new LifeLockHolder(child));
    pollfd word{ready[0], POLLIN, 0};
    char byte = 0;
    const bool holds = ::poll(&word, 1, static_cast<int>(zep_testing::kHangLimit.count())) == 1 &&
                       ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return holds ? std::move(holder) : nullptr;
  }
  ~LifeLockHolder() { Ends(); }
  void Ends() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  explicit LifeLockHolder(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// A death test's child runs its test anew in a process of its own: it works
// in the folder of the process that then looks at what it left.
constexpr char kFolderOfTheTest[] = "ZEP_BACKUP_TEST_FOLDER";

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* parent = std::getenv(kFolderOfTheTest)) {
      dir = parent;
      child_ = true;
      return;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "_" + test->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir = fs::temp_directory_path() / ("zep_backup_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv(kFolderOfTheTest, dir.c_str(), 1);
  }
  void TearDown() override {
    SetTrialClock(nullptr);
    g_clockMs = 0;
    if (child_) return;
    ::unsetenv(kFolderOfTheTest);
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir);
  }
  void Clear() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void Put(const std::string& name, const std::string& content) { std::ofstream(dir / name) << content; }
  // What an ended host left: its marker (mode, unless null) and its note
  // (its first line, unless empty).
  void EndedLoad(std::int64_t pid, const char* mode, const std::string& noted) {
    if (mode != nullptr) Put(MarkerName(pid), mode);
    if (!noted.empty()) Put(NoteName(pid), NoteText(noted, kEndedStarted));
  }
  std::string OwnMarker() const { return MarkerName(::getpid()); }
  std::string OwnNote() const { return NoteName(::getpid()); }
  std::uint32_t CountOf(const ReleaseKey& key) const { return EndedStarts(dir.string()).CountOf(key); }
  fs::path dir;

 private:
  bool child_ = false;
};

// An update that changes nothing: what every install does first (settling
// what ended hosts left) and nothing more.
std::int32_t Settle(BackupController& controller, const TrialSteps& steps) {
  return controller.Install(steps, {}, [] { return 1; });
}

// --- the guard -------------------------------------------------------------------------

TEST_F(Backup, GuardNames) {
  const std::string folder = dir.string();
  EXPECT_EQ(BackupGuardName(folder), folder + "/zepsdk_sem.lock");
  EXPECT_EQ(BackupGuardName(folder + "/"), folder + "/zepsdk_sem.lock");
  EXPECT_EQ(BackupGuardName(folder + "/absent"), folder + "/absent");
  try {
    BackupFolderGuard guard(folder + "/absent");
    FAIL();
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(e.GetResult(), yra::kPlatformFileNotFound);
    EXPECT_EQ(std::string(e.File()), "backup_controller");
    EXPECT_EQ(e.Line(), 53);
  }
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The lock file lies in a folder that others may write: what they plant at
// its name is refused at once, naming it, and nothing is made through it.
TEST_F(Backup, ALinkOrPipeAtTheLockFileIsRefused) {
  fs::create_directories(dir / "elsewhere");
  const fs::path lock = dir / kBackupGuardFileName;
  const std::function<void()> plants[] = {
      [&] { fs::create_symlink(dir / "elsewhere" / "made", lock); },
      [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
  };
  for (const auto& plant : plants) {
    fs::remove(lock);
    plant();
    BackupFolderGuard guard(dir.string());
    try {
      guard.Acquire();
      ADD_FAILURE() << "acquired";
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.Line(), 72);
      std::string message;
      ASSERT_EQ(yra::text::Utf16RangeToUtf8(e.Message().data(), e.Message().data() + e.Message().size(), message), 0);
      EXPECT_EQ(message, "failed to acquire semaphore: " + lock.string());
    }
    EXPECT_FALSE(guard.IsHeld());
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "made"));
}

// A backup folder whose file system refuses every lock keeps the guard from
// being had: its failure says so, with the system's words, for Acquire and
// TryAcquire alike (the shim plays such a file system).
TEST_F(Backup, AGuardTheFileSystemRefusesSaysSo) {
  if (!zep_testing::InShimChild()) {
    EXPECT_TRUE(zep_testing::RunUnderShim(ZEP_TEST_SHIM, {{"ZEP_TEST_FLOCK", "refuse"}}));
    return;
  }
  const std::string said = "failed to acquire semaphore: " + (dir / kBackupGuardFileName).string() +
                           ": the file system of the backup folder refuses locks (" + std::strerror(ENOLCK) + ")";
  BackupFolderGuard guard(dir.string());
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "Acquire" : "TryAcquire");
    try {
      if (wait)
        guard.Acquire();
      else
        guard.TryAcquire();
      ADD_FAILURE() << "acquired";
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.Line(), 72);
      std::string message;
      ASSERT_EQ(yra::text::Utf16RangeToUtf8(e.Message().data(), e.Message().data() + e.Message().size(), message), 0);
      EXPECT_EQ(message, said);
    }
    EXPECT_FALSE(guard.IsHeld());
  }
}

TEST_F(Backup, GuardExcludesThreadsOfOneProcess) {
  std::optional<BackupFolderGuard> first(std::in_place, dir.string());
  first->Acquire();
  platform::ExclusiveFileLock probe;
  EXPECT_EQ(probe.TryAcquire(first->Name()), EWOULDBLOCK);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    BackupFolderGuard second(dir.string());
    second.Acquire();
    acquired = true;
  });
  EXPECT_FALSE(acquired);
  first.reset();
  other.join();
  EXPECT_TRUE(acquired);
}

// A second process waits on the guard while the first holds it, and gets it
// as soon as the first dies, even when the first never gave it back.
TEST_F(Backup, GuardPassesOnWhenTheHolderIsKilled) {
  const std::string lockPath = BackupGuardName(dir.string());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls, made directly, between fork and the end: a
    // sanitizer's wrappers of them may wait for a lock that another thread
    // of the parent held at the fork.
    const long fd = ::syscall(SYS_openat, AT_FDCWD, lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::syscall(SYS_flock, fd, LOCK_EX) != 0) ::syscall(SYS_exit_group, 2);
    const char byte = 1;
    if (::syscall(SYS_write, ready[1], &byte, 1) != 1) ::syscall(SYS_exit_group, 3);
    for (;;) ::syscall(SYS_pause);
  }
  ::close(ready[1]);
  // The child's word, waited for only so long: a child that never gives it
  // fails the test rather than hold it.
  pollfd word{ready[0], POLLIN, 0};
  const int seen = ::poll(&word, 1, static_cast<int>(zep_testing::kHangLimit.count()));
  char byte = 0;
  const bool holds = seen == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!holds) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    FAIL() << "the child never took the guard";
  }

  platform::ExclusiveFileLock probe;
  EXPECT_EQ(probe.TryAcquire(lockPath), EWOULDBLOCK);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    BackupFolderGuard guard(dir.string());
    guard.Acquire();
    acquired = true;
  });
  EXPECT_FALSE(acquired);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  waiter.join();
  EXPECT_TRUE(acquired);
}

// A wait for the guard ends as the patience says: a serving host tries once,
// a stop ends it with kOperationCancelled, the bound of a hang with a
// refusal, and a holder that lets go lets the waiter in.
TEST_F(Backup, TheGuardIsWaitedForAsThePatienceSays) {
  enum class Then { kNothing, kStop, kBoundPasses, kHolderLetsGo };
  struct Row {
    const char* name;
    bool wait;
    Then then;
    yra::result_t thrown;
    bool acquired;
  };
  const Row rows[] = {
      {"a serving host tries once", false, Then::kNothing, yra::kOk, false},
      {"a stop", true, Then::kStop, yra::kOperationCancelled, false},
      {"the bound of a hang passes", true, Then::kBoundPasses, yra::kOk, false},
      {"the holder lets go", true, Then::kHolderLetsGo, yra::kOk, true},
  };
  SetTrialClock(&HandClock);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BackupFolderGuard holder(dir.string());
    holder.Acquire();
    CaptureTracer tracer;
    std::atomic<bool> stop{false};
    const Patience patience{row.wait, &stop};
    bool acquired = false;
    yra::result_t thrown = yra::kOk;
    std::thread waiter([&] {
      BackupFolderGuard guard(dir.string());
      thrown = ThrownBy([&] { acquired = guard.AcquireWithin(patience, dir.string(), &tracer); });
    });
    if (row.then != Then::kNothing) {
      EXPECT_TRUE(Eventually([&] { return tracer.Has("Waiting for the guard '" + holder.Name() + "'"); }));
    }
    if (row.then == Then::kStop) stop = true;
    if (row.then == Then::kBoundPasses) g_clockMs += 61000;
    if (row.then == Then::kHolderLetsGo) holder.Release();
    waiter.join();
    EXPECT_EQ(thrown, row.thrown);
    EXPECT_EQ(acquired, row.acquired);
  }
}

// An update of this process that meets another update of the process holding
// the update lock across its download waits for it up to the call's one
// deadline, set as the call began (whatever part of it the steps before
// used), never a bound of its own; the destroy's stop ends the wait at once.
TEST_F(Backup, TheUpdateLockIsWaitedForUpToTheCallsOneDeadline) {
  enum class Then { kDownloadEnds, kDeadlinePasses, kStop };
  struct Row {
    const char* name;
    Then then;
    yra::result_t thrown;
    bool taken;
  };
  const Row rows[] = {
      {"the other update's download ends", Then::kDownloadEnds, yra::kOk, true},
      {"the call's deadline passes", Then::kDeadlinePasses, yra::kOk, false},
      {"the destroy's stop", Then::kStop, yra::kOperationCancelled, false},
  };
  SetTrialClock(&HandClock);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex updateLock;
    std::unique_lock<std::mutex> downloading(updateLock);
    std::atomic<bool> stop{false};
    // The call began 40 s before it came to the lock: 20 s of its bound are left.
    const Patience call = WithDeadlineFromNow(Patience{true, &stop}, dir.string());
    g_clockMs += 40000;
    std::atomic<bool> done{false};
    bool taken = false;
    yra::result_t thrown = yra::kOk;
    std::thread update([&] {
      std::unique_lock<std::mutex> lock(updateLock, std::defer_lock);
      Patience within = call;
      thrown = ThrownBy([&] { taken = TakeWithin(lock, within, dir.string()); });
      done = true;
    });
    if (row.then == Then::kDownloadEnds) downloading.unlock();
    if (row.then == Then::kDeadlinePasses) g_clockMs += 21000;
    if (row.then == Then::kStop) stop = true;
    const bool ended = Eventually([&] { return done.load(); });
    EXPECT_TRUE(ended) << "the wait went on past what ends it";
    if (!ended && downloading.owns_lock()) downloading.unlock();  // lets it go, so that the test ends
    update.join();
    EXPECT_EQ(thrown, row.thrown);
    EXPECT_EQ(taken, row.taken);
  }
}

// --- markers, notes and their owners ---------------------------------------------------

TEST(BackupParsing, ModesAndPids) {
  std::uint16_t mode = 7;
  EXPECT_TRUE(ParseMarkerMode("0", &mode));
  EXPECT_EQ(mode, 0);
  EXPECT_TRUE(ParseMarkerMode(" \t2", &mode));
  EXPECT_EQ(mode, 2);
  EXPECT_FALSE(ParseMarkerMode("", &mode));
  EXPECT_FALSE(ParseMarkerMode("-1", &mode));
  EXPECT_FALSE(ParseMarkerMode("99999", &mode));
  EXPECT_EQ(ParseHostId("4711.pid"), 4711);
  EXPECT_EQ(ParseHostId(" +12.pid"), 12);
  EXPECT_EQ(ParseHostId("x.pid"), 0);
}

// A host's marker says its mode, without a line end; its note, while it
// loads, the set it loads and when its process started.
TEST_F(Backup, TheMarkerSaysTheModeAndTheNoteTheSetBeingLoaded) {
  const ReleaseKey kA = Key(kDate, 1);
  Bases bases(kA);
  const TrialSteps steps = bases.Steps(dir.string());
  BackupController controller(dir.string());
  ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "0");
  EXPECT_EQ(ReadWholeFile(dir / OwnNote()), NoteText(kA.Text(), StartOf(::getpid())));
  EXPECT_EQ(controller.NoteOfTheLoad(), kA.Text());
  controller.MarkRunning(steps, {});
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "1");
  EXPECT_FALSE(fs::exists(dir / OwnNote()));
  EXPECT_EQ(controller.NoteOfTheLoad(), "");
  ASSERT_TRUE(controller.BeginLoad(kMarkerReloading, steps, {}));
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "3");
  EXPECT_TRUE(fs::exists(dir / OwnNote()));
  controller.EndLoad(kMarkerRunning);
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "1");
  EXPECT_FALSE(fs::exists(dir / OwnNote()));
  // A set without a manifest of its own is named by the identity of its
  // files.
  ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, bases.Steps(dir.string(), true), {}));
  EXPECT_EQ(NoteOf(dir / OwnNote()), "set " + kA.digest);
  controller.MarkStopped();
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "2");
  EXPECT_FALSE(fs::exists(dir / OwnNote()));
  ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
  controller.Close();
  EXPECT_FALSE(fs::exists(dir / OwnMarker()));
  EXPECT_FALSE(fs::exists(dir / OwnNote()));
}

TEST_F(Backup, AMissingFolderGetsNothingWritten) {
  const fs::path absent = dir / "absent";
  Bases bases(Key(kDate, 1), Key(kDate - kDay, 2));
  const TrialSteps steps = bases.Steps(absent.string());
  BackupController controller(absent.string());
  EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
  controller.MarkRunning(steps, {});
  EXPECT_TRUE(controller.BeginLoad(kMarkerReloading, steps, {}));
  EXPECT_FALSE(controller.PutBackRefused(steps, {}, kMarkerRunning));
  int installs = 0;
  EXPECT_EQ(controller.Install(steps, {}, [&] { return ++installs, 0; }), 0);
  EXPECT_EQ(installs, 1);
  controller.RemoveDeadStoppedMarkers();
  EXPECT_TRUE(controller.ListMarkers().empty());
  EXPECT_TRUE(bases.PutBacks().empty());
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(Backup, ListingSkipsWhatIsNotAMarker) {
  Put("4711.PID", "1");
  Put("x.pid", "1");
  Put("12.pid", "abc");
  Put("13.pid", "65536");
  Put("14.pid", "  65535 trailing");
  Put("15.pid.tmp", "1");
  Put("0.pid", "1");
  Put("-5.pid", "1");
  Put("99999999999.pid", "1");
  fs::create_directories(dir / "16.pid");
  BackupController controller(dir.string());
  auto markers = controller.ListMarkers();
  std::sort(markers.begin(), markers.end(), [](auto& a, auto& b) { return a.id < b.id; });
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].id, 14);
  EXPECT_EQ(markers[0].mode, 65535);
  EXPECT_EQ(markers[1].id, 4711);
  EXPECT_EQ(markers[1].mode, 1);
  EXPECT_EQ(markers[1].fileName, "4711.PID");
  EXPECT_NE(markers[1].lastWriteTime, ~std::uint64_t{0});
}

// Others may write the folder: a FIFO, a socket or a device under a marker's
// or a note's name is neither and is never opened (a FIFO would hold the
// guard, and every load behind it, for good), and names that are not UTF-8
// hide none of the markers listed after them.
TEST_F(Backup, OddEntriesHideNoMarkerAndHoldNothing) {
  namespace zt = zep_testing;
  ASSERT_TRUE(zt::PlantPath((dir / "1.pid").string(), zt::PathKind::kFifo));
  ASSERT_TRUE(zt::PlantPath((dir / "2.pid").string(), zt::PathKind::kSocket));
  ASSERT_TRUE(zt::PlantPath((dir / "3.pid").string(), zt::PathKind::kDevZeroLink));
  ASSERT_TRUE(zt::PlantPath((dir / NoteName(1)).string(), zt::PathKind::kFifo));
  ASSERT_TRUE(zt::PlantPath((dir / NoteName(kEndedPid)).string(), zt::PathKind::kFifo));
  // Several of each, so that the listing's order cannot put every odd name
  // behind every marker.
  for (int i = 0; i < 4; ++i) Put(std::string("\xff\xfe") + std::to_string(i) + ".pid", "1");
  for (int i = 0; i < 8; ++i) Put(MarkerName(kEndedPid + i), "1");
  CaptureTracer tracer;
  BackupController controller(dir.string(), &tracer);
  std::vector<PidMarker> markers;
  ASSERT_TRUE(zt::ReturnsWithin(zt::kHangLimit, [&] { markers = controller.ListMarkers(); },
                                {(dir / "1.pid").string(), (dir / NoteName(1)).string()}));
  std::sort(markers.begin(), markers.end(), [](auto& a, auto& b) { return a.id < b.id; });
  ASSERT_EQ(markers.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(markers[i].id, kEndedPid + i);

  // A start settles what the ended hosts left, under the guard: one
  // put-back for them all, and their markers go; the odd entries stay.
  Bases bases(Key(kDate, 1), Key(kDate - kDay, 2));
  bool loaded = false;
  ASSERT_TRUE(zt::ReturnsWithin(
      zt::kHangLimit, [&] { loaded = controller.BeginLoad(kMarkerStarting, bases.Steps(dir.string()), {}); },
      {(dir / "1.pid").string(), (dir / NoteName(1)).string(), (dir / NoteName(kEndedPid)).string()}));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(bases.PutBacks(), std::vector<std::string>{dir.string()});
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(fs::exists(dir / MarkerName(kEndedPid + i)));
  for (const char* odd : {"1.pid", "2.pid", "3.pid", "1.release"})
    EXPECT_NE(fs::symlink_status(dir / odd).type(), fs::file_type::not_found) << odd;
  // Each listing says once that it skipped names it cannot show.
  EXPECT_EQ(TracedCount(tracer, yra::kTraceWarning, "4 entries skipped, their names are not UTF-8"), 2);
}

// Whose a marker is: this process's own when it bears this host's id;
// another id's is alive while a process of that id runs (or refuses
// access), with no lock to tell. No file time is weighed against any clock:
// a file server's clock an hour behind or ahead, or a marker thirty years
// old, changes nothing. A settling puts back what a dead running host owes
// and takes its marker away; a live one's stays.
TEST_F(Backup, WhoOwnsAMarker) {
  enum class Id { kOwn, kInit, kEnded, kZombie };
  struct Row {
    const char* name;
    Id id;
    std::chrono::hours writtenAgo;  // negative: ahead of the clock
    MarkerOwner owner;
  };
  const Row rows[] = {
      {"this process's own", Id::kOwn, std::chrono::hours(0), MarkerOwner::kOwn},
      {"this process's own, its file server's clock an hour behind", Id::kOwn, std::chrono::hours(1),
       MarkerOwner::kOwn},
      {"this process's own, its file server's clock an hour ahead", Id::kOwn, std::chrono::hours(-1),
       MarkerOwner::kOwn},
      // The init process belongs to the system: signalling it is refused
      // unless the tests run with full rights; either way it is alive.
      {"a live process", Id::kInit, std::chrono::hours(0), MarkerOwner::kAlive},
      {"a live process, its marker thirty years old", Id::kInit, std::chrono::hours(24 * 365 * 30),
       MarkerOwner::kAlive},
      {"an ended process", Id::kEnded, std::chrono::hours(0), MarkerOwner::kDead},
      {"an ended process not reaped yet", Id::kZombie, std::chrono::hours(0), MarkerOwner::kDead},
  };
  EXPECT_TRUE(platform::IsProcessAlive(1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    pid_t zombie = 0;
    // This host's id in the folder, taken with its first use.
    const std::int64_t own = static_cast<std::int64_t>(BackupController(dir.string()).HostId());
    std::int64_t pid = row.id == Id::kOwn ? own : row.id == Id::kInit ? 1 : kEndedPid;
    if (row.id == Id::kZombie) {
      zombie = ::fork();
      ASSERT_GE(zombie, 0);
      if (zombie == 0) ::_exit(0);
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
      pid = zombie;
    }
    Put(MarkerName(pid), "1");
    if (row.writtenAgo.count() != 0) WrittenAgo(dir / MarkerName(pid), row.writtenAgo);
    {
      BackupController controller(dir.string());
      const std::vector<PidMarker> markers = controller.ListMarkers();
      ASSERT_EQ(markers.size(), 1u);
      EXPECT_EQ(controller.OwnerOf(markers[0]), row.owner);
      Bases bases(Key(kDate, 1), Key(kDate - kDay, 2));
      Settle(controller, bases.Steps(dir.string()));
      EXPECT_EQ(bases.PutBacks().size(), row.owner == MarkerOwner::kDead ? 1u : 0u);
      EXPECT_EQ(fs::exists(dir / MarkerName(pid)), row.owner != MarkerOwner::kDead);
    }
    if (zombie != 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
    }
  }
}

// A bases' folder that refuses the trial's writes: a load of a release that
// ran goes on, and the log says so at error level, once per load.
TEST_F(Backup, AFailedWriteIsTracedOncePerLoad) {
  const ReleaseKey kA = Key(kDate, 1);
  ASSERT_TRUE(EndedStarts(dir.string()).NoteRan(kA.Text(), &kA));
  // Folders where this process's marker and note go: every write of them
  // fails.
  fs::create_directory(dir / OwnMarker());
  fs::create_directory(dir / OwnNote());
  CaptureTracer tracer;
  Bases bases(kA);
  const TrialSteps steps = bases.Steps(dir.string());
  BackupController controller(dir.string(), &tracer);
  for (int load = 1; load <= 2; ++load) {
    EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
    controller.MarkRunning(steps, {});
    controller.MarkStopped();
    EXPECT_EQ(TracedCount(tracer, yra::kTraceError, "The bases' folder '" + dir.string() + "' refuses a write"), load);
  }
}

// A load that may only be of a set that ran (a serving host's engine made
// anew) waits for nobody: a release no host has run is refused before
// anything is written, with the guard free or busy; a set that ran loads
// with the guard busy too, unless another host's install is about to
// replace it.
TEST_F(Backup, ALoadOfASetThatRanOnlyWaitsForNobody) {
  const ReleaseKey kA = Key(kDate, 1);
  struct Row {
    const char* name;
    bool ran;
    bool guardBusy;
    bool intent;  // another host's install intent stands
    bool loads;
  };
  const Row rows[] = {
      {"not run, guard free", false, false, false, false},
      {"not run, guard busy", false, true, false, false},
      {"ran, guard free", true, false, false, true},
      {"ran, guard busy", true, true, false, true},
      {"ran, guard busy, an install about to replace it", true, true, true, false},
      // It waits for the loads under way within its bounds: this one too.
      {"ran, guard free, an install waiting for the loads", true, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    if (row.ran) {
      ASSERT_TRUE(EndedStarts(dir.string()).NoteRan(kA.Text(), &kA));
    }
    if (row.intent) std::ofstream(dir / kInstallWaiting) << "1\n";
    std::optional<BackupFolderGuard> busy;
    if (row.guardBusy) {
      busy.emplace(dir.string());
      busy->Acquire();
    }
    Bases bases(kA);
    const TrialSteps steps = bases.Steps(dir.string());
    BackupController controller(dir.string());
    Patience patience{false, nullptr};
    patience.ranOnly = true;
    const auto asked = std::chrono::steady_clock::now();
    if (row.loads) {
      EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, steps, patience));
      EXPECT_EQ(controller.NoteOfTheLoad(), kA.Text());
      controller.MarkRunning(steps, patience);
      controller.MarkStopped();
    } else {
      EXPECT_EQ(ThrownBy([&] { controller.BeginLoad(kMarkerStarting, steps, patience); }), kBasesFolderInUse);
      EXPECT_FALSE(fs::exists(dir / OwnNote()));
      EXPECT_FALSE(fs::exists(dir / OwnMarker()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  }
}

// --- settling --------------------------------------------------------------------------

// What settling what ended hosts left does, by what they left: an ended
// load counts once, however often the settling is made, also when its set
// is no longer in place; a put-back is owed by every dead marker other than
// Stopped and every ended load of the set in place, and made once; what is
// settled goes.
TEST_F(Backup, SettlingPutsBackOnceAndCountsEveryEndedLoadOnce) {
  // How the record came to hold an end of that process: by its note (a
  // settling that took the note and put back), or by its marker alone (a
  // settling that ended before its put-back).
  enum class Counted { kNo, kByNote, kByMarker };
  const ReleaseKey kA = Key(kDate, 1);              // in place
  const ReleaseKey kBefore = Key(kDate - kDay, 2);  // what a put-back brings back
  const ReleaseKey kOther = Key(kDate + kDay, 3);   // a set no longer in place
  struct Row {
    const char* name;
    std::int64_t pid;
    const char* marker;  // its mode; nullptr: none
    std::string note;    // its first line; empty: none
    Counted counted;     // the record holds an end of that process already
    yra::result_t answer;
    bool before;         // the backup holds a set before
    std::size_t putBacks;
    std::uint32_t count;  // of kA after two settlings
    bool stays;           // the marker and note stay
  };
  const std::string a = kA.Text();
  const Row rows[] = {
      {"ended while starting", kEndedPid, "0", a, Counted::kNo, yra::kOk, true, 1, 1, false},
      {"ended while reloading", kEndedPid, "3", a, Counted::kNo, yra::kOk, true, 1, 1, false},
      {"ended while running", kEndedPid, "1", "", Counted::kNo, yra::kOk, true, 1, 0, false},
      {"ended in order", kEndedPid, "2", "", Counted::kNo, yra::kOk, true, 0, 0, true},
      {"ended in order, its note left behind", kEndedPid, "2", a, Counted::kNo, yra::kOk, true, 0, 0, false},
      {"a note without its marker", kEndedPid, nullptr, a, Counted::kNo, yra::kOk, true, 1, 1, false},
      {"stopped in order while starting", kEndedPid, "0", "stop " + a, Counted::kNo, yra::kOk, true, 1, 0, false},
      {"stopped before the set was known", kEndedPid, "0", "stop", Counted::kNo, yra::kOk, true, 1, 0, false},
      {"ended while loading a set no longer in place", kEndedPid, "0", kOther.Text(), Counted::kNo, yra::kOk, true, 0, 0,
       false},
      {"ended under a build that noted nothing", kEndedPid, "0", "", Counted::kNo, yra::kOk, true, 1, 1, false},
      // Its note went with the put-back; the marker's removal did not
      // follow: nothing is owed any more.
      {"ended under a build that noted nothing, settled by its note", kEndedPid, "0", "", Counted::kByNote, yra::kOk,
       true, 0, 1, false},
      {"ended under a build that noted nothing, counted before the put-back", kEndedPid, "0", "",
       Counted::kByMarker, yra::kOk, true, 1, 1, false},
      {"nothing to put back", kEndedPid, "0", a, Counted::kNo, yra::kOk, false, 1, 1, false},
      // Each settling tries again; the end counts once.
      {"the put-back fails", kEndedPid, "0", a, Counted::kNo, yra::kAccessDenied, true, 2, 1, true},
      // Killed after the count, before what the host left went.
      {"killed between the count and the removal", kEndedPid, "0", a, Counted::kByNote, yra::kOk, true, 1, 1, false},
      {"a live host's marker", 1, "0", "", Counted::kNo, yra::kOk, true, 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    EndedLoad(row.pid, row.marker, row.note);
    if (row.counted == Counted::kByNote) {
      ASSERT_TRUE(EndedStarts(dir.string()).NoteEndedStart(kA, EndName(row.pid, kEndedStarted)));
    } else if (row.counted == Counted::kByMarker) {
      const std::vector<PidMarker> markers = BackupController(dir.string()).ListMarkers();
      ASSERT_EQ(markers.size(), 1u);
      ASSERT_TRUE(EndedStarts(dir.string()).NoteEndedStart(kA, EndName(row.pid, markers[0].lastWriteTime)));
    }
    Bases bases(kA, row.before ? std::optional<ReleaseKey>(kBefore) : std::nullopt);
    bases.Answer(row.answer);
    const TrialSteps steps = bases.Steps(dir.string());
    BackupController controller(dir.string());
    for (int settling = 0; settling < 2; ++settling) Settle(controller, steps);
    EXPECT_EQ(bases.PutBacks().size(), row.putBacks);
    EXPECT_EQ(CountOf(kA), row.count);
    EXPECT_EQ(CountOf(kOther), row.note == kOther.Text() ? 1u : 0u);
    if (row.marker != nullptr) {
      EXPECT_EQ(fs::exists(dir / MarkerName(row.pid)), row.stays);
    }
    if (!row.note.empty()) {
      EXPECT_EQ(fs::exists(dir / NoteName(row.pid)), row.stays);
    }
  }
}

// A put-back for an ended host is made under the guard and said with its
// result; one that fails keeps what the host left, and the next load tries
// again.
TEST_F(Backup, APutBackForAnEndedHostSaysWhatItDid) {
  struct Row {
    const char* name;
    yra::result_t answer;
    bool throws;
    std::int32_t level;
    std::string said;
    bool stays;
  };
  const std::string folder = dir.string();
  const Row rows[] = {
      {"put back", yra::kOk, false, yra::kTraceInfo,
       "Bases rolled back in '" + folder + "' after an ended process, result = 0x00000000", false},
      // A success that put nothing back is not told as a rollback.
      {"the backup of a first install", yra::result_t{1}, false, yra::kTraceInfo,
       "Bases not rolled back in '" + folder + "' after an ended process: the backup holds no earlier set", false},
      {"the put-back fails", yra::kAccessDenied, false, yra::kTraceError,
       "Rollback of the bases in '" + folder + "' failed", true},
      {"the put-back throws", yra::kOk, true, yra::kTraceError, "Rollback of the bases in '" + folder + "' failed",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    Put(MarkerName(kEndedPid), "1");
    Bases bases(Key(kDate, 1), Key(kDate - kDay, 2));
    bases.Answer(row.answer);
    if (row.throws) bases.Throws();
    bool guardHeld = false;
    bases.OnPutBack([&](const std::string&) {
      platform::ExclusiveFileLock probe;
      guardHeld = probe.TryAcquire(BackupGuardName(folder)) != 0;
    });
    CaptureTracer tracer;
    {
      BackupController controller(folder, &tracer);
      EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, bases.Steps(folder), {}));
      EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "0");
    }
    EXPECT_TRUE(guardHeld);
    EXPECT_EQ(bases.PutBacks().size(), 1u);
    EXPECT_EQ(TracedCount(tracer, row.level, row.said), 1) << ::testing::PrintToString(tracer.Lines());
    if (row.stays) {
      EXPECT_EQ(TracedCount(tracer, row.level, "markers of the ended processes are kept"), 1);
    }
    EXPECT_EQ(TracedCount(tracer, yra::kTraceInfo, "rolled back") + TracedCount(tracer, yra::kTraceError, "Rollback"),
              1)
        << "one put-back, said once";
    EXPECT_EQ(fs::exists(dir / MarkerName(kEndedPid)), row.stays);
    if (!row.stays) continue;
    // The next load tries again.
    Bases again(Key(kDate, 1), Key(kDate - kDay, 2));
    BackupController controller(folder);
    EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, again.Steps(folder), {}));
    EXPECT_EQ(again.PutBacks().size(), 1u);
    EXPECT_FALSE(fs::exists(dir / MarkerName(kEndedPid)));
  }
}

// A put-back owed that failed is dropped once an update has put another set
// in place: that set is what the next load tries, and the count of the
// ended load stays.
TEST_F(Backup, AFailedPutBackIsDroppedOnceTheSetItJudgedIsGone) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kNewer = Key(kDate + kDay, 2);
  EndedLoad(kEndedPid, "0", kA.Text());
  Bases bases(kA, Key(kDate - kDay, 3));
  bases.Answer(yra::kAccessDenied);
  const TrialSteps steps = bases.Steps(dir.string());
  BackupController controller(dir.string());
  EXPECT_EQ(Settle(controller, steps), 1);
  EXPECT_TRUE(fs::exists(dir / MarkerName(kEndedPid)));
  // The update settles first (the put-back fails again), then installs.
  EXPECT_EQ(controller.Install(steps, {}, [&] { return bases.Install(kNewer), 0; }), 0);
  EXPECT_EQ(bases.PutBacks().size(), 2u);
  bases.Answer(yra::kOk);
  Settle(controller, steps);
  EXPECT_EQ(bases.PutBacks().size(), 2u) << "nothing put back over the newer set";
  EXPECT_FALSE(fs::exists(dir / MarkerName(kEndedPid)));
  EXPECT_FALSE(fs::exists(dir / NoteName(kEndedPid)));
  EXPECT_EQ(CountOf(kA), 1u);
  EXPECT_EQ(bases.InPlace(), kNewer);
}

// A process killed while it replaced a file of the folder left the temporary
// beside it: the next settling removes it, and leaves those of processes
// that still run.
TEST_F(Backup, SettlingRemovesWhatKilledWritesLeft) {
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(kEndedPid);
  const std::vector<std::string> files = {dead + ".pid", dead + ".release", kEndedStartsFileName,
                                          "zepsdk_set_digest.txt", kLastInstallFileName, kLongestLoadFileName};
  for (std::size_t i = 0; i < files.size(); ++i) {
    Put(files[i] + ".tmp-" + dead + "-" + std::to_string(7 + i), "0");
    Put(files[i] + ".tmp-" + self + "-" + std::to_string(7 + i), "0");
  }
  Bases bases(Key(kDate, 1));
  BackupController controller(dir.string());
  Settle(controller, bases.Steps(dir.string()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(fs::exists(dir / (files[i] + ".tmp-" + dead + "-" + std::to_string(7 + i)))) << files[i];
    EXPECT_TRUE(fs::exists(dir / (files[i] + ".tmp-" + self + "-" + std::to_string(7 + i)))) << files[i];
  }
}

// Settling from many threads at once (each an update of its own, under the
// guard): one put-back, one ended load counted.
TEST_F(Backup, SettlingFromManyThreadsHappensOnce) {
  const ReleaseKey kA = Key(kDate, 1);
  EndedLoad(kEndedPid, "0", kA.Text());
  Bases bases(kA, Key(kDate - kDay, 2));
  const TrialSteps steps = bases.Steps(dir.string());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      BackupController controller(dir.string());
      Settle(controller, steps);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bases.PutBacks().size(), 1u);
  EXPECT_EQ(CountOf(kA), 1u);
  EXPECT_FALSE(fs::exists(dir / MarkerName(kEndedPid)));
}

// A settling removes the marker of a host it settles that it had listed as
// alive only when it asks again and finds that host ended: here the host of
// a trial ends while the settling reads the set in place, after the
// listing. Its id held again by a live host by the time of the removal, the
// marker stays.
TEST_F(Backup, ASettlingRemovesAMarkerItListedAliveOnlyOnceItsHostHasEnded) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  // Settled after kEndedPid, whose ended load comes first.
  const std::int64_t kEndsMeanwhile = kEndedPid + 1;
  struct Row {
    const char* name;
    bool heldAgain;
  };
  for (const Row& row : {Row{"its host has ended", false}, Row{"its id is held again by a live host", true}}) {
    SCOPED_TRACE(row.name);
    Clear();
    EndedLoad(kEndedPid, "0", kA.Text());
    std::unique_ptr<LifeLockHolder> host = LifeLockHolder::Holding(dir / LiveName(kEndsMeanwhile));
    ASSERT_TRUE(host);
    EndedLoad(kEndsMeanwhile, "0", kA.Text());
    Bases bases(kA, kBefore);
    TrialSteps steps = bases.Steps(dir.string());
    // The set in place is first read once the markers are listed, as the
    // ended load of kEndedPid is settled: the trial's host ends there,
    const auto read = steps.releaseInPlace;
    steps.releaseInPlace = [&host, read](ReleaseKey* key) {
      host->Ends();
      return read(key);
    };
    std::unique_ptr<LifeLockHolder> next;
    // and its id is held again as the put-back its end owes is made.
    if (row.heldAgain)
      bases.OnPutBack([&](const std::string&) { next = LifeLockHolder::Holding(dir / LiveName(kEndsMeanwhile)); });
    BackupController controller(dir.string());
    Settle(controller, steps);
    if (row.heldAgain) {
      EXPECT_TRUE(next);
    }
    EXPECT_EQ(bases.PutBacks().size(), 1u);
    EXPECT_EQ(CountOf(kA), 2u);
    EXPECT_FALSE(fs::exists(dir / MarkerName(kEndedPid)));
    EXPECT_FALSE(fs::exists(dir / NoteName(kEndsMeanwhile)));
    EXPECT_EQ(fs::exists(dir / MarkerName(kEndsMeanwhile)), row.heldAgain);
  }
}

// A put-back owed for an ended host is made by the first host that can make
// it, whatever its own backup setting: a host with backup off puts back from
// where the last install kept the set before (an install with backup off
// keeps it in the bases' own folder); where no install is recorded (an older
// build's bases) it has no folder to put back from, and leaves what the
// ended host left to a later host that has one.
TEST_F(Backup, APutBackAHostWithBackupOffCannotMakeIsLeftToALaterHost) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  struct Row {
    const char* name;
    bool recorded;  // the last install kept the set before in the bases' own folder
  };
  for (const Row& row : {Row{"the last install kept the set before in the bases' own folder", true},
                         Row{"no install recorded", false}}) {
    SCOPED_TRACE(row.name);
    Clear();
    if (row.recorded) Put(kLastInstallFileName, kA.Text() + "\n.\n");
    EndedLoad(kEndedPid, "0", kA.Text());
    Bases bases(kA, kBefore);
    {
      BackupController off(dir.string());
      Settle(off, bases.Steps(""));
    }
    EXPECT_EQ(bases.PutBacks().size(), row.recorded ? 1u : 0u);
    EXPECT_EQ(fs::exists(dir / MarkerName(kEndedPid)), !row.recorded);
    EXPECT_EQ(fs::exists(dir / NoteName(kEndedPid)), !row.recorded);
    BackupController later(dir.string());
    Settle(later, bases.Steps(dir.string()));
    EXPECT_EQ(bases.PutBacks(), std::vector<std::string>{dir.string()});
    EXPECT_EQ(bases.InPlace(), kBefore);
    EXPECT_EQ(CountOf(kA), 1u);
    EXPECT_FALSE(fs::exists(dir / MarkerName(kEndedPid)));
    EXPECT_FALSE(fs::exists(dir / NoteName(kEndedPid)));
  }
}

// A note that names the set by the identity of its files counts the release
// in place while that set is the one noted (its key read once for all the
// ended loads of it), and nothing once another set is in place; a note that
// names nothing it can read owes the put-back of the set in place.
TEST_F(Backup, ANoteOfTheSetsIdentityCountsItOnlyWhileItIsInPlace) {
  const ReleaseKey kA = Key(kDate, 1);
  struct Row {
    const char* name;
    std::string noted;
    int ended;  // hosts that ended while loading it
    std::uint32_t counted;
    int keys;
    std::size_t putBacks;
  };
  const Row rows[] = {
      {"the set noted is in place", "set " + kA.digest, 1, 1, 1, 1},
      {"two ended loads of it", "set " + kA.digest, 2, 2, 1, 1},
      {"another set is in place", "set " + std::string(32, 'b'), 1, 0, 0, 0},
      {"a damaged note", "set " + kA.digest.substr(1), 1, 0, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    for (int i = 0; i < row.ended; ++i) EndedLoad(kEndedPid + i, "0", row.noted);
    Bases bases(kA, Key(kDate - kDay, 2));
    BackupController controller(dir.string());
    Settle(controller, bases.Steps(dir.string(), true));
    EXPECT_EQ(bases.Keys(), row.keys);
    EXPECT_EQ(bases.PutBacks().size(), row.putBacks);
    EXPECT_EQ(CountOf(kA), row.counted);
    for (int i = 0; i < row.ended; ++i) {
      EXPECT_FALSE(fs::exists(dir / MarkerName(kEndedPid + i)));
      EXPECT_FALSE(fs::exists(dir / NoteName(kEndedPid + i)));
    }
  }
}

// A settling that cannot write the record (here a folder at its name) keeps
// what the ended hosts left: their ends count at the check of the load all
// the same, each once; once the record is writable, the next settling
// counts them once and what they left goes.
TEST_F(Backup, ASettlingThatCannotWriteTheRecordKeepsWhatTheEndedHostsLeft) {
  const ReleaseKey kA = Key(kDate, 1);
  struct Row {
    const char* name;
    int ended;  // hosts that ended while loading kA
    bool refused;
  };
  const Row rows[] = {
      {"one end the record cannot take", 1, false},
      {"two ends the record cannot take", 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    fs::create_directory(dir / kEndedStartsFileName);
    for (int i = 0; i < row.ended; ++i) EndedLoad(kEndedPid + i, "0", kA.Text());
    // No set before it: the put-back owed changes nothing.
    Bases bases(kA);
    const TrialSteps steps = bases.Steps(dir.string());
    CaptureTracer tracer;
    {
      BackupController controller(dir.string(), &tracer);
      std::string text;
      EXPECT_EQ(ThrownBy([&] { controller.BeginLoad(kMarkerStarting, steps, {}); }, &text),
                row.refused ? kReleaseRefused : yra::kOk)
          << text;
      if (row.refused) {
        EXPECT_NE(text.find("ended the process during 2 starts"), std::string::npos) << text;
      }
    }
    EXPECT_GE(TracedCount(tracer, yra::kTraceError, "the record of ended starts in '" + dir.string() +
                                                        "' cannot be written: what that start left is kept"),
              1);
    for (int i = 0; i < row.ended; ++i) {
      EXPECT_TRUE(fs::exists(dir / MarkerName(kEndedPid + i)));
      EXPECT_TRUE(fs::exists(dir / NoteName(kEndedPid + i)));
    }
    // Writable again: counted once, and what they left goes.
    fs::remove(dir / kEndedStartsFileName);
    for (int settling = 0; settling < 2; ++settling) {
      BackupController controller(dir.string());
      EXPECT_EQ(ThrownBy([&] { controller.BeginLoad(kMarkerStarting, steps, {}); }),
                row.refused ? kReleaseRefused : yra::kOk);
      EXPECT_EQ(CountOf(kA), static_cast<std::uint32_t>(row.ended));
    }
    for (int i = 0; i < row.ended; ++i) {
      EXPECT_FALSE(fs::exists(dir / MarkerName(kEndedPid + i)));
      EXPECT_FALSE(fs::exists(dir / NoteName(kEndedPid + i)));
    }
  }
}

// --- the check of the set in place -----------------------------------------------------

// The check of the set in place before a start or a reload loads it, by
// what the record holds and what can be put back.
TEST_F(Backup, AReleaseThatEndedTwoStartsIsNeverLoaded) {
  const ReleaseKey kEnding = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  const ReleaseKey kSameDateFix = Key(kDate, 3);
  struct Row {
    const char* name;
    ReleaseKey inPlace;
    std::uint32_t count;  // of kEnding
    yra::result_t answer;
    bool before;  // the backup holds a set before
    bool backup;
    const char* refusal;  // nullptr: loads
    std::size_t putBacks;
    ReleaseKey loaded;  // by a start
  };
  const Row rows[] = {
      {"counted once", kEnding, 1, yra::kOk, true, true, nullptr, 0, kEnding},
      {"counted twice, the set before comes back", kEnding, 2, yra::kOk, true, true, nullptr, 1, kBefore},
      {"counted twice, no set before it", kEnding, 2, yra::kOk, false, true, "the backup holds no set before it", 1,
       {}},
      {"counted three times, the put-back fails", kEnding, 3, yra::kAccessDenied, true, true,
       "the set before it cannot be put back, result = 0x", 1, {}},
      {"counted twice, backup off", kEnding, 2, yra::kOk, true, false,
       "database backup is off, so no set before it can be put back", 0, {}},
      {"a fix re-issued under the same date", kSameDateFix, 2, yra::kOk, true, true, nullptr, 0, kSameDateFix},
  };
  for (const Row& row : rows) {
    for (const PidMarkerMode mode : {kMarkerStarting, kMarkerReloading}) {
      const bool reload = mode == kMarkerReloading;
      SCOPED_TRACE(std::string(row.name) + (reload ? ", reload" : ", start"));
      Clear();
      EndedStarts record(dir.string());
      for (std::uint32_t i = 0; i < row.count; ++i) ASSERT_TRUE(record.NoteEndedStart(kEnding, EndName(100 + i, 1)));
      Bases bases(row.inPlace, row.before ? std::optional<ReleaseKey>(kBefore) : std::nullopt);
      bases.Answer(row.answer);
      const TrialSteps steps = bases.Steps(row.backup ? dir.string() : std::string());
      CaptureTracer tracer;
      BackupController controller(dir.string(), &tracer);
      bool loads = false;
      std::string text;
      const yra::result_t r = ThrownBy([&] { loads = controller.BeginLoad(mode, steps, {}); }, &text);
      EXPECT_EQ(bases.PutBacks().size(), row.putBacks);
      if (row.refusal != nullptr) {
        EXPECT_EQ(r, kReleaseRefused);
        EXPECT_NE(text.find("The release 133444736000000000 ("), std::string::npos) << text;
        EXPECT_NE(text.find("ended the process during " + std::to_string(row.count) + " starts"), std::string::npos)
            << text;
        EXPECT_NE(text.find(row.refusal), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(dir / OwnNote()));
        continue;
      }
      ASSERT_EQ(r, yra::kOk) << text;
      // A reload after a put-back has nothing to load: its process runs the
      // set before already.
      const bool putBack = row.putBacks != 0;
      EXPECT_EQ(loads, !(reload && putBack));
      if (!loads) continue;
      EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), reload ? "3" : "0");
      EXPECT_EQ(NoteOf(dir / OwnNote()), row.loaded.Text()) << "the release being loaded is noted";
      if (putBack) {
        EXPECT_EQ(TracedCount(tracer, yra::kTraceWarning, "is skipped: it ended the process during 2 starts"), 1);
      }
    }
  }
}

// The update library's backup holds one set before, and stays as it is: a
// load puts back at most once, as the record of the last install says once
// a put-back is made ("-"), also where that record cannot be written (here
// a folder at its name). The set put back that cannot be loaded either is
// refused, never put back again and again.
TEST_F(Backup, ALoadPutsBackAtMostOnce) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  struct Row {
    const char* name;
    bool counted;  // kA and kBefore each ended two starts (else neither can be noted)
  };
  for (const Row& row : {Row{"both counted twice", true}, Row{"neither can be noted", false}}) {
    SCOPED_TRACE(row.name);
    Clear();
    fs::create_directory(dir / kLastInstallFileName);
    if (row.counted) {
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(EndedStarts(dir.string()).NoteEndedStart(kA, EndName(100 + i, 1)));
        ASSERT_TRUE(EndedStarts(dir.string()).NoteEndedStart(kBefore, EndName(200 + i, 1)));
      }
    } else {
      fs::create_directory(dir / OwnNote());
    }
    Bases bases(kA, kBefore);
    bases.KeepsBackup();
    BackupController controller(dir.string());
    std::string text;
    yra::result_t result = yra::kOk;
    ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] {
      result = ThrownBy([&] { controller.BeginLoad(kMarkerStarting, bases.Steps(dir.string()), {}); }, &text);
    })) << bases.PutBacks().size() << " put-backs so far";
    EXPECT_EQ(result, kReleaseRefused) << text;
    EXPECT_EQ(bases.PutBacks().size(), 1u);
    EXPECT_EQ(bases.InPlace(), kBefore);
  }
}

// A load reads the set for its key only when the record holds a release of
// its date: else the identity of its files names it.
TEST_F(Backup, ALoadReadsTheSetOnlyWhenTheRecordHoldsItsDate) {
  const ReleaseKey kInPlace = Key(kDate, 1);
  const ReleaseKey kOtherDate = Key(kDate - kDay, 2);
  const ReleaseKey kSameDate = Key(kDate, 3);
  struct Row {
    const char* name;
    ReleaseKey recorded;
    std::uint32_t count;  // 0: an empty record
    int keysAtLoad;
    int keysAtRun;
    std::uint32_t after;  // the count of `recorded` once the set ran
  };
  const Row rows[] = {
      {"an empty record", kInPlace, 0, 0, 0, 0},
      {"another date refused", kOtherDate, 2, 0, 0, 2},
      {"the same date refused, another content", kSameDate, 2, 1, 1, 2},
      {"the same date counted once, another content", kSameDate, 1, 1, 1, 1},
      {"the release in place counted once", kInPlace, 1, 1, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    for (std::uint32_t i = 0; i < row.count; ++i)
      ASSERT_TRUE(EndedStarts(dir.string()).NoteEndedStart(row.recorded, EndName(100 + i, 1)));
    Bases bases(kInPlace);
    const TrialSteps steps = bases.Steps(dir.string(), true);
    BackupController controller(dir.string());
    ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
    EXPECT_EQ(bases.Keys(), row.keysAtLoad);
    EXPECT_EQ(NoteOf(dir / OwnNote()), "set " + kInPlace.digest);
    bases.CountKeysAfresh();
    controller.MarkRunning(steps, {});
    EXPECT_EQ(bases.Keys(), row.keysAtRun);
    EXPECT_EQ(CountOf(row.recorded), row.after);
    EXPECT_TRUE(EndedStarts(dir.string()).ReadRecord().Ran("set " + kInPlace.digest));
  }
}

// --- hosts sharing the bases -------------------------------------------------------------

// One bases folder keeps one record of ended starts, whichever backup folder
// each host names: the ends that a host with one backup folder counts keep
// a host with another, and a host with backup off, from loading the release;
// each puts back the set before it as the record of the last install says.
TEST_F(Backup, HostsWithBackupFoldersOfTheirOwnShareTheBasesRecord) {
  const ReleaseKey kEnding = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  const fs::path third = dir / "third";
  for (const fs::path& folder : {first, second, third}) fs::create_directories(folder);
  // An ended start settled by each of two hosts; their backups hold no set
  // before it, so the release stays in place.
  Bases bases(kEnding);
  int host = 0;
  for (const fs::path& folder : {first, second}) {
    EndedLoad(kEndedPid + host, "0", kEnding.Text());
    BackupController controller(dir.string());
    Settle(controller, bases.Steps(folder.string()));
    ++host;
  }
  EXPECT_EQ(bases.PutBacks(), (std::vector<std::string>{first.string(), second.string()}));
  EXPECT_EQ(CountOf(kEnding), 2u);
  for (const fs::path& folder : {first, second, third}) EXPECT_FALSE(fs::exists(folder / kEndedStartsFileName));
  // Counted twice in all: a host with a third folder puts the set before it
  // back from its own. A host with backup off puts it back from where the
  // last install kept it; where the record says nothing keeps it (the set
  // in place came out of a backup), the release is refused.
  Bases withThird(kEnding, kBefore);
  {
    BackupController controller(dir.string());
    EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, withThird.Steps(third.string()), {}));
    EXPECT_EQ(withThird.PutBacks(), std::vector<std::string>{third.string()});
    EXPECT_EQ(controller.NoteOfTheLoad(), kBefore.Text());
  }
  Bases off(kEnding, kBefore);
  {
    BackupController controller(dir.string());
    std::string text;
    EXPECT_EQ(ThrownBy([&] { controller.BeginLoad(kMarkerStarting, off.Steps(""), {}); }, &text), kReleaseRefused);
    EXPECT_NE(text.find("the backup holds no set before it"), std::string::npos) << text;
  }
  Put(kLastInstallFileName, kEnding.Text() + "\n" + third.string() + "\n");
  {
    BackupController controller(dir.string());
    EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, off.Steps(""), {}));
    EXPECT_EQ(off.PutBacks(), std::vector<std::string>{third.string()});
    EXPECT_EQ(controller.NoteOfTheLoad(), kBefore.Text());
  }
  // Once it ran, it is no longer suspect.
  ASSERT_TRUE(EndedStarts(dir.string()).NoteRan(kEnding.Text(), &kEnding));
  Bases ran(kEnding, kBefore);
  BackupController controller(dir.string());
  EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, ran.Steps(""), {}));
  EXPECT_TRUE(ran.PutBacks().empty());
}

// A start that ended is seen by every host of the bases as soon as it has
// ended, whichever backup folder each names: the first to look counts it
// (once, whoever settles later) and puts back from the backup folder that
// the last install kept the set before in.
TEST_F(Backup, AnEndedStartIsSeenAndCountedOnceByEveryHostOfTheBases) {
  const ReleaseKey kEnding = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  for (const fs::path& folder : {first, second}) fs::create_directories(folder);
  Put(kLastInstallFileName, kEnding.Text() + "\n" + first.string() + "\n");
  EndedLoad(kEndedPid, nullptr, kEnding.Text());
  Bases bases(kEnding, kBefore);
  {
    BackupController controller(dir.string());
    EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, bases.Steps(second.string()), {}));
    EXPECT_EQ(controller.NoteOfTheLoad(), kBefore.Text());
  }
  EXPECT_EQ(bases.PutBacks(), std::vector<std::string>{first.string()});
  EXPECT_EQ(CountOf(kEnding), 1u);
  EXPECT_FALSE(fs::exists(dir / NoteName(kEndedPid)));
  EXPECT_EQ(ReadWholeFile(dir / kLastInstallFileName), "\n-\n") << "nothing keeps the set before a put-back one";
  {
    BackupController controller(dir.string());
    EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, bases.Steps(first.string()), {}));
  }
  EXPECT_EQ(bases.PutBacks().size(), 1u);
  EXPECT_EQ(CountOf(kEnding), 1u);
}

// One trial of a release at a time: a load of a release that has not run
// waits, holding nothing, while another live host's note names it, and
// follows that load's outcome; a release that ran is loaded by any number
// of hosts at once.
TEST_F(Backup, OneTrialOfAReleaseAtATime) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  enum class Then { kNothing, kItRan, kItsHostEnds, kStop };
  struct Row {
    const char* name;
    bool ran;
    bool wait;
    Then then;  // what ends the wait
    yra::result_t result;
    ReleaseKey loaded;
    std::uint32_t count;  // of kA
  };
  const Row rows[] = {
      {"the other host's load runs", false, true, Then::kItRan, yra::kOk, kA, 0},
      {"the other host ends: its load is settled and counted", false, true, Then::kItsHostEnds, yra::kOk, kBefore, 1},
      {"a stop ends the wait", false, true, Then::kStop, yra::kOperationCancelled, {}, 0},
      {"a serving host does not wait", false, false, Then::kNothing, kBasesFolderInUse, {}, 0},
      {"a release that ran", true, true, Then::kNothing, yra::kOk, kA, 0},
      {"a release that ran, a serving host", true, false, Then::kNothing, yra::kOk, kA, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    if (row.ran) {
      ASSERT_TRUE(EndedStarts(dir.string()).NoteRan(kA.Text(), &kA));
    }
    std::unique_ptr<OtherHost> other = OtherHost::Child();
    ASSERT_TRUE(other);
    other->Loads(dir, kA.Text());
    Bases bases(kA, kBefore);
    const TrialSteps steps = bases.Steps(dir.string());
    std::atomic<bool> stop{false};
    const Patience patience{row.wait, &stop};
    CaptureTracer tracer;
    BackupController controller(dir.string(), &tracer);
    yra::result_t result = yra::kOk;
    const auto load = [&] { result = ThrownBy([&] { controller.BeginLoad(kMarkerStarting, steps, patience); }); };
    if (row.then == Then::kNothing) {
      ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, load));
    } else {
      std::thread loader(load);
      EXPECT_TRUE(Eventually([&] {
        return Traced(tracer, "The load waits for process " + std::to_string(other->pid) + ", which loads the set " +
                                  kA.Text());
      }));
      EXPECT_FALSE(fs::exists(dir / OwnNote())) << "nothing is written while it waits";
      platform::ExclusiveFileLock probe;
      EXPECT_EQ(probe.TryAcquire(BackupGuardName(dir.string())), 0) << "nothing is held while it waits";
      probe.Release();
      if (row.then == Then::kItRan) {
        ASSERT_TRUE(EndedStarts(dir.string()).NoteRan(kA.Text(), &kA));
        other->Ran(dir);
      }
      if (row.then == Then::kItsHostEnds) other->Ends();
      if (row.then == Then::kStop) stop = true;
      loader.join();
    }
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(controller.NoteOfTheLoad(), result == yra::kOk ? row.loaded.Text() : "");
    EXPECT_EQ(CountOf(kA), row.count);
    EXPECT_EQ(bases.PutBacks().size(), row.loaded == kBefore ? 1u : 0u);
  }
}

// A trial of another host that this process has seen last the bound of a
// hang is a hang: it is counted once, by its host's end name, and nobody
// waits for it. Its length is this process's own sight of it, whatever the
// note's time says (a clock of another host, stepped, or ahead).
TEST_F(Backup, ATrialPastTheBoundOfAHangIsCountedOnceAndNotWaitedFor) {
  const std::unique_ptr<OtherHost> other = OtherHost::Init();
  if (!other) GTEST_SKIP() << "the init process started too recently to have loaded for a minute";
  const ReleaseKey kA = Key(kDate, 1);
  struct Row {
    const char* name;
    int writtenAgoS;  // by the note's time
  };
  const Row rows[] = {
      {"a note written 70 s ago", 70},
      {"a note written 40 s ahead of the clock", -40},
  };
  SetTrialClock(&HandClock);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    other->Loads(dir, kA.Text(), std::chrono::seconds(row.writtenAgoS));
    Bases bases(kA, Key(kDate - kDay, 2));
    const TrialSteps steps = bases.Steps(dir.string());
    CaptureTracer tracer;
    // A serving host would be refused rather than wait: first when it sees
    // the load, and again a moment before the bound.
    for (const int laterMs : {0, 58000}) {
      g_clockMs += laterMs;
      BackupController controller(dir.string(), &tracer);
      EXPECT_EQ(ThrownBy([&] { controller.BeginLoad(kMarkerStarting, steps, Patience{false, nullptr}); }),
                kBasesFolderInUse);
    }
    // Seen for 59 s, and a second for the look's own wait: the bound.
    g_clockMs += 1000;
    for (int load = 0; load < 2; ++load) {
      BackupController controller(dir.string(), &tracer);
      EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, steps, Patience{false, nullptr}));
      EXPECT_EQ(controller.NoteOfTheLoad(), kA.Text());
      controller.EndLoad(kMarkerStopped);
    }
    EXPECT_EQ(CountOf(kA), 1u);
    EXPECT_TRUE(EndedStarts(dir.string()).ReadRecord().Counted(other->EndName()));
    EXPECT_EQ(TracedCount(tracer, yra::kTraceError,
                          "by process 1 has lasted past the bound of a hang (60 s): it counts as an end of the release"),
              1);
    EXPECT_TRUE(fs::exists(dir / NoteName(1))) << "its writer lives";
    EXPECT_TRUE(bases.PutBacks().empty());
  }
}

// A waiter that another host kept from the guard as it began still takes a
// trial it found for a hang by its deadline: the load's age counts from the
// wait's own look at the notes, not from the moment the guard came free.
TEST_F(Backup, AWaiterKeptFromTheGuardAsItBeganCountsAHungTrialByItsDeadline) {
  const ReleaseKey kA = Key(kDate, 1);
  SetTrialClock(&HandClock);
  std::unique_ptr<OtherHost> other = OtherHost::Child();
  ASSERT_TRUE(other);
  other->Loads(dir, kA.Text());
  Bases bases(kA, Key(kDate - kDay, 2));
  const TrialSteps steps = bases.Steps(dir.string());
  std::optional<BackupFolderGuard> busy;
  busy.emplace(dir.string());
  busy->Acquire();
  CaptureTracer tracer;
  BackupController controller(dir.string(), &tracer);
  yra::result_t result = yra::kOk;
  std::string text;
  std::thread loading([&] {
    result = ThrownBy([&] { controller.BeginLoad(kMarkerStarting, steps, Patience{}); }, &text);
  });
  EXPECT_TRUE(Eventually([&] { return Traced(tracer, "Waiting for the guard"); }));
  g_clockMs += 4000;
  busy.reset();
  EXPECT_TRUE(Eventually([&] { return Traced(tracer, "The load waits for process " + std::to_string(other->pid)); }));
  // Half a second past its deadline: seen since the wait began, the trial
  // has lasted the bound of a hang by then.
  g_clockMs += 56500;
  loading.join();
  SetTrialClock(nullptr);
  EXPECT_EQ(result, yra::kOk) << text;
  EXPECT_EQ(CountOf(kA), 1u);
  EXPECT_EQ(controller.NoteOfTheLoad(), kA.Text());
  controller.EndLoad(kMarkerStopped);
}

// An install waits for every live load of another host that its set must
// not change under, up to the bound of a hang as this process has seen the
// load (an install of a serving host looked first, and was refused): a
// trial, and a load of a set that ran however long it takes. A serving host
// never waits.
TEST_F(Backup, AnInstallWaitsForTheLiveLoadsOfOtherHosts) {
  const std::unique_ptr<OtherHost> other = OtherHost::Init();
  if (!other) GTEST_SKIP() << "the init process started too recently to have loaded for a minute";
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kOther = Key(kDate + kDay, 2);
  SetTrialClock(&HandClock);
  enum class Then { kWaits, kRefused, kGoesOn };
  struct Row {
    const char* name;
    bool ran;
    bool ofTheSetInPlace;
    int seenS;  // how long before the install this process saw it first
    bool wait;
    Then then;
    std::uint32_t counted;  // hangs counted against kA
  };
  const Row rows[] = {
      {"a trial of the set in place", false, true, 0, true, Then::kWaits, 0},
      {"a trial of another set", false, false, 0, true, Then::kWaits, 0},
      {"a trial seen 30 s before", false, true, 30, true, Then::kWaits, 0},
      {"a trial past the bound of a hang", false, true, 59, true, Then::kGoesOn, 1},
      {"a trial of another set past the bound", false, false, 59, true, Then::kGoesOn, 0},
      {"a load of a set that ran", true, true, 0, true, Then::kWaits, 0},
      {"a load of a set that ran, seen 5 s before", true, true, 5, true, Then::kWaits, 0},
      {"a load of a set that ran, longer than loads take", true, true, 7, true, Then::kWaits, 0},
      {"a load of a set that ran, past the bound", true, true, 59, true, Then::kGoesOn, 0},
      {"a serving host and a trial", false, true, 0, false, Then::kRefused, 0},
      {"a serving host and a load of a set that ran", true, true, 0, false, Then::kRefused, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    const ReleaseKey noted = row.ofTheSetInPlace ? kA : kOther;
    if (row.ran) {
      ASSERT_TRUE(EndedStarts(dir.string()).NoteRan(noted.Text(), &noted));
    }
    other->Loads(dir, noted.Text());
    Bases bases(kA);
    const TrialSteps steps = bases.Steps(dir.string());
    CaptureTracer tracer;
    BackupController controller(dir.string(), &tracer);
    std::atomic<int> installs{0};
    if (row.seenS != 0) {
      EXPECT_EQ(ThrownBy([&] { controller.Install(steps, Patience{false, nullptr}, [&] { return ++installs, 1; }); }),
                kBasesFolderInUse);
      g_clockMs += row.seenS * 1000;
    }
    yra::result_t result = yra::kOk;
    std::string text;
    const auto install = [&] {
      result = ThrownBy([&] { controller.Install(steps, Patience{row.wait, nullptr}, [&] { return ++installs, 1; }); },
                        &text);
    };
    if (row.then == Then::kWaits) {
      std::thread updater(install);
      EXPECT_TRUE(Eventually([&] { return Traced(tracer, "The update waits for process 1, which loads the set"); }));
      EXPECT_EQ(installs.load(), 0);
      other->Ran(dir);
      updater.join();
    } else {
      ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, install));
    }
    EXPECT_EQ(result, row.then == Then::kRefused ? kBasesFolderInUse : yra::kOk) << text;
    EXPECT_EQ(installs.load(), row.then == Then::kRefused ? 0 : 1);
    EXPECT_EQ(CountOf(kA), row.counted);
    EXPECT_FALSE(fs::exists(dir / kInstallWaiting)) << "the install's intent goes with it";
  }
}

// Loads of a set that ran may follow one another without end: an install
// that waits for the ones under way says so, and its intent goes however the
// install ends (another live host's intent that took its place meanwhile
// stays). A load that begins meanwhile waits for the install's file work (a
// serving host's is put off instead), leaving that live host's intent in
// place, and goes on as soon as the install's host has ended, before or
// during its wait. The other hosts are known to live by their life locks.
TEST_F(Backup, AnInstallBesideLoadsOfASetThatRanGetsInFirst) {
  const ReleaseKey kA = Key(kDate, 1);
  Bases bases(kA);
  const TrialSteps steps = bases.Steps(dir.string());
  const std::int64_t kLoader = kEndedPid + 1;
  const std::int64_t kInstaller = kEndedPid + 2;
  const auto writerOfTheIntent = [&] {
    const std::string text = ReadWholeFile(dir / kInstallWaiting);
    return text.substr(0, text.find('\n'));
  };
  SetTrialClock(&HandClock);

  // This process's install beside another host's load of A.
  enum class Ends { kInstalls, kInstallFails, kDeadlinePasses, kStop };
  struct InstallRow {
    const char* name;
    Ends ends;
    bool replaced;  // another live host's intent took the place of its own
    yra::result_t result;
  };
  const InstallRow installRows[] = {
      {"it installs", Ends::kInstalls, false, yra::kOk},
      {"its install fails", Ends::kInstallFails, false, yra::kMediaError},
      {"its wait ends at its deadline", Ends::kDeadlinePasses, false, kBasesFolderInUse},
      {"a stop ends its wait", Ends::kStop, false, yra::kOperationCancelled},
      {"another live host's intent took its place", Ends::kInstalls, true, yra::kOk},
  };
  for (const InstallRow& row : installRows) {
    SCOPED_TRACE(row.name);
    Clear();
    ASSERT_TRUE(EndedStarts(dir.string()).NoteRan(kA.Text(), &kA));
    const std::unique_ptr<LifeLockHolder> loader = LifeLockHolder::Holding(dir / LiveName(kLoader));
    ASSERT_TRUE(loader);
    EndedLoad(kLoader, "0", kA.Text());
    CaptureTracer tracer;
    BackupController controller(dir.string(), &tracer);
    std::atomic<bool> stop{false};
    Patience patience{true, &stop};
    patience.until = HandClock() + std::chrono::seconds(5);
    std::atomic<int> installs{0};
    yra::result_t result = yra::kOk;
    std::thread updater([&] {
      result = ThrownBy([&] {
        controller.Install(steps, patience, [&] {
          ++installs;
          if (row.ends == Ends::kInstallFails)
            throw yra::ResultCodeException("test", __LINE__, "the install failed", yra::kMediaError);
          return 1;
        });
      });
    });
    EXPECT_TRUE(Eventually([&] { return Traced(tracer, "The update waits for process " + std::to_string(kLoader)); }));
    EXPECT_EQ(writerOfTheIntent(), std::to_string(::getpid()));
    EXPECT_EQ(installs.load(), 0);
    std::unique_ptr<LifeLockHolder> other;
    if (row.replaced) {
      other = LifeLockHolder::Holding(dir / LiveName(kInstaller));
      EXPECT_TRUE(other);
      Put(kInstallWaiting, NoteText(std::to_string(kInstaller), kEndedStarted));
    }
    if (row.ends == Ends::kInstalls || row.ends == Ends::kInstallFails) {
      fs::remove(dir / NoteName(kLoader));  // its load ran
      Put(MarkerName(kLoader), "1");
    }
    if (row.ends == Ends::kDeadlinePasses) g_clockMs += 6000;
    if (row.ends == Ends::kStop) stop = true;
    updater.join();
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(installs.load(), row.ends == Ends::kInstalls || row.ends == Ends::kInstallFails ? 1 : 0);
    if (row.replaced) {
      EXPECT_EQ(writerOfTheIntent(), std::to_string(kInstaller)) << "another live host's intent stays";
    } else {
      EXPECT_FALSE(fs::exists(dir / kInstallWaiting)) << "the install's intent goes with it";
    }
  }

  // A load beside another host's install that waits for loads of A.
  enum class Installer { kLives, kEndedBefore, kKilledMeanwhile };
  enum class Then { kWaits, kPutOff, kGoesOn };
  struct Row {
    const char* name;
    bool wait;
    Installer installer;
    Then then;
  };
  const Row rows[] = {
      {"a start waits for the install", true, Installer::kLives, Then::kWaits},
      {"a serving host's reload is put off", false, Installer::kLives, Then::kPutOff},
      {"the intent of an ended install holds nobody", true, Installer::kEndedBefore, Then::kGoesOn},
      {"the installer is killed while a start waits", true, Installer::kKilledMeanwhile, Then::kWaits},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    ASSERT_TRUE(EndedStarts(dir.string()).NoteRan(kA.Text(), &kA));
    const std::unique_ptr<LifeLockHolder> installer = LifeLockHolder::Holding(dir / LiveName(kInstaller));
    ASSERT_TRUE(installer);
    Put(kInstallWaiting, NoteText(std::to_string(kInstaller), kEndedStarted));
    if (row.installer == Installer::kEndedBefore) installer->Ends();
    CaptureTracer tracer;
    BackupController controller(dir.string(), &tracer);
    yra::result_t result = yra::kOk;
    const auto load = [&] { result = ThrownBy([&] { controller.BeginLoad(kMarkerStarting, steps, {row.wait}); }); };
    if (row.then == Then::kWaits) {
      std::atomic<bool> done{false};
      std::thread loading([&] {
        load();
        done = true;
      });
      EXPECT_TRUE(Eventually([&] {
        return Traced(tracer,
                      "The load waits for process " + std::to_string(kInstaller) + ", which is about to install");
      }));
      EXPECT_FALSE(fs::exists(dir / OwnNote())) << "nothing is loaded before the install";
      EXPECT_EQ(writerOfTheIntent(), std::to_string(kInstaller)) << "a live host's intent stays";
      if (row.installer == Installer::kKilledMeanwhile)
        installer->Ends();
      else
        fs::remove(dir / kInstallWaiting);  // its file work is done
      const bool ended = Eventually([&] { return done.load(); });
      EXPECT_TRUE(ended) << "the load waited on for an install that had ended";
      if (!ended) {
        // Lets it go, so that the test ends.
        fs::remove(dir / kInstallWaiting);
        g_clockMs += 61000;
      }
      loading.join();
    } else {
      ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, load));
    }
    EXPECT_EQ(result, row.then == Then::kPutOff ? kBasesFolderInUse : yra::kOk);
    EXPECT_EQ(controller.NoteOfTheLoad(), result == yra::kOk ? kA.Text() : "");
    if (row.installer != Installer::kLives) {
      EXPECT_FALSE(fs::exists(dir / kInstallWaiting)) << "an ended writer's intent goes";
    }
    controller.EndLoad(kMarkerStopped);
  }
}

// A wait for another host's trial lets the waiting thread's hold go (here
// a mutex that stands for the API lock): another thread of the host takes
// it meanwhile, and the stop it sets ends the wait once the hold is back.
TEST_F(Backup, AWaitLetsItsHostsHoldGoAndAStopEndsIt) {
  const ReleaseKey kA = Key(kDate, 1);
  std::unique_ptr<OtherHost> other = OtherHost::Child();
  ASSERT_TRUE(other);
  other->Loads(dir, kA.Text());
  Bases bases(kA, Key(kDate - kDay, 2));
  const TrialSteps steps = bases.Steps(dir.string());
  CaptureTracer tracer;
  BackupController controller(dir.string(), &tracer);
  std::mutex api;
  std::atomic<bool> stop{false};
  yra::result_t result = yra::kOk;
  std::thread start([&] {
    std::lock_guard<std::mutex> held(api);
    zepsdk::testing::MutexHold hold(api);
    const HostHoldScope holding(&hold);
    result = ThrownBy([&] { controller.BeginLoad(kMarkerStarting, steps, Patience{true, &stop}); });
  });
  EXPECT_TRUE(Eventually([&] { return Traced(tracer, "The load waits for process " + std::to_string(other->pid)); }));
  {
    std::unique_lock<std::mutex> otherCall(api, std::defer_lock);
    EXPECT_TRUE(Eventually([&] { return otherCall.try_lock(); })) << "the wait kept the hold";
    stop = true;
  }
  start.join();
  EXPECT_EQ(result, yra::kOperationCancelled);
  EXPECT_EQ(controller.NoteOfTheLoad(), "");
  EXPECT_EQ(CountOf(kA), 0u);
}

// Everything one operation waits for shares one deadline from its start:
// another host's trial within its own bound still ends the wait there.
TEST_F(Backup, AWaitEndsAtItsOneDeadline) {
  const ReleaseKey kA = Key(kDate, 1);
  SetTrialClock(&HandClock);
  std::unique_ptr<OtherHost> other = OtherHost::Child();
  ASSERT_TRUE(other);
  other->Loads(dir, kA.Text());
  Bases bases(kA, Key(kDate - kDay, 2));
  CaptureTracer tracer;
  BackupController controller(dir.string(), &tracer);
  yra::result_t result = yra::kOk;
  std::string text;
  Patience patience;
  patience.until = HandClock() + std::chrono::seconds(5);
  std::thread loading([&] {
    result = ThrownBy([&] { controller.BeginLoad(kMarkerStarting, bases.Steps(dir.string()), patience); }, &text);
  });
  EXPECT_TRUE(Eventually([&] { return Traced(tracer, "The load waits for process " + std::to_string(other->pid)); }));
  g_clockMs += 6000;
  loading.join();
  SetTrialClock(nullptr);
  EXPECT_EQ(result, kBasesFolderInUse) << text;
  EXPECT_NE(text.find("at the end of the wait"), std::string::npos) << text;
  EXPECT_EQ(CountOf(kA), 0u) << "a trial within its bound is no hang";
  EXPECT_TRUE(fs::exists(dir / NoteName(other->pid)));
}

// An install records what it put in place and where it kept the set
// before: its host's backup folder, or with backup off the bases' own. While
// it runs, the record stays as it was and a note says what set it found and
// where it keeps it; the note goes however the install ends, and when it
// installs nothing, what was recorded before holds. It runs under the guard
// and, where the backup folder is not the bases' own, that folder's lock
// too.
TEST_F(Backup, AnInstallRecordsWhereItKeptTheSetBefore) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kNew = Key(kDate + kDay, 2);
  const std::string own = dir.string();
  const std::string other = (dir / "backup").string();
  enum class Result { kInstalls, kNothing, kThrows };
  struct Row {
    const char* name;
    std::string backup;
    Result result;
    const char* recorded;  // before; nullptr: none
    std::string after;     // empty: none
  };
  // A folder inside the bases' own is recorded relative to it, and that
  // folder itself as ".", so that the bases seen under another path, moved
  // or copied elsewhere never put back from the folder they left.
  const std::string otherAsRecorded = "backup";
  const std::string earlier = kA.Text() + "\n" + other + "\n";
  const Row rows[] = {
      {"kept in the bases' own folder", own, Result::kInstalls, nullptr, kNew.Text() + "\n.\n"},
      {"kept in the bases' own folder, named with a trailing separator", own + "/", Result::kInstalls, nullptr,
       kNew.Text() + "\n.\n"},
      {"kept in a folder of its own", other, Result::kInstalls, earlier.c_str(),
       kNew.Text() + "\n" + otherAsRecorded + "\n"},
      {"backup off: kept in the bases' own folder", "", Result::kInstalls, earlier.c_str(),
       kNew.Text() + "\n.\n"},
      {"nothing installed", own, Result::kNothing, earlier.c_str(), earlier},
      {"nothing installed, nothing recorded before", own, Result::kNothing, nullptr, ""},
      {"the install fails", other, Result::kThrows, earlier.c_str(), earlier},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    fs::create_directories(other);
    if (row.recorded != nullptr) Put(kLastInstallFileName, row.recorded);
    const std::string recordedBefore = fs::exists(dir / kLastInstallFileName) ? ReadWholeFile(dir / kLastInstallFileName) : "";
    Bases bases(kA);
    BackupController controller(own);
    std::string during;
    std::string underWay;
    bool guardHeld = false;
    bool backupLocked = false;
    std::int32_t result = -1;
    const yra::result_t thrown = ThrownBy([&] {
      result = controller.Install(bases.Steps(row.backup), {}, [&]() -> std::int32_t {
        during = fs::exists(dir / kLastInstallFileName) ? ReadWholeFile(dir / kLastInstallFileName) : "";
        underWay = ReadWholeFile(dir / kInstallUnderWayFileName);
        platform::ExclusiveFileLock probe;
        guardHeld = probe.TryAcquire(BackupGuardName(own)) != 0;
        probe.Release();
        backupLocked = probe.TryAcquire(BackupGuardName(other)) != 0;
        if (row.result == Result::kThrows)
          throw yra::ResultCodeException("test", 1, "the update cannot be installed", yra::kAccessDenied);
        if (row.result == Result::kNothing) return 1;
        bases.Install(kNew);
        return 0;
      });
    });
    EXPECT_EQ(during, recordedBefore);
    EXPECT_EQ(underWay, kA.Text() + "\n" + (row.backup == other ? otherAsRecorded : std::string(".")) + "\n");
    EXPECT_FALSE(fs::exists(dir / kInstallUnderWayFileName)) << "the note goes with its install";
    EXPECT_TRUE(guardHeld);
    EXPECT_EQ(backupLocked, row.backup == other);
    EXPECT_EQ(thrown, row.result == Result::kThrows ? yra::kAccessDenied : yra::kOk);
    if (row.result != Result::kThrows) {
      EXPECT_EQ(result, row.result == Result::kInstalls ? 0 : 1);
    }
    EXPECT_EQ(fs::exists(dir / kLastInstallFileName), !row.after.empty());
    if (!row.after.empty()) {
      EXPECT_EQ(ReadWholeFile(dir / kLastInstallFileName), row.after);
    }
  }
  // A release that ended two starts is put back at once: nothing changed.
  Clear();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(EndedStarts(own).NoteEndedStart(kNew, EndName(100 + i, 1)));
  Bases bases(kA, kA);
  BackupController controller(own);
  EXPECT_EQ(controller.Install(bases.Steps(own), {}, [&] { return bases.Install(kNew), 0; }), 1);
  EXPECT_EQ(bases.InPlace(), kA);
  // The update library's backup holds the set before what it installed.
  EXPECT_EQ(bases.PutBacks(), std::vector<std::string>{own});
}

// Where the bases' own folder is seen under another path (another mount of
// their volume), or was moved or copied with what it holds, the set before
// comes back from the bases' own folder as that host sees it, whatever path
// the installer saw: kept there by a host with backup on by default or off.
TEST_F(Backup, TheSetBeforeInTheBasesOwnFolderComesBackWhereverTheFolderIsSeen) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kNew = Key(kDate + kDay, 2);
  struct Row {
    const char* name;
    bool backupOff;
    bool copied;  // else moved
  };
  const Row rows[] = {
      {"moved, kept by a default host", false, false},
      {"moved, kept with backup off", true, false},
      {"copied while the original goes on", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    const fs::path first = dir / "seen-here";
    const fs::path second = dir / "seen-there";
    fs::create_directories(first);
    {
      Bases bases(kA);
      BackupController controller(first.string());
      ASSERT_EQ(controller.Install(bases.Steps(row.backupOff ? "" : first.string()), {},
                                   [&] { return bases.Install(kNew), 0; }),
                0);
    }
    if (row.copied)
      fs::copy(first, second, fs::copy_options::recursive);
    else
      fs::rename(first, second);
    // Its start is refused: the set before comes back from where this host
    // sees the bases' own folder.
    Bases bases(kNew, kA);
    const TrialSteps steps = bases.Steps(second.string());
    BackupController controller(second.string());
    ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
    EXPECT_TRUE(controller.PutBackRefused(steps, {}, kMarkerStopped));
    EXPECT_EQ(bases.PutBacks(), std::vector<std::string>{second.string()});
    EXPECT_EQ(bases.InPlace(), kA);
  }
}

// What a put-back needs is written before the set in place is replaced: an
// install that cannot note the set it finds and where it keeps it installs
// nothing and fails; one whose last install cannot be recorded afterwards
// keeps that note, from which the set before comes back, and the next
// install records what the note said before it notes its own.
TEST_F(Backup, AnInstallThatCannotWriteWhatAPutBackNeedsInstallsNothing) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kNew = Key(kDate + kDay, 2);
  const std::string own = dir.string();
  struct Row {
    const char* name;
    const char* unwritable;  // a folder in the way of this file
    bool installs;
  };
  const Row rows[] = {
      {"the note of the install under way", kInstallUnderWayFileName, false},
      {"the record of the last install", kLastInstallFileName, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    Put(kLastInstallFileName, kA.Text() + "\n.\n");
    fs::remove(dir / row.unwritable);
    fs::create_directory(dir / row.unwritable);
    Bases bases(kA, kA);
    BackupController controller(own);
    bool ran = false;
    std::int32_t result = -1;
    const yra::result_t thrown = ThrownBy([&] {
      result = controller.Install(bases.Steps(own), {}, [&] {
        ran = true;
        bases.Install(kNew);
        return 0;
      });
    });
    EXPECT_EQ(ran, row.installs);
    EXPECT_EQ(thrown, row.installs ? yra::kOk : yra::kMediaError);
    if (!row.installs) {
      EXPECT_EQ(bases.InPlace(), kA);
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadWholeFile(dir / kInstallUnderWayFileName), kA.Text() + "\n.\n") << "the note stays";
    // Room again: an install that brings nothing records what the note said.
    fs::remove(dir / kLastInstallFileName);
    EXPECT_EQ(controller.Install(bases.Steps(own), {}, [] { return 1; }), 1);
    EXPECT_EQ(ReadWholeFile(dir / kLastInstallFileName), kNew.Text() + "\n.\n");
    EXPECT_FALSE(fs::exists(dir / kInstallUnderWayFileName));
    const TrialSteps steps = bases.Steps(own);
    ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
    EXPECT_TRUE(controller.PutBackRefused(steps, {}, kMarkerStopped));
    EXPECT_EQ(bases.PutBacks(), std::vector<std::string>{own});
    EXPECT_EQ(bases.InPlace(), kA);
  }
}

// A release named before it is installed (from the update library's fetched
// copy) that the record refuses is never installed, whatever the host's
// backup setting: the install is not run, nothing is put back, and the set
// in place stays. Ends the record could not take (here a folder at its
// name) count too; a release counted once, or another release of its date,
// is installed.
TEST_F(Backup, AnInstallLeavesOutAReleaseTheRecordRefuses) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kNew = Key(kDate + kDay, 2);
  const ReleaseKey kSameDateFix = Key(kDate + kDay, 3);
  struct Row {
    const char* name;
    std::string backup;
    std::uint32_t counted;     // ends of kNew the record holds
    std::int64_t unrecorded;   // ends of kNew the record cannot take
    ReleaseKey incoming;
    bool installs;
  };
  const Row rows[] = {
      {"counted twice", dir.string(), 2, 0, kNew, false},
      {"counted twice, backup off", "", 2, 0, kNew, false},
      {"two ends the record cannot take", "", 0, 2, kNew, false},
      {"counted once", "", 1, 0, kNew, true},
      {"a fix re-issued under the same date", dir.string(), 2, 0, kSameDateFix, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    for (std::uint32_t i = 0; i < row.counted; ++i)
      ASSERT_TRUE(EndedStarts(dir.string()).NoteEndedStart(kNew, EndName(100 + i, 1)));
    if (row.unrecorded != 0) fs::create_directory(dir / kEndedStartsFileName);
    for (std::int64_t i = 0; i < row.unrecorded; ++i) EndedLoad(kEndedPid + i, "0", kNew.Text());
    Bases bases(kA, Key(kDate - kDay, 4));
    CaptureTracer tracer;
    BackupController controller(dir.string(), &tracer);
    bool ran = false;
    const std::int32_t result = controller.Install(
        bases.Steps(row.backup), {},
        [&] {
          ran = true;
          bases.Install(row.incoming);
          return 0;
        },
        {}, &row.incoming);
    EXPECT_EQ(ran, row.installs);
    EXPECT_EQ(result, row.installs ? 0 : 1);
    EXPECT_EQ(bases.InPlace(), row.installs ? row.incoming : kA);
    EXPECT_TRUE(bases.PutBacks().empty());
    EXPECT_EQ(TracedCount(tracer, yra::kTraceWarning, "is skipped: it ended the process during"),
              row.installs ? 0 : 1);
    fs::remove_all(dir / kEndedStartsFileName);
  }
}

// --- put-backs of a refused set ----------------------------------------------------------

// A put-back restores only the set whose load failed, while it is in place,
// from the backup folder that the install of that set kept the set before
// in, whatever the host's own backup setting; without a record of the last
// install (an older build's), from the host's own backup folder, and with
// backup off from none. An install cut short leaves a note of the set it
// found: where that set is gone, the install's set came in and its backup
// folder holds the set before; where it is still in place, the install
// recorded before tells. A last install noted as under way by an older
// build names no set, and nothing is put back from it. The refused release
// counts as refused once the set before is back, and only then, unless it
// ran here.
TEST_F(Backup, APutBackRestoresOnlyTheSetWhoseLoadFailed) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  const ReleaseKey kOther = Key(kDate + kDay, 3);
  const std::string bases = dir.string();
  const std::string kept = (dir / "kept").string();
  const std::string own = (dir / "own").string();
  const std::string cut = (dir / "cut").string();
  struct Row {
    const char* name;
    std::string lastInstall;  // empty: none recorded
    std::string underWay;     // the note of an install cut short; empty: none
    std::string backup;       // the host's own backup folder
    bool changed;             // another host installed meanwhile
    yra::result_t answer;
    bool before;  // the backup holds a set before
    PidMarkerMode after;
    std::string from;  // the folder put back from; empty: none
    bool again;
    bool ran = false;  // the refused release ran here before
  };
  const std::string a = kA.Text();
  const Row rows[] = {
      {"the last install put the set in place", a + "\n" + kept + "\n", "", own, false, yra::kOk, true,
       kMarkerStopped, kept, true},
      {"the last install put the set in place, a reload", a + "\n" + kept + "\n", "", bases, false, yra::kOk, true,
       kMarkerRunning, kept, true},
      {"the refused release ran here before", a + "\n" + kept + "\n", "", own, false, yra::kOk, true, kMarkerStopped,
       kept, true, true},
      {"the last install kept no backup", a + "\n-\n", "", own, false, yra::kOk, true, kMarkerStopped, "", false},
      {"the last install put another set in place", kOther.Text() + "\n" + kept + "\n", "", own, false, yra::kOk,
       true, kMarkerStopped, "", false},
      {"an older build's install was killed under way", "installing\n" + kept + "\n", "", own, false, yra::kOk,
       true, kMarkerStopped, "", false},
      {"an install cut short before its set came in", a + "\n" + kept + "\n", a + "\n" + cut + "\n", own, false,
       yra::kOk, true, kMarkerStopped, kept, true},
      {"an install cut short after its set came in", kOther.Text() + "\n" + kept + "\n",
       kOther.Text() + "\n" + cut + "\n", own, false, yra::kOk, true, kMarkerStopped, cut, true},
      {"an older build recorded no install", "", "", own, false, yra::kOk, true, kMarkerStopped, own, true},
      {"backup off", a + "\n" + kept + "\n", "", "", false, yra::kOk, true, kMarkerStopped, kept, true},
      {"backup off, an older build recorded no install", "", "", "", false, yra::kOk, true, kMarkerStopped, "",
       false},
      {"the bases changed meanwhile", a + "\n" + kept + "\n", "", own, true, yra::kOk, true, kMarkerStopped, "",
       true},
      {"the put-back fails", a + "\n" + kept + "\n", "", own, false, yra::kAccessDenied, true, kMarkerStopped, kept,
       false},
      {"the backup holds no set before", a + "\n" + kept + "\n", "", own, false, yra::kOk, false, kMarkerStopped,
       kept, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    for (const std::string& folder : {kept, own, cut}) fs::create_directories(folder);
    if (!row.lastInstall.empty()) Put(kLastInstallFileName, row.lastInstall);
    if (!row.underWay.empty()) Put(kInstallUnderWayFileName, row.underWay);
    Bases set(kA, row.before ? std::optional<ReleaseKey>(kBefore) : std::nullopt);
    set.Answer(row.answer);
    bool locked = false;
    set.OnPutBack([&](const std::string& folder) {
      platform::ExclusiveFileLock probe;
      locked = probe.TryAcquire(BackupGuardName(bases)) != 0;
      probe.Release();
      if (folder != bases) locked = locked && probe.TryAcquire(BackupGuardName(folder)) != 0;
    });
    const TrialSteps steps = set.Steps(row.backup);
    if (row.ran) {
      ASSERT_TRUE(EndedStarts(bases).NoteRan(a, &kA));
    }
    BackupController controller(bases);
    ASSERT_TRUE(controller.BeginLoad(row.after == kMarkerRunning ? kMarkerReloading : kMarkerStarting, steps, {}));
    if (row.changed) set.Install(kOther);
    EXPECT_EQ(controller.PutBackRefused(steps, {}, row.after), row.again);
    EXPECT_EQ(set.PutBacks(), row.from.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.from});
    if (!row.from.empty()) {
      EXPECT_TRUE(locked) << "the guard, and the backup folder's own lock";
    }
    EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), std::to_string(row.after));
    EXPECT_FALSE(fs::exists(dir / OwnNote()));
    EXPECT_EQ(controller.NoteOfTheLoad(), "");
    EXPECT_EQ(EndedStarts(bases).CountOf(kA), set.InPlace() == kBefore && !row.ran ? kEndedStartsRefused : 0u);
    if (set.InPlace() == kBefore) {
      EXPECT_EQ(ReadWholeFile(dir / kLastInstallFileName), "\n-\n") << "nothing keeps the set before a put-back one";
      EXPECT_FALSE(fs::exists(dir / kInstallUnderWayFileName));
    }
  }
}

// No put-back under another live host's load: it would load a mix of two
// sets. An explicit load waits for it; a serving host's does not.
TEST_F(Backup, APutBackWaitsForAnotherHostsLoadAsThePatienceSays) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waits" : "a serving host");
    Clear();
    ASSERT_TRUE(EndedStarts(dir.string()).NoteRan(kA.Text(), &kA));
    Bases bases(kA, kBefore);
    const TrialSteps steps = bases.Steps(dir.string());
    CaptureTracer tracer;
    BackupController controller(dir.string(), &tracer);
    ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
    const std::unique_ptr<OtherHost> other = OtherHost::Child();
    ASSERT_TRUE(other);
    other->Loads(dir, kA.Text());
    bool again = true;
    std::thread refused([&] { again = controller.PutBackRefused(steps, Patience{wait, nullptr}, kMarkerStopped); });
    if (wait) {
      EXPECT_TRUE(Eventually([&] {
        return Traced(tracer, "The put-back waits for process " + std::to_string(other->pid));
      }));
      EXPECT_TRUE(bases.PutBacks().empty());
      other->Ran(dir);
    }
    refused.join();
    EXPECT_EQ(again, wait);
    EXPECT_EQ(bases.PutBacks().size(), wait ? 1u : 0u);
    EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "2");
  }
}

// --- a trial that cannot be recorded ---------------------------------------------------

// A trial that cannot write its note (its end would go uncounted) loads
// nothing of a release that has not run: the set before it is put back and
// loaded where that ran, or the release is refused; a release that ran
// loads all the same. Met in a folder this host cannot write (a host of
// another user, the folder read-only to it) and where something is in the
// way of the note.
TEST_F(Backup, ATrialThatCannotWriteItsNoteLoadsNothingNew) {
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  struct Row {
    const char* name;
    bool aRan;
    bool before;  // the backup holds a set before
    bool beforeRan;
    bool backup;
    PidMarkerMode mode;
    std::string outcome;  // "<loaded set or 'nothing' or 'refused'> <put-backs>"
  };
  const Row rows[] = {
      {"a release that ran", true, true, true, true, kMarkerStarting, kA.Text() + " 0"},
      {"the set before, which ran, comes back", false, true, true, true, kMarkerStarting, kBefore.Text() + " 1"},
      {"a reload: the set before comes back", false, true, true, true, kMarkerReloading, "nothing 1"},
      {"no set before it", false, false, false, true, kMarkerStarting, "refused 1"},
      {"backup off", false, true, true, false, kMarkerStarting, "refused 0"},
      {"the set before has not run either", false, true, false, true, kMarkerStarting, "refused 1"},
  };
  // What a load comes to in this process. The log says why a release was
  // not tried, never that it ended starts: " ended-said" or " unsaid" else.
  const auto load = [&](const Row& row) {
    Bases bases(kA, row.before ? std::optional<ReleaseKey>(kBefore) : std::nullopt);
    bases.KeepsBackup();
    CaptureTracer tracer;
    BackupController controller(dir.string(), &tracer);
    std::string outcome;
    try {
      const bool loads = controller.BeginLoad(row.mode, bases.Steps(row.backup ? dir.string() : std::string()), {});
      outcome = loads ? bases.InPlace().Text() : "nothing";
    } catch (const yra::ResultCodeException& e) {
      outcome = e.GetResult() == kReleaseRefused ? "refused" : "failed " + std::to_string(e.GetResult());
    }
    outcome += " " + std::to_string(bases.PutBacks().size());
    if (Traced(tracer, "ended the process")) outcome += " ended-said";
    if (!row.aRan && !Traced(tracer, "could not be tried: its load could not be noted")) outcome += " unsaid";
    return outcome;
  };
  for (const bool readOnly : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (readOnly ? ", a folder this host cannot write" : ", a folder in the way"));
      Clear();
      EndedStarts record(dir.string());
      if (row.aRan) {
        ASSERT_TRUE(record.NoteRan(kA.Text(), &kA));
      }
      if (row.beforeRan) {
        ASSERT_TRUE(record.NoteRan(kBefore.Text(), &kBefore));
      }
      std::string outcome;
      if (!readOnly) {
        fs::create_directory(dir / OwnNote());
        ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] { outcome = load(row); }));
      } else {
        // A host of another user: the folder is read-only to it. Without
        // the rights to become one, the folder is made read-only instead.
        const bool root = ::geteuid() == 0;
        if (!root) fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          ::close(fds[0]);
          ::alarm(20);  // a load that never ends fails the row rather than the run
          if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
          const std::string said = load(row);
          ::_exit(::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 3);
        }
        ::close(fds[1]);
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) outcome.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (!root) fs::permissions(dir, fs::perms::owner_all);
        EXPECT_FALSE(fs::exists(dir / MarkerName(child)));
      }
      EXPECT_EQ(outcome, row.outcome);
    }
  }
}

// --- the bound of a hang -----------------------------------------------------------------

// The bound of a hang follows the longest load that ran on the bases: a
// load's length is measured from its note to its run, never a wait for the
// guard or for another host, kept only when it moves the bound, and capped.
TEST_F(Backup, TheBoundOfAHangMeasuresTheLoadAlone) {
  const ReleaseKey kA = Key(kDate, 1);
  const fs::path longest = dir / kLongestLoadFileName;
  Bases bases(kA);
  const TrialSteps steps = bases.Steps(dir.string());
  SetTrialClock(&HandClock);
  CaptureTracer tracer;
  const auto load = [&](int ms) {
    BackupController controller(dir.string(), &tracer);
    ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
    g_clockMs += ms;
    controller.MarkRunning(steps, {});
  };
  for (const int ms : {3000, 7000, 6500, 9000}) load(ms);
  EXPECT_EQ(ReadWholeFile(longest), "9000\n");
  // A load of 10 s whose set runs while another holds the guard: it runs at
  // once (no wait for the guard), its note gone, and the record's part is
  // paid when the guard is next had, 40 s later, with the load's length.
  {
    BackupController controller(dir.string(), &tracer);
    ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
    g_clockMs += 10000;
    BackupFolderGuard held(dir.string());
    held.Acquire();
    ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] { controller.MarkRunning(steps, {}); }));
    EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "1");
    EXPECT_FALSE(fs::exists(dir / OwnNote()));
    EXPECT_FALSE(tracer.Has("Waiting for the guard '" + held.Name() + "'"));
    g_clockMs += 40000;
    held.Release();
    ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
    controller.EndLoad(kMarkerRunning);
  }
  EXPECT_EQ(ReadWholeFile(longest), "10000\n");
  // A load of 11 s that first waited 50 s for another host's trial.
  {
    const ReleaseKey kNew = Key(kDate + kDay, 2);
    bases.Install(kNew);
    const std::unique_ptr<OtherHost> other = OtherHost::Child();
    ASSERT_TRUE(other);
    other->Loads(dir, kNew.Text());
    BackupController controller(dir.string(), &tracer);
    std::thread loads([&] {
      EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
      g_clockMs += 11000;
      controller.MarkRunning(steps, {});
    });
    EXPECT_TRUE(Eventually([&] { return Traced(tracer, "The load waits for process " + std::to_string(other->pid)); }));
    g_clockMs += 50000;
    other->Ran(dir);
    loads.join();
  }
  EXPECT_EQ(ReadWholeFile(longest), "11000\n");
  // Past the cap, the cap is kept.
  load(70000);
  EXPECT_EQ(ReadWholeFile(longest), std::to_string(kLongestLoadKept.count()) + "\n");
}

// --- the exit path -----------------------------------------------------------------------

// Who ends the process during a load, and how.
enum class Ender {
  kLoader,            // the thread that loads: exit()
  kHostThread,        // a thread the host had before the load: exit()
  kHostQuickExit,     // the same: quick_exit()
  kHostUnderscore,    // the same: _Exit(), past every handler
  kThreadMadeSince,   // a thread the host made after the load began: exit()
  kModuleThread,      // a thread of a module loaded since the load began: exit()
};

struct ExitRow {
  const char* name;
  PidMarkerMode mode;
  bool runs;  // the set runs before the end
  Ender ender;
  int lastedS;          // how long the load had lasted at the end
  const char* longest;  // the longest load kept; nullptr: none
  const char* marker;   // what the marker says then
  const char* note;     // "name": the note names the set (its end counts); "stop": a stop asked for; nullptr: none
};

void PrintTo(const ExitRow& row, std::ostream* out) { *out << row.name; }

// Kept reachable to the end: the exit path runs after the frame that made them.
Bases* g_exitBases = nullptr;
BackupController* g_exitController = nullptr;
std::atomic<bool> g_endNow{false};

// In the child: a load, then the end the row says.
[[noreturn]] void EndDuringALoad(const std::string& folder, const ExitRow& row, const ReleaseKey& key) {
  SetTrialClock(&HandClock);
  std::thread host;
  if (row.ender == Ender::kHostThread || row.ender == Ender::kHostQuickExit || row.ender == Ender::kHostUnderscore)
    host = std::thread([ender = row.ender] {
      while (!g_endNow) std::this_thread::yield();
      if (ender == Ender::kHostQuickExit) std::quick_exit(0);
      if (ender == Ender::kHostUnderscore) std::_Exit(0);
      std::exit(0);
    });
  g_exitBases = new Bases(key);
  g_exitController = new BackupController(folder);
  const TrialSteps steps = g_exitBases->Steps(folder);
  if (!g_exitController->BeginLoad(row.mode, steps, {})) std::_Exit(5);
  if (row.runs) g_exitController->MarkRunning(steps, {});
  g_clockMs += row.lastedS * 1000;
  switch (row.ender) {
    case Ender::kLoader:
      std::exit(0);
    case Ender::kHostThread:
    case Ender::kHostQuickExit:
    case Ender::kHostUnderscore:
      g_endNow = true;
      host.join();
      break;
    case Ender::kThreadMadeSince:
      std::thread([] { std::exit(0); }).join();
      break;
    case Ender::kModuleThread: {
      void* module = ::dlopen(CALLS_BACK_MODULE, RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) std::_Exit(6);
      const auto end = reinterpret_cast<void (*)(int, bool)>(::dlsym(module, "platform_test_end_on_thread"));
      if (end == nullptr) std::_Exit(7);
      end(0, false);
      break;
    }
  }
  std::_Exit(8);
}

class BackupExit : public Backup, public ::testing::WithParamInterface<ExitRow> {};

// What an end of the process leaves, by the phase of the load and by who
// ends it: an end in order once the set runs; during the load, an exit from
// the thread that loads, from a thread of code loaded since the load began,
// one past every handler, or one past the bound of a hang, is the set's
// doing (the marker and note stay: put back and counted); a stop the host
// asked for from any other thread before the bound notes "stop" (put back,
// not counted). The bound is ten times the longest load kept, at least 60 s,
// at most ten times the cap.
TEST_P(BackupExit, LeavesWhatTheLoadOwes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ExitRow& row = GetParam();
  const ReleaseKey kA = Key(kDate, 1);
  if (row.longest != nullptr) Put(kLongestLoadFileName, row.longest);
  const std::string folder = dir.string();
  EXPECT_EXIT(EndDuringALoad(folder, row, kA), ::testing::ExitedWithCode(0), "");
  std::vector<fs::path> markers;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".pid") markers.push_back(entry.path());
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(ReadWholeFile(markers[0]), row.marker);
  const fs::path note = dir / (markers[0].stem().string() + kReleaseNoteSuffix);
  EXPECT_EQ(fs::exists(note), row.note != nullptr);
  if (row.note != nullptr) {
    EXPECT_EQ(NoteOf(note), std::string(row.note) == "stop" ? "stop " + kA.Text() : kA.Text());
  }
}

const ExitRow kExitRows[] = {
    {"StartRuns", kMarkerStarting, true, Ender::kLoader, 0, nullptr, "2", nullptr},
    {"ReloadRuns", kMarkerReloading, true, Ender::kLoader, 0, nullptr, "2", nullptr},
    {"StartEndedByItsLoader", kMarkerStarting, false, Ender::kLoader, 0, nullptr, "0", "name"},
    {"StartStoppedByAThreadTheHostHad", kMarkerStarting, false, Ender::kHostThread, 59, nullptr, "0", "stop"},
    {"StartStoppedByQuickExit", kMarkerStarting, false, Ender::kHostQuickExit, 0, nullptr, "0", "stop"},
    {"StartEndedPastEveryHandler", kMarkerStarting, false, Ender::kHostUnderscore, 0, nullptr, "0", "name"},
    {"StartStoppedByAThreadTheHostMadeSince", kMarkerStarting, false, Ender::kThreadMadeSince, 0, nullptr, "0",
     "stop"},
    {"StartEndedByAThreadOfAModuleLoadedSince", kMarkerStarting, false, Ender::kModuleThread, 0, nullptr, "0",
     "name"},
    {"StartStoppedPastTheBound", kMarkerStarting, false, Ender::kHostThread, 61, nullptr, "0", "name"},
    {"ReloadEndedByItsLoader", kMarkerReloading, false, Ender::kLoader, 0, nullptr, "3", "name"},
    {"ReloadStoppedByAThreadTheHostHad", kMarkerReloading, false, Ender::kHostThread, 0, nullptr, "3", "stop"},
    {"ReloadStoppedByAThreadTheHostMadeSince", kMarkerReloading, false, Ender::kThreadMadeSince, 0, nullptr, "3",
     "stop"},
    {"ReloadEndedByAThreadOfAModuleLoadedSince", kMarkerReloading, false, Ender::kModuleThread, 0, nullptr, "3",
     "name"},
    {"ReloadStoppedPastTheBound", kMarkerReloading, false, Ender::kHostThread, 61, nullptr, "3", "name"},
    {"StoppedWithinTenTimesTheLongestLoad", kMarkerStarting, false, Ender::kHostThread, 89, "9000\n", "0", "stop"},
    {"StoppedPastTenTimesTheLongestLoad", kMarkerStarting, false, Ender::kHostThread, 91, "9000\n", "0", "name"},
    {"StoppedPastTheFloorWithADamagedLongestLoad", kMarkerStarting, false, Ender::kHostThread, 61, "90000x\n", "0",
     "name"},
    {"StoppedWithinTheCappedBound", kMarkerStarting, false, Ender::kHostThread, 599, "99999999999\n", "0", "stop"},
    {"StoppedPastTheCappedBound", kMarkerStarting, false, Ender::kHostThread, 601, "99999999999\n", "0", "name"},
};

INSTANTIATE_TEST_SUITE_P(Backup, BackupExit, ::testing::ValuesIn(kExitRows),
                         [](const ::testing::TestParamInfo<ExitRow>& info) { return std::string(info.param.name); });

// An exit that has begun when a start writes its note (the exit path has
// run already, in the thread that ends the process): the note says that a
// stop was asked for, so the put-back is owed and nothing counted.
std::atomic<bool> g_writeNow{false};
std::atomic<bool> g_written{false};
BackupController* g_later = nullptr;
void LetTheStartWrite() {
  g_writeNow = true;
  while (!g_written) std::this_thread::yield();
}

TEST_F(Backup, AStartThatWritesItsNoteAfterAnExitBeganNotesAStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ReleaseKey kA = Key(kDate, 1);
  const fs::path earlier = dir / "earlier";
  const fs::path later = dir / "later";
  fs::create_directories(earlier);
  fs::create_directories(later);
  EXPECT_EXIT(
      {
        // Runs after the library's own exit path, which a load registers.
        std::atexit(&LetTheStartWrite);
        g_exitBases = new Bases(kA);
        const TrialSteps steps = g_exitBases->Steps(earlier.string());
        g_exitController = new BackupController(earlier.string());
        g_exitController->BeginLoad(kMarkerStarting, steps, {});
        g_exitController->MarkRunning(steps, {});
        std::thread loader([&] {
          while (!g_writeNow) std::this_thread::yield();
          // Kept: the process ends with this start under way.
          g_later = new BackupController(later.string());
          g_later->BeginLoad(kMarkerStarting, g_exitBases->Steps(later.string()), {});
          g_written = true;
          for (;;) std::this_thread::yield();
        });
        loader.detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<fs::path> found[2];
  for (int i = 0; i < 2; ++i)
    for (const auto& entry : fs::directory_iterator(i == 0 ? earlier : later))
      if (entry.path().extension() == ".pid") found[i].push_back(entry.path());
  ASSERT_EQ(found[0].size(), 1u);
  ASSERT_EQ(found[1].size(), 1u);
  EXPECT_EQ(ReadWholeFile(found[0][0]), "2");
  EXPECT_EQ(ReadWholeFile(found[1][0]), "0");
  EXPECT_EQ(NoteOf(later / (found[1][0].stem().string() + kReleaseNoteSuffix)), "stop " + kA.Text());
}

// --- what a serving host owes, and an orderly shutdown -----------------------------------

// A serving host that finds the guard busy as its set runs does not wait:
// the record's part of the run (the "ran" line, the count forgotten, the
// load's length) is owed, and the next time the process has the guard (a
// load, an install, a put-back) pays it.
TEST_F(Backup, AServingHostOwesTheRecordItsRunWhenTheGuardIsBusy) {
  const ReleaseKey kA = Key(kDate, 1);
  for (const char* paidBy : {"a load", "an install", "a put-back"}) {
    SCOPED_TRACE(std::string("paid by ") + paidBy);
    Clear();
    ASSERT_TRUE(EndedStarts(dir.string()).NoteEndedStart(kA, EndName(kEndedPid, kEndedStarted)));
    SetTrialClock(&HandClock);
    Bases bases(kA);
    const TrialSteps steps = bases.Steps(dir.string());
    BackupController controller(dir.string());
    ASSERT_TRUE(controller.BeginLoad(kMarkerReloading, steps, {}));
    g_clockMs += 9000;
    {
      BackupFolderGuard held(dir.string());
      held.Acquire();
      ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit,
                                             [&] { controller.MarkRunning(steps, Patience{false, nullptr}); }));
    }
    EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "1");
    EXPECT_FALSE(fs::exists(dir / OwnNote()));
    EXPECT_FALSE(EndedStarts(dir.string()).ReadRecord().Ran(kA.Text()));
    EXPECT_EQ(CountOf(kA), 1u);
    EXPECT_FALSE(fs::exists(dir / kLongestLoadFileName));
    g_clockMs += 30000;
    if (paidBy == std::string("an install")) {
      Settle(controller, steps);
    } else if (paidBy == std::string("a put-back")) {
      controller.PutBackRefused(steps, {}, kMarkerRunning);
    } else {
      ASSERT_TRUE(controller.BeginLoad(kMarkerReloading, steps, {}));
      controller.EndLoad(kMarkerRunning);
    }
    EXPECT_TRUE(EndedStarts(dir.string()).ReadRecord().Ran(kA.Text()));
    EXPECT_EQ(CountOf(kA), 0u);
    EXPECT_EQ(ReadWholeFile(dir / kLongestLoadFileName), "9000\n");
  }
}

// An orderly shutdown removes its own marker and the dead Stopped ones (any
// letter case), when the guard is free, and leaves whatever else an ended
// host owes (a put-back, the count of its load) to the settling, which
// takes their markers (any letter case) once settled.
TEST_F(Backup, AnOrderlyShutdownLeavesWhatEndedProcessesOweToTheSettling) {
  const ReleaseKey kA = Key(kDate, 1);
  EndedLoad(kEndedPid, "0", kA.Text());
  Put(MarkerName(kEndedPid + 1), "3");
  Put(std::to_string(kEndedPid + 2) + ".PID", "1");
  Put(MarkerName(kEndedPid + 3), "2");
  Put(std::to_string(kEndedPid + 4) + ".PID", "2");
  Put("1.pid", "2");
  {
    BackupController controller(dir.string());
    controller.EndLoad(kMarkerRunning);
    controller.MarkStopped();
    {
      // Whoever holds the guard settles.
      BackupFolderGuard held(dir.string());
      held.Acquire();
      controller.RemoveDeadStoppedMarkers();
      EXPECT_TRUE(fs::exists(dir / MarkerName(kEndedPid + 3)));
    }
    controller.RemoveDeadStoppedMarkers();
  }
  EXPECT_FALSE(fs::exists(dir / OwnMarker()));
  EXPECT_FALSE(fs::exists(dir / MarkerName(kEndedPid + 3)));
  EXPECT_FALSE(fs::exists(dir / (std::to_string(kEndedPid + 4) + ".PID")));
  EXPECT_TRUE(fs::exists(dir / "1.pid")) << "a live host's";
  const fs::path owed[] = {dir / MarkerName(kEndedPid), dir / NoteName(kEndedPid), dir / MarkerName(kEndedPid + 1),
                           dir / (std::to_string(kEndedPid + 2) + ".PID")};
  for (const fs::path& left : owed) EXPECT_TRUE(fs::exists(left)) << left;
  Bases bases(kA, Key(kDate - kDay, 2));
  BackupController controller(dir.string());
  Settle(controller, bases.Steps(dir.string()));
  EXPECT_EQ(bases.PutBacks().size(), 1u);
  EXPECT_EQ(CountOf(kA), 2u) << "the noted load, and the reload of a build that noted nothing";
  for (const fs::path& left : owed) EXPECT_FALSE(fs::exists(left)) << left;
  EXPECT_TRUE(fs::exists(dir / "1.pid"));
}

// --- the record of ended starts ----------------------------------------------------------

// Hosts of a build that knew a release by its date alone share the record:
// its lines count for every release of their date and are kept, and beside
// each release this build writes a line that such a build reads.
TEST_F(Backup, ABuildThatKnewTheDateAloneSharesTheRecordOfEndedStarts) {
  const fs::path path = dir / kEndedStartsFileName;
  const ReleaseKey a = Key(5, 1);
  const ReleaseKey b = Key(5, 2);
  std::ofstream(path) << "5 1\n9 2\n";
  EndedStarts record(dir.string());
  EXPECT_EQ(record.CountOf(a), 1u);
  EXPECT_EQ(record.CountOf(b), 1u);
  EXPECT_EQ(record.CountOf(Key(9, 3)), 2u);
  ASSERT_TRUE(record.NoteEndedStart(a, EndName(42, 1)));
  // What such a build reads: a date and a count, the last line of a date.
  const auto dateOnly = [&] {
    std::map<std::string, std::string> counts;
    std::istringstream lines(ReadWholeFile(path));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t blank = line.find(' ');
      if (blank != std::string::npos && line.find(' ', blank + 1) == std::string::npos &&
          line.find_first_not_of("0123456789 ") == std::string::npos)
        counts[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return counts;
  };
  EXPECT_EQ(dateOnly(), (std::map<std::string, std::string>{{"5", "2"}, {"9", "2"}}));
  EXPECT_EQ(record.CountOf(a), 2u);
  EXPECT_EQ(record.CountOf(b), 0u) << "a release of the same date that this build counted is another";
  EXPECT_EQ(record.CountOf(Key(9, 3)), 2u) << "the other build's count is kept";
  // Such a build counts once more and writes its own form alone.
  std::ofstream(path, std::ios::trunc) << "5 3\n9 2\n";
  EXPECT_EQ(record.CountOf(b), 3u);
  ASSERT_TRUE(record.NoteRan(b.Text(), &b));
  EXPECT_EQ(record.CountOf(a), 0u);
  EXPECT_EQ(record.CountOf(Key(9, 3)), 2u);
}

// The record of ended starts is read from a file anyone with access to the
// bases can damage: whatever it holds, it never counts more than was
// written, and a write after it starts afresh from what it could read.
TEST_F(Backup, ADamagedRecordOfEndedStartsCountsNothingItShouldNot) {
  const fs::path record = dir / kEndedStartsFileName;
  const ReleaseKey seven = Key(7, 7);
  const std::string k7 = seven.Text();
  const std::string k9 = Key(9, 9).Text();
  struct Row {
    const char* name;
    std::string content;
    std::uint32_t count;  // of release 7
    std::size_t ends;
    std::size_t ran;
  };
  const Row rows[] = {
      {"whole", k7 + " 2\n" + k9 + " 1\n", 2, 0, 0},
      {"cut in the middle of a line", k9 + " 1\n" + k7 + " 2", 0, 0, 0},
      {"cut in the middle of a number", k9 + " 1\n" + k7 + " ", 0, 0, 0},
      {"two blanks", k7 + "  2\n", 0, 0, 0},
      {"a sign", k7 + " +2\n", 0, 0, 0},
      {"letters", k7 + " 2x\n", 0, 0, 0},
      {"a count of 0", k7 + " 0\n", 0, 0, 0},
      {"a count out of range", k7 + " 1001\n", 0, 0, 0},
      {"a number out of range", "18446744073709551616 " + seven.digest + " 2\n", 0, 0, 0},
      {"no release", "0 " + seven.digest + " 2\n", 0, 0, 0},
      {"a digest too short", "7 " + seven.digest.substr(1) + " 2\n", 0, 0, 0},
      {"a digest in capitals", "7 0000000000000000000000000000000A 2\n", 0, 0, 0},
      // A build that knew a release by its date alone counted one of date 7.
      {"an older line without a digest", "7 2\n", 2, 0, 0},
      {"binary noise", std::string("\0\xff\n7\x01 2\n", 8), 0, 0, 0},
      {"a damaged line beside good ones", "garbage\n" + k7 + " 2\n", 2, 0, 0},
      {"too large", std::string(70 * 1024, '\n') + k7 + " 2\n", 0, 0, 0},
      {"ends and sets that ran beside", k7 + " 2\nend 12:34\nran " + k9 + "\nran set " + std::string(32, 'c') + "\n",
       2, 1, 2},
      {"an end without its time", "end 12\nend 0:5\nend 12:34 x\n" + k7 + " 1\n", 1, 0, 0},
      {"a set that ran, named wrong", "ran set " + std::string(31, 'c') + "\nran " + k9 + " 1\nran 9\n", 0, 0, 0},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(record);
    std::ofstream(record, std::ios::binary) << row.content;
    EndedStarts ended(dir.string());
    EXPECT_EQ(ended.CountOf(seven), row.count);
    EXPECT_EQ(ended.ReadRecord().ends.size(), row.ends);
    EXPECT_EQ(ended.ReadRecord().ran.size(), row.ran);
    EXPECT_TRUE(ended.NoteEndedStart(seven, EndName(4242, ++i)));
    EXPECT_EQ(ended.CountOf(seven), row.count + 1);
  }
  // What is not a regular file reads as an empty record, and is replaced;
  // a link is never followed, not even to a file that holds a count.
  const fs::path counted = dir / "counted.txt";
  std::ofstream(counted) << k7 << " 2\n";
  const std::function<void()> plants[] = {
      [&] { fs::create_symlink(dir / "elsewhere", record); },
      [&] { fs::create_symlink(counted, record); },
      [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
      [&] { fs::create_directory(record); },
  };
  for (const auto& plant : plants) {
    fs::remove_all(record);
    plant();
    EndedStarts ended(dir.string());
    EXPECT_EQ(ended.CountOf(seven), 0u);
  }
  fs::remove_all(record);
  // At most 64 releases (the oldest go) and 64 ends (the newest stay).
  EndedStarts ended(dir.string());
  for (std::uint64_t release = 1; release <= 70; ++release)
    ASSERT_TRUE(ended.NoteEndedStart(Key(release), EndName(1000 + static_cast<std::int64_t>(release), 1)));
  EXPECT_EQ(ended.ReadRecord().releases.size(), 64u);
  EXPECT_EQ(ended.ReadRecord().ends.size(), 64u);
  EXPECT_FALSE(ended.ReadRecord().Counted(EndName(1001, 1)));
  EXPECT_TRUE(ended.ReadRecord().Counted(EndName(1070, 1)));
  EXPECT_EQ(ended.CountOf(Key(1)), 0u);
  EXPECT_EQ(ended.CountOf(Key(70)), 1u);
  // A release is its date and its content: the same date with another
  // digest is another release, whose run leaves this one's count alone.
  EXPECT_EQ(ended.CountOf(Key(70, 1)), 0u);
  const ReleaseKey fix = Key(70, 1);
  ASSERT_TRUE(ended.NoteRan(fix.Text(), &fix));
  EXPECT_EQ(ended.CountOf(Key(70)), 1u);
}

// The names of counted ends stay while the record holds anything, so that
// an end whose leftovers a kill kept is not counted again after its
// release ran; the file goes only when it holds nothing at all.
TEST_F(Backup, TheRecordOfEndedStartsKeepsTheNamesOfCountedEndsWhileItHoldsAnything) {
  const ReleaseKey kA = Key(kDate, 1);
  const std::string a = kA.Text();
  const std::string date = std::to_string(kA.date);
  const std::string other = "ran set " + std::string(32, 'c') + "\n";
  struct Row {
    const char* name;
    std::string content;
    bool named;         // the run names the set (else it names nothing: a build that noted nothing)
    std::string after;  // empty: the file is gone
  };
  const Row rows[] = {
      {"a count and the name of its end", a + " 1\n" + date + " 1\nend 77:1\n", false, "end 77:1\n"},
      {"a count alone", a + " 1\n" + date + " 1\n", false, ""},
      {"a count, its end and a set that ran", a + " 1\nend 77:1\n" + other, false, "end 77:1\n" + other},
      {"a count, and the set ran", a + " 1\nend 77:1\n", true, "end 77:1\nran " + a + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Put(kEndedStartsFileName, row.content);
    EndedStarts record(dir.string());
    ASSERT_TRUE(record.NoteRan(row.named ? a : std::string(), &kA));
    EXPECT_EQ(record.CountOf(kA), 0u);
    const std::string& after = row.after;
    EXPECT_EQ(fs::exists(dir / kEndedStartsFileName), !after.empty());
    if (!after.empty()) {
      EXPECT_EQ(ReadWholeFile(dir / kEndedStartsFileName), after);
    }
    // The end counted before is not counted again.
    if (row.content.find("end 77:1") == std::string::npos) continue;
    ASSERT_TRUE(record.NoteEndedStart(kA, "77:1"));
    EXPECT_EQ(record.CountOf(kA), 0u);
  }
}

// A process killed while it writes the record leaves the record before or
// after that write, never a damaged one; its temporary goes at the next
// write.
TEST_F(Backup, AKillWhileTheRecordOfEndedStartsIsWrittenLeavesTheOldOrTheNewRecord) {
  const std::string folder = dir.string();
  const ReleaseKey five = Key(5);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Clear();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes for as long as it lives; killed at some point of a write.
      EndedStarts ended(folder);
      for (std::int64_t end = 1;; ++end) {
        ended.NoteEndedStart(five, EndName(end, 1));
        ended.NoteRan(std::string(), &five);
      }
    }
    // Killed once it has written: somewhere in the middle of its writes.
    const fs::path record = dir / kEndedStartsFileName;
    while (!fs::exists(record)) std::this_thread::yield();
    for (int spin = 0; spin < round * 1000; ++spin) std::this_thread::yield();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The record reads whole: every line of it is one the writer wrote.
    const std::string content = ReadWholeFile(record);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n') << content;
    const EndedStartsRecord read = EndedStarts(folder).ReadRecord();
    const std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    EXPECT_EQ(lines, read.ends.size() + (read.releases.empty() ? 0 : 2)) << content;
    EXPECT_LE(read.CountOf(five), 1u) << content;
    // The next write takes the dead writer's temporary away.
    ASSERT_TRUE(EndedStarts(folder).NoteEndedStart(Key(6), EndName(999999, 1)));
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// --- hosts known by the locks they hold for their lives --------------------------------

// Whether a process other than this one finds the lock of `file` held.
bool HeldAsAnotherProcessSees(const fs::path& file) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A host is known to live by the lock it holds on "<id>.live" for its life,
// never by its process id: a host of another pid namespace or machine, whose
// id names no process here, lives while its lock is held (its trial is
// neither counted nor put back, and a load of the same release waits for
// it) and has ended once the lock is free, whatever process of that id runs
// here; the lock file goes with what the host left. Met as well where the
// file system makes locks per process (an NFS client), and this host holds
// its own lock throughout.
TEST_F(Backup, AHostLivesWhileItsLifeLockIsHeldWhateverItsProcessId) {
  if (!zep_testing::InShimChild()) {
    EXPECT_TRUE(zep_testing::RunUnderShim(ZEP_TEST_SHIM, {{"ZEP_TEST_FLOCK", "nfs"}}));
    Clear();
  }
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  struct Row {
    const char* name;
    bool held;        // its lock, by a process of its own
    bool idRunsHere;  // a live process here has its id
    bool filesAnHourBeforeItsLock;  // its clock, or the file server's, stepped
  };
  const Row rows[] = {
      {"a host elsewhere, its id no process here", true, false, false},
      {"a host elsewhere, its trial's files an hour older than its lock", true, false, true},
      {"an ended host, its id a live process here", false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    const std::unique_ptr<OtherHost> here = row.idRunsHere ? OtherHost::Child() : nullptr;
    const std::int64_t id = here ? here->pid : kEndedPid;
    std::unique_ptr<LifeLockHolder> holder;
    if (row.held) {
      holder = LifeLockHolder::Holding(dir / LiveName(id));
      ASSERT_TRUE(holder);
    } else {
      Put(LiveName(id), "");
    }
    // Its marker and its note of a trial of A, just begun.
    EndedLoad(id, "0", kA.Text());
    if (row.filesAnHourBeforeItsLock) {
      WrittenAgo(dir / MarkerName(id), std::chrono::hours(1));
      WrittenAgo(dir / NoteName(id), std::chrono::hours(1));
    }
    Bases bases(kA, kBefore);
    const TrialSteps steps = bases.Steps(dir.string());
    CaptureTracer tracer;
    BackupController controller(dir.string(), &tracer);
    const std::vector<PidMarker> markers = controller.ListMarkers();
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(controller.OwnerOf(markers[0]), row.held ? MarkerOwner::kAlive : MarkerOwner::kDead);
    // A serving host's update meets the live trial (and does not wait for
    // it), or settles the ended one.
    const yra::result_t installed =
        ThrownBy([&] { controller.Install(steps, Patience{false, nullptr}, [] { return 1; }); });
    EXPECT_EQ(installed, row.held ? kBasesFolderInUse : yra::kOk);
    EXPECT_EQ(CountOf(kA), row.held ? 0u : 1u);
    EXPECT_EQ(bases.PutBacks().size(), row.held ? 0u : 1u);
    EXPECT_EQ(fs::exists(dir / NoteName(id)), row.held);
    if (row.held) {
      yra::result_t loaded = yra::kOk;
      std::thread loader([&] { loaded = ThrownBy([&] { controller.BeginLoad(kMarkerStarting, steps, {}); }); });
      EXPECT_TRUE(Eventually([&] { return Traced(tracer, "The load waits for process " + std::to_string(id)); }));
      EXPECT_EQ(CountOf(kA), 0u);
      holder->Ends();
      loader.join();
      EXPECT_EQ(loaded, yra::kOk);
      EXPECT_EQ(CountOf(kA), 1u);
      EXPECT_EQ(bases.PutBacks().size(), 1u);
      EXPECT_EQ(controller.NoteOfTheLoad(), kBefore.Text());
    }
    EXPECT_FALSE(fs::exists(dir / MarkerName(id)));
    EXPECT_FALSE(fs::exists(dir / NoteName(id)));
    EXPECT_FALSE(fs::exists(dir / LiveName(id)));
    EXPECT_TRUE(HeldAsAnotherProcessSees(dir / LiveName(::getpid())));
  }
}

// Two hosts never share an id, and a host never takes over what an ended
// host of its id left: a host whose process id another host holds, or under
// which an ended host (of this pid namespace or another) left its trial's
// files, takes the first free id of its process id plus a multiple of
// 4194304 (past the kernel's largest process id), holds its lock, and names
// its marker and note by it. The ended host's trial is then counted and put
// back like any other's, however its files' times stand.
TEST_F(Backup, AHostWhoseProcessIdIsAnothersTakesTheNextFreeId) {
  constexpr std::int64_t kIdsApart = 4194304;
  const std::int64_t own = ::getpid();
  const ReleaseKey kA = Key(kDate, 1);
  const ReleaseKey kBefore = Key(kDate - kDay, 2);
  struct Row {
    int held;    // ids before this host's that live hosts hold
    int ended;   // and, after those, that ended hosts left a trial under
  };
  const Row rows[] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.held) + " held, " + std::to_string(row.ended) + " left by ended hosts");
    // A bases folder this process has not used yet: its id there is new.
    const fs::path folder = dir / ("bases-" + std::to_string(row.held) + "-" + std::to_string(row.ended));
    fs::create_directories(folder);
    std::vector<std::unique_ptr<LifeLockHolder>> others;
    for (int k = 0; k < row.held; ++k) {
      others.push_back(LifeLockHolder::Holding(folder / LiveName(own + k * kIdsApart)));
      ASSERT_TRUE(others.back());
    }
    for (int k = row.held; k < row.held + row.ended; ++k) {
      // Its trial of A, begun before this process started (its files' times
      // ahead of this process's start: a clock stepped back since).
      const std::int64_t ended = own + k * kIdsApart;
      std::ofstream(folder / MarkerName(ended)) << "0";
      std::ofstream(folder / NoteName(ended)) << NoteText(kA.Text(), kEndedStarted);
      WrittenAgo(folder / MarkerName(ended), std::chrono::hours(-1));
    }
    const std::int64_t id = own + (row.held + row.ended) * kIdsApart;
    Bases bases(kA, kBefore);
    const TrialSteps steps = bases.Steps(folder.string());
    BackupController controller(folder.string());
    EXPECT_EQ(controller.HostId(), static_cast<std::uint64_t>(id));
    EXPECT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
    EXPECT_EQ(ReadWholeFile(folder / MarkerName(id)), "0");
    EXPECT_EQ(NoteOf(folder / NoteName(id)), row.ended != 0 ? kBefore.Text() : kA.Text());
    EXPECT_TRUE(HeldAsAnotherProcessSees(folder / LiveName(id)));
    EXPECT_EQ(EndedStarts(folder.string()).CountOf(kA), static_cast<std::uint32_t>(row.ended));
    EXPECT_EQ(bases.PutBacks().size(), row.ended != 0 ? 1u : 0u);
    for (int k = 0; k < row.held + row.ended; ++k) {
      EXPECT_FALSE(fs::exists(folder / MarkerName(own + k * kIdsApart)));
      EXPECT_FALSE(fs::exists(folder / NoteName(own + k * kIdsApart)));
    }
  }
}

// A host whose life lock file is removed by hand while its files bear its
// id locks the same id afresh: others see it alive, and its load is its
// own; one with no file under its id takes its id anew.
TEST_F(Backup, AHostWhoseLifeLockFileGoesLocksItsIdAfresh) {
  const ReleaseKey kA = Key(kDate, 1);
  Bases bases(kA);
  const TrialSteps steps = bases.Steps(dir.string());
  BackupController controller(dir.string());
  const std::int64_t id = static_cast<std::int64_t>(controller.HostId());
  ASSERT_TRUE(controller.BeginLoad(kMarkerStarting, steps, {}));
  fs::remove(dir / LiveName(id));
  EXPECT_EQ(static_cast<std::int64_t>(controller.HostId()), id);
  EXPECT_TRUE(HeldAsAnotherProcessSees(dir / LiveName(id)));
  const std::vector<PidMarker> markers = controller.ListMarkers();
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(controller.OwnerOf(markers[0]), MarkerOwner::kOwn);
  controller.MarkRunning(steps, {});
  EXPECT_TRUE(EndedStarts(dir.string()).ReadRecord().Ran(kA.Text()));
}

}  // namespace
}  // namespace zepsdk
