/*
 * Checks two wrappers: a tracer that puts "ZEP_ENGINE: " before the lines it passes on, and a
 * service locator that hands out a chosen tracer and forwards unknown requests. The tracer wrapper
 * asks the wrapped tracer for 12 extra bytes and lends its caller the space behind them, so the
 * text is not copied. Its pointers must therefore be shifted on the way in and out, also when a
 * request fails. The fakes record lines, sizes and reference counts, which must be back at one
 * once the wrappers are released.
 */
#include <yra/tracer_socks.h>

#include <gtest/gtest.h>

#include <string>

#include <yra/object_root.h>
#include <yra/trace_stream.h>

#include "fake_tracer.h"
#include "locator_fakes.h"

namespace {

// Each test gets a fresh fixture, so counts start at one. The locator holds the addresses of the
// two members above it and, declared last, is destroyed first.
struct SocksFixture : ::testing::Test {
  test::FakeTracer tracer;
  test::FakeAllocator allocator;
  test::FakeLocator locator{&tracer, &allocator};
};

using TracerSocksTest = SocksFixture;

TEST_F(TracerSocksTest, PrefixesEveryLineWithoutCopying) {
  TracerSocks* socks = TracerSocks::Create(&locator);
  {
    // The record holds a reference to its tracer, so it must end before the Release below can
    // answer 0.
    yra::TraceRecord record(socks, 300);
    ASSERT_TRUE(record);
    yra::TraceStream s(record);
    s << "load failed";
    s.Commit();
  }
  EXPECT_EQ(tracer.Lines().at(0), "ZEP_ENGINE: load failed");
  // "ZEP_ENGINE: " is 12 characters long, counting the colon and the space.
  EXPECT_EQ(tracer.AllocSizes().at(0), 512u + 12u);
  EXPECT_EQ(socks->Release(), 0u);
  EXPECT_EQ(tracer.Refs(), 1u);
  EXPECT_EQ(locator.refs, 1u);
  EXPECT_EQ(allocator.refs, 1u);
}

TEST_F(TracerSocksTest, GrowthIsPassedOnWithThePrefixAdded) {
  TracerSocks* socks = TracerSocks::Create(&locator);
  {
    yra::TraceRecord record(socks, 700);
    yra::TraceStream s(record);
    s << std::string(600, 'x');
    s.Commit();
  }
  // The stream asks for 512, then doubles to 1024 for 600 bytes; each size grows by 12 on the way,
  // giving 524 and 1036. Levels pass unchanged.
  EXPECT_EQ(tracer.AllocSizes(), (std::vector<std::size_t>{524, 1036}));
  EXPECT_EQ(tracer.AllocLevels(), (std::vector<std::int32_t>{700, 1000}));
  EXPECT_EQ(tracer.Lines().at(0), "ZEP_ENGINE: " + std::string(600, 'x'));
  socks->Release();
}

TEST_F(TracerSocksTest, LevelNotKeptHandsBackNoPointer) {
  tracer.SetLevel(500);
  TracerSocks* socks = TracerSocks::Create(&locator);
  char* buffer = nullptr;
  EXPECT_EQ(socks->AllocRecord(700, &buffer, 512), yra::kFalse);
  EXPECT_EQ(buffer, nullptr);  // not a pointer 12 bytes into nothing
  socks->Release();
}

TEST_F(TracerSocksTest, RefusedGrowthNeverLeavesThePointerMovedBack) {
  tracer.SetGrowthLimit(600);
  TracerSocks* socks = TracerSocks::Create(&locator);
  char* buffer = nullptr;
  // 512 + 12 = 524 fits the limit of 600; the growth to 2048 below does not.
  ASSERT_EQ(socks->AllocRecord(700, &buffer, 512), yra::kOk);
  char* mine = buffer;
  std::memcpy(mine, "abc", 3);
  // The same argument takes the old buffer in and brings the new one out, so a copy is passed and
  // the original stays usable after the refusal.
  char* grow = mine;
  EXPECT_LT(socks->AllocRecord(1000, &grow, 2048), 0);
  EXPECT_EQ(grow, nullptr);  // no pointer with a failure answer
  // The caller keeps its own pointer, which the wrapped tracer still lends.
  EXPECT_EQ(socks->SubmitRecord(mine, 3), yra::kOk);
  EXPECT_EQ(tracer.Lines().at(0), "ZEP_ENGINE: abc");
  EXPECT_EQ(tracer.Outstanding(), 0);
  socks->Release();
}

TEST_F(TracerSocksTest, StreamOverRefusingTracerStaysConsistent) {
  // The first buffer needs 524 bytes and fits. The 800 bytes wanted later do not, and the stream
  // starts again with a small buffer, which must get its prefix anew.
  tracer.SetGrowthLimit(700);
  TracerSocks* socks = TracerSocks::Create(&locator);
  {
    yra::TraceRecord record(socks, 700);
    yra::TraceStream s(record);
    s << std::string(500, 'a');
    s << std::string(300, 'b');  // refused: record emptied
    s << "end";
    s.Commit();
  }
  EXPECT_EQ(tracer.Lines().at(0), "ZEP_ENGINE: end");
  EXPECT_EQ(tracer.Outstanding(), 0);
  socks->Release();
}

// Moving null back by the prefix length would give an address that no longer reads as null, so
// this case needs its own check.
TEST_F(TracerSocksTest, NullSubmitIsPassedOn) {
  TracerSocks* socks = TracerSocks::Create(&locator);
  EXPECT_EQ(socks->SubmitRecord(nullptr, 0), yra::kInvalidArgument);
  socks->Release();
}

TEST_F(TracerSocksTest, QueryInterface) {
  TracerSocks* socks = TracerSocks::Create(&locator);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(socks->QueryInterface(yra::kIidTracer, &out), yra::kOk);
  EXPECT_EQ(out, static_cast<yra::ITracer*>(socks));
  EXPECT_EQ(socks->QueryInterface(0, &out), yra::kOk);
  EXPECT_EQ(socks->QueryInterface(yra::kIidAllocator, &out), yra::kInterfaceNotSupported);
  // The pointer still held the object from the query before, so null here shows that a failed
  // query clears it.
  EXPECT_EQ(out, nullptr);
  // One reference from Create and two from the successful queries make three; the failed query
  // added none.
  EXPECT_EQ(socks->Release(), 2u);
  socks->Release();
  socks->Release();
}

TEST_F(TracerSocksTest, CountsAmongLiveObjects) {
  // The count covers the whole module and may not start at zero, so differences are compared.
  int before = yra::detail::ModuleObjectCount();
  TracerSocks* socks = TracerSocks::Create(&locator);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before + 1);
  socks->Release();
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
}

