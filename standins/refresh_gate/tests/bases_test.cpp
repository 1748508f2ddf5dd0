#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <platform/folder.h>
#include <zep_testing/file_text.h>

#include "bases.h"
#include "digest.h"
#include "journal.h"
#include "manifest.h"

namespace refresh {
namespace {

namespace fs = std::filesystem;

using zep_testing::ReadFile;
using zep_testing::WriteFile;

// Everything under a folder, links and special files as what they are, so a
// test can tell that nothing there was written, read into or replaced.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto status = e.symlink_status();
    std::string what;
    if (fs::is_symlink(status))
      what = "link:" + fs::read_symlink(e.path()).string();
    else if (fs::is_regular_file(status))
      what = "file:" + ReadFile(e.path()) + ":" + std::to_string(static_cast<int>(status.permissions()));
    else if (fs::is_directory(status))
      what = "folder";
    else
      what = "special";
    entries[fs::relative(e.path(), root).string()] = what;
  }
  return entries;
}

// The library's temporary files and journal left anywhere below `root` (the
// room it keeps for a restore's journal is no leftover).
std::vector<std::string> Leftovers(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".refresh", 0) == 0 && name != refresh::kJournalRoomName) found.push_back(e.path().string());
  }
  return found;
}

// Runs `work` with a deadline: a hang fails the test instead of stopping it.
template <class Work>
auto WithDeadline(Work work) {
  auto result = std::async(std::launch::async, work);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within the deadline";
    std::_Exit(1);  // a thread stuck in a system call cannot be joined
  }
  return result.get();
}

class BasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new folder of this run only, never one left by an earlier run.
    std::string pattern = (fs::temp_directory_path() / "refresh_bases_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    root_ = pattern;
    folders_ = {(root_ / "bases" / "core").string(), (root_ / "bases" / "data").string()};
    backup_ = (root_ / "backup").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  using Files = std::vector<std::tuple<std::string, std::string, std::string>>;

  // A source folder: target/name -> bytes, with its manifest.
  fs::path Source(const std::string& name, std::uint64_t date, const Files& files) {
    fs::path dir = root_ / name;
    Manifest m;
    m.releaseDate = date;
    for (const auto& [target, file, bytes] : files) {
      WriteFile(dir / target / file, bytes);
      m.files.push_back({target, bytes.size(), Sha256Hex(bytes), file});
    }
    WriteFile(dir / kManifestFileName, FormatManifest(m));
    return dir;
  }

  TaskOutcome Update(const fs::path& source, const std::string& backup = "") {
    return WithDeadline([&] { return UpdateFromSource(source.string(), folders_, backup); });
  }

  std::string Core(const std::string& name) { return ReadFile(fs::path(folders_.baseFolder) / name); }
  std::string Data(const std::string& name) { return ReadFile(fs::path(folders_.dataFolder) / name); }
  std::uint64_t Date() {
    std::uint64_t date = 0;
    EXPECT_TRUE(InstalledReleaseDate(folders_, backup_, &date));
    return date;
  }
  // The folder of the backup generation the backup manifest names.
  fs::path Generation() {
    BackupManifest listing;
    std::string error;
    EXPECT_TRUE(ParseBackupManifest(ReadFile(fs::path(backup_) / kBackupManifestFileName), &listing, &error)) << error;
    return fs::path(backup_) / listing.generation;
  }

  fs::path root_;
  BasesFolders folders_;
  std::string backup_;
};

TEST_F(BasesTest, InstallsThenFindsNothingNew) {
  fs::path src = Source("v1", 1000, {{"core", "engine.bin", "E1"}, {"data", "rules.dat", "R1"}});
  TaskOutcome o = Update(src);
  EXPECT_EQ(o.status, 0) << o.detail;
  EXPECT_EQ(o.result, 0);
  EXPECT_TRUE(o.haveDate);
  EXPECT_EQ(o.releaseDate, 1000u);
  EXPECT_EQ(Core("engine.bin"), "E1");
  EXPECT_EQ(Data("rules.dat"), "R1");
  EXPECT_EQ(Date(), 1000u);

  o = Update(src);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.releaseDate, 1000u);
  EXPECT_TRUE(Leftovers(root_ / "bases").empty());
}

