// The real services library for the engine's tests: a loaded root locator,
// its tracer with the control interface, and a fresh folder per test.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>
#include <yra/testing/capture_sink.h>
#include <yra/trace_output.h>
#include <yra/trace_stream.h>

namespace zepsdk::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes when there is no file.
inline std::string ReadWholeFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search goes on one character after each hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

using yra_testing::CaptureSink;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Load();
    // The library is loaded first because the locator comes from it; control is then a second
    // interface queried from the tracer.
    ASSERT_EQ(root.Locator()->GetInterface(yra::kIidTracer, 0, tracer.put_void()), 0);
    ASSERT_EQ(tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void()), 0);
    // The process id and test name keep parallel test processes apart; what an earlier run left
    // under the same name is removed.
    dir = fs::temp_directory_path() / ("zep_sdk_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Guarded because TearDown also runs when SetUp failed before control was obtained. The
    // references are then dropped before the locator is stopped and root released.
    if (control) control->SetSink(nullptr);
    control.reset();
    tracer.reset();
    yra::ref_ptr<yra::IServiceLocatorControl> stop;
    if (root.Locator() != nullptr &&
        root.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, stop.put_void()) == 0)
      stop->Stop();
    stop.reset();
    root.Release();
    fs::remove_all(dir);
  }
  void Trace(std::int32_t level, const std::string& text) {
    yra::TraceRecord record(tracer.get(), level);
    // A record refused at this level tests false, and nothing is streamed.
    if (!record) return;
    yra::TraceStream s(record);
    s << text;
  }
  std::int32_t Level() {
    std::int32_t level = -1;
    EXPECT_EQ(control->GetLevel(&level), 0);
    return level;
  }
  yra::ref_ptr<yra::ITraceSink> InstalledSink() {
    yra::ref_ptr<yra::ITraceSink> sink;
    EXPECT_EQ(control->GetSink(sink.put()), 0);
    return sink;
  }
  std::string InstalledFormat() {
    yra::ref_ptr<yra::ITraceSink> sink = InstalledSink();
    yra::ref_ptr<yra::ITraceFormatter> formatter;
    if (!sink || sink->QueryInterface(yra::ITraceFormatter::kIid, formatter.put_void()) != 0) return "<none>";
    char buffer[128] = {};
    std::size_t length = 0;
    EXPECT_EQ(formatter->GetFormat(buffer, sizeof buffer, &length), 0);
    return std::string(buffer, length);
  }
  // The returned pointer carries no reference, since next gives its own back on return. It serves
  // for comparison while another holder keeps the sink alive.
  yra::ITraceSink* InstalledNext() {
    yra::ref_ptr<yra::ITraceSink> sink = InstalledSink();
    yra::ref_ptr<yra::ITraceFormatter> formatter;
    if (!sink || sink->QueryInterface(yra::ITraceFormatter::kIid, formatter.put_void()) != 0) return nullptr;
    yra::ref_ptr<yra::ITraceSink> next;
    formatter->GetNext(next.put());
    return next.get();
  }

  // Declared first and so destroyed last, after the references below it.
  RootServiceLocator root;
  yra::ref_ptr<yra::ITracer> tracer;
  yra::ref_ptr<yra::ITraceControl> control;
  fs::path dir;
};

}  // namespace zepsdk::testing
