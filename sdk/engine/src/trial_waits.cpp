// The guard, the waits of the trial (for the guard, for other hosts' loads)
// and the bound of a hang that ends every one of them. Each waits with its host's
// hold let go (WithHostHoldLetGo), and looks at the stop once it is back.
#include "trial_internal.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include <platform/outside_file.h>
#include <platform/threads.h>
#include <yra/exception.h>
#include <yra/file_error.h>

namespace zepsdk {

namespace trial {

namespace {

constexpr std::chrono::milliseconds kHangBound{60000};
constexpr int kHangBoundPerLongestLoad = 10;
// How often a wait looks again: the guard is held for file work only, and a
// load's end shows in its note.
constexpr std::uint32_t kGuardPollMs = 10;
constexpr std::uint32_t kLoadPollMs = 20;

std::atomic<TrialClock> g_trialClock{nullptr};

std::chrono::milliseconds LongestLoad(const std::string& recordFolder) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = 32;
  std::string content;
  if (platform::ReadOutsideFile(PathIn(recordFolder, kLongestLoadFileName), options, &content) != 0)
    return std::chrono::milliseconds(0);
  // A damaged file moves the bound nowhere but to its floor; a value past
  // the cap moves it no further than the cap.
  std::uint64_t ms = 0;
  if (!ParseDecimal(std::string_view(content).substr(0, content.find('\n')), &ms))
    return std::chrono::milliseconds(0);
  return std::min(kLongestLoadKept, std::chrono::milliseconds(static_cast<std::int64_t>(
                                        std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(INT64_MAX)))));
}

[[noreturn]] void ThrowStopped() {
  throw yra::ResultCodeException(kSource, __LINE__, "the engine is being destroyed: the wait ends",
                                 yra::kOperationCancelled);
}

bool Stopped(const Patience& patience) { return patience.stop != nullptr && patience.stop->load(); }

}  // namespace

std::chrono::steady_clock::time_point TrialNow() noexcept {
  const TrialClock clock = g_trialClock.load();
  return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

std::chrono::milliseconds HangBound(const std::string& recordFolder) {
  return std::max(kHangBound, LongestLoad(recordFolder) * kHangBoundPerLongestLoad);
}

void NoteLoadTime(const std::string& recordFolder, std::chrono::milliseconds lasted) noexcept {
  try {
    lasted = std::min(lasted, kLongestLoadKept);
    if (lasted * kHangBoundPerLongestLoad <= kHangBound || lasted <= LongestLoad(recordFolder)) return;
    const std::string text = std::to_string(lasted.count()) + "\n";
    WriteSmallFile(PathIn(recordFolder, kLongestLoadFileName), text, false);
  } catch (...) {
    // The bound stays where it was: a slow good set may be taken for a
    // hang when stopped past it, which costs it one of its two tries.
  }
}

namespace {

// The first look of this process at each load of another host's: the
// bases' folder, the host's id, its start and the note's last write (a load
// that begins again under the same id writes its note anew).
using SightingKey = std::tuple<std::string, std::int64_t, std::uint64_t, std::uint64_t>;
struct Sightings {
  std::mutex lock;
  std::map<SightingKey, std::chrono::steady_clock::time_point> first;
};

Sightings& TheSightings() {
  // Never freed: a look may come while the process ends.
  static Sightings* sightings = new Sightings;
  return *sightings;
}

}  // namespace

// A look finds a note after its operation began to wait for the guard: the
// slack lets a waiter that has looked since its operation began, and waited
// the bound of a hang that is its deadline, take the load it found for a
// hang at that deadline, rather than give up a moment before.
std::chrono::milliseconds AgeOfLoad(const std::string& folder, std::int64_t hostId, const Noted& noted) {
  const auto now = TrialNow();
  Sightings& sightings = TheSightings();
  std::lock_guard<std::mutex> guard(sightings.lock);
  const auto [it, added] = sightings.first.try_emplace(SightingKey{folder, hostId, noted.started, noted.written}, now);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second) + kLookSlack;
}

