#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "bases.h"
#include "digest.h"
#include "manifest.h"

namespace refresh {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class BasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new folder of this run only, never one left by an earlier run.
    std::string pattern = (fs::temp_directory_path() / "refresh_bases_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    root_ = pattern;
    folders_ = {(root_ / "bases" / "core").string(), (root_ / "bases" / "data").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  // A source folder: target/name -> bytes, with its manifest.
  fs::path Source(const std::string& name, std::uint64_t date,
                  const std::vector<std::tuple<std::string, std::string, std::string>>& files) {
    fs::path dir = root_ / name;
    Manifest m;
    m.releaseDate = date;
    for (const auto& [target, file, bytes] : files) {
      Write(dir / target / file, bytes);
      m.files.push_back({target, bytes.size(), Sha256Hex(bytes), file});
    }
    Write(dir / kManifestFileName, FormatManifest(m));
    return dir;
  }

  fs::path root_;
  BasesFolders folders_;
};

TEST_F(BasesTest, InstallsThenFindsNothingNew) {
  fs::path src = Source("v1", 1000, {{"core", "engine.bin", "E1"}, {"data", "rules.dat", "R1"}});
  TaskOutcome o = UpdateFromSource(src.string(), folders_, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(o.haveDate);
  EXPECT_EQ(o.releaseDate, 1000u);
  EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "engine.bin"), "E1");
  EXPECT_EQ(Read(fs::path(folders_.dataFolder) / "rules.dat"), "R1");
  std::uint64_t date = 0;
  ASSERT_TRUE(InstalledReleaseDate(folders_, &date));
  EXPECT_EQ(date, 1000u);

  o = UpdateFromSource(src.string(), folders_, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.releaseDate, 1000u);
}

TEST_F(BasesTest, NewDateAloneIsAChange) {
  UpdateFromSource(Source("v1", 1000, {{"core", "a", "A"}}).string(), folders_, "");
  TaskOutcome o = UpdateFromSource(Source("v2", 2000, {{"core", "a", "A"}}).string(), folders_, "");
  EXPECT_EQ(o.status, 0);
  std::uint64_t date = 0;
  ASSERT_TRUE(InstalledReleaseDate(folders_, &date));
  EXPECT_EQ(date, 2000u);
}

TEST_F(BasesTest, ADamagedSourceInstallsNothing) {
  UpdateFromSource(Source("v1", 1000, {{"core", "a", "A1"}, {"data", "b", "B1"}}).string(), folders_, "");
  fs::path v2 = Source("v2", 2000, {{"core", "a", "A2"}, {"data", "b", "B2"}});
  for (const char* damage : {"size", "content", "missing"}) {
    SCOPED_TRACE(damage);
    fs::path bad = root_ / (std::string("bad_") + damage);
    fs::copy(v2, bad, fs::copy_options::recursive);
    if (std::string(damage) == "size") Write(bad / "data" / "b", "B2+");
    if (std::string(damage) == "content") Write(bad / "data" / "b", "X2");
    if (std::string(damage) == "missing") fs::remove(bad / "data" / "b");
    TaskOutcome o = UpdateFromSource(bad.string(), folders_, (root_ / "backup").string());
    EXPECT_EQ(o.status, -6);
    EXPECT_EQ(o.result, yra::kBasesCorrupted);
    EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "a"), "A1") << "the good file is not installed either";
    EXPECT_EQ(Read(fs::path(folders_.dataFolder) / "b"), "B1");
    EXPECT_FALSE(fs::exists(root_ / "backup"));
  }
}

TEST_F(BasesTest, MissingOrBadManifestIsNoSource) {
  TaskOutcome o = UpdateFromSource((root_ / "nowhere").string(), folders_, "");
  EXPECT_EQ(o.status, -4);
  EXPECT_EQ(o.result, yra::MakeResult(0xA0420002u));
  Write(root_ / "junk" / kManifestFileName, "hello\n");
  o = UpdateFromSource((root_ / "junk").string(), folders_, "");
  EXPECT_EQ(o.result, yra::MakeResult(0xA0420002u));
  EXPECT_EQ(UpdateFromSource((root_ / "junk").string(), BasesFolders{"", folders_.dataFolder}, "").result,
            yra::kInvalidArgument);
}

TEST_F(BasesTest, BackupThenRestore) {
  const std::string backup = (root_ / "backup").string();
  UpdateFromSource(Source("v1", 1000, {{"core", "a", "A1"}, {"core", "same", "S"}}).string(), folders_, backup);
  // The first install had nothing to keep: every file is noted as absent.
  TaskOutcome o = UpdateFromSource(
      Source("v2", 2000, {{"core", "a", "A2"}, {"core", "same", "S"}, {"data", "new", "N"}}).string(), folders_,
      backup);
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(Read(fs::path(backup) / "core" / "a"), "A1");
  EXPECT_FALSE(fs::exists(fs::path(backup) / "core" / "same")) << "unchanged files are not copied";
  BackupManifest listing;
  std::string error;
  ASSERT_TRUE(ParseBackupManifest(Read(fs::path(backup) / kBackupManifestFileName), &listing, &error)) << error;
  EXPECT_EQ(listing.files.size(), 3u);  // a, new, release_date.txt

  o = RestoreFromBackup(folders_, backup);
  EXPECT_EQ(o.result, 0) << o.detail;
  EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "a"), "A1");
  EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "same"), "S");
  EXPECT_FALSE(fs::exists(fs::path(folders_.dataFolder) / "new"));
  std::uint64_t date = 0;
  ASSERT_TRUE(InstalledReleaseDate(folders_, &date));
  EXPECT_EQ(date, 1000u);
}

