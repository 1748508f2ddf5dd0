// The scan exports called in-process, as a client calls them: an engine on a
// fresh temporary folder whose working folder holds the reference bases,
// with its trace lines captured.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zep/update_folder.h>
#include <zepsdk.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/globals.h>
#include <zepsdk/scan_exports.h>

#include "engine_env.h"

namespace zepsdk::testing {

// The standard GTUBE test string, which the reference bases rate as certain spam: the tests expect
// rating 100 and method "gtube".
inline constexpr char kGtubeMessage[] =
    "Subject: test\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
inline constexpr char kCleanMessage[] = "Subject: lunch\r\n\r\nSee you at noon.\r\n";

// Tracks what a test opens so that TearDown can close it. A test that destroys the engine itself
// must set handle back to 0, or TearDown destroys it a second time.
class ScanExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zep_scan_exports_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    working = (dir / "work").string();
    updates = (dir / "upd").string();
    fs::create_directories(updates);
    fs::copy(fs::path(INPROC_TESTDATA) / "bases", working, fs::copy_options::recursive);
    // The options and the check makers are shared by the whole process, so they are set afresh
    // here and put back in TearDown, lest one test's changes reach the next.
    NewEngineOptions() = Engine::Options{};
    // Nothing is written at this path here. A test that wants its own log settings writes the file
    // before it calls Create.
    NewEngineOptions().logConfigPath = (dir / "zeplog.conf").string();
    NewEngineOptions().reconfigurePeriod = kNoReloadPeriod;
    savedMakers = InstalledCheckMakers();
  }
  void TearDown() override {
    // Messages and engine go before the folder is removed, because the engine works in it.
    for (std::uint64_t m : messages) ZEP_DestroyMessage(m);
    if (handle != 0) ZEP_DestroyEngine(handle);
    NewEngineOptions() = Engine::Options{};
    InstalledCheckMakers() = savedMakers;
    fs::remove_all(dir);
  }
  // An engine with the checks that need outside modules switched off.
  void Create() {
    ASSERT_EQ(ZEP_CreateEngine(&handle, ZEP_API_VERSION, working.c_str(), updates.c_str()), ZEP_S_OK);
    // Attached before the options are changed, so that the trace lines of all later calls reach
    // the sink.
    CaptureTraces(Engines().Lookup(handle)->RootLocator(), &sink);
    ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_CLOUD), ZEP_S_OK);
    ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_ANTI_PHISHING), ZEP_S_OK);
  }
  void CreateInproc() {
    Create();
    ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  }
  std::uint64_t Message(const std::string& text) {
    std::uint64_t m = 0;
    // EXPECT instead of ASSERT, as ASSERT can only be used in functions that return void. A failed
    // call therefore still stores and returns m.
    EXPECT_EQ(ZEP_PrepareMessage(&m, text.data(), text.size()), ZEP_S_OK);
    messages.push_back(m);
    return m;
  }
  // An update source folder with the reference engine's newer update.
  std::string BuildSource() {
    const fs::path input = dir / "input";
    fs::copy(fs::path(INPROC_TESTDATA) / "update", input, fs::copy_options::recursive);
    const std::string source = (dir / "source").string();
    zep_tools::UpdateFolderOptions options;
    options.releaseDate = 133443300000000000ull;
    std::string error;
    EXPECT_TRUE(zep_tools::BuildUpdateFolder(input.string(), source, options, &error)) << error;
    return source;
  }
  bool Has(const std::string& prefix) { return sink.HasLine(prefix); }
  int Count(const std::string& prefix) {
    int n = 0;
    // rfind with position 0 can match only at the start of the line, so this tests for a prefix.
    for (const std::string& line : sink.Lines())
      if (line.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  fs::path dir;
  std::string working;
  std::string updates;
  std::uint64_t handle = 0;
  std::vector<std::uint64_t> messages;
  // Outlives the engine that writes to it, which TearDown destroys before the fixture's members
  // go.
  CaptureSink sink;
  CheckMakers savedMakers;
};

}  // namespace zepsdk::testing
