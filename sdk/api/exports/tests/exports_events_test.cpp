#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zepsdk/engine_export.h>

#include "exports_env.h"

namespace zepsdk {
namespace {

using testing::ExportsTest;
using testing::HasLine;
namespace fs = std::filesystem;

struct Seen {
  std::uint64_t engine = 0;
  std::int32_t code = -1;
  std::int32_t severity = -1;
  std::string message;
};

void Record(std::uint64_t engine, std::uint64_t event, void* data) {
  auto* seen = static_cast<std::vector<Seen>*>(data);
  const char* text = ZEP_GetEventMessage(event);
  seen->push_back({engine, ZEP_GetEventCode(event), ZEP_GetEventSeverity(event), text ? text : ""});
}

yra::ref_ptr<IProxyProvider> ProviderOf(Engine& engine) {
  yra::ref_ptr<IProxyProvider> provider;
  EXPECT_EQ(engine.RootLocator()->GetInterface(IProxyProvider::kIid, 0, provider.put_void()), 0);
  return provider;
}

TEST_F(ExportsTest, ProxyEventsReachTheCallbackWithTheEngineHandle) {
  Create();
  std::vector<Seen> seen;
  ClearLines();
  EXPECT_EQ(ZEP_SetEventCallback(handle, &Record, &seen), ZEP_S_OK);
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_SetEventCallback"));
  EXPECT_EQ(ZEP_SetProxySettings(handle, "proxy", 3128, "me", "pw", ZEP_PROXY_AUTH_BASIC), ZEP_S_OK);
  auto provider = ProviderOf(TheEngine());
  ProxyInfo record;
  EXPECT_EQ(provider->PromptProxyAuth(&record), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].engine, handle);
  EXPECT_EQ(seen[0].code, ZEP_EVENT_PROXY_AUTHORIZATION_FAILED);
  EXPECT_EQ(seen[0].severity, ZEP_EVENT_SEVERITY_ERROR);
  EXPECT_EQ(seen[0].message, "Proxy authorization failed");
  EXPECT_EQ(qm_sdk::ToUtf8(record.login), "me");

  // A null callback switches the events off.
  EXPECT_EQ(ZEP_SetEventCallback(handle, nullptr, nullptr), ZEP_S_OK);
  ClearLines();
  yra::ref_ptr<IProxyFailureReport> report;
  ASSERT_EQ(provider->QueryInterface(IProxyFailureReport::kIid, report.put_void()), 0);
  EXPECT_EQ(report->StoreFailedConnect(nullptr, nullptr), 0);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(HasLine(NewLines(), "Skipping call - user callback not registered"));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> FileLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The proxy the user sets reaches the update library: for a network update
// server it asks the engine's proxy provider, connects through that proxy,
// and reports the failed connection, which reaches the user's callback as
// event 8. Without a proxy set the library gets none and reports nothing.
TEST_F(ExportsTest, TheUserProxyReachesTheUpdateLibraryAndItsFailureTheCallback) {
  const fs::path log = dir / "calls.log";
  std::ofstream(dir / "control.txt") << "log=" << log.string() << "\n";
  std::ofstream(dir / "servers.txt") << "http://updates.zep.invalid/bases/\n";
  ScopedVariable control("ZEP_REFRESH_CONTROL", (dir / "control.txt").string());
  ScopedVariable servers("ZEP_REFRESH_SERVERS", (dir / "servers.txt").string());
  Create();
  std::vector<Seen> seen;
  ASSERT_EQ(ZEP_SetEventCallback(handle, &Record, &seen), ZEP_S_OK);
  auto lines = [&](const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : FileLines(log))
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  };

  EXPECT_NE(ZEP_Update(handle, nullptr, 1), ZEP_S_OK);  // the server cannot be reached
  EXPECT_EQ(lines("Proxy\t"), std::vector<std::string>{"Proxy\tserver=http://updates.zep.invalid/bases/\tprovider=1"
                                                       "\tresult=0x00000000\tproxies="});
  EXPECT_TRUE(lines("FailedConnect\t").empty());
  EXPECT_TRUE(seen.empty());

