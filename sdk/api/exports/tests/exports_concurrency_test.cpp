// Many client threads call the exports while another one creates and
// destroys the engine under them: every call gets a code of its own
// contract, nothing crashes, and nothing races (this runs under the thread
// sanitizer too).
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exports_env.h"

namespace zepsdk {
namespace {

using testing::ExportsTest;

void Ignore(std::uint64_t, std::uint64_t, void*) {}

// What one call gave, checked against the codes its export may give while
// the engine comes and goes.
struct Outcome {
  // Label for the report only; a trailing " null" marks the call of the same export with null
  // pointers.
  const char* name;
  std::int32_t code;
  std::set<std::int32_t> allowed;
};

// Makes one pass over the exports with the given handle and appends the unexpected results to bad.
// Nothing is asserted here: each client thread fills a list of its own, and the test reports them
// after the join. kBad is in most sets because the engine may be gone at the moment of any call.
void CallEveryExportOnce(std::uint64_t engine, int round, std::vector<Outcome>& bad) {
  const auto check = [&](const char* name, std::int32_t code, std::set<std::int32_t> allowed) {
    if (allowed.count(code) == 0) bad.push_back({name, code, std::move(allowed)});
  };
  constexpr std::int32_t kBad = ZEP_E_BAD_PARAMETER;
  // No thread switches this option, so a live engine has one answer to give.
  check("ZEP_IsOptionEnabled", ZEP_IsOptionEnabled(engine, ZEP_OPTION_HEURISTIC), {ZEP_S_TRUE, kBad});
  // The clients switch this one option against each other, so either success code may come.
  check("ZEP_EnableOption", ZEP_EnableOption(engine, ZEP_OPTION_CYRILLIC_FILTRATION), {ZEP_S_OK, ZEP_S_FALSE, kBad});
  check("ZEP_DisableOption", ZEP_DisableOption(engine, ZEP_OPTION_CYRILLIC_FILTRATION), {ZEP_S_OK, ZEP_S_FALSE, kBad});
  const std::string item = "user" + std::to_string(round) + "@example.org";
  check("ZEP_AddToList", ZEP_AddToList(engine, ZEP_LIST_WHITE_EMAIL, item.c_str()), {ZEP_S_OK, ZEP_S_FALSE, kBad});
  check("ZEP_AddToList null", ZEP_AddToList(engine, ZEP_LIST_WHITE_EMAIL, nullptr), {kBad});
  // Starts at 3000 and grows, so it stays above the lower limit of 2000 and only the handle can be
  // refused.
  check("ZEP_SetTimeout", ZEP_SetTimeout(engine, 3000 + round), {ZEP_S_OK, kBad});
  check("ZEP_SetMaxAsyncCheckThreads", ZEP_SetMaxAsyncCheckThreads(engine, 4), {ZEP_S_OK, kBad});
  check("ZEP_SetCloudCacheSize", ZEP_SetCloudCacheSize(engine, 64), {ZEP_S_OK, kBad});
  check("ZEP_ConfigureReputationFiltering", ZEP_ConfigureReputationFiltering(engine, 0, 0), {ZEP_S_OK, kBad});
  check("ZEP_SetProxySettings", ZEP_SetProxySettings(engine, "proxy", 3128, "me", "pw", ZEP_PROXY_AUTH_BASIC),
        {ZEP_S_OK, kBad});
  check("ZEP_SetEventCallback", ZEP_SetEventCallback(engine, &Ignore, nullptr), {ZEP_S_OK, kBad});
  std::int64_t date = 0;
  // The fixture installs no bases, so success is not among the allowed codes even with a live
  // engine.
  check("ZEP_GetDatabaseDate", ZEP_GetDatabaseDate(engine, &date), {ZEP_E_FAILED, ZEP_E_FILE_NOT_FOUND,
                                                                    ZEP_E_BASES_CORRUPTED, ZEP_E_IO, kBad});
  check("ZEP_GetDatabaseDate null", ZEP_GetDatabaseDate(engine, nullptr), {kBad});
  std::uint16_t enable = 0;
  const char* folder = nullptr;
  // kBad is missing on purpose: with valid pointers, a handle without an engine is answered with
  // ZEP_E_NOT_INITIALIZED here.
  check("ZEP_GetDatabasesBackupSettings", ZEP_GetDatabasesBackupSettings(engine, &enable, &folder),
        {ZEP_S_OK, ZEP_E_NOT_INITIALIZED});
  check("ZEP_GetDatabasesBackupSettings null", ZEP_GetDatabasesBackupSettings(engine, nullptr, nullptr),
        {kBad, ZEP_E_NOT_INITIALIZED});
  check("ZEP_SetDatabasesBackupSettings", ZEP_SetDatabasesBackupSettings(engine, 2, nullptr),
        {kBad, ZEP_E_NOT_INITIALIZED});
  check("ZEP_GetEventCode", ZEP_GetEventCode(engine), {0});
  // The pointer is turned into 0 or 1 because check compares codes; 0 stands for the null expected
  // outside a callback.
  check("ZEP_GetEventMessage", ZEP_GetEventMessage(engine) == nullptr ? 0 : 1, {0});
}

TEST_F(ExportsTest, ExportsFromManyThreadsWhileTheEngineComesAndGoes) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  // Sized before the threads start, so the reference each client holds to its list stays valid
  // without a lock.
  std::vector<std::vector<Outcome>> bad(4);
  std::vector<std::thread> clients;
  for (std::size_t t = 0; t < bad.size(); ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; !stop; ++round) {
        // Handle 1 is the engine whenever one lives; 2 never names one.
        CallEveryExportOnce(1, round, bad[t]);
        CallEveryExportOnce(2, round, bad[t]);
        ++rounds;
      }
    });
  }
  for (int cycle = 0; cycle < 6; ++cycle) {
    std::uint64_t engine = 0;
    ASSERT_EQ(ZEP_CreateEngine(&engine, 1, working.c_str(), updates.c_str()), ZEP_S_OK);
    EXPECT_EQ(engine, 1u);
    // With 10 rounds counted at this point, the loop below waits for the 14th before the engine is
    // destroyed again.
    const int seen = rounds;
    while (rounds < seen + 4) std::this_thread::yield();  // the clients met this engine
    std::uint64_t second = 0;
    EXPECT_EQ(ZEP_CreateEngine(&second, 1, working.c_str(), updates.c_str()), ZEP_E_ALREADY_INITIALIZED);
    EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
  }
  stop = true;
  // The lists are read only after the join, when no client writes to them.
  for (auto& c : clients) c.join();
  for (const auto& list : bad)
    for (const Outcome& o : list) ADD_FAILURE() << o.name << " gave " << o.code;
  EXPECT_FALSE(Engines().HasLiveEngine());
}

}  // namespace
}  // namespace zepsdk
