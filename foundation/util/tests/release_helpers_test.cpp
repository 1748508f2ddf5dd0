#include "yra/release_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yra/vector.h"

namespace {

struct Counted : yra::IObject {
  explicit Counted(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override {
    log->push_back(name);
    return --refs;
  }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  std::vector<std::string>* log;
  std::string name;
  std::uint32_t refs = 1;
};

TEST(ReleaseHelpersTest, PairReleasesSecondThenFirstAndSkipsNull) {
  std::vector<std::string> log;
  Counted a(&log, "first"), b(&log, "second");
  Counted* first = &a;
  Counted* second = &b;
  yra::ReleaseInterfacePair(first, second);
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  yra::ReleaseInterfacePair(first, second);  // both null: nothing
  EXPECT_EQ(log.size(), 2u);
}

TEST(ReleaseHelpersTest, ObjectPtrAndFourthField) {
  std::vector<std::string> log;
  Counted a(&log, "a");
  Counted* p = &a;
  ReleaseObjectPtr(p);
  EXPECT_EQ(p, nullptr);
  ReleaseObjectPtr(p);
  EXPECT_EQ(log.size(), 1u);

  // The allocator of a vector is its fourth field.
  struct Alloc : yra::IAllocator {
    std::uint32_t AddRef() override { return ++refs; }
    std::uint32_t Release() override { return --refs; }
    yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
    void* Allocate(std::size_t) override { return nullptr; }
    void* Reallocate(void*, std::size_t) override { return nullptr; }
    void Free(void*) override {}
    std::uint32_t refs = 1;
  } alloc;
  {
    yra::vector_t<int> v(&alloc);
    EXPECT_EQ(alloc.refs, 2u);
    ReleaseFourthInterface(&v);
    EXPECT_EQ(alloc.refs, 1u);
    EXPECT_EQ(v.get_allocator(), nullptr);
  }
  EXPECT_EQ(alloc.refs, 1u);
  NoOp();
  NoOp(1, "x");
}

}  // namespace
