// Files written under a name someone may have planted: whatever stands at the
// name, nothing is written through it, nothing waits on it, and no
// temporary file stays.
#include "platform/new_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zep_testing/path_kinds.h>
#include <zep_testing/under_shim.h>

namespace {

namespace fs = std::filesystem;
using zep_testing::PathKind;

// Whether the run's file locks are those of a file system that refuses
// every lock: these tests run also under a test-only flock preloaded to
// behave so (ZEP_TEST_FLOCK "refuse"), and as an NFS client does ("nfs").
bool LocksRefused() {
  const char* mode = std::getenv("ZEP_TEST_FLOCK");
  return mode != nullptr && std::string(mode).rfind("refuse", 0) == 0;
}

bool LocksEmulated() {
  const char* mode = std::getenv("ZEP_TEST_FLOCK");
  return mode != nullptr && std::string(mode) == "nfs";
}

// A process id that no process has now: that of a child that ended.
pid_t EndedProcessId() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return child;
}

// Sets a file's last write an hour back: no process alive now with an id
// that was free a moment ago started before it.
void WrittenAnHourAgo(const std::string& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

class NewFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zep-new-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::create_directories(dir + "/aside");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string Victim() const { return dir + "/aside/victim"; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names of the folder (not the aside folder), sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename() != "aside") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  struct Planted {
    const char* name;
    std::function<bool(const std::string&)> plant;
    bool is_folder;
  };
  // Everything someone else may put at a name, a fresh victim behind the
  // links.
  std::vector<Planted> Plants() {
    const std::string victim = Victim();
    return {
        {"FIFO", [](const std::string& p) { return zep_testing::PlantPath(p, PathKind::kFifo); }, false},
        {"socket", [](const std::string& p) { return zep_testing::PlantPath(p, PathKind::kSocket); }, false},
        {"link to /dev/zero", [](const std::string& p) { return zep_testing::PlantPath(p, PathKind::kDevZeroLink); },
         false},
        {"link to a file", [victim](const std::string& p) { return ::symlink(victim.c_str(), p.c_str()) == 0; },
         false},
        {"dangling link",
         [this](const std::string& p) { return ::symlink((dir + "/aside/none").c_str(), p.c_str()) == 0; }, false},
        {"second name of a file", [victim](const std::string& p) { return ::link(victim.c_str(), p.c_str()) == 0; },
         false},
        {"folder", [](const std::string& p) { return zep_testing::PlantPath(p, PathKind::kFolder); }, true},
    };
  }
  void FreshVictim() const { std::ofstream(Victim(), std::ios::binary | std::ios::trunc) << "not for the writer"; }

  std::string dir;
};

TEST_F(NewFileTest, ANewFileIsMadeOnlyWhereNothingStands) {
  platform::File file;
  ASSERT_EQ(platform::CreateNewFile(Path("fresh"), 0600, &file), 0);
  std::size_t done = 0;
  ASSERT_EQ(file.Write("abc", 3, &done), 0);
  file.Close();
  EXPECT_EQ(Slurp(Path("fresh")), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(Path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::CreateNewFile(Path("fresh"), 0600, &file), EEXIST);
  EXPECT_EQ(platform::CreateNewFile(Path("missing/f"), 0600, &file), ENOENT);
  EXPECT_EQ(platform::CreateNewFile("", 0600, &file), ENOENT);

  for (const Planted& p : Plants()) {
    SCOPED_TRACE(p.name);
    FreshVictim();
    const std::string path = Path("planted");
    fs::remove_all(path);
    ASSERT_TRUE(p.plant(path));
    platform::Error e = 0;
    ASSERT_TRUE(zep_testing::ReturnsWithin(
        zep_testing::kHangLimit, [&] { e = platform::CreateNewFile(path, 0600, &file); }, {path}));
    EXPECT_EQ(e, EEXIST);
    EXPECT_EQ(Slurp(Victim()), "not for the writer");
    EXPECT_FALSE(fs::exists(dir + "/aside/none"));
  }
}

TEST_F(NewFileTest, AReplacingFileTakesTheNameOfWhateverStandsThere) {
  for (const Planted& p : Plants()) {
    SCOPED_TRACE(p.name);
    FreshVictim();
    const std::string path = Path("dump");
    fs::remove_all(path);
    ASSERT_TRUE(p.plant(path));
    platform::Error e = -1;
    ASSERT_TRUE(zep_testing::ReturnsWithin(
        zep_testing::kHangLimit, [&] { e = platform::ReplaceFileWith(path, "new content", 11, 0600, false); },
        {path}));
    EXPECT_EQ(Slurp(Victim()), "not for the writer");
    EXPECT_FALSE(fs::exists(dir + "/aside/none"));
    if (p.is_folder) {
      EXPECT_NE(e, 0);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
    } else {
      EXPECT_EQ(e, 0);
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_EQ(Slurp(path), "new content");
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"dump"});
  }
  // With syncing, as the atomic write does.
  ASSERT_EQ(platform::ReplaceFileWith(Path("synced"), "x", 1, 0640, true), 0);
  EXPECT_EQ(Slurp(Path("synced")), "x");
  EXPECT_EQ(platform::ReplaceFileWith(Path("missing/f"), "x", 1, 0600, false), ENOENT);
  EXPECT_EQ(platform::ReplaceFileWith(dir + "/", "x", 1, 0600, false), EINVAL);
}

