// A service locator for tests: an allocator that counts its blocks (and can
// be told to fail or throw) and a tracer that keeps every record it is given
// (and can be told to refuse), both counting their references.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <yra/object.h>

namespace loader_testing {

// The count starts at 1 for the owner, and dropping a reference deletes nothing, so the fakes can
// live on the stack or as members. Once all users have let go, refs() reads 1 again.
class CountedObject {
 public:
  std::uint32_t refs() const { return refs_.load(); }

 protected:
  std::uint32_t Add() { return ++refs_; }
  std::uint32_t Drop() { return --refs_; }
  // The answer of QueryInterface: `self` (this object as the asked interface)
  // with a reference added when the id is `known`, else not supported.
  yra::result_t Answer(bool known, void* self, void** out) {
    if (known) {
      Add();
      *out = self;
      return 0;
    }
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }

 private:
  std::atomic<std::uint32_t> refs_{1};
};

class FakeAllocator final : public yra::IAllocator, public CountedObject {
 public:
  std::uint32_t AddRef() override { return Add(); }
  std::uint32_t Release() override { return Drop(); }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    // Id 0 is accepted besides the interface's own. The cast comes before the conversion to void*,
    // so the caller gets the address of the interface part.
    return Answer(iid == 0 || iid == yra::kIidAllocator, static_cast<yra::IAllocator*>(this), out);
  }
  // The switches are tested in the order throwing, failing, budget, and the first two return
  // before `calls` is raised. With failFrom = 2, calls 0 and 1 succeed and call 2 and later ones
  // give null.
  void* Allocate(std::size_t size) override {
    if (throwing) throw std::runtime_error("allocator refused");
    if (failing) return nullptr;
    const int call = calls++;
    if (failFrom >= 0 && call >= failFrom) return nullptr;
    ++allocations;
    // malloc(0) may return null; asking for one byte keeps null as the sign of a failure.
    return std::malloc(size == 0 ? 1 : size);
  }
  // Draws on the same call numbers as Allocate, so one budget covers both, but leaves
  // `allocations` alone. A size of 0 becomes 1 because realloc with 0 may free the block.
  void* Reallocate(void* block, std::size_t size) override {
    if (throwing) throw std::runtime_error("allocator refused to grow");
    if (failing) return nullptr;
    const int call = calls++;
    if (failFrom >= 0 && call >= failFrom) return nullptr;
    return std::realloc(block, size == 0 ? 1 : size);
  }
  void Free(void* block) override {
    // Freeing null is not counted, which keeps `frees` comparable with `allocations`.
    if (block != nullptr) ++frees;
    std::free(block);
  }
  // Plain flags, unlike the atomic counters: set them while no other thread is using the fake.
  bool throwing = false;
  bool failing = false;
  // Calls from this 0-based number on fail (-1: none fail).
  std::atomic<int> failFrom{-1};
  std::atomic<int> calls{0};
  std::atomic<int> allocations{0};
  std::atomic<int> frees{0};
};

struct TraceLine {
  std::int32_t level;
  std::string text;
};

// A record takes two calls. AllocRecord lends a malloc buffer and notes its level in pending_;
// SubmitRecord finds the level by the buffer's address, stores the line and frees the buffer.
// lock_ guards both lists.
class FakeTracer final : public yra::ITracer, public CountedObject {
 public:
  std::uint32_t AddRef() override { return Add(); }
  std::uint32_t Release() override { return Drop(); }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    return Answer(iid == 0 || iid == yra::kIidTracer, static_cast<yra::ITracer*>(this), out);
  }
  yra::result_t AllocRecord(std::int32_t level, char** buffer, std::size_t size) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts every request, those that grow a buffer and those that are refused included.
    ++asked;
    if (*buffer != nullptr) {
      char* grown = static_cast<char*>(std::realloc(*buffer, size));
      if (grown == nullptr) return yra::kOutOfMemory;
      *buffer = grown;
      return 0;
    }
    if (refuseWithoutBuffer) return 0;  // says yes but lends nothing
    if (refuse) return 1;
    *buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    pending_.emplace_back(*buffer, level);
    return 0;
  }
  yra::result_t SubmitRecord(char* buffer, std::size_t length) override {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first == buffer) {
        // The text is cut by the given length, so the buffer needs no terminator.
        lines_.push_back(TraceLine{it->second, std::string(buffer, length)});
        pending_.erase(it);
        break;
      }
    }
    std::free(buffer);
    return 0;
  }
  // Returns a copy made under the lock, so a caller can walk it while other threads still trace.
  std::vector<TraceLine> lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }
  // Matches a part of a line, and a negative level matches every level. It takes no lock itself,
  // because lines() does and the mutex is not recursive.
  bool Has(const std::string& text, std::int32_t level = -1) {
    for (const TraceLine& l : lines())
      if (l.text.find(text) != std::string::npos && (level < 0 || l.level == level)) return true;
    return false;
  }
  bool refuse = false;
  bool refuseWithoutBuffer = false;
  std::atomic<int> asked{0};

 private:
  std::mutex lock_;
  std::vector<std::pair<char*, std::int32_t>> pending_;
  std::vector<TraceLine> lines_;
};

// The two services are members, so the locator must outlive each loader that holds references to
// them.
class FakeLocator final : public yra::IServiceLocator, public CountedObject {
 public:
  std::uint32_t AddRef() override { return Add(); }
  std::uint32_t Release() override { return Drop(); }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    return Answer(iid == 0 || iid == yra::kIidServiceLocator, static_cast<yra::IServiceLocator*>(this), out);
  }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    if (iid == yra::kIidAllocator && withAllocator) {
      // The reference added here belongs to the caller, who must release it.
      allocator.AddRef();
      *out = static_cast<yra::IAllocator*>(&allocator);
      return 0;
    }
    if (iid == yra::kIidTracer && withTracer) {
      tracer.AddRef();
      *out = static_cast<yra::ITracer*>(&tracer);
      return 0;
    }
    *out = nullptr;
    // A service switched off and an id the fake does not know get the same code, which a test can
    // change through missingCode.
    return missingCode;
  }
  FakeAllocator allocator;
  FakeTracer tracer;
  bool withAllocator = true;
  bool withTracer = true;
  yra::result_t missingCode = yra::MakeResult(0x8000004C);
};

}  // namespace loader_testing
