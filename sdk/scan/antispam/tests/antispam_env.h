// The anti-spam binding against the real loader module and the reference
// engine: a working folder and an update folder per test, filled from the
// bases and updates the tools made at build time.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/to_string.h>
#include <zepsdk/antispam/antispam_engine.h>

#include "services_env.h"

namespace zepsdk::testing {

inline constexpr char kSwitches[] = "ZEP_REFENGINE_SWITCHES";

inline std::string Utf8(const yra::string16_t& text) { return qm_sdk::ToUtf8(text); }
inline std::string Utf8(const std::u16string& text) { return qm_sdk::ToUtf8FromCStr(text.c_str()); }

class AntispamTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    ::unsetenv(kSwitches);
    ASSERT_EQ(control->SetSink(&sink), 0);
    ASSERT_EQ(control->SetLevel(1000), 0);
    work = dir / "work";
    update = dir / "update";
    fs::create_directories(update);
  }
  void TearDown() override {
    ::unsetenv(kSwitches);
    ServicesTest::TearDown();
  }

  static fs::path TestData(const char* name) { return fs::path(ANTISPAM_TESTDATA) / name; }
  void CopyBases() { fs::copy(TestData("bases"), work, fs::copy_options::recursive); }
  // Replaces the update folder's "core" with one of the prepared updates.
  void UseUpdate(const char* name) {
    fs::remove_all(update / "core");
    fs::copy(TestData(name), update, fs::copy_options::recursive);
  }
  static void Switches(const std::string& pairs) { ::setenv(kSwitches, pairs.c_str(), 1); }

  // On the update folder, or on `bases` as given.
  std::unique_ptr<AntispamEngine> Make(bool vanto = false, AntispamEngineOptions options = {},
                                       const std::string& bases = {}) {
    return std::make_unique<AntispamEngine>(root.Locator(), work.string(), bases.empty() ? update.string() : bases,
                                            vanto, options);
  }

  int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : sink.Lines())
      if (line.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::string Line(const std::string& prefix) {
    for (const std::string& line : sink.Lines())
      if (line.rfind(prefix, 0) == 0) return line;
    return "<none>";
  }
  bool TmpIsEmpty() const { return !fs::exists(work / "tmp") || fs::is_empty(work / "tmp"); }

  CaptureSink sink;
  fs::path work;
  fs::path update;
};

}  // namespace zepsdk::testing
