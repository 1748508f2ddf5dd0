// A ZEPAllocator for tests: counts calls, tracks every live block, can be told to
// fail its N-th call (or every call from then on), and reports frees of unknown
// blocks (double frees) instead of crashing.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <set>

#include "wutils/allocator.h"

namespace zep_testing {

class TestAllocator {
 public:
  TestAllocator() : record_{&Alloc, &Realloc, &Free, this} {}
  TestAllocator(const TestAllocator&) = delete;
  TestAllocator& operator=(const TestAllocator&) = delete;
  ~TestAllocator() {
    for (void* p : live_) std::free(p);
  }

  ZEPAllocator* get() { return &record_; }

  // The call with this 1-based number fails; 0 disables. With sticky, every
  // call from that one on fails.
  void FailAt(std::size_t call, bool sticky = false) {
    fail_at_ = call;
    sticky_ = sticky;
  }
  void FailAll() { FailAt(calls_ + 1, true); }
  void Reset() {
    fail_at_ = 0;
    sticky_ = false;
    calls_ = 0;
  }

  std::size_t calls() const { return calls_; }
  std::size_t live() const { return live_.size(); }
  std::size_t bad_frees() const { return bad_frees_; }
  std::size_t failures() const { return failures_; }

 private:
  bool ShouldFail() {
    ++calls_;
    if (fail_at_ == 0) return false;
    if (calls_ == fail_at_ || (sticky_ && calls_ > fail_at_)) {
      ++failures_;
      return true;
    }
    return false;
  }
  static void* Alloc(void* ctx, std::size_t size) {
    auto* self = static_cast<TestAllocator*>(ctx);
    if (self->ShouldFail()) return nullptr;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) self->live_.insert(p);
    return p;
  }
  static void* Realloc(void* ctx, void* block, std::size_t size) {
    auto* self = static_cast<TestAllocator*>(ctx);
    if (block != nullptr && self->live_.count(block) == 0) {
      ++self->bad_frees_;
      return nullptr;
    }
    if (self->ShouldFail()) return nullptr;
    void* p = std::realloc(block, size == 0 ? 1 : size);
    if (p != nullptr) {
      self->live_.erase(block);
      self->live_.insert(p);
    }
    return p;
  }
  static void Free(void* ctx, void* block) {
    auto* self = static_cast<TestAllocator*>(ctx);
    if (block == nullptr) return;
    if (self->live_.erase(block) == 0) {
      ++self->bad_frees_;
      return;
    }
    std::free(block);
  }

  ZEPAllocator record_;
  std::set<void*> live_;
  std::size_t calls_ = 0;
  std::size_t fail_at_ = 0;
  bool sticky_ = false;
  std::size_t bad_frees_ = 0;
  std::size_t failures_ = 0;
};

}  // namespace zep_testing
