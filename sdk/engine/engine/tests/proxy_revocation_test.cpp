// The proxy provider after its engine went: modules may hold it longer.
#include <zepsdk/engine.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <yra/to_string.h>

#include "engine_env.h"

namespace zepsdk {
namespace {

using testing::EngineTest;

void CountEvent(std::uint64_t, std::uint64_t, void* data) { ++*static_cast<std::atomic<int>*>(data); }

class ProxyRevocationTest : public EngineTest {
 protected:
  void MakeEngineWithProxy() {
    MakeInitialisedEngine();
    engine->MutableProxy().Set("proxy", 3128, "user", "secret", kProxyAuthAuto);
    ASSERT_EQ(engine->RootLocator()->GetInterface(IProxyProvider::kIid, 0, provider.put_void()), 0);
    ASSERT_EQ(provider->QueryInterface(IProxyFailureReport::kIid, report.put_void()), 0);
  }
  // What a revoked provider answers: no proxy, no event, failures.
  void ExpectCutOff() {
    ProxyInfoList list;
    EXPECT_EQ(provider->ResolveProxy(u"http://x", 0xFF, &list), 0);
    EXPECT_EQ(list.size(), 0u);
    ProxyInfo record;
    record.port = 7;
    EXPECT_EQ(provider->PromptProxyAuth(&record), yra::kUnexpected);
    EXPECT_EQ(record.port, 7);
    EXPECT_TRUE(record.host.empty());
    EXPECT_EQ(report->StoreFailedConnect(nullptr, nullptr), yra::kUnexpected);
  }

  std::atomic<int> events{0};
  yra::ref_ptr<IProxyProvider> provider;
  yra::ref_ptr<IProxyFailureReport> report;
};

TEST_F(ProxyRevocationTest, ProviderHeldPastTheEngineNeverReachesIt) {
  MakeEngineWithProxy();
  engine->SetEventCallback(&CountEvent, &events);
  {
    ProxyInfoList list;
    ASSERT_EQ(provider->ResolveProxy(nullptr, 1, &list), 0);
    ASSERT_EQ(list.size(), 1u);
  }
  ASSERT_EQ(report->StoreFailedConnect(nullptr, nullptr), 0);
  ASSERT_EQ(events.load(), 1);

  engine.reset();  // stops the engine and frees it, its services library too
  ExpectCutOff();
  EXPECT_EQ(events.load(), 1);
  // The last references go after the engine: nothing of it is released.
  report.reset();
  provider.reset();
}

TEST_F(ProxyRevocationTest, StoppedEngineRevokesTheLinkBeforeItGoes) {
  MakeEngineWithProxy();
  engine->Stop();
  ExpectCutOff();
}

struct DestroyingCallback {
  std::unique_ptr<Engine>* engine;
  int calls = 0;
};

void DestroyEngineInCallback(std::uint64_t, std::uint64_t, void* data) {
  auto* d = static_cast<DestroyingCallback*>(data);
  ++d->calls;
  d->engine->reset();
}

// The user destroys the engine while a module's prompt is in its callback:
// the prompt ends without reading the proxy of the freed engine.
TEST_F(ProxyRevocationTest, EngineDestroyedByTheCallbackOfAPromptInProgress) {
  MakeEngineWithProxy();
  DestroyingCallback data{&engine};
  engine->SetEventCallback(&DestroyEngineInCallback, &data);
  ProxyInfo record;
  record.port = 9;
  yra::result_t result = 0;
  std::thread module([&] { result = provider->PromptProxyAuth(&record); });
  module.join();
  EXPECT_EQ(data.calls, 1);
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(result, yra::kUnexpected);
  EXPECT_EQ(record.port, 9);
  ExpectCutOff();
}

// A module thread keeps using the provider while the engine is destroyed:
// every call either reached the live engine or found the link revoked.
TEST_F(ProxyRevocationTest, CallsOfAModuleThreadBesideTheDestruction) {
  MakeEngineWithProxy();
  engine->SetEventCallback(&CountEvent, &events);
  std::atomic<int> answered{0};
  std::thread module([&] {
    for (;;) {
      ProxyInfoList list;
      const yra::result_t resolved = provider->ResolveProxy(nullptr, 1, &list);
      ProxyInfo record;
      const yra::result_t prompted = provider->PromptProxyAuth(&record);
      const yra::result_t reported = report->StoreFailedConnect(nullptr, nullptr);
      EXPECT_EQ(resolved, 0);
      if (prompted == 0) {
        EXPECT_EQ(qm_sdk::ToUtf8(record.host), "proxy");
      }
      ++answered;
      if (list.empty() && prompted == yra::kUnexpected && reported == yra::kUnexpected) return;
    }
  });
  while (answered.load() < 3) std::this_thread::yield();
  engine.reset();
  module.join();
  EXPECT_GE(events.load(), 3);
  ExpectCutOff();
}

}  // namespace
}  // namespace zepsdk