TEST_F(BasesTest, NewDateAloneIsAChange) {
  Update(Source("v1", 1000, {{"core", "a", "A"}}));
  TaskOutcome o = Update(Source("v2", 2000, {{"core", "a", "A"}}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(Date(), 2000u);
}

// The installed manifest names the release's own files: the same whether the
// release is installed first or over another set whose files stay beside it.
TEST_F(BasesTest, TheInstalledManifestIsTheReleasesOwnWhateverWasThereBefore) {
  const Files release = {{"core", "a", "A2"}, {"core", "same", "S"}};
  Update(Source("v1", 1000, {{"core", "a", "A1"}, {"core", "old", "O"}, {"core", "same", "S"}}));
  ASSERT_EQ(Update(Source("v2", 2000, release)).status, 0);
  EXPECT_EQ(Core("old"), "O") << "nothing is removed";
  const std::string over = Data(kReleaseManifestFileName);
  fs::remove_all(root_ / "bases");
  ASSERT_EQ(Update(root_ / "v2").status, 0);
  EXPECT_EQ(Data(kReleaseManifestFileName), over);
  Manifest manifest;
  std::string error;
  ASSERT_TRUE(ParseManifest(over, &manifest, &error)) << error;
  EXPECT_EQ(manifest.releaseDate, 2000u);
  EXPECT_EQ(manifest.files.size(), 2u);
  // Put back with the set before it, and gone with a first install's.
  ASSERT_EQ(Update(Source("v3", 3000, {{"core", "a", "A3"}}), backup_).status, 0);
  ASSERT_EQ(RestoreFromBackup(folders_, backup_).result, 0);
  EXPECT_EQ(Data(kReleaseManifestFileName), over);
}

// A fetch changes nothing in the bases: it copies into a folder of its own
// the files the bases lack, verified, and names the release as its install
// will (the same manifest of the release). The install of that copy moves
// the fetched files into place (the copy keeps nothing of the installed
// set), backs up what it replaces, and keeps what the bases hold already. Fetched into bases that a later run changed, it
// installs nothing and asks for another fetch; a stop ends a fetch.
TEST_F(BasesTest, AFetchedCopyIsInstalledByLinksOrFetchedAgain) {
  const fs::path v1 = Source("v1", 1000, {{"core", "a", "A1"}, {"core", "same", "S"}, {"data", "b", "B1"}});
  const fs::path v2 = Source("v2", 2000, {{"core", "a", "A2"}, {"core", "same", "S"}, {"data", "b", "B2"}});
  const fs::path v3 = Source("v3", 3000, {{"core", "a", "A3"}, {"core", "same", "S3"}, {"data", "b", "B3"}});
  struct Row {
    const char* name;
    bool changedSince;  // another run installs v3 between the fetch and the install
  };
  for (const Row& row : {Row{"the bases as fetched", false}, Row{"the bases changed since the fetch", true}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_ / "bases");
    fs::remove_all(backup_);
    ASSERT_EQ(Update(v1, backup_).status, 0);
    const fs::path fetched = root_ / "fetched";
    fs::remove_all(fetched);
    fs::create_directories(fetched);
    const auto basesBefore = Snapshot(root_ / "bases");
    const TaskOutcome f = WithDeadline([&] { return FetchFromSource(v2.string(), folders_, fetched.string()); });
    ASSERT_EQ(f.status, 0) << f.detail;
    EXPECT_EQ(f.releaseDate, 2000u);
    EXPECT_EQ(Snapshot(root_ / "bases"), basesBefore) << "a fetch changes nothing in the bases";
    EXPECT_EQ(ReadFile(fetched / "core" / "a"), "A2");
    EXPECT_FALSE(fs::exists(fetched / "core" / "same")) << "what the bases hold is not fetched";
    EXPECT_EQ(ReadFile(fetched / kManifestFileName), ReadFile(v2 / kManifestFileName));
    if (row.changedSince) {
      ASSERT_EQ(Update(v3, backup_).status, 0);
    }
    struct stat fetchedStat {};
    ASSERT_EQ(::stat((fetched / "core" / "a").c_str(), &fetchedStat), 0);
    const auto changed = Snapshot(root_ / "bases");
    const TaskOutcome i = WithDeadline(
        [&] { return UpdateFromSource(fetched.string(), folders_, backup_, {}, true, true); });
    if (row.changedSince) {
      EXPECT_EQ(i.status, -4) << i.detail;
      EXPECT_TRUE(i.fetchAgain);
      EXPECT_EQ(Snapshot(root_ / "bases"), changed) << "nothing is installed from a copy the bases changed under";
      EXPECT_TRUE(Leftovers(root_ / "bases").empty());
      continue;
    }
    ASSERT_EQ(i.status, 0) << i.detail;
    EXPECT_EQ(Core("a") + Core("same") + Data("b"), "A2SB2");
    EXPECT_EQ(Data(kReleaseManifestFileName), ReadFile(fetched / "data" / kReleaseManifestFileName))
        << "the copy names the release as the set in place does";
    struct stat installed {};
    ASSERT_EQ(::stat((fs::path(folders_.baseFolder) / "a").c_str(), &installed), 0);
    EXPECT_EQ(installed.st_ino, fetchedStat.st_ino) << "moved into place, not copied";
    EXPECT_EQ(installed.st_nlink, 1u) << "the copy keeps nothing of the installed set";
    EXPECT_EQ(ReadFile(Generation() / "core" / "a"), "A1") << "what it replaced is backed up";
    EXPECT_EQ(Date(), 2000u);
  }
  const fs::path stopped = root_ / "stopped";
  fs::create_directories(stopped);
  const TaskOutcome s = WithDeadline(
      [&] { return FetchFromSource(v2.string(), folders_, stopped.string(), [] { return true; }); });
  EXPECT_EQ(s.status, -5);
  EXPECT_EQ(s.result, yra::kOperationCancelled);
  EXPECT_FALSE(fs::exists(stopped / kManifestFileName)) << "a stopped fetch is no whole copy";
}

TEST_F(BasesTest, ADamagedSourceInstallsNothing) {
  Update(Source("v1", 1000, {{"core", "a", "A1"}, {"data", "b", "B1"}}), backup_);
  fs::path v2 = Source("v2", 2000, {{"core", "a", "A2"}, {"data", "b", "B2"}});
  const auto backupBefore = Snapshot(backup_);
  for (const char* damage : {"size", "content", "missing", "longer"}) {
    SCOPED_TRACE(damage);
    fs::path bad = root_ / (std::string("bad_") + damage);
    fs::copy(v2, bad, fs::copy_options::recursive);
    if (std::string(damage) == "size") WriteFile(bad / "data" / "b", "B2+");
    if (std::string(damage) == "content") WriteFile(bad / "data" / "b", "X2");
    if (std::string(damage) == "missing") fs::remove(bad / "data" / "b");
    if (std::string(damage) == "longer") WriteFile(bad / "data" / "b", std::string(1 << 20, 'x'));
    TaskOutcome o = Update(bad, backup_);
    EXPECT_EQ(o.status, -6) << o.detail;
    EXPECT_EQ(o.result, yra::kBasesCorrupted);
    EXPECT_EQ(Core("a"), "A1") << "the good file is not installed either";
    EXPECT_EQ(Data("b"), "B1");
    EXPECT_EQ(Snapshot(backup_), backupBefore) << "the backup is as it was";
    EXPECT_TRUE(Leftovers(root_ / "bases").empty());
  }
}

TEST_F(BasesTest, MissingOrBadManifestIsNoSource) {
  // Each refusal says which folder and why: a newcomer's first update often
  // names the wrong folder.
  // A folder that is missing or a file in its place has the code of what is
  // wrong (file not found, invalid argument); a folder that holds no update
  // is no source.
  fs::create_directories(root_ / "installed" / "core");
  WriteFile(root_ / "a-file", "not a folder");
  const struct Case {
    fs::path folder;
    yra::result_t result;
    std::string detail;
  } cases[] = {
      {root_ / "nowhere", yra::MakeResult(0x80010102u),
       "the update source folder " + (root_ / "nowhere").string() + " does not exist"},
      {root_ / "a-file", yra::kInvalidArgument, "the update source " + (root_ / "a-file").string() + " is not a folder"},
      {root_ / "installed", yra::MakeResult(0xA0420002u),
       (root_ / "installed").string() +
           " is not an update source: it holds no manifest.txt (an update source is what "
           "zep-update-folder build writes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const TaskOutcome refused = Update(c.folder);
    EXPECT_EQ(refused.status, -4);
    EXPECT_EQ(refused.result, c.result);
    EXPECT_EQ(refused.detail, c.detail);
  }
  TaskOutcome o = Update(root_ / "nowhere");
  WriteFile(root_ / "junk" / kManifestFileName, "hello\n");
  o = Update(root_ / "junk");
  EXPECT_EQ(o.result, yra::MakeResult(0xA0420002u));
  EXPECT_EQ(UpdateFromSource((root_ / "junk").string(), BasesFolders{"", folders_.dataFolder}, "").result,
            yra::kInvalidArgument);
  EXPECT_FALSE(fs::exists(root_ / "bases")) << "a source refused is refused before the bases are touched";
}

TEST_F(BasesTest, BackupGenerationThenRestore) {
  Update(Source("v1", 1000, {{"core", "a", "A1"}, {"core", "same", "S"}}), backup_);
  const fs::path first = Generation();
  TaskOutcome o = Update(Source("v2", 2000, {{"core", "a", "A2"}, {"core", "same", "S"}, {"data", "new", "N"}}),
                         backup_);
  ASSERT_EQ(o.status, 0) << o.detail;
  const fs::path generation = Generation();
  EXPECT_NE(generation, first);
  EXPECT_FALSE(fs::exists(first)) << "the previous generation goes once the new one is in place";
  EXPECT_EQ(ReadFile(generation / "core" / "a"), "A1");
  EXPECT_FALSE(fs::exists(generation / "core" / "same")) << "unchanged files are not kept";
  BackupManifest listing;
  std::string error;
  ASSERT_TRUE(ParseBackupManifest(ReadFile(fs::path(backup_) / kBackupManifestFileName), &listing, &error)) << error;
  EXPECT_EQ(listing.files.size(), 4u);  // a, new, release_date.txt, release_manifest.txt

  o = RestoreFromBackup(folders_, backup_);
  EXPECT_EQ(o.result, 0) << o.detail;
  EXPECT_EQ(Core("a"), "A1");
  EXPECT_EQ(Core("same"), "S");
  EXPECT_FALSE(fs::exists(fs::path(folders_.dataFolder) / "new"));
  EXPECT_EQ(Date(), 1000u);
  EXPECT_EQ(ReadFile(generation / "core" / "a"), "A1") << "the backup stays as it is";
  EXPECT_TRUE(Leftovers(root_).empty());
}

// On one file system a restore puts the backup's own files back (hard links),
// so it needs no room for them; the backup keeps them too.
TEST_F(BasesTest, ARestoreOnOneFileSystemLinksTheBackupsFilesBack) {
  Update(Source("v1", 1000, {{"core", "a", "A1"}, {"data", "b", "B1"}}), backup_);
  ASSERT_EQ(Update(Source("v2", 2000, {{"core", "a", "A2"}, {"data", "b", "B2"}}), backup_).status, 0);
  const fs::path generation = Generation();
  ASSERT_EQ(RestoreFromBackup(folders_, backup_).result, 0);
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::make_pair(st.st_dev, st.st_ino);
  };
  EXPECT_EQ(inode(fs::path(folders_.baseFolder) / "a"), inode(generation / "core" / "a"));
  EXPECT_EQ(inode(fs::path(folders_.dataFolder) / "b"), inode(generation / "data" / "b"));
  EXPECT_EQ(Core("a"), "A1");
  EXPECT_EQ(Data("b"), "B1");
  EXPECT_EQ(ReadFile(generation / "core" / "a"), "A1");
  EXPECT_EQ(Date(), 1000u);
  EXPECT_TRUE(Leftovers(root_).empty());
}

// The backup of a first install lists every file as absent: putting it back
// would leave no bases at all, so the installed set stays; the backup of the
// next update holds that set and brings it back.
TEST_F(BasesTest, ABackupOfAFirstInstallKeepsTheBasesInPlace) {
  ASSERT_EQ(Update(Source("v1", 1000, {{"core", "a", "A1"}, {"data", "b", "B1"}}), backup_).status, 0);
  TaskOutcome o = RestoreFromBackup(folders_, backup_);
  EXPECT_EQ(o.status, 1) << o.detail;
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(Core("a"), "A1");
  EXPECT_EQ(Data("b"), "B1");
  EXPECT_EQ(Date(), 1000u);

  ASSERT_EQ(Update(Source("v2", 2000, {{"core", "a", "A2"}, {"data", "b", "B2"}, {"data", "c", "C2"}}), backup_).status,
            0);
  o = RestoreFromBackup(folders_, backup_);
  EXPECT_EQ(o.result, 0) << o.detail;
  EXPECT_EQ(Core("a"), "A1");
  EXPECT_EQ(Data("b"), "B1");
  EXPECT_FALSE(fs::exists(fs::path(folders_.dataFolder) / "c"));
  EXPECT_EQ(Date(), 1000u);
  EXPECT_TRUE(Leftovers(root_).empty());
}

TEST_F(BasesTest, ABackupOfTheFirstFormIsStillRestored) {
  Update(Source("v2", 2000, {{"core", "a", "A2"}, {"data", "n", "N"}}));
  WriteFile(fs::path(backup_) / "core" / "a", "A1");
  WriteFile(fs::path(backup_) / kBackupManifestFileName,
        "ZEP-UPDATE-BACKUP 1\npresent core 2 " + Sha256Hex("A1") + " a\nabsent data n\n");
  TaskOutcome o = RestoreFromBackup(folders_, backup_);
  EXPECT_EQ(o.result, 0) << o.detail;
  EXPECT_EQ(Core("a"), "A1");
  EXPECT_FALSE(fs::exists(fs::path(folders_.dataFolder) / "n"));
}

TEST_F(BasesTest, NoValidBackupIsRefusedBeforeAnythingChanges) {
  const yra::result_t invalid = yra::MakeResult(0xA0420003u);
  EXPECT_EQ(RestoreFromBackup(folders_, "").result, invalid);
  EXPECT_EQ(RestoreFromBackup(folders_, backup_).result, invalid);
  Update(Source("v1", 1000, {{"core", "a", "A1"}, {"core", "b", "B1"}}), backup_);
  Update(Source("v2", 2000, {{"core", "a", "A2"}, {"core", "b", "B2"}}), backup_);
  const fs::path kept = Generation() / "core" / "b";
  fs::remove(kept);  // a hard link: write a new file, not through it
  WriteFile(kept, "damaged");
  EXPECT_EQ(RestoreFromBackup(folders_, backup_).result, invalid);
  EXPECT_EQ(Core("a"), "A2");
  EXPECT_EQ(Core("b"), "B2");
  EXPECT_TRUE(Leftovers(root_ / "bases").empty());
  WriteFile(fs::path(backup_) / kBackupManifestFileName, "ZEP-UPDATE-BACKUP 1\nabsent core /etc/passwd\n");
  EXPECT_EQ(RestoreFromBackup(folders_, backup_).result, invalid);
}

TEST_F(BasesTest, AnUpdateThatFailsKeepsThePreviousBackup) {
  Update(Source("v0", 500, {{"core", "a", "A0"}, {"data", "b", "B0"}}), backup_);
  ASSERT_EQ(Update(Source("v1", 1000, {{"core", "a", "A1"}, {"data", "b", "B1"}}), backup_).status, 0);
  const auto backupBefore = Snapshot(backup_);
  // A folder where a file of the new set goes: refused before anything changes.
  fs::create_directories(fs::path(folders_.dataFolder) / "c");
  TaskOutcome o = Update(Source("v2", 2000, {{"core", "a", "A2"}, {"data", "b", "B2"}, {"data", "c", "C2"}}), backup_);
  EXPECT_EQ(o.status, -3) << o.detail;
  EXPECT_EQ(Core("a"), "A1");
  EXPECT_EQ(Snapshot(backup_), backupBefore);
  fs::remove(fs::path(folders_.dataFolder) / "c");
  o = RestoreFromBackup(folders_, backup_);
  EXPECT_EQ(o.result, 0) << o.detail;
  EXPECT_EQ(Core("a"), "A0") << "a rollback still reaches the set before the last good update";
  EXPECT_EQ(Data("b"), "B0");
  EXPECT_TRUE(Leftovers(root_).empty());
}

TEST_F(BasesTest, PermissionsOfReplacedFilesAreKept) {
  Update(Source("v1", 1000, {{"core", "a", "A1"}}), backup_);
  fs::permissions(fs::path(folders_.baseFolder) / "a", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(Update(Source("v2", 2000, {{"core", "a", "A2"}}), backup_).status, 0);
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(fs::path(folders_.baseFolder) / "a").permissions() & fs::perms::all, ownerOnly);
  EXPECT_EQ(fs::status(Generation() / "core" / "a").permissions() & fs::perms::all, ownerOnly)
      << "a file only its owner reads is not kept readable by all";
  ASSERT_EQ(RestoreFromBackup(folders_, backup_).result, 0);
  EXPECT_EQ(fs::status(fs::path(folders_.baseFolder) / "a").permissions() & fs::perms::all, ownerOnly);
}

// The digest a file keeps from its install is not trusted once the file was
// changed in place: same size, other bytes, a new modification time.
TEST_F(BasesTest, AFileChangedInPlaceIsNotTakenAsUnchanged) {
  Update(Source("v1", 1000, {{"core", "a", "A1"}, {"core", "b", "B1"}}), backup_);
  const fs::path a = fs::path(folders_.baseFolder) / "a";
  const auto installedAt = fs::last_write_time(a);
  {
    std::fstream inPlace(a, std::ios::in | std::ios::out | std::ios::binary);
    inPlace << "X1";
  }
  fs::last_write_time(a, installedAt + std::chrono::seconds(1));
  TaskOutcome o = Update(Source("v2", 2000, {{"core", "a", "A1"}, {"core", "b", "B2"}}), backup_);
  EXPECT_EQ(o.status, 0) << o.detail;
  EXPECT_EQ(Core("a"), "A1") << "the changed file is put right";
  BackupManifest kept;
  std::string error;
  ASSERT_TRUE(ParseBackupManifest(ReadFile(fs::path(backup_) / kBackupManifestFileName), &kept, &error)) << error;
  for (const BackupEntry& e : kept.files)
    if (e.name == "a") {
      EXPECT_EQ(e.sha256, Sha256Hex("X1")) << "the backup lists what the file held";
    }
  ASSERT_EQ(RestoreFromBackup(folders_, backup_).result, 0);
  EXPECT_EQ(Core("a") + Core("b"), "X1B1");
}

// --- what a killed run leaves --------------------------------------------------------

// The state a run leaves when killed after its journal was in place: some
// files renamed already, the others whole under their temporary names.
TEST_F(BasesTest, AJournalFoundIsFinishedByWhicheverRunComesNext) {
  using Run = std::function<void()>;
  const std::pair<const char*, Run> runs[] = {
      {"date", [&] { EXPECT_EQ(Date(), 2000u); }},
      {"update", [&] { EXPECT_EQ(Update(root_ / "v2", backup_).status, 1); }},
      {"load", [&] { EXPECT_NE(FinishEarlierWork(folders_, backup_), ""); }},
  };
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    fs::remove_all(root_ / "bases");
    fs::remove_all(backup_);
    Update(Source("v0", 500, {{"core", "a", "A0"}, {"core", "b", "B0"}, {"data", "c", "C0"}}), backup_);
    ASSERT_EQ(Update(Source("v1", 1000, {{"core", "a", "A1"}, {"core", "b", "B1"}, {"data", "c", "C1"}}), backup_)
                  .status,
              0);
    Source("v2", 2000, {{"core", "a", "A2"}, {"core", "b", "B2"}, {"data", "c", "C2"}});
    const fs::path core = folders_.baseFolder, data = folders_.dataFolder;
    // The new generation of the backup, whole, with its manifest waiting.
    const std::string generation = "gen-00000000000000aa";
    WriteFile(fs::path(backup_) / generation / "core" / "a", "A1");
    WriteFile(fs::path(backup_) / generation / "core" / "b", "B1");
    WriteFile(fs::path(backup_) / generation / "data" / "c", "C1");
    BackupManifest kept;
    kept.generation = generation;
    for (const auto& [t, n, bytes] : Files{{"core", "a", "A1"}, {"core", "b", "B1"}, {"data", "c", "C1"}})
      kept.files.push_back({true, t, bytes.size(), Sha256Hex(bytes), n});
    kept.files.push_back({true, "data", 5, Sha256Hex("1000\n"), kReleaseDateFileName});
    WriteFile(fs::path(backup_) / generation / "data" / kReleaseDateFileName, "1000\n");
    // The releases' own manifests, as the installs keep them.
    const auto installed = [&](const char* release) {
      Manifest manifest;
      std::string error;
      EXPECT_TRUE(ParseManifest(ReadFile(root_ / release / kManifestFileName), &manifest, &error)) << error;
      return FormatManifest(manifest);
    };
    const std::string v1 = installed("v1"), v2 = installed("v2");
    kept.files.push_back({true, "data", v1.size(), Sha256Hex(v1), kReleaseManifestFileName});
    WriteFile(fs::path(backup_) / generation / "data" / kReleaseManifestFileName, v1);
    WriteFile(fs::path(backup_) / kBackupTempName, FormatBackupManifest(kept));
    // "a" was renamed before the kill; "b", "c" and the date were not.
    WriteFile(core / "a", "A2");
    WriteFile(core / ".refresh~1", "B2");
    WriteFile(data / ".refresh~2", "C2");
    WriteFile(data / ".refresh~3", "2000\n");
    WriteFile(data / ".refresh~4", v2);
    Journal journal;
    journal.haveDate = true;
    journal.releaseDate = 2000;
    journal.generation = generation;
    journal.backupFolder = backup_;
    journal.steps = {{true, "core", ".refresh~0", "a"},
                     {true, "core", ".refresh~1", "b"},
                     {true, "data", ".refresh~2", "c"},
                     {true, "data", ".refresh~3", kReleaseDateFileName},
                     {true, "data", ".refresh~4", kReleaseManifestFileName}};
    WriteFile(core / kJournalName, FormatJournal(journal));

    run();
    EXPECT_EQ(Core("a"), "A2");
    EXPECT_EQ(Core("b"), "B2");
    EXPECT_EQ(Data("c"), "C2");
    EXPECT_EQ(Date(), 2000u);
    EXPECT_EQ(Generation(), fs::path(backup_) / generation) << "the new backup is swapped in with the set";
    EXPECT_TRUE(Leftovers(root_ / "bases").empty());
    EXPECT_TRUE(Leftovers(backup_).empty());
    std::size_t generations = 0;
    for (const auto& e : fs::directory_iterator(backup_)) generations += e.is_directory();
    EXPECT_EQ(generations, 1u) << "the older generation went";
    ASSERT_EQ(RestoreFromBackup(folders_, backup_).result, 0);
    EXPECT_EQ(Core("a") + Core("b") + Data("c"), "A1B1C1");
  }
}

// A run killed before its journal: its temporary files and its half-made
// generation go; the bases and the backup are as they were.
TEST_F(BasesTest, LeftoversWithoutAJournalAreRemoved) {
  Update(Source("v0", 500, {{"core", "a", "A0"}}), backup_);
  ASSERT_EQ(Update(Source("v1", 1000, {{"core", "a", "A1"}}), backup_).status, 0);
  const fs::path current = Generation();
  WriteFile(fs::path(folders_.baseFolder) / ".refresh~0", "A2 half");
  WriteFile(fs::path(folders_.dataFolder) / ".refresh~1", "20");
  WriteFile(fs::path(folders_.baseFolder) / kJournalTempName, "ZEP-UPDATE-JOURNAL 1\nrena");
  WriteFile(fs::path(backup_) / "gen-00000000000000bb" / "core" / "a", "A1");
  WriteFile(fs::path(backup_) / kBackupTempName, "ZEP-UPDATE-BACKUP 2\n");
  EXPECT_NE(FinishEarlierWork(folders_, backup_), "x");
  EXPECT_EQ(Core("a"), "A1");
  EXPECT_EQ(Date(), 1000u);
  EXPECT_TRUE(Leftovers(root_).empty());
  EXPECT_FALSE(fs::exists(fs::path(backup_) / "gen-00000000000000bb"));
  EXPECT_EQ(Generation(), current);
  ASSERT_EQ(RestoreFromBackup(folders_, backup_).result, 0);
  EXPECT_EQ(Core("a"), "A0");
}

// While a run holds the bases, the date query does not wait: it answers the
// date that run has decided (its journal's), or the one in place.
TEST_F(BasesTest, TheDateIsAnsweredWithoutWaitingForARun) {
  Update(Source("v1", 1000, {{"core", "a", "A1"}}));
  platform::Folder held;
  ASSERT_EQ(platform::Folder::Open(folders_.baseFolder, &held), 0);
  ASSERT_EQ(held.Lock(true), 0);
  EXPECT_EQ(WithDeadline([&] { return Date(); }), 1000u);
  Journal journal;
  journal.haveDate = true;
  journal.releaseDate = 3000;
  WriteFile(fs::path(folders_.baseFolder) / kJournalName, FormatJournal(journal));
  EXPECT_EQ(WithDeadline([&] { return Date(); }), 3000u);
  EXPECT_EQ(FinishEarlierWork(folders_, backup_), "") << "nothing done while another run works";
  EXPECT_TRUE(fs::exists(fs::path(folders_.baseFolder) / kJournalName));
}

// Two updaters of one bases folder with different backup folders: the second
// waits for the first.
TEST_F(BasesTest, AnInstallWaitsForTheBasesLock) {
  platform::Folder held;
  fs::create_directories(folders_.dataFolder);
  ASSERT_EQ(platform::Folder::Open(folders_.dataFolder, &held), 0);
  ASSERT_EQ(held.Lock(true), 0);
  const fs::path v1 = Source("v1", 1000, {{"core", "a", "A1"}});
  auto running = std::async(std::launch::async, [&] { return UpdateFromSource(v1.string(), folders_, backup_); });
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(fs::path(folders_.baseFolder) / "a"));
  held.Close();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(running.get().status, 0);
  EXPECT_EQ(Core("a"), "A1");
}

