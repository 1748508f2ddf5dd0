// A critical section and the scoped guards that enter and leave it.
//
// Contract:
// - CriticalSection is re-entrant: the thread that holds it may enter again
//   and must leave once per entry. Making, entering and leaving never fail.
// - CriticalSectionLock enters when made and leaves when destroyed.
// - CriticalSectionUnlock is made while the caller holds the section (entered
//   once): it leaves when made and enters again when destroyed, also when an
//   exception unwinds through it, so a wait can happen outside the section.
// - Cost: sections guard short steps, so Enter() on a taken section first
//   tries again for a short while before the thread sleeps; a section passed
//   from thread to thread many times a second then seldom costs a sleep and
//   a wake-up.
// - Threading: any thread may use a section; guards belong to their thread.
#pragma once

#include <mutex>

namespace qm_sdk {

class CriticalSection {
 public:
  CriticalSection() = default;
  ~CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() {
    if (!mutex_.try_lock()) EnterContended();
  }
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  void EnterContended();

  std::recursive_mutex mutex_;
};

class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~CriticalSectionLock() { section_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& section_;
};

class CriticalSectionUnlock {
 public:
  explicit CriticalSectionUnlock(CriticalSection& section) : section_(section) { section_.Leave(); }
  ~CriticalSectionUnlock() { section_.Enter(); }
  CriticalSectionUnlock(const CriticalSectionUnlock&) = delete;
  CriticalSectionUnlock& operator=(const CriticalSectionUnlock&) = delete;

 private:
  CriticalSection& section_;
};

}  // namespace qm_sdk
