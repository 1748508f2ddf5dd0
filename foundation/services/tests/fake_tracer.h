// An in-process tracer for tests: keeps every submitted line, can be told to
// keep only levels up to a limit and to refuse growth beyond a size.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <yra/object.h>

namespace test {

class FakeTracer final : public yra::ITracer {
 public:
  FakeTracer() = default;

  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override { return --refs_; }  // lives on the stack
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override;
  yra::result_t AllocRecord(std::int32_t level, char** buffer, std::size_t size) override;
  yra::result_t SubmitRecord(char* buffer, std::size_t length) override;

  // Records above this level are not kept (answer 1).
  void SetLevel(std::int32_t level) { level_ = level; }
  // Growth requests to more than this many bytes are refused (0x80000041).
  void SetGrowthLimit(std::size_t bytes) { growth_limit_ = bytes; }

  std::vector<std::string> Lines() const;
  std::vector<std::size_t> AllocSizes() const;
  std::vector<std::int32_t> AllocLevels() const;
  int Outstanding() const { return outstanding_; }
  std::uint32_t Refs() const { return refs_; }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::uint32_t> refs_{1};
  std::int32_t level_ = 1000;
  std::size_t growth_limit_ = static_cast<std::size_t>(-1);
  std::vector<std::string> lines_;
  std::vector<std::size_t> alloc_sizes_;
  std::vector<std::int32_t> alloc_levels_;
  std::atomic<int> outstanding_{0};
};

}  // namespace test
