// The bases date through libzepsdk.so, against the real updater and the
// update library stand-in: bases that were never installed have no date,
// and the caller learns that the query failed (not that it passed a bad
// argument).
#include <zepsdk.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(DatabaseDateExport, NoBasesInstalledIsAFailure) {
  const fs::path dir = fs::temp_directory_path() / ("zep_date_export_" + std::to_string(::getpid()));
  fs::remove_all(dir);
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

}  // namespace