TEST_F(NewFileTest, AnUncommittedFileLeavesNothingAndTheNameKeepsItsFile) {
  std::ofstream(Path("kept"), std::ios::binary) << "old";
  {
    platform::ReplacingFile replacing;
    ASSERT_EQ(replacing.Create(Path("kept"), 0600), 0);
    std::size_t done = 0;
    ASSERT_EQ(replacing.file().Write("new", 3, &done), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"kept", fs::path(replacing.temporary_path()).filename().string()}));
  }  // destroyed without a commit
  EXPECT_EQ(Names(), std::vector<std::string>{"kept"});
  EXPECT_EQ(Slurp(Path("kept")), "old");

  platform::ReplacingFile replacing;
  ASSERT_EQ(replacing.Create(Path("kept"), 0600), 0);
  replacing.Abandon();
  EXPECT_EQ(replacing.Commit(false), EBADF);
  ASSERT_EQ(replacing.Create(Path("kept"), 0600), 0);
  ASSERT_EQ(replacing.Commit(false), 0);
  EXPECT_EQ(replacing.Commit(false), EBADF);  // once only
  // The descriptor stays open after the commit, on the file now named.
  std::size_t done = 0;
  ASSERT_EQ(replacing.file().Write("late", 4, &done), 0);
  EXPECT_EQ(Slurp(Path("kept")), "late");
  EXPECT_EQ(Names(), std::vector<std::string>{"kept"});
}

// Many writers replacing one name at once: the name always holds one whole
// file, and no temporary file stays.
TEST_F(NewFileTest, ReplacementsOfOneNameAtOnceLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string text(4096 + t, static_cast<char>('a' + t));
      for (int round = 0; round < 100; ++round)
        if (platform::ReplaceFileWith(Path("shared"), text.data(), text.size(), 0600, false) != 0) ++failures;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string text = Slurp(Path("shared"));
  ASSERT_GE(text.size(), 4096u);
  EXPECT_EQ(text, std::string(text.size(), text[0]));
  EXPECT_EQ(text.size(), 4096u + static_cast<std::size_t>(text[0] - 'a'));
  EXPECT_EQ(Names(), std::vector<std::string>{"shared"});
}

