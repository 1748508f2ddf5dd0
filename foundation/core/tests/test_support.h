#pragma once
// Test doubles of the framework services: an allocator that counts its blocks
// and can refuse, a tracer that keeps its records, a locator over both.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <yra/object.h>

namespace yra_test {

class CountingAllocator final : public yra::IAllocator {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    // Id 0 is accepted as well as the own id; on refusal out is left as it was.
    if (iid != 0 && iid != kIid) return yra::kInterfaceNotSupported;
    AddRef();
    *out = static_cast<yra::IAllocator*>(this);
    return 0;
  }
  void* Allocate(std::size_t size) override {
    // failAbove 0 means no limit; otherwise a request of exactly that size still succeeds.
    if (failAll || (failAbove != 0 && size > failAbove)) return nullptr;
    void* p = std::malloc(size);
    live.insert(p);
    ++allocations;
    return p;
  }
  // Always refuses, so a block can grow only through Allocate, a copy and Free.
  void* Reallocate(void*, std::size_t) override { return nullptr; }
  void Free(void* block) override {
    // A pointer not in live is counted as foreign, then freed all the same.
    if (live.erase(block) == 0) ++foreignFrees;
    std::free(block);
  }

  std::uint32_t refs = 0;
  bool failAll = false;
  std::size_t failAbove = 0;
  int allocations = 0;
  int foreignFrees = 0;
  std::set<void*> live;
};

class RecordingTracer final : public yra::ITracer {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != kIid) return yra::kInterfaceNotSupported;
    AddRef();
    *out = static_cast<yra::ITracer*>(this);
    return 0;
  }
  yra::result_t AllocRecord(std::int32_t level, char** buffer, std::size_t size) override {
    // A null buffer asks for a new record, any other for growth of an existing one. Level is
    // checked only for new records.
    if (*buffer == nullptr) {
      if (level > keptLevel) return 1;
      levels.push_back(level);
      *buffer = static_cast<char*>(std::malloc(size));
      return 0;
    }
    // Noted before the refusal, so refused sizes are listed too; the caller's buffer then stays
    // valid and unchanged.
    growths.push_back(size);
    if (refuseGrowth) return 1;
    *buffer = static_cast<char*>(std::realloc(*buffer, size));
    return 0;
  }
  yra::result_t SubmitRecord(char* buffer, std::size_t length) override {
    // Takes length bytes, so no terminator is needed, and then frees the buffer, which the caller
    // must not use again.
    records.emplace_back(buffer, length);
    std::free(buffer);
    return 0;
  }

  std::uint32_t refs = 0;
  std::int32_t keptLevel = 1000;
  bool refuseGrowth = false;
  std::vector<std::int32_t> levels;
  std::vector<std::size_t> growths;
  std::vector<std::string> records;
};

class FakeLocator final : public yra::IServiceLocator {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != kIid) return yra::kInterfaceNotSupported;
    AddRef();
    *out = static_cast<yra::IServiceLocator*>(this);
    return 0;
  }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    // Every request is noted, including those that end in missingCode.
    asked.push_back(iid);
    // The answer goes through QueryInterface, so the caller receives a counted reference.
    if (iid == yra::kIidAllocator && allocator) return allocator->QueryInterface(iid, out);
    if (iid == yra::kIidTracer && tracer) return tracer->QueryInterface(iid, out);
    return missingCode;
  }

  std::uint32_t refs = 0;
  yra::IAllocator* allocator = nullptr;
  yra::ITracer* tracer = nullptr;
  yra::result_t missingCode = yra::kNotFound;
  std::vector<yra::iid_t> asked;
};

}  // namespace yra_test
