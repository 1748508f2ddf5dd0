// An engine over the real services library, with its trace lines captured
// and a fresh working and update folder per test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/ref_ptr.h>
#include <yra/to_string.h>
#include <yra/service_registry.h>
#include <yra/services_switches.h>
#include <yra/trace_output.h>
#include <zepsdk/engine.h>

#include "services_env.h"

namespace zepsdk::testing {

// Installs `sink` as the output of the tracer of `locator`, at level 1000.
inline void CaptureTraces(yra::IServiceLocator* locator, yra::ITraceSink* sink) {
  yra::ref_ptr<yra::ITracer> tracer;
  ASSERT_EQ(locator->GetInterface(yra::kIidTracer, 0, tracer.put_void()), 0);
  yra::ref_ptr<yra::ITraceControl> control;
  ASSERT_EQ(tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void()), 0);
  ASSERT_EQ(control->SetSink(sink), 0);
  ASSERT_EQ(control->SetLevel(1000), 0);
}

inline yra::ref_ptr<yra::IServicesTestSwitches> SwitchesOf(yra::IServiceLocator* locator) {
  yra::ref_ptr<yra::IServicesTestSwitches> switches;
  EXPECT_EQ(locator->GetInterface(yra::IServicesTestSwitches::kIid, 0, switches.put_void()), 0);
  return switches;
}

// Takes a service out of the locator's registry behind its owner's back.
inline void WithdrawService(yra::IServiceLocator* locator, std::uint32_t serviceId) {
  yra::ref_ptr<yra::IServiceRegistry> registry;
  ASSERT_EQ(locator->GetInterface(yra::IServiceRegistry::kIid, 0, registry.put_void()), 0);
  ASSERT_EQ(registry->UnregisterService(serviceId), 0);
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// An hour, in 100-nanosecond units.
constexpr std::int64_t kNoReloadPeriod = 36000000000;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zep_engine_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    working = (dir / "work").string();
    updates = (dir / "upd").string();
    fs::create_directories(updates);
  }
  void TearDown() override {
    engine.reset();
    fs::remove_all(dir);
  }
  // A new engine (logging set up) whose lines `sink` keeps.
  void MakeEngine() {
    Engine::Options options;
    options.logConfigPath = (dir / "zeplog.conf").string();
    // No reload while a test runs: its counts of what reached the engine
    // stay exact however slowly the test runs.
    options.reconfigurePeriod = kNoReloadPeriod;
    engine = std::make_unique<Engine>(options);
    CaptureTraces(engine->RootLocator(), &sink);
    engine->InitLogging();
  }
  void MakeInitialisedEngine() {
    MakeEngine();
    try {
      engine->Init(working, updates);
    } catch (const yra::Exception& e) {
      ADD_FAILURE() << "Init failed: " << qm_sdk::ToUtf8(e.GetFullDescription());
      throw;
    }
  }

  fs::path dir;
  std::string working;
  std::string updates;
  CaptureSink sink;
  std::unique_ptr<Engine> engine;
};

}  // namespace zepsdk::testing