TEST_F(NewFileTest, AnAppendFileKeepsOnlyAPlainFileOfItsOwn) {
  platform::File file;
  std::size_t done = 0;
  // Missing: made. Own plain file: appended to. Truncate: a new empty file.
  ASSERT_EQ(platform::OpenAppendFile(Path("log"), false, 0640, &file), 0);
  ASSERT_EQ(file.Write("one\n", 4, &done), 0);
  ASSERT_EQ(platform::OpenAppendFile(Path("log"), false, 0640, &file), 0);
  ASSERT_EQ(file.Write("two\n", 4, &done), 0);
  EXPECT_EQ(Slurp(Path("log")), "one\ntwo\n");
  ASSERT_EQ(platform::OpenAppendFile(Path("log"), true, 0640, &file), 0);
  ASSERT_EQ(file.Write("three\n", 6, &done), 0);
  EXPECT_EQ(Slurp(Path("log")), "three\n");
  // Appends go to the end even after someone else wrote there.
  std::ofstream(Path("log"), std::ios::app) << "other\n";
  ASSERT_EQ(file.Write("four\n", 5, &done), 0);
  EXPECT_EQ(Slurp(Path("log")), "three\nother\nfour\n");

  for (const Planted& p : Plants()) {
    for (const bool truncate : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (truncate ? ", truncating" : ""));
      FreshVictim();
      const std::string path = Path("log");
      fs::remove_all(path);
      ASSERT_TRUE(p.plant(path));
      platform::Error e = -1;
      ASSERT_TRUE(zep_testing::ReturnsWithin(
          zep_testing::kHangLimit, [&] { e = platform::OpenAppendFile(path, truncate, 0640, &file); }, {path}));
      EXPECT_EQ(Slurp(Victim()), "not for the writer");
      EXPECT_FALSE(fs::exists(dir + "/aside/none"));
      if (p.is_folder) {
        EXPECT_NE(e, 0);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
      } else {
        ASSERT_EQ(e, 0);
        ASSERT_EQ(file.Write("line\n", 5, &done), 0);
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(Slurp(path), "line\n");
        EXPECT_EQ(Slurp(Victim()), "not for the writer");
      }
      EXPECT_EQ(Names(), std::vector<std::string>{"log"});
    }
  }

  // A FIFO that someone holds open for reading is no log either.
  const std::string path = Path("log");
  ASSERT_TRUE(zep_testing::PlantPath(path, PathKind::kFifo));
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(platform::OpenAppendFile(path, false, 0640, &file), 0);
  ASSERT_EQ(file.Write("line\n", 5, &done), 0);
  EXPECT_EQ(Slurp(path), "line\n");
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing reached the FIFO
  ::close(reader);
}