// --- hostile folders: links and special files ---------------------------------------

// A source file that is a pipe, a device or a link is refused at once; so is
// a manifest that is one.
TEST_F(BasesTest, SourcesThatAreNotRegularFilesAreRefusedAtOnce) {
  Update(Source("v1", 1000, {{"core", "a", "A1"}}), backup_);
  WriteFile(root_ / "outside" / "secret", "secret");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::int32_t status;
  } cases[] = {
      {"pipe as a file", [](const fs::path& s) { ::mkfifo((s / "core" / "a").c_str(), 0600); }, -6},
      {"link to a device", [](const fs::path& s) { fs::create_symlink("/dev/zero", s / "core" / "a"); }, -6},
      {"link to a file", [&](const fs::path& s) { fs::create_symlink(root_ / "outside" / "secret", s / "core" / "a"); },
       -6},
      {"folder as a file", [](const fs::path& s) { fs::create_directory(s / "core" / "a"); }, -6},
      {"link as its folder",
       [&](const fs::path& s) {
         fs::rename(s / "core", root_ / "outside" / "core");
         fs::create_directory_symlink(root_ / "outside" / "core", s / "core");
       },
       -6},
      {"pipe as the manifest", [](const fs::path& s) { ::mkfifo((s / kManifestFileName).c_str(), 0600); }, -4},
      {"link as the manifest",
       [&](const fs::path& s) { fs::create_symlink(root_ / "outside" / "secret", s / kManifestFileName); }, -4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = Source("s" + std::to_string(n++), 2000, {{"core", "a", "A2"}});
    if (std::string(c.what).find("manifest") != std::string::npos) fs::remove(source / kManifestFileName);
    else if (std::string(c.what).find("its folder") == std::string::npos) fs::remove(source / "core" / "a");
    c.plant(source);
    const auto before = Snapshot(root_ / "bases");
    TaskOutcome o = Update(source, backup_);
    EXPECT_EQ(o.status, c.status) << o.detail;
    EXPECT_EQ(Snapshot(root_ / "bases"), before);
    fs::remove_all(root_ / "outside" / "core");
  }
}