TEST_F(TracerSocksTest, CreateWithoutTracerFails) {
  test::FakeLocator bare(nullptr, &allocator);
  try {
    TracerSocks::Create(&bare);
    // Reached when nothing is thrown; it also leaves the test at once.
    FAIL();
  } catch (const yra::SystemException& e) {
    EXPECT_EQ(e.GetResult(), yra::kNotFound);
    EXPECT_EQ(e.Message(), yra::string16_t(u"TracerSocks:: Create() failed to create an object"));
  }
  // The failed Create must give back any reference it took on the locator.
  EXPECT_EQ(bare.refs, 1u);
}

using ServiceLocatorSocksTest = SocksFixture;

TEST_F(ServiceLocatorSocksTest, RoutesTracerLocatorAndEverythingElse) {
  TracerSocks* socks = TracerSocks::Create(&locator);
  ServiceLocatorSocks* wrapper = ServiceLocatorSocks::Create(&locator, socks);
  socks->Release();  // the wrapper keeps one

  void* out = nullptr;
  EXPECT_EQ(wrapper->GetInterface(yra::kIidTracer, 0, &out), yra::kOk);
  EXPECT_EQ(out, static_cast<yra::ITracer*>(socks));
  static_cast<yra::ITracer*>(out)->Release();

  // This returns the wrapped locator, not the wrapper, so requests made through the result bypass
  // the wrapper. QueryInterface below returns the wrapper itself.
  EXPECT_EQ(wrapper->GetInterface(yra::kIidServiceLocator, 0, &out), yra::kOk);
  EXPECT_EQ(out, static_cast<yra::IServiceLocator*>(&locator));
  locator.Release();

  EXPECT_EQ(wrapper->GetInterface(yra::kIidAllocator, 0, &out), yra::kOk);
  EXPECT_EQ(out, static_cast<yra::IAllocator*>(&allocator));
  allocator.Release();

  // Drops what earlier calls logged, so the lists below hold this one request, with its id and its
  // 7 unchanged.
  locator.asked.clear();
  locator.reserved_seen.clear();
  EXPECT_EQ(wrapper->GetInterface(0x12345678u, 7, &out), yra::kNotFound);
  EXPECT_EQ(locator.asked, (std::vector<yra::iid_t>{0x12345678u}));
  EXPECT_EQ(locator.reserved_seen, (std::vector<std::uint32_t>{7}));

  EXPECT_EQ(wrapper->GetInterface(yra::kIidTracer, 0, nullptr), yra::kInvalidArgument);

  // The tracer is a service to ask for through GetInterface, not an interface of the wrapper.
  EXPECT_EQ(wrapper->QueryInterface(yra::kIidTracer, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(wrapper->QueryInterface(yra::kIidServiceLocator, &out), yra::kOk);
  EXPECT_EQ(out, static_cast<yra::IServiceLocator*>(wrapper));
  wrapper->Release();

  // Engine lines written through the tracer the wrapper hands out are
  // prefixed.
  yra::ITracer* engine_tracer = nullptr;
  wrapper->GetInterface(yra::kIidTracer, 0, reinterpret_cast<void**>(&engine_tracer));
  {
    yra::TraceRecord record(engine_tracer, 300);
    yra::TraceStream s(record);
    s << "hello";
    s.Commit();
  }
  // Each pointer handed out carries a reference. Without this release the tracer wrapper would
  // outlive the locator wrapper, and the tracer's count would stay above one.
  engine_tracer->Release();
  EXPECT_EQ(tracer.Lines().back(), "ZEP_ENGINE: hello");

  EXPECT_EQ(wrapper->Release(), 0u);
  EXPECT_EQ(locator.refs, 1u);
  EXPECT_EQ(tracer.Refs(), 1u);
}

// Missing arguments raise LogicError, whereas a construction that fails later raises
// SystemException. Messages are compared in full, so a changed text must be changed here too.
TEST_F(ServiceLocatorSocksTest, CreateRefusesMissingArguments) {
  try {
    ServiceLocatorSocks::Create(nullptr, &tracer);
    FAIL();
  } catch (const oem::helpers::LogicError& e) {
    EXPECT_EQ(e.GetResult(), yra::kInvalidArgument);
    EXPECT_EQ(e.Message(), yra::string16_t(u"ServiceLocatorSocks::Create(): service locator requiered"));
  }
  try {
    ServiceLocatorSocks::Create(&locator, nullptr);
    FAIL();
  } catch (const oem::helpers::LogicError& e) {
    EXPECT_EQ(e.GetResult(), yra::kInvalidArgument);
    EXPECT_EQ(e.Message(),
              yra::string16_t(u"ServiceLocatorSocks::Create(): what is these socks about without interface?"));
  }
}

TEST_F(ServiceLocatorSocksTest, FailedConstructionIsTracedAndReported) {
  // The tracer is there but the allocator is not, so both arguments pass the null checks and the
  // failure comes later.
  test::FakeLocator no_allocator(&tracer, nullptr);
  try {
    ServiceLocatorSocks::Create(&no_allocator, &tracer);
    FAIL();
  } catch (const yra::SystemException& e) {
    EXPECT_EQ(e.GetResult(), yra::kNotFound);
    EXPECT_EQ(e.Message(), yra::string16_t(u"ServiceLocatorSocks::Create(): failed to create an object"));
  }
  // ASSERT stops the test here, as back() on an empty list is undefined.
  ASSERT_FALSE(tracer.Lines().empty());
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the line and leaves the exception text open.
  EXPECT_EQ(tracer.Lines().back().rfind("Exception during object construction: ", 0), 0u);
  EXPECT_EQ(tracer.Refs(), 1u);
}

}  // namespace