// A file in the making is held from its creation until its maker finishes,
// whether the maker is this process or another: RemoveAbandonedFiles leaves
// it, and takes it once the maker finished without removing it or ended
// (killed while it held it). Nothing else goes: other names, nor under the
// prefix a folder, a link (or what it points at) or a FIFO.
TEST_F(NewFileTest, OnlyFilesThatNoMakerHoldsAreTakenForLeftOver) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    platform::HeldNewFile held;
    const char made = held.Create(Path("part.child"), 0644) == 0 ? 'y' : 'n';
    if (::write(ready[1], &made, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  // Ended on every path, a failed assertion's included.
  struct Reap {
    pid_t pid;
    void Now() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(std::exchange(pid, 0), nullptr, 0);
    }
    ~Reap() { Now(); }
  } reap{child};
  ::close(ready[1]);
  char made = 0;
  EXPECT_EQ(::read(ready[0], &made, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(made, 'y');

  platform::HeldNewFile mine;
  ASSERT_EQ(mine.Create(Path("part.mine"), 0644), 0);
  EXPECT_EQ(platform::HeldNewFile().Create(Path("part.mine"), 0644), EEXIST) << "the name is taken";
  platform::HeldNewFile finished;
  ASSERT_EQ(finished.Create(Path("part.finished"), 0644), 0);
  finished.Finish();
  std::ofstream(Path("part.plain")) << "its maker took no lock";
  std::ofstream(Path("other.file")) << "not under the prefix";
  FreshVictim();
  ASSERT_EQ(::symlink(Victim().c_str(), Path("part.link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("part.fifo").c_str(), 0644), 0);
  fs::create_directory(Path("part.folder"));

  // Where the file system refuses every lock, nothing can be told from a
  // file at work, and everything stays.
  const bool refused = LocksRefused();
  EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), refused ? 0u : 2u);
  if (!refused) {
    EXPECT_EQ(Names(), (std::vector<std::string>{"other.file", "part.child", "part.fifo", "part.folder", "part.link",
                                                 "part.mine"}));
  }
  reap.Now();
  EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), refused ? 0u : 1u);
  if (!refused) {
    EXPECT_EQ(Names(),
              (std::vector<std::string>{"other.file", "part.fifo", "part.folder", "part.link", "part.mine"}));
  }
  EXPECT_TRUE(fs::exists(Path("part.mine")));
  EXPECT_EQ(Slurp(Victim()), "not for the writer");
}

// The lock is taken through a descriptor open for writing, which a file
// system that emulates flock with byte-range locks requires (it refuses an
// exclusive lock on one open for reading); a file system that refuses the
// lock altogether never fails the making of the file, which stays held
// against this process's sweeps. The file stays open until Finish, and
// Flush tells what the writes met.
TEST_F(NewFileTest, AHeldFileIsMadeWhateverTheFileSystemAnswersToItsLock) {
  platform::HeldNewFile held;
  ASSERT_EQ(held.Create(Path("part.held"), 0644), 0);
  EXPECT_EQ(held.IsLocked(), !LocksRefused());
  std::size_t done = 0;
  ASSERT_EQ(held.file().Write("first ", 6, &done), 0);
  EXPECT_EQ(held.Flush(), 0);
  EXPECT_TRUE(held.file().IsOpen());
  ASSERT_EQ(held.file().Write("second", 6, &done), 0);
  EXPECT_EQ(held.Flush(), 0);
  EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), 0u);
  ASSERT_EQ(::rename(Path("part.held").c_str(), Path("done").c_str()), 0);
  held.Finish();
  EXPECT_EQ(Slurp(Path("done")), "first second");
  EXPECT_EQ(held.Flush(), EBADF);
}

// A sweep of the maker's own process never takes a file the maker holds,
// nor ends its hold: where locks belong to the process (an NFS client), this
// process's lock would not keep its own sweep off, and the sweep's close of
// the file would drop the maker's lock, so that another process's sweep
// took the file next. Once finished without a rename, the file is left over.
TEST_F(NewFileTest, ASweepOfTheMakersOwnProcessNeitherTakesTheFileNorEndsItsHold) {
  platform::HeldNewFile held;
  ASSERT_EQ(held.Create(Path("part.mine"), 0644), 0);
  std::size_t done = 0;
  ASSERT_EQ(held.file().Write("at work", 7, &done), 0);
  std::thread sweeper([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), 0u);
  });
  sweeper.join();
  // Another process locks as a sweep does, after the sweeps of this one
  // (not through RemoveAbandonedFiles: a forked child knows what its
  // parent holds, another process does not).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(Path("part.mine").c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process could take the file of a maker at work";
  EXPECT_EQ(Slurp(Path("part.mine")), "at work");
  held.Finish();
  EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), LocksRefused() ? 0u : 1u);
}

// The maker may be code of another module of this process, with its own
// copy of the platform layer: what tells a sweep that this process is at
// work on a file is the file being open in this process, by whichever
// descriptor, never a record of the sweep's own module.
TEST_F(NewFileTest, AFileThisProcessHasOpenIsNeverTakenWhoeverOpenedIt) {
  { std::ofstream(Path("part.other-module")) << "at work"; }
  const int fd = ::open(Path("part.other-module").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), 0u);
  EXPECT_TRUE(fs::exists(Path("part.other-module")));
  ::close(fd);
  EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), LocksRefused() ? 0u : 1u);
}

