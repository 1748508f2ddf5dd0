/*
 * Checks that the holder turns the exception being handled into a result code and, when the
 * locator offers a tracer, writes one line made of the given prefix and the exception's text.
 * Fakes count references and record which interfaces were asked for.
 */
#include <yra/service_locator_holder.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_tracer.h"
#include "locator_fakes.h"

namespace {

TEST(ServiceLocatorHolderTest, TracesThroughTheCachedTracer) {
  test::FakeTracer tracer;
  test::FakeAllocator allocator;
  test::FakeLocator locator(&tracer, &allocator);
  {
    // The holder lives in an inner block so that the reference counts below are read after it has
    // gone.
    yra::ServiceLocatorHolder holder(&locator);
    yra::result_t rc = 0;
    try {
      throw std::runtime_error("disk gone");
    } catch (...) {
      // No exception is passed in, so the call has to be made inside the handler.
      rc = holder.TraceCurrentException("Error in Scanner destructor: ");
    }
    EXPECT_EQ(rc, yra::kUnknownException);
    try {
      throw yra::ResultCodeException("scan", 3, yra::kOutOfSpace);
    } catch (...) {
      rc = holder.TraceCurrentException("again: ");
    }
    // A ResultCodeException keeps its own code, whereas the plain runtime_error above became
    // kUnknownException.
    EXPECT_EQ(rc, yra::kOutOfSpace);
    // The tracer was asked for once.
    int asked = 0;
    for (auto iid : locator.asked) asked += iid == yra::kIidTracer;
    EXPECT_EQ(asked, 1);
  }
  auto lines = tracer.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Error in Scanner destructor: disk gone");
  EXPECT_EQ(lines[1].rfind("again: ResultCodeException - 0x80000062 (Out of space)", 0), 0u) << lines[1];
  EXPECT_EQ(tracer.Refs(), 1u);
  EXPECT_EQ(locator.refs, 1u);
}

TEST(ServiceLocatorHolderTest, WithoutTracerOnlyClassifies) {
  test::FakeAllocator allocator;
  test::FakeLocator locator(nullptr, &allocator);
  yra::ServiceLocatorHolder holder(&locator);
  yra::result_t rc = 0;
  try {
    throw std::bad_alloc();
  } catch (...) {
    rc = holder.TraceCurrentException("x: ");
  }
  // The exception is still classified although there is no tracer to write to.
  EXPECT_EQ(rc, yra::kOutOfMemory);
}

}  // namespace