TEST_F(BasesTest, NoValidBackupIsRefusedBeforeAnythingChanges) {
  const std::string backup = (root_ / "backup").string();
  const yra::result_t invalid = yra::MakeResult(0xA0420003u);
  EXPECT_EQ(RestoreFromBackup(folders_, "").result, invalid);
  EXPECT_EQ(RestoreFromBackup(folders_, backup).result, invalid);
  UpdateFromSource(Source("v1", 1000, {{"core", "a", "A1"}, {"core", "b", "B1"}}).string(), folders_, backup);
  UpdateFromSource(Source("v2", 2000, {{"core", "a", "A2"}, {"core", "b", "B2"}}).string(), folders_, backup);
  Write(fs::path(backup) / "core" / "b", "damaged");
  EXPECT_EQ(RestoreFromBackup(folders_, backup).result, invalid);
  EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "a"), "A2");
  Write(fs::path(backup) / kBackupManifestFileName, "ZEP-UPDATE-BACKUP 1\nabsent core /etc/passwd\n");
  EXPECT_EQ(RestoreFromBackup(folders_, backup).result, invalid);
}

// The data folder becomes a link to nowhere: reading there finds nothing, and
// writing there fails, after the core files have been written.
void BreakDataFolder(const BasesFolders& folders) {
  fs::remove_all(folders.dataFolder);
  fs::create_directory_symlink(fs::path(folders.dataFolder).parent_path() / "gone" / "data", folders.dataFolder);
}

TEST_F(BasesTest, AnInstallThatFailsPartWayPutsBackWhatItReplaced) {
  UpdateFromSource(Source("v1", 1000, {{"core", "a", "A1"}, {"data", "b", "B1"}}).string(), folders_, "");
  BreakDataFolder(folders_);
  TaskOutcome o = UpdateFromSource(
      Source("v2", 2000, {{"core", "a", "A2"}, {"core", "n", "N"}, {"data", "b", "B2"}}).string(), folders_, "");
  EXPECT_EQ(o.status, -3);
  EXPECT_TRUE(yra::Failed(o.result));
  EXPECT_NE(o.detail.find("earlier files put back"), std::string::npos) << o.detail;
  EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "a"), "A1") << "not half the old set and half the new";
  EXPECT_FALSE(fs::exists(fs::path(folders_.baseFolder) / "n")) << "a file the set did not have is taken away";
}

TEST_F(BasesTest, ARestoreThatFailsPartWayPutsBackWhatItReplaced) {
  const std::string backup = (root_ / "backup").string();
  UpdateFromSource(Source("v1", 1000, {{"core", "a", "A1"}, {"data", "b", "B1"}}).string(), folders_, backup);
  ASSERT_EQ(
      UpdateFromSource(Source("v2", 2000, {{"core", "a", "A2"}, {"data", "b", "B2"}}).string(), folders_, backup)
          .status,
      0);
  BreakDataFolder(folders_);
  TaskOutcome o = RestoreFromBackup(folders_, backup);
  EXPECT_EQ(o.status, -3);
  EXPECT_TRUE(yra::Failed(o.result));
  EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "a"), "A2");
  // The backup is still whole: once the folder is back, the restore goes through.
  fs::remove(folders_.dataFolder);
  fs::create_directories(folders_.dataFolder);
  o = RestoreFromBackup(folders_, backup);
  EXPECT_EQ(o.result, 0) << o.detail;
  EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "a"), "A1");
  EXPECT_EQ(Read(fs::path(folders_.dataFolder) / "b"), "B1");
}

TEST_F(BasesTest, AnUpdateThatFailsKeepsThePreviousBackup) {
  const std::string backup = (root_ / "backup").string();
  UpdateFromSource(Source("v0", 500, {{"core", "a", "A0"}, {"data", "b", "B0"}}).string(), folders_, backup);
  ASSERT_EQ(
      UpdateFromSource(Source("v1", 1000, {{"core", "a", "A1"}, {"data", "b", "B1"}}).string(), folders_, backup)
          .status,
      0);
  BreakDataFolder(folders_);
  TaskOutcome o =
      UpdateFromSource(Source("v2", 2000, {{"core", "a", "A2"}, {"data", "b", "B2"}}).string(), folders_, backup);
  EXPECT_EQ(o.status, -3);
  EXPECT_NE(o.detail.find("previous backup files put back"), std::string::npos) << o.detail;
  EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "a"), "A1");
  // A rollback still goes to the set before the last good update, not to
  // a copy of the set the failed update found.
  fs::remove(folders_.dataFolder);
  fs::create_directories(folders_.dataFolder);
  o = RestoreFromBackup(folders_, backup);
  EXPECT_EQ(o.result, 0) << o.detail;
  EXPECT_EQ(Read(fs::path(folders_.baseFolder) / "a"), "A0");
  EXPECT_EQ(Read(fs::path(folders_.dataFolder) / "b"), "B0");
}

TEST_F(BasesTest, ASourceFileLargerThanListedIsRefused) {
  fs::path src = Source("v1", 1000, {{"core", "a", "A1"}});
  Write(src / "core" / "a", std::string(1 << 20, 'x'));
  TaskOutcome o = UpdateFromSource(src.string(), folders_, "");
  EXPECT_EQ(o.status, -6);
  EXPECT_EQ(o.result, yra::kBasesCorrupted);
  EXPECT_FALSE(fs::exists(fs::path(folders_.baseFolder) / "a"));
}

}  // namespace
}  // namespace refresh
