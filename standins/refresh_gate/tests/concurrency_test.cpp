// Two updaters of one bases folder, each with a backup folder of its own (so
// no guard of the engine keeps them apart): the bases folder's own lock
// makes them take turns, and the bases always end as one whole set.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zep_testing/file_text.h>

#include "bases.h"
#include "digest.h"
#include "manifest.h"

namespace refresh {
namespace {

namespace fs = std::filesystem;

using zep_testing::ReadFile;

TEST(BasesConcurrency, TwoUpdatersWithBackupsOfTheirOwnTakeTurns) {
  std::string pattern = (fs::temp_directory_path() / "refresh_concurrency_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  // Two sets of the same names with different bytes and dates.
  for (int s = 0; s < 2; ++s) {
    Manifest m;
    m.releaseDate = 1000 + static_cast<std::uint64_t>(s);
    for (int f = 0; f < 20; ++f) {
      const std::string target = f % 2 ? "data" : "core";
      const std::string name = "f" + std::to_string(f);
      const std::string bytes(8192, static_cast<char>('a' + s));
      fs::create_directories(root / ("set" + std::to_string(s)) / target);
      std::ofstream(root / ("set" + std::to_string(s)) / target / name) << bytes;
      m.files.push_back({target, bytes.size(), Sha256Hex(bytes), name});
    }
    std::ofstream(root / ("set" + std::to_string(s)) / kManifestFileName) << FormatManifest(m);
  }
  const BasesFolders folders{(root / "bases" / "core").string(), (root / "bases" / "data").string()};
  std::vector<std::thread> updaters;
  std::vector<int> unexpected(2, 0);
  for (int u = 0; u < 2; ++u)
    updaters.emplace_back([&, u] {
      const std::string backup = (root / ("backup" + std::to_string(u))).string();
      for (int round = 0; round < 20; ++round) {
        const TaskOutcome o = UpdateFromSource((root / ("set" + std::to_string((round + u) % 2))).string(), folders, backup);
        if (o.status != 0 && o.status != 1) ++unexpected[u];
      }
    });
  for (std::thread& t : updaters) t.join();
  EXPECT_EQ(unexpected, (std::vector<int>{0, 0}));

  std::uint64_t date = 0;
  ASSERT_TRUE(InstalledReleaseDate(folders, "", &date));
  const char expected = static_cast<char>('a' + (date - 1000));
  for (int f = 0; f < 20; ++f) {
    const fs::path file = root / "bases" / (f % 2 ? "data" : "core") / ("f" + std::to_string(f));
    EXPECT_EQ(ReadFile(file), std::string(8192, expected)) << file << " is not of the set of date " << date;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace refresh
