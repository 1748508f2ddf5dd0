// The bases date through libzepsdk.so, against the real updater and the
// update library stand-in: bases that were never installed have no date,
// and the caller learns that the query failed (not that it passed a bad
// argument).
#include <zepsdk.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zep/update_folder.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A new folder of this run only, never one of the same name left by an
// earlier run.
fs::path MakeTempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder from " + pattern);
  return fs::path(pattern);
}

TEST(DatabaseDateExport, NoBasesInstalledIsAFailure) {
  const fs::path dir = MakeTempFolder("zep_date_export_");
  fs::create_directories(dir / "upd");
  std::uint64_t engine = 0;
  ASSERT_EQ(ZEP_CreateEngine(&engine, 1, (dir / "work").c_str(), (dir / "upd").c_str()), ZEP_S_OK);
  std::int64_t date = 7;
  EXPECT_EQ(ZEP_GetDatabaseDate(engine, &date), ZEP_E_FAILED);
  EXPECT_EQ(date, 7) << "the caller's value stays as it was";
  EXPECT_EQ(ZEP_GetDatabaseDate(engine, nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
  fs::remove_all(dir);
}

// The export holds the API lock only for reading, so date queries run side
// by side; each one must still get the date.
TEST(DatabaseDateExport, QueriesSideBySideAllGetTheDate) {
  const fs::path dir = MakeTempFolder("zep_date_export_many_");
  fs::create_directories(dir / "upd");
  fs::create_directories(dir / "input" / "core");
  std::ofstream(dir / "input" / "core" / "rules.txt") << "phrase 5 cheap pills\n";
  zep_tools::UpdateFolderOptions options;
  options.releaseDate = 130645440000000000ull;  // 2015-01-01 00:00:00 UTC
  std::string error;
  ASSERT_TRUE(zep_tools::BuildUpdateFolder((dir / "input").string(), (dir / "source").string(), options, &error))
      << error;
  std::uint64_t engine = 0;
  ASSERT_EQ(ZEP_CreateEngine(&engine, 1, (dir / "work").c_str(), (dir / "upd").c_str()), ZEP_S_OK);
  ASSERT_EQ(ZEP_Update(engine, (dir / "source").c_str(), 0), ZEP_S_OK);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::int64_t date = 0;
        if (ZEP_GetDatabaseDate(engine, &date) != ZEP_S_OK || date != 1420070400) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
  fs::remove_all(dir);
}

}  // namespace