void ForgetLoadsGone(const std::string& folder, const NotesRead& present) {
  Sightings& sightings = TheSightings();
  std::lock_guard<std::mutex> guard(sightings.lock);
  for (auto it = sightings.first.lower_bound(SightingKey{folder, INT64_MIN, 0, 0});
       it != sightings.first.end() && std::get<0>(it->first) == folder;) {
    const auto found = present.find(std::get<1>(it->first));
    const bool same = found != present.end() && found->second.read == NoteRead::kNoted &&
                      found->second.noted.started == std::get<2>(it->first) &&
                      found->second.noted.written == std::get<3>(it->first);
    it = same ? std::next(it) : sightings.first.erase(it);
  }
}

Patience WithDeadline(const Patience& patience, const std::string& recordFolder) {
  Patience with = patience;
  if (with.until == std::chrono::steady_clock::time_point{}) with.until = TrialNow() + HangBound(recordFolder);
  return with;
}

bool DeadlinePassed(const Patience& patience) noexcept {
  return patience.until != std::chrono::steady_clock::time_point{} && TrialNow() >= patience.until;
}

bool WaitUntilFree(const std::string& folder, const Patience& patience) {
  const Patience within = WithDeadline(patience, folder);
  bool free = false;
  WithHostHoldLetGo([&] {
    for (;;) {
      if (Stopped(within)) ThrowStopped();
      BackupFolderGuard lock(folder);
      if ((free = lock.TryAcquire())) return;
      if (!within.wait || DeadlinePassed(within)) return;
      platform::SleepMilliseconds(kGuardPollMs);
    }
  });
  if (Stopped(within)) ThrowStopped();
  return free;
}

bool WaitForInstallIntent(const Site& site, std::int64_t hostId, const Patience& patience) {
  bool gone = false;
  WithHostHoldLetGo([&] {
    for (;;) {
      if (Stopped(patience)) ThrowStopped();
      if ((gone = !InstallIntentGoesOn(site, hostId))) return;
      if (DeadlinePassed(patience)) return;
      platform::SleepMilliseconds(kLoadPollMs);
    }
  });
  if (Stopped(patience)) ThrowStopped();
  return gone;
}

bool WaitForLoads(const Site& site, const std::vector<LiveLoad>& loads, const Patience& patience) {
  if (loads.empty()) return true;
  std::chrono::milliseconds left = loads.front().left;
  for (const LiveLoad& load : loads) left = std::min(left, load.left);
  auto until = TrialNow() + std::max(left, std::chrono::milliseconds(0));
  if (patience.until != std::chrono::steady_clock::time_point{}) until = std::min(until, patience.until);
  bool ended = false;
  WithHostHoldLetGo([&] {
    for (;;) {
      if (Stopped(patience)) ThrowStopped();
      for (const LiveLoad& load : loads) {
        Noted now;
        const NoteRead read = ReadNote(site.folder, load.hostId, &now);
        if (read != NoteRead::kNoted || now.written != load.noted.written || !now.SameSet(load.noted) ||
            WriterEnded(site, load.hostId, now)) {
          ended = true;
          return;
        }
      }
      if (TrialNow() >= until) return;
      platform::SleepMilliseconds(kLoadPollMs);
    }
  });
  if (Stopped(patience)) ThrowStopped();
  return ended;
}

}  // namespace trial

using namespace trial;

void SetTrialClock(TrialClock clock) noexcept { g_trialClock.store(clock); }

std::chrono::steady_clock::time_point TrialClockNow() noexcept { return TrialNow(); }

std::chrono::milliseconds BoundOfAHang(const std::string& recordFolder) { return HangBound(recordFolder); }

Patience WithDeadlineFromNow(const Patience& patience, const std::string& recordFolder) {
  return WithDeadline(patience, recordFolder);
}

bool TakeWithin(std::unique_lock<std::mutex>& lock, Patience& patience, const std::string& recordFolder) {
  if (lock.try_lock()) return true;
  if (!patience.wait) return false;
  patience = WithDeadline(patience, recordFolder);
  for (;;) {
    // Polled with the host's hold let go, taken with it back, as G is.
    WithHostHoldLetGo([&] {
      for (;;) {
        if (Stopped(patience)) ThrowStopped();
        platform::SleepMilliseconds(kGuardPollMs);
        if (TrialNow() >= patience.until) return;
        if (lock.try_lock()) {
          lock.unlock();
          return;
        }
      }
    });
    if (Stopped(patience)) ThrowStopped();
    if (lock.try_lock()) return true;
    if (TrialNow() >= patience.until) return false;
  }
}

