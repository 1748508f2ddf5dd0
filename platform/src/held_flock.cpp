// POSIX implementation of platform/held_flock.h.
//
// Every held lock's descriptor is recorded in a fixed table that a fork
// handler walks in the child, closing the child's copies. The table is
// lock-free and static: the child handler runs where only the forking thread
// is left, and must take no lock that another thread may have held at the
// fork, nor reach memory that a module unloaded since would leave behind.
#include "platform/held_flock.h"

#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace platform {
namespace {

constexpr int kFree = -1;
// Taken by a Take whose descriptor is not open, or not recorded, yet.
constexpr int kClaimed = -2;

struct Record {
  std::atomic<int> fd{kFree};
};

Record g_records[kMaxHeldFlocks];
// Moved on before every fork copies the process and again after it, so a
// Take can tell whether a fork may have copied its descriptor between the
// open and the record. Only its changes count: a Take never waits for a
// fork, which may itself wait for the thread that takes (a host's own fork
// handler that takes a mutex this thread holds).
std::atomic<std::uint64_t> g_forks{0};

void BeforeFork() { g_forks.fetch_add(1); }
void AfterForkInParent() { g_forks.fetch_add(1); }

// Only the forking thread lives on in the child: every recorded descriptor
// is a copy of one the parent holds a lock through.
void AfterForkInChild() {
  for (Record& r : g_records) {
    const int fd = r.fd.exchange(kFree);
    if (fd >= 0) ::close(fd);
  }
}

void WatchForks() {
  static const int registered = ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
  (void)registered;
}

Record* ClaimRecord() {
  for (Record& r : g_records) {
    int expected = kFree;
    if (r.fd.compare_exchange_strong(expected, kClaimed)) return &r;
  }
  return nullptr;
}

}  // namespace

HeldFlock::HeldFlock(HeldFlock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      record_(std::exchange(other.record_, nullptr)),
      owner_(std::exchange(other.owner_, 0)) {}

HeldFlock& HeldFlock::operator=(HeldFlock&& other) noexcept {
  if (this != &other) {
    Give();
    fd_ = std::exchange(other.fd_, -1);
    record_ = std::exchange(other.record_, nullptr);
    owner_ = std::exchange(other.owner_, 0);
  }
  return *this;
}

int HeldFlock::Take(const std::function<int()>& open, bool wait, bool shared) {
  Give();
  // Registered before the first descriptor is recorded; a fork that began
  // before this runs none of the handlers (the header's window).
  WatchForks();
  Record* record = ClaimRecord();
  if (record == nullptr) return ENOLCK;
  int fd;
  for (;;) {
    const std::uint64_t forks = g_forks.load();
    fd = open();
    if (fd < 0) {
      record->fd.store(kFree);
      return -fd;
    }
    record->fd.store(fd);
    // A fork whose copy falls between the open and the record runs one of
    // its handlers between the two looks at the counter, before its copy or
    // after it, unless those before the copy had run before the first look
    // and the one after it runs after the second: the contract's narrow
    // window. Each repeat needs one more fork event, so a fork held up in
    // some other fork handler cannot keep Take repeating.
    if (g_forks.load() == forks) break;
    // Its child may hold this open file without closing it: it is never
    // locked.
    record->fd.store(kClaimed);
    ::close(fd);
  }
  int rc;
  do {
    rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    record->fd.store(kFree);
    ::close(fd);
    return e;
  }
  fd_ = fd;
  record_ = record;
  owner_ = ::getpid();
  return 0;
}

void HeldFlock::Give() noexcept {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  auto* record = static_cast<Record*>(std::exchange(record_, nullptr));
  // A forked child's copy: the fork handler closed its descriptor, and the
  // lock is the parent's.
  if (std::exchange(owner_, 0) != ::getpid()) return;
  // Unlocked first, so that no copy of the descriptor keeps the lock; the
  // record goes before the descriptor, so that a fork in between never
  // closes a number that another open has taken meanwhile.
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
  record->fd.store(kFree);
  ::close(fd);
}

}  // namespace platform