// A maker at work in another process writes, flushes and renames its file
// while this process sweeps the folder over and over: the sweeps never take
// it, whatever the file system answers to locks.
TEST_F(NewFileTest, SweepsNeverTakeTheFileThatAnotherLiveProcessWrites) {
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    platform::HeldNewFile held;
    int code = held.Create(Path("part.theirs"), 0644) == 0 ? 0 : 10;
    char byte = 'y';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(11);
    // Writes while the parent sweeps, until the parent has swept enough.
    std::size_t done = 0;
    for (int i = 0; code == 0 && ::read(go[0], &byte, 1) == 1 && byte == 'w'; ++i) {
      if (held.file().Write("0123456789", 10, &done) != 0 || held.Flush() != 0) code = 12;
      if (::write(ready[1], &byte, 1) != 1) code = 13;
    }
    if (code == 0 && ::rename(Path("part.theirs").c_str(), Path("theirs").c_str()) != 0) code = 14;
    held.Finish();
    ::_exit(code);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), 0u);
    byte = 'w';
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), 0u);
  }
  byte = 'e';
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(go[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(Path("theirs")).size(), static_cast<size_t>(kRounds * 10));
}

// Flush tells what a file system reports only at the sync after the writes
// (a remote one: a full disk, a device that failed): there it syncs and
// answers the sync's error, which a caller takes for the folder's, as it
// would at the write. On one that reports at the write it answers at once,
// whatever a sync would say. The shim plays the remote file system for the
// files named "late.*" and fails their syncs.
TEST_F(NewFileTest, FlushAnswersWhatARemoteFileSystemReportsOnlyAtTheSync) {
  if (!zep_testing::InShimChild()) {
    EXPECT_TRUE(zep_testing::RunUnderShim(ZEP_TEST_SHIM, {{"ZEP_TEST_FS_NAMES", "/late."}}));
    return;
  }
  struct Case {
    const char* type;  // what the file system says it is
    int sync;          // what its syncs answer
    platform::Error flushed;
  };
  const Case cases[] = {
      {"", 0, 0},     {"", EIO, 0},           {"nfs", 0, 0},
      {"nfs", EIO, EIO}, {"nfs", ENOSPC, ENOSPC}, {"nfs", EDQUOT, EDQUOT},
      {"nfs", EROFS, EROFS},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ", sync answers " + std::to_string(c.sync));
    ASSERT_EQ(::setenv("ZEP_TEST_FS_TYPE", c.type, 1), 0);
    ASSERT_EQ(::setenv("ZEP_TEST_SYNC_ERROR", std::to_string(c.sync).c_str(), 1), 0);
    for (const std::string name : {"late.", "other."}) {
      platform::HeldNewFile held;
      ASSERT_EQ(held.Create(Path(name + std::to_string(++n)), 0644), 0);
      std::size_t done = 0;
      ASSERT_EQ(held.file().Write("written", 7, &done), 0);
      EXPECT_EQ(held.Flush(), name == "late." ? c.flushed : 0) << name;
      EXPECT_TRUE(held.file().IsOpen());
      ::unlink(Path(name + std::to_string(n)).c_str());
    }
  }
}

// Finish answers what the close says of the writes, which a file system may
// report there still after the sync: the shim fails the closes of "late.*".
TEST_F(NewFileTest, FinishAnswersWhatTheCloseSaysOfTheWrites) {
  if (!zep_testing::InShimChild()) {
    EXPECT_TRUE(zep_testing::RunUnderShim(
        ZEP_TEST_SHIM, {{"ZEP_TEST_FS_NAMES", "/late."}, {"ZEP_TEST_CLOSE_ERROR", std::to_string(EIO)}}));
    return;
  }
  for (const std::string name : {"late.", "other."}) {
    platform::HeldNewFile held;
    ASSERT_EQ(held.Create(Path(name + "1"), 0644), 0);
    std::size_t done = 0;
    ASSERT_EQ(held.file().Write("written", 7, &done), 0);
    EXPECT_EQ(held.Flush(), 0);
    EXPECT_EQ(held.Finish(), name == "late." ? EIO : 0) << name;
    EXPECT_EQ(held.Finish(), 0) << name << ": nothing open any more";
  }
}