namespace {

// How often a wait for G looks at the other hosts' notes: well within the
// slack that a load's age allows for the look's own wait.
constexpr std::chrono::milliseconds kSightingEvery{500};

// Reads the other hosts' notes without G (each is replaced whole), so that
// a load's age counts from this wait rather than from the moment G came
// free: a waiter that another host kept from G still takes a hung trial for
// a hang by its deadline.
void SightLoads(const std::string& folder) noexcept {
  try {
    const NotesRead notes = ReadNotes(Site{folder, 0, 0, nullptr});
    for (const auto& [hostId, seen] : notes)
      if (seen.read == NoteRead::kNoted) AgeOfLoad(folder, hostId, seen.noted);
  } catch (...) {
    // Unread now, seen at the next look.
  }
}

}  // namespace

std::string BackupGuardName(const std::string& folder) {
  if (!IsExistingFolder(folder)) return folder;
  std::string name = folder;
  if (name.back() != '/' && name.back() != '\\') name += '/';
  return name + kBackupGuardFileName;
}

BackupFolderGuard::BackupFolderGuard(const std::string& folder) : name_(BackupGuardName(folder)) {
  // The guard is a lock file inside the folder: without the folder there is
  // nowhere to put it (and a file must not take the folder's place).
  if (name_ == folder) {
    platform::FileStatus status;
    const platform::Error e = folder.empty() ? ENOENT : platform::GetStatus(folder, &status, true);
    const yra::result_t code = e != 0 ? yra::ResultFromPathError(e, folder) : yra::ResultFromFileError(ENOTDIR);
    throw yra::ResultCodeException(kSource, 53, "failed to create semaphore: " + folder, code);
  }
}

void BackupFolderGuard::Acquire() {
  const platform::Error e = lock_.Acquire(name_);
  if (e != 0)
    throw yra::ResultCodeException(
        kSource, 72,
        yra::LockFailureText("failed to acquire semaphore: " + name_, "backup folder", e, lock_.RefusedByFileSystem()),
        yra::ResultFromFileError(e));
}

bool BackupFolderGuard::TryAcquire() {
  const platform::Error e = lock_.TryAcquire(name_);
  if (e == EWOULDBLOCK || e == EAGAIN) return false;
  if (e != 0)
    throw yra::ResultCodeException(
        kSource, 72,
        yra::LockFailureText("failed to acquire semaphore: " + name_, "backup folder", e, lock_.RefusedByFileSystem()),
        yra::ResultFromFileError(e));
  return true;
}

bool BackupFolderGuard::AcquireWithin(const Patience& patience, const std::string& recordFolder,
                                      yra::ITracer* tracer) {
  if (TryAcquire()) return true;
  if (!patience.wait) return false;
  const auto until = WithDeadline(patience, recordFolder).until;
  // The first look as the wait begins, before it says so.
  auto sighted = TrialNow();
  WithHostHoldLetGo([&] { SightLoads(recordFolder); });
  Trace(Site{recordFolder, 0, 0, tracer}, yra::kTraceInfo, "Waiting for the guard '" + name_ + "'");
  for (;;) {
    // Polled with the host's hold let go, taken with it back: G is never
    // held while the hold is waited for.
    WithHostHoldLetGo([&] {
      for (;;) {
        if (Stopped(patience)) ThrowStopped();
        if (TrialNow() - sighted >= kSightingEvery) {
          sighted = TrialNow();
          SightLoads(recordFolder);
        }
        platform::SleepMilliseconds(kGuardPollMs);
        if (TrialNow() >= until) return;
        if (TryAcquire()) {
          Release();
          return;
        }
      }
    });
    if (Stopped(patience)) ThrowStopped();
    if (TryAcquire()) return true;
    if (TrialNow() >= until) return false;
  }
}

}  // namespace zepsdk