// A sparse file as large as listed is streamed: memory stays small (the
// digest then refuses it). Measured in a child, whose peak is its own.
TEST_F(BasesTest, AHugeSourceFileIsStreamedNotHeldInMemory) {
  constexpr std::uint64_t kSize = 96u << 20;
  const fs::path source = Source("huge", 2000, {{"core", "small", "S"}});
  {
    std::ofstream(source / "core" / "huge");
  }
  fs::resize_file(source / "core" / "huge", kSize);
  Manifest m;
  m.releaseDate = 2000;
  m.files.push_back({"core", kSize, Sha256Hex("not the content"), "huge"});
  WriteFile(source / kManifestFileName, FormatManifest(m));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rusage before;
    ::getrusage(RUSAGE_SELF, &before);
    const TaskOutcome o = UpdateFromSource(source.string(), folders_, backup_);
    struct rusage after;
    ::getrusage(RUSAGE_SELF, &after);
    const long grewKiB = after.ru_maxrss - before.ru_maxrss;
    ::_exit(o.status == -6 && grewKiB < 16 * 1024 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused, with less than 16 MiB more memory";
  EXPECT_TRUE(Leftovers(root_ / "bases").empty());
}

// Links and special files planted in the bases and the backup: nothing
// outside is written, read into the backup or removed, and nothing hangs.
TEST_F(BasesTest, LinksAndSpecialFilesInTheBasesAndBackupAreNeverFollowed) {
  const fs::path outside = root_ / "outside";
  const auto core = [&] { return fs::path(folders_.baseFolder); };
  const auto data = [&] { return fs::path(folders_.dataFolder); };
  const auto linkInstead = [&](const fs::path& place, const fs::path& target) {
    fs::remove_all(place);
    fs::create_symlink(target, place);
  };
  const auto moveOutAndLink = [&](const fs::path& place, const char* name) {
    fs::rename(place, outside / name);
    fs::create_symlink(outside / name, place);
  };
  enum When { kBeforeUpdate, kBeforeRestore };
  struct Case {
    const char* place;
    When when;
    std::function<void()> plant;
    std::int32_t status;  // of the update to v2
    bool restoreWorks;    // of the rollback afterwards
    // What a and b hold after that rollback: a link or pipe the update
    // replaced was never read, so the rollback leaves no file in its place.
    const char* restored = "A1B1";
  } cases[] = {
      {"core folder", kBeforeUpdate, [&] { linkInstead(core(), outside / "folder"); }, -3, false},
      {"data folder", kBeforeUpdate, [&] { linkInstead(data(), outside / "folder"); }, -3, false},
      {"file replaced in core", kBeforeUpdate, [&] { linkInstead(core() / "a", outside / "secret"); }, 0, true, "B1"},
      {"file replaced in data", kBeforeUpdate, [&] { linkInstead(data() / "b", outside / "secret"); }, 0, true, "A1"},
      {"date file", kBeforeUpdate, [&] { linkInstead(data() / kReleaseDateFileName, outside / "secret"); }, 0, true},
      {"pipe at a file replaced", kBeforeUpdate, [&] {
         fs::remove(core() / "a");
         ::mkfifo((core() / "a").c_str(), 0600);
       }, 0, true, "B1"},
      {"journal", kBeforeUpdate, [&] { linkInstead(core() / kJournalName, outside / "journal"); }, 0, true},
      {"temporary file", kBeforeUpdate, [&] { linkInstead(core() / ".refresh~0", outside / "secret"); }, 0, true},
      {"backup folder", kBeforeUpdate, [&] { moveOutAndLink(backup_, "backup"); }, -3, false},
      {"backup manifest", kBeforeUpdate,
       [&] { moveOutAndLink(fs::path(backup_) / kBackupManifestFileName, "manifest"); }, 0, true},
      {"backup generation's data folder", kBeforeUpdate, [&] { moveOutAndLink(Generation() / "data", "gdata"); }, 0,
       true},
      {"backup folder at the rollback", kBeforeRestore, [&] { moveOutAndLink(backup_, "backup"); }, 0, false},
      {"backup manifest at the rollback", kBeforeRestore,
       [&] { moveOutAndLink(fs::path(backup_) / kBackupManifestFileName, "manifest"); }, 0, false},
      {"backup generation at the rollback", kBeforeRestore, [&] { moveOutAndLink(Generation(), "generation"); }, 0,
       false},
      {"backup generation's data folder at the rollback", kBeforeRestore,
       [&] { moveOutAndLink(Generation() / "data", "gdata"); }, 0, false},
      {"backup file at the rollback", kBeforeRestore,
       [&] { linkInstead(Generation() / "core" / "a", outside / "secret"); }, 0, false},
      {"pipe as a backup file at the rollback", kBeforeRestore, [&] {
         fs::remove(Generation() / "core" / "a");
         ::mkfifo((Generation() / "core" / "a").c_str(), 0600);
       }, 0, false},
  };
  // Every case starts from v1 installed over v0, with v0 in the backup.
  Update(Source("v0", 500, {{"core", "a", "A0"}, {"data", "b", "B0"}}), backup_);
  ASSERT_EQ(Update(Source("v1", 1000, {{"core", "a", "A1"}, {"data", "b", "B1"}}), backup_).status, 0);
  const fs::path v2 = Source("v2", 2000, {{"core", "a", "A2"}, {"data", "b", "B2"}});
  fs::rename(root_ / "bases", root_ / "start_bases");
  fs::rename(backup_, root_ / "start_backup");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    for (const char* name : {"bases", "backup", "outside"}) fs::remove_all(root_ / name);
    fs::copy(root_ / "start_bases", root_ / "bases", fs::copy_options::recursive);
    fs::copy(root_ / "start_backup", backup_, fs::copy_options::recursive);
    fs::create_directories(outside / "folder");
    WriteFile(outside / "secret", "secret");
    fs::permissions(outside / "secret", fs::perms::owner_read | fs::perms::owner_write);
    WriteFile(outside / "journal", "ZEP-UPDATE-JOURNAL 1\nremove core a\n");
    if (c.when == kBeforeUpdate) c.plant();
    auto outsideBefore = Snapshot(outside);

    const TaskOutcome o = Update(v2, backup_);
    EXPECT_EQ(o.status, c.status) << o.detail;
    if (o.status == 0) {
      EXPECT_EQ(Core("a") + Data("b"), "A2B2");
      EXPECT_EQ(Date(), 2000u);
      EXPECT_TRUE(Leftovers(root_ / "bases").empty());
    }
    if (c.when == kBeforeRestore) {
      EXPECT_EQ(Snapshot(outside), outsideBefore);
      c.plant();
      outsideBefore = Snapshot(outside);
    }
    const std::string before = fs::is_directory(core()) ? Core("a") + Data("b") : "";
    const TaskOutcome r = WithDeadline([&] { return RestoreFromBackup(folders_, backup_); });
    EXPECT_EQ(r.result == 0, c.restoreWorks) << r.detail;
    if (r.result == 0) {
      EXPECT_EQ(Core("a") + Data("b"), c.status == 0 ? c.restored : "A0B0");
    } else if (!before.empty()) {
      EXPECT_EQ(Core("a") + Data("b"), before) << "a refused rollback changes nothing";
    }
    EXPECT_EQ(Snapshot(outside), outsideBefore) << "nothing outside was written, replaced or removed";
    for (const char* name : {"bases", "backup"}) {
      for (const auto& e : fs::recursive_directory_iterator(root_ / name)) {
        if (e.is_regular_file() && !fs::is_symlink(e.symlink_status())) {
          EXPECT_NE(ReadFile(e.path()), "secret") << "an outside file was read in: " << e.path();
        }
      }
    }
  }
}

}  // namespace
}  // namespace refresh
