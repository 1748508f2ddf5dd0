// A registry that refuses to let the cloud engine's objects go: a program of
// its own, because the cloud modules then stay loaded for the rest of the
// process.
#include "nbx_engine_env.h"

namespace zepsdk::testing {
namespace {

// The registry refuses to withdraw: every refusal is traced, the shutdown
// goes on, and the modules stay loaded because the registry still holds
// their objects.
TEST_F(CloudEngineTest, RefusedWithdrawalsAreTracedAndKeepTheModules) {
  engine = Make(64 * 1024);
  yra::ref_ptr<yra::IServicesTestSwitches> faults = ServicesSwitches();
  ASSERT_EQ(faults->SetFailure(yra::IServicesTestSwitches::kUnregisterService, yra::kAccessDenied), 0);
  engine.reset();
  ASSERT_EQ(faults->ResetAll(), 0);
  // The cache, wire_hub's class and the thirteen classes of nbx_facade.
  EXPECT_EQ(Traced(yra::kTraceError, "Error destroying nbx engine: ").size(), 15u);
  EXPECT_TRUE(services.sink.Has("NBX engine keeps the cloud modules loaded: the registry still holds their objects",
                                yra::kTraceWarning));
  EXPECT_TRUE(ModuleLoaded("wire_hub"));
  EXPECT_TRUE(ModuleLoaded("nbx_facade"));
  EXPECT_TRUE(Published(cloud_client::IUrlReputationService::kIid));
}

}  // namespace
}  // namespace zepsdk::testing
