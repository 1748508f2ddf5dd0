// The reputation module is loaded only from the folder of the binary that
// binds it: modules of the same name planted in the current folder and on
// LD_LIBRARY_PATH (set for this program by the test's environment) are never
// loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <nbx_facade/testing/cloud_env.h>
#include <platform/errors.h>
#include <yra/exception.h>
#include <zepsdk/check_result.h>
#include <zepsdk/checks/ip_reputation.h>

#include "probe_record.h"

namespace ip_reputation_testing {
namespace {

using namespace nbx_facade_testing;

// Runs the test from inside a fresh folder that holds copies of the decoys.
class DecoyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    ASSERT_NE(path, nullptr);
    ASSERT_NE(std::string(path).find(DECOY_FOLDER), std::string::npos) << "the decoys are not on the search path";
    for (const char* name : {"ratingcore.so", "probe_rating_decoyonly.so"}) {
      fs::copy_file(fs::path(DECOY_FOLDER) / name, cwd.path() / name);
      decoys.push_back((fs::path(DECOY_FOLDER) / name).string());
      decoys.push_back((cwd.path() / name).string());
    }
    old = fs::current_path();
    fs::current_path(cwd.path());
    rules.Set(cwd.Write("rules.txt", "192.0.2.1 spam\n").string());
    ASSERT_EQ(facade.Create(), 0);
  }
  void TearDown() override { fs::current_path(old); }
  void ExpectNoDecoyLoaded() {
    for (const std::string& d : decoys) EXPECT_FALSE(IsLoaded(d)) << d;
  }

  TempDir cwd;
  fs::path old;
  std::vector<std::string> decoys;
  ScopedEnv rules{kRulesVariable, std::nullopt};
  ScopedEnv switches{kSwitchesVariable, std::nullopt};
  Services services;
  PublishedFacade facade{services.Locator()};
  zepsdk::EngineSettings settings;
};

TEST_F(DecoyTest, AModuleFoundOnlyElsewhereIsNotLoaded) {
  try {
    zepsdk::IpReputation binding(services.Locator(), settings, "probe_rating_decoyonly");
    ADD_FAILURE() << "a planted module was bound";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.Line(), 24);
    EXPECT_EQ(e.GetResult(), yra::ResultFromWin32Error(platform::kErrorModNotFound));
  }
  ExpectNoDecoyLoaded();

  // The plants are real: the system's own search finds them.
  void* planted = dlopen("probe_rating_decoyonly.so", RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(planted, nullptr);
  if (planted != nullptr) dlclose(planted);
}

TEST_F(DecoyTest, TheRealModuleIsTakenFromBesideTheBinary) {
  zepsdk::IpReputation binding(services.Locator(), settings);
  zepsdk::CheckResult result(0);
  binding.Check("192.0.2.1", result);
  EXPECT_EQ(result.status, zepsdk::kStatusSpam);
  EXPECT_TRUE(IsLoaded(ModulePath("ratingcore")));
  ExpectNoDecoyLoaded();
}

}  // namespace
}  // namespace ip_reputation_testing