  ASSERT_EQ(ZEP_SetProxySettings(handle, "proxy.zep.invalid", 3128, "me", "secret", ZEP_PROXY_AUTH_BASIC), ZEP_S_OK);
  fs::remove(log);
  EXPECT_NE(ZEP_Update(handle, nullptr, 1), ZEP_S_OK);
  EXPECT_EQ(lines("Proxy\t"), std::vector<std::string>{"Proxy\tserver=http://updates.zep.invalid/bases/\tprovider=1"
                                                       "\tresult=0x00000000\tproxies=proxy.zep.invalid:3128"});
  EXPECT_EQ(lines("FailedConnect\t"),
            std::vector<std::string>{"FailedConnect\tserver=http://updates.zep.invalid/bases/"
                                     "\tproxy=proxy.zep.invalid:3128\tresult=0x00000000"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].engine, handle);
  EXPECT_EQ(seen[0].code, ZEP_EVENT_PROXY_CONNECTION_FAILED);
  EXPECT_EQ(seen[0].message, "Proxy connection failed");
  for (const std::string& line : FileLines(log)) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

  // The library finds the engine's folders through the environment provider.
  const std::vector<std::string> selfUpdate = lines("Update\ttask=selfupdate");
  ASSERT_EQ(selfUpdate.size(), 1u);
  EXPECT_NE(selfUpdate[0].find("\tenv_self_update=" + (fs::path(updates) / "updater").string() + "\t"),
            std::string::npos)
      << selfUpdate[0];
  // The update failed in its download, before any install.
  const std::vector<std::string> update = lines("Update\ttask=fetch");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_NE(update[0].find("\tenv_data=" + (fs::path(updates) / "data").string() + "\t"), std::string::npos)
      << update[0];
}

TEST_F(ExportsTest, EventGettersOutsideACallbackGiveTheFallbacks) {
  EXPECT_EQ(ZEP_GetEventSeverity(1), 0);
  EXPECT_EQ(ZEP_GetEventCode(1), 0);
  EXPECT_EQ(ZEP_GetEventMessage(1), nullptr);
}

// A callback raised on a thread that holds the API lock shared (as a proxy
// event during an update does) calls the exports while another thread waits
// to take the lock exclusively.
struct NestedCalls {
  std::uint64_t engine = 0;
  std::int32_t isEnabled = -1;
  std::int32_t date = -1;
  std::int32_t setTimeout = -1;
  std::int32_t update = -1;
  std::int32_t destroy = -1;
  std::int32_t create = -1;
  std::int32_t eventCode = -1;
};

void CallExportsWhileAWriterWaits(std::uint64_t engine, std::uint64_t event, void* data) {
  auto* calls = static_cast<NestedCalls*>(data);
  // Make sure the writer is queued: a nested reader that waited for the lock
  // would now wait behind it for ever.
  while (ApiLock().Snapshot().waitingWriters == 0) std::this_thread::yield();
  calls->eventCode = ZEP_GetEventCode(event);
  calls->isEnabled = ZEP_IsOptionEnabled(engine, ZEP_OPTION_ANTI_SPAM);
  std::int64_t date = 0;
  calls->date = ZEP_GetDatabaseDate(engine, &date);
  calls->setTimeout = ZEP_SetTimeout(engine, 3000);
  calls->update = ZEP_Update(engine, nullptr, 1);
  calls->destroy = ZEP_DestroyEngine(engine);
  std::uint64_t other = 0;
  calls->create = ZEP_CreateEngine(&other, 1, "/tmp", "/tmp");
}

TEST_F(ExportsTest, CallbackOnALockHoldingThreadDoesNotDeadlock) {
  Create();
  NestedCalls calls;
  const std::string source = BuildSource();
  ASSERT_EQ(ZEP_Update(handle, source.c_str(), 0), ZEP_S_OK);
  ASSERT_EQ(ZEP_SetEventCallback(handle, &CallExportsWhileAWriterWaits, &calls), ZEP_S_OK);
  std::atomic<bool> readerIn{false};
  std::int32_t writerResult = -1;
  std::thread writer([&] {
    while (!readerIn) std::this_thread::yield();
    writerResult = ZEP_SetTimeout(handle, 4000);
  });
  // The outer call: a reader export that raises a proxy event inside.
  const std::int32_t outer = EngineExport(ApiLockMode::kRead, handle, "ZEP_Test", NoArgs{}, [&](Engine& e) -> ExportResult {
    readerIn = true;
    yra::ref_ptr<IProxyProvider> provider = ProviderOf(e);
    provider->PromptProxyAuth(nullptr);
    return ZEP_S_OK;
  });
  writer.join();
  EXPECT_EQ(outer, ZEP_S_OK);
  EXPECT_EQ(calls.eventCode, ZEP_EVENT_PROXY_AUTHORIZATION_FAILED);
  EXPECT_EQ(calls.isEnabled, ZEP_S_TRUE);
  EXPECT_EQ(calls.date, ZEP_S_OK);
  EXPECT_EQ(calls.setTimeout, ZEP_E_NOT_SUPPORTED);
  EXPECT_EQ(calls.update, ZEP_E_NOT_SUPPORTED);
  EXPECT_EQ(calls.destroy, ZEP_E_NOT_SUPPORTED);
  EXPECT_EQ(calls.create, ZEP_E_NOT_SUPPORTED);
  // The writer ran after the outer reader left.
  EXPECT_EQ(writerResult, ZEP_S_OK);
  EXPECT_EQ(TheEngine().Settings().scanTimeoutMs, 4000u);
  EXPECT_TRUE(HasLine(Lines(), "ZEP_SetTimeout can not be called from a callback on a thread that holds the API lock"));
}

void SetTimeoutFromCallback(std::uint64_t engine, std::uint64_t, void* data) {
  *static_cast<std::int32_t*>(data) = ZEP_SetTimeout(engine, 7000);
}

TEST_F(ExportsTest, CallbackOnAThreadWithoutTheLockMayCallSetters) {
  Create();
  std::int32_t result = -1;
  ASSERT_EQ(ZEP_SetEventCallback(handle, &SetTimeoutFromCallback, &result), ZEP_S_OK);
  auto provider = ProviderOf(TheEngine());
  yra::ref_ptr<IProxyFailureReport> report;
  ASSERT_EQ(provider->QueryInterface(IProxyFailureReport::kIid, report.put_void()), 0);
  std::thread module([&] { report->StoreFailedConnect(nullptr, nullptr); });
  module.join();
  EXPECT_EQ(result, ZEP_S_OK);
  EXPECT_EQ(TheEngine().Settings().scanTimeoutMs, 7000u);
}

// Each callback counts into the data it was registered with; a pair seen
// half old, half new would count into the other's data.
void CountIntoFirst(std::uint64_t, std::uint64_t, void* data) { static_cast<std::atomic<int>*>(data)[0]++; }
void CountIntoSecond(std::uint64_t, std::uint64_t, void* data) { static_cast<std::atomic<int>*>(data)[1]++; }

// A module thread raises events without any API lock while the client
// changes the callback: every event sees one whole registration.
TEST_F(ExportsTest, CallbackChangesBesideEventsOfAModuleThread) {
  Create();
  std::atomic<int> first[2] = {0, 0};
  std::atomic<int> second[2] = {0, 0};
  auto provider = ProviderOf(TheEngine());
  yra::ref_ptr<IProxyFailureReport> report;
  ASSERT_EQ(provider->QueryInterface(IProxyFailureReport::kIid, report.put_void()), 0);
  std::atomic<bool> stop{false};
  std::thread module([&] {
    while (!stop) report->StoreFailedConnect(nullptr, nullptr);
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(ZEP_SetEventCallback(handle, &CountIntoFirst, first), ZEP_S_OK);
    EXPECT_EQ(ZEP_SetEventCallback(handle, &CountIntoSecond, second), ZEP_S_OK);
    EXPECT_EQ(ZEP_SetEventCallback(handle, nullptr, nullptr), ZEP_S_OK);
  }
  stop = true;
  module.join();
  EXPECT_EQ(first[1].load(), 0);
  EXPECT_EQ(second[0].load(), 0);
}

TEST_F(ExportsTest, CallbackIsKeptWhenInprocModeRefusesANewOne) {
  Create();
  ASSERT_EQ(ZEP_SetEventCallback(handle, &SetTimeoutFromCallback, nullptr), ZEP_S_OK);
  EnterInprocMode();
  EXPECT_EQ(ZEP_SetEventCallback(handle, &Record, nullptr), ZEP_E_ALREADY_INITIALIZED);
  EXPECT_EQ(TheEngine().Settings().eventCallback, &SetTimeoutFromCallback);
}

}  // namespace
}  // namespace zepsdk