// A file that a killed maker of another user left: this process may not
// open it for writing, and a local file system locks it through an open
// for reading all the same, so it goes unless its maker holds it. The
// sweep runs as another user than the files' (root's sweep drops to
// "nobody"; any other's meets files it made read-only). An NFS client
// refuses an exclusive lock through such an open: there both stay, as a
// file system that refuses locks keeps what it cannot tell.
TEST_F(NewFileTest, ALeftFileThisProcessMayNotWriteIsTriedForItsLockAllTheSame) {
  platform::HeldNewFile held;
  ASSERT_EQ(held.Create(Path("part.held"), 0644), 0);
  std::ofstream(Path("part.left")) << "its maker was killed";
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::permissions(dir, fs::perms::all);
  } else {
    fs::permissions(Path("part.held"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(Path("part.left"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    // Another process: it has no copy of the maker's file open (nor of its
    // lock, which the fork closed here).
    held.file().Close();
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const bool refused = ::open(Path("part.left").c_str(), O_WRONLY | O_CLOEXEC) < 0 && errno == EACCES;
    const int removed = refused ? static_cast<int>(platform::RemoveAbandonedFiles(dir, "part.")) : -1;
    ::_exit(::write(answer[1], &removed, sizeof removed) == static_cast<ssize_t>(sizeof removed) ? 0 : 3);
  }
  ::close(answer[1]);
  int removed = -2;
  EXPECT_EQ(::read(answer[0], &removed, sizeof removed), static_cast<ssize_t>(sizeof removed));
  ::close(answer[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const bool kept = LocksRefused() || LocksEmulated();
  EXPECT_EQ(removed, kept ? 0 : 1) << "-1: the sweep could open the file for writing";
  EXPECT_EQ(Names(), kept ? (std::vector<std::string>{"part.held", "part.left"}) : std::vector<std::string>{"part.held"});
  held.Finish();
}

// Where the file system refuses every lock, a left file is told by the
// process id its name carries ("<prefix><pid>.<n>", as module copies and
// unpacks name theirs): one whose maker has ended goes, and so does one
// whose id a process took over after the file's last write (here this
// process, which started after it); one of a maker alive at work stays.
// Where locks work the lock tells the same.
TEST_F(NewFileTest, LeftFilesOfEndedMakersGoWhateverTheFileSystemAnswersToLocks) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    ::close(ready[0]);
    platform::HeldNewFile held;
    const char made =
        held.Create(Path("part." + std::to_string(::getpid()) + ".1"), 0644) == 0 ? 'y' : 'n';
    if (::write(ready[1], &made, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{maker};
  ::close(ready[1]);
  char made = 0;
  EXPECT_EQ(::read(ready[0], &made, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(made, 'y');

  const pid_t ended = EndedProcessId();
  ASSERT_GT(ended, 0);
  const std::string left = "part." + std::to_string(ended) + ".2";
  const std::string reused = "part." + std::to_string(::getpid()) + ".3";
  for (const std::string& name : {left, reused}) {
    std::ofstream(Path(name)) << "its maker was killed";
    WrittenAnHourAgo(Path(name));
  }
  EXPECT_EQ(platform::RemoveAbandonedFiles(dir, "part."), 2u);
  EXPECT_EQ(Names(), std::vector<std::string>{"part." + std::to_string(maker) + ".1"});
}

// Someone who saw one temporary name of this process's may plant the names
// that follow it: the next temporary file is made all the same, under a
// name drawn at random.
TEST_F(NewFileTest, NamesPlantedAfterASeenTemporaryNameNeverStopTheNext) {
  platform::ReplacingFile seen;
  ASSERT_EQ(seen.Create(Path("dump"), 0600), 0);
  const std::string name = seen.temporary_path();
  seen.Abandon();
  const size_t dash = name.rfind('-');
  ASSERT_NE(dash, std::string::npos);
  const unsigned long long number = std::stoull(name.substr(dash + 1));
  for (unsigned long long n = number; n <= number + 150; ++n)
    ASSERT_EQ(::mkfifo((name.substr(0, dash + 1) + std::to_string(n)).c_str(), 0644), 0);
  EXPECT_EQ(platform::ReplaceFileWith(Path("dump"), "made", 4, 0600, false), 0);
  EXPECT_EQ(Slurp(Path("dump")), "made");
}

}  // namespace
