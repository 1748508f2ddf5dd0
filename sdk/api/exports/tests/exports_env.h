// The exports called in-process, as a client calls them, with the engine's
// trace lines captured.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>

#include <zep/update_folder.h>
#include <zepsdk.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/globals.h>

#include "engine_env.h"

namespace zepsdk::testing {

// Gives each test a folder named after the process and the test, so that runs side by side don't
// meet, and at most one engine in handle, where 0 means none.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zep_exports_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // The working folder is not made here; creating the engine does that.
    fs::create_directories(dir / "upd");
    working = (dir / "work").string();
    updates = (dir / "upd").string();
    // No reload of the log configuration while a test runs.
    NewEngineOptions() = Engine::Options{};
    NewEngineOptions().reconfigurePeriod = kNoReloadPeriod;
  }
  void TearDown() override {
    // The engine goes before the folders it works in are removed.
    if (handle != 0) ZEP_DestroyEngine(handle);
    NewEngineOptions() = Engine::Options{};
    fs::remove_all(dir);
  }
  void Create() {
    // A failed ASSERT leaves only this helper, not the calling test. Capturing starts after the
    // creation, so the creation's own lines never reach the sink.
    ASSERT_EQ(ZEP_CreateEngine(&handle, 1, working.c_str(), updates.c_str()), ZEP_S_OK);
    CaptureTraces(Engines().Lookup(handle)->RootLocator(), &sink);
  }
  // Needs a live engine under handle, since the result of the lookup is dereferenced unchecked.
  Engine& TheEngine() { return *Engines().Lookup(handle); }
  std::vector<std::string> Lines() { return sink.Lines(); }
  // Moves a mark and deletes nothing: with the mark at 5 and 8 lines in the sink, NewLines gives
  // the last 3 and Lines all 8.
  void ClearLines() { lineMark = sink.Lines().size(); }
  // The lines written since the last ClearLines.
  std::vector<std::string> NewLines() {
    auto all = sink.Lines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(lineMark), all.end());
  }
  // Starts the mode on the engine directly, past the export and the installed builder, with a part
  // that does nothing.
  void EnterInprocMode() {
    TheEngine().InitInproc([](Engine&) -> std::unique_ptr<InprocPart> {
      struct Part final : InprocPart {
        void ApplyTraceSettings(const TraceSettings&) override {}
        void ReloadAfterUpdate() override {}
      };
      return std::make_unique<Part>();
    });
  }

  // An update source folder with one base file released 2015-01-01.
  std::string BuildSource() {
    const fs::path input = dir / "input" / "core";
    fs::create_directories(input);
    std::ofstream(input / "rules.txt") << "phrase 5 cheap pills\n";
    const std::string source = (dir / "source").string();
    zep_tools::UpdateFolderOptions options;
    // Counted in 100 ns steps from 1601: 13064544000 seconds, less the 11644473600 up to 1970,
    // leave 1420070400, midnight UTC of that day.
    options.releaseDate = 130645440000000000ull;
    std::string error;
    EXPECT_TRUE(zep_tools::BuildUpdateFolder((dir / "input").string(), source, options, &error)) << error;
    return source;
  }

  fs::path dir;
  std::string working;
  std::string updates;
  std::uint64_t handle = 0;
  CaptureSink sink;
  std::size_t lineMark = 0;
};

}  // namespace zepsdk::testing
