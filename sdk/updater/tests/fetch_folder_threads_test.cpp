// Fetch folders of many hosts made and removed at once under one root: each
// maker also sweeps the folders nobody holds, which a folder just made is
// until its maker locks it.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <updater/updater.h>
#include <yra/exception.h>

#include "updater_fixture.h"

namespace fs = std::filesystem;

namespace {

// Hosts fetching at the same moment each get a folder of their own, which
// no other host's sweep takes away while it is held; none fails because
// another swept the folder it had just made.
TEST(FetchFolderThreads, HostsFetchingAtOnceEachKeepTheirOwnFolder) {
  const fs::path root = updater_test::MakeTempFolder("fetch_threads_");
  const fs::path fetchRoot = root / "fetched";
  constexpr int kHosts = 6;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kHosts);
  std::vector<std::thread> hosts;
  for (int host = 0; host < kHosts; ++host)
    hosts.emplace_back([&, host] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          updater::FetchFolder fetched(fetchRoot.string(), 100 + host);
          const fs::path mine = fs::path(fetched.Path()) / "mine";
          std::ofstream(mine) << host;
          std::this_thread::yield();
          if (!fs::exists(mine)) {
            errors[host] = "a held folder was swept";
            ++failures;
            return;
          }
        } catch (const yra::Exception& e) {
          errors[host] = e.what();
          ++failures;
          return;
        }
      }
    });
  for (std::thread& host : hosts) host.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_empty(fetchRoot)) << "each folder goes with its object";
  fs::remove_all(root);
}

}  // namespace
