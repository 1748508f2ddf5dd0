// An engine over the real services library, with its trace lines captured
// and a fresh working and update folder per test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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

// The control file of the update library stand-in for one test: it names
// itself in ZEP_REFRESH_CONTROL while it lives, keeps a call log, and is
// replaced whole on every change (the stand-in reads it at every call, also
// while it holds a task). Hold(task) holds that task of every run inside the
// library until Release(), with a fresh call log; WaitForLog waits (with a
// generous bound) for a line of the call log.
class RefreshControl {
 public:
  explicit RefreshControl(const fs::path& folder) : file_(folder / "refresh_control.txt"), log_(folder / "refresh.log") {
    if (const char* old = ::getenv("ZEP_REFRESH_CONTROL")) old_ = old;
    Set("");
    ::setenv("ZEP_REFRESH_CONTROL", file_.c_str(), 1);
  }
  ~RefreshControl() {
    if (old_.empty()) ::unsetenv("ZEP_REFRESH_CONTROL");
    else ::setenv("ZEP_REFRESH_CONTROL", old_.c_str(), 1);
  }
  RefreshControl(const RefreshControl&) = delete;
  RefreshControl& operator=(const RefreshControl&) = delete;

  void Set(const std::string& lines) {
    const fs::path next = file_.string() + ".new";
    std::ofstream(next) << "log=" << log_.string() << "\n" << lines << "\n";
    fs::rename(next, file_);
  }
  // The call log starts afresh, so that WaitForLog sees this hold's line.
  void Hold(const std::string& task) {
    fs::remove(log_);
    Set("delay." + task + "=3600000");
  }
  void Release() { Set(""); }
  bool LogHas(const std::string& text) const { return ReadWholeFile(log_).find(text) != std::string::npos; }
  bool WaitForLog(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(120)) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!LogHas(text)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  fs::path file_;
  fs::path log_;
  std::string old_;
};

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
