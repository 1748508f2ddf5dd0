// The cloud engine over the real services library and the real cloud
// stand-ins: rules and switches for the length of a test, the call log, the
// cloud status published as the in-process engine publishes it, and
// questions to the registry and the module loader.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cloud_client/cloud_objects.h>
#include <nbx_facade/testing/cloud_env.h>
#include <platform/clock.h>
#include <yra/ref_ptr.h>
#include <yra/service_maker.h>
#include <yra/service_registry.h>
#include <yra/services_switches.h>
#include <zepsdk/checks/nbx_status.h>
#include <zepsdk/cloud/nbx_engine.h>

namespace zepsdk::testing {

using namespace nbx_facade_testing;

// Keeps the order given, which the tests rely on when they compare verdict lines one after
// another.
inline UrlList Urls(std::initializer_list<const char*> texts) {
  UrlList urls;
  for (const char* t : texts) urls.push_back(yra::string8_t(t));
  return urls;
}

// Every interface id the engine publishes, the cache's included.
inline std::vector<std::uint32_t> PublishedIids() {
  std::vector<std::uint32_t> iids = {cloud_client::CacheIface::kIid};
  // A generic lambda, because the tables of the two modules need not have the same type.
  const auto add = [&](const auto& table) {
    for (const cloud_client::PublishedClass& c : table)
      for (std::uint32_t k = 0; k < c.iidCount; ++k) iids.push_back(c.iids[k]);
  };
  add(cloud_client::kWireHubClasses);
  add(cloud_client::kFacadeClasses);
  return iids;
}

// A module is mapped in this process (by the name rule's path beside the
// test program).
inline bool ModuleLoaded(const char* name) {
  // readlink writes no terminating zero and returns the length, or -1 on failure. The path is
  // therefore built from that length, and is empty if the call failed.
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
  // Keeps the directory with its slash and swaps the program's name for the module's: /a/b/test
  // becomes /a/b/wire_hub.so.
  path = path.substr(0, path.rfind('/') + 1) + name + ".so";
  // RTLD_NOLOAD yields a handle just for a module that is already mapped, so asking does not load
  // it. The handle counts as a use, and without the dlclose the question itself would keep the
  // module loaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

class CloudEngineTest : public ::testing::Test {
 protected:
  // URLs whose rule has no ttl come back with 300 in the expected lines, and a URL without any
  // rule is answered as Unknown with ttl 0.
  static constexpr char kRules[] =
      "url http://phish.example/ bad phishing ttl=60\n"
      "url http://malware.example/ bad malware ttl=70\n"
      "url http://both.example/ bad phishing malware\n"
      "url http://good.example/ good ttl=30\n"
      "url http://odd.example/ unexpected\n"
      "url http://quiet.example/ bad phishing suppressed\n";

  // Rules, switches and the cloud status must be in place before a test calls Make, because the
  // engine already talks to the modules during its start.
  void SetUp() override {
    rules.Set(dir.Write("rules.txt", kRules).string());
    switches.Set("log=" + log.string());
    status = NbxStatus::Make(services.Locator(), true);
    const std::uint32_t iids[] = {INbxStatus::kIid};
    ServiceMaker(services.Locator()).Register(iids, iids + 1, kNbxStatusServiceId, status.get());
  }
  // The engine goes first: it was given the status object and the services, and its shutdown still
  // uses the registry.
  void TearDown() override {
    engine.reset();
    ServiceMaker(services.Locator()).Unregister(kNbxStatusServiceId);
  }

  // Switches beside the call log.
  void Switch(const std::string& more) { switches.Set("log=" + log.string() + ";" + more); }
  std::unique_ptr<NbxEngine> Make(std::uint64_t cacheSize = 0, std::uint32_t timeoutMs = 6000) {
    return std::make_unique<NbxEngine>(services.Locator(), NbxEngineConfig{dir.path().string(), cacheSize, timeoutMs},
                                       status.get(), clock);
  }
  // Lines of the call log that begin with the prefix, in order; the empty prefix matches each
  // line. The log goes on across engines within one test.
  std::vector<std::string> Calls(const std::string& prefix = "") {
    std::vector<std::string> out;
    for (const std::string& line : ReadLines(log))
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  // The reference obtained is dropped on return, so asking does not keep the object alive.
  bool Published(std::uint32_t iid) {
    yra::ref_ptr<yra::IObject> object;
    return services.Locator()->GetInterface(iid, 0, object.put_void()) == 0 && object;
  }
  bool FactoryRegistered(std::uint32_t classId) {
    yra::ref_ptr<yra::IObjectFactoryRegistry> registry;
    yra::ref_ptr<yra::IObjectFactory> factory;
    return services.Locator()->GetInterface(yra::IObjectFactoryRegistry::kIid, 0, registry.put_void()) == 0 &&
           registry->GetFactory(classId, factory.put()) == 0 && factory;
  }
  // What the engine publishes that is still there.
  std::vector<std::string> Leftovers() {
    // Returns names rather than a flag, so a comparison with an empty list prints what stayed
    // behind.
    std::vector<std::string> left;
    for (std::uint32_t iid : PublishedIids())
      if (Published(iid)) left.push_back("iid " + std::to_string(iid));
    for (const auto& c : cloud_client::kFacadeClasses)
      if (c.factory && FactoryRegistered(c.classId)) left.push_back("factory " + std::to_string(c.classId));
    return left;
  }
  yra::ref_ptr<yra::IServicesTestSwitches> ServicesSwitches() {
    yra::ref_ptr<yra::IServicesTestSwitches> s;
    EXPECT_EQ(services.Locator()->GetInterface(yra::IServicesTestSwitches::kIid, 0, s.put_void()), 0);
    return s;
  }
  std::vector<std::string> Traced(std::int32_t level, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : services.sink.At(level))
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  // Order matters: the log path is built from dir, and the engine comes last so that it is
  // destroyed before the status, the clock and the services it uses.
  TempDir dir;
  fs::path log = dir.path() / "calls.log";
  ScopedEnv rules{kRulesVariable, std::nullopt};
  ScopedEnv switches{kSwitchesVariable, std::nullopt};
  Services services;
  platform::ManualClock clock{platform::kUnixEpochFileTime + 1700000000ull * platform::kFileTimeTicksPerSecond};
  yra::ref_ptr<NbxStatus> status;
  std::unique_ptr<NbxEngine> engine;
};

}  // namespace zepsdk::testing
