// Kills a process that updates its bases, at random points and in each step
// of an update, and checks what the next process finds: after every kill a
// fresh process creates an engine on the same folders, starts in-process
// mode and asks the date. The bases must then be wholly one of the two sets
// (every file of that set holds its bytes, the date is that set's), with no
// temporary file of the library left, every start must succeed, and a
// following update must complete. With the killed process in
// in-process mode, the next start also rolls the bases back from their
// backup, which must give a whole set as well.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "digest.h"
#include "manifest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A safety net only: sanitized children on two busy cores can take minutes.
constexpr auto kDeadline = std::chrono::seconds(300);

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void Run(const std::string& command) {
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

// One process of update_kill_child with its input and output as pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    Kill();
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
  }

  bool Started() const { return pid_ > 0; }

  // The next line the child says; false at its end or past the deadline.
  bool ReadLine(std::string* line) {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(input_, text.data(), text.size());
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The exit code, or -1 for a process that did not exit by itself in time.
  int Wait() {
    const auto until = Clock::now() + kDeadline;
    while (Clock::now() < until) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::string ignored;
      if (!ReadLine(&ignored)) std::this_thread::yield();
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// One set of bases: its source folder, its date and the digest of each file.
struct Set {
  std::string name;
  fs::path source;
  std::int64_t date = 0;  // seconds since 1970, as ZEP_GetDatabaseDate gives it
  std::map<std::string, std::string> files;  // "core/name" -> sha-256
};

constexpr std::int64_t kFileTimeOf1970 = 116444736000000000;

// The two sets, made once: the reference engine's update with rules of its
// own, and many more files, some in both sets and some in one only. A third,
// "H", is set B with anti-spam bases that do not load (and a later date):
// the update library installs it, the engine cannot use it.
class Sets {
 public:
  static Sets& Get() {
    static Sets sets;
    return sets;
  }
  const Set& operator[](int i) const { return sets_[i]; }
  const Set& Unloadable() const { return sets_[2]; }
  const fs::path& Root() const { return root_; }

 private:
  Sets() {
    std::string pattern = (fs::temp_directory_path() / "update_kill_sets_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    const std::string rules = ReadFile(ENGINE_RULES);
    std::mt19937_64 random(29);
    for (int i = 0; i < 3; ++i) {
      Set& set = sets_[i];
      set.name = i == 0 ? "A" : i == 1 ? "B" : "H";
      set.date = 1700000000 + i * 86400;
      const fs::path in = root_ / ("in" + set.name);
      WriteFile(root_ / ("rules" + set.name), rules + (i == 0 ? "" : "phrase 40 kill test words\n") +
                                                  (i == 2 ? "switch load-fail=80000069\n" : ""));
      Run(Quote(UPDATE_BUILD_TOOL) + " --out " + Quote((in / "core").string()) + " --library " +
          Quote(ENGINE_LIBRARY) + " --rules " + Quote((root_ / ("rules" + set.name)).string()) + " --date " +
          std::to_string(set.date));
      for (int f = 0; f < 60; ++f) {
        std::string bytes(16384 + random() % 65536, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        const char* target = f % 4 == 0 ? "data" : "core";
        // Most names in both sets; some in one set only.
        const std::string name = f < 50 ? "fill" + std::to_string(f) : set.name + "only" + std::to_string(f);
        WriteFile(in / target / name, bytes);
      }
      set.source = root_ / ("source" + set.name);
      const std::int64_t filetime = set.date * 10000000 + kFileTimeOf1970;
      Run(Quote(UPDATE_FOLDER_TOOL) + " build --release-date " + std::to_string(filetime) + " " +
          Quote(in.string()) + " " + Quote(set.source.string()));
      refresh::Manifest manifest;
      std::string error;
      if (!refresh::ParseManifest(ReadFile(set.source / refresh::kManifestFileName), &manifest, &error))
        throw std::runtime_error(error);
      for (const refresh::ManifestEntry& e : manifest.files) set.files[e.target + "/" + e.name] = e.sha256;
      set.files["data/" + std::string(refresh::kReleaseDateFileName)] =
          refresh::Sha256Hex(std::to_string(filetime) + "\n");
    }
  }
  ~Sets() { fs::remove_all(root_); }

  fs::path root_;
  Set sets_[3];
};

// What the kills found and what the next processes saw, for the closing
// figures.
struct Figures {
  int trials = 0;
  std::map<std::string, int> killedIn;  // step of the update at the kill
  int mixes = 0;
  int cutFiles = 0;
  int leftovers = 0;
  int failedStarts = 0;
  int failedUpdates = 0;
  int rollbacks = 0;
  std::map<std::string, int> found;  // set found after the kill
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
  out << f.trials << " trials; killed in:";
  for (const auto& [step, n] : f.killedIn) out << " " << step << " " << n;
  out << "; found:";
  for (const auto& [set, n] : f.found) out << " " << set << " " << n;
  return out << "; mixes " << f.mixes << ", cut files " << f.cutFiles << ", leftover files " << f.leftovers
             << ", failed starts " << f.failedStarts << ", failed following updates " << f.failedUpdates
             << ", rollbacks " << f.rollbacks;
}

class UpdateKill : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "update_kill_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    work_ = root_ / "work";
    updates_ = root_ / "upd";
    fs::create_directories(updates_);
    if (const char* n = std::getenv("ZEP_KILL_TRIALS")) trials_ = std::atoi(n);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::map<std::string, std::string> Env(const fs::path& control, const std::string& lines) {
    SetControl(control, lines);
    fs::remove(control.string() + ".log");
    return {{"ZEP_REFRESH_CONTROL", control.string()}, {"ZEP_REFRESH_SERVERS", (root_ / "no_servers").string()}};
  }
  // The library reads its control file at every call: replaced whole.
  void SetControl(const fs::path& control, const std::string& lines) {
    WriteFile(control.string() + ".new", "log=" + (control.string() + ".log") + "\n" + lines);
    fs::rename(control.string() + ".new", control);
  }

  // Waits until the library's call log beside `control` holds `entry`; false
  // past the deadline.
  bool WaitForCall(const fs::path& control, const std::string& entry) {
    const auto until = Clock::now() + kDeadline;
    while (ReadFile(control.string() + ".log").find(entry) == std::string::npos) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Where the library was in an update when it was killed, from what it left.
  std::string StepOfKill() {
    const fs::path core = updates_ / "core", data = updates_ / "data";
    const fs::path backup = updates_ / "updater" / "zepsdk6" / "backup" / "zepsdk6" / "backup";
    if (fs::exists(core / ".refresh-journal")) return "renaming (set decided)";
    bool temps = false;
    for (const fs::path& folder : {core, data})
      if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder))
          temps |= e.path().filename().string().rfind(".refresh~", 0) == 0;
    // A generation the backup manifest does not name: one being written, or
    // the previous one being removed.
    bool spare = false;
    if (fs::exists(backup / refresh::kBackupManifestFileName)) {
      refresh::BackupManifest manifest;
      std::string error;
      refresh::ParseBackupManifest(ReadFile(backup / refresh::kBackupManifestFileName), &manifest, &error);
      for (const auto& e : fs::directory_iterator(backup)) {
        const std::string name = e.path().filename().string();
        spare |= name.rfind("gen-", 0) == 0 && name != manifest.generation;
      }
    }
    if (temps) return spare ? "writing the backup" : "writing new files";
    return spare ? "removing the previous backup" : "between updates";
  }

  // The set the bases hold, or "" for a mix (cut files counted apart). An
  // update installs the files its set lists and leaves others alone, so a
  // set is whole when each of its files holds that set's bytes and the date
  // is that set's.
  std::string WholeSetFound(std::int64_t date, Figures* figures) {
    for (int i = 0; i < 2; ++i) {
      const Set& set = Sets::Get()[i];
      bool whole = date == set.date;
      for (const auto& [file, sha] : set.files) {
        const fs::path p = updates_ / file;
        if (!fs::is_regular_file(fs::symlink_status(p)) || refresh::Sha256Hex(ReadFile(p)) != sha) whole = false;
      }
      if (whole) return set.name;
    }
    // Not one set: count the files that are neither set's (cut).
    for (const auto& [file, sha] : Sets::Get()[0].files) {
      const fs::path p = updates_ / file;
      if (!fs::exists(p)) continue;
      const std::string digest = refresh::Sha256Hex(ReadFile(p));
      const auto other = Sets::Get()[1].files.find(file);
      if (digest != sha && (other == Sets::Get()[1].files.end() || digest != other->second)) ++figures->cutFiles;
    }
    return "";
  }

  // The files that differ from the set of `date`, for a failure message.
  std::string Differences(std::int64_t date) {
    const Set& set = Sets::Get()[date == Sets::Get()[0].date ? 0 : 1];
    std::string text;
    for (const auto& [file, sha] : set.files) {
      const fs::path p = updates_ / file;
      if (!fs::exists(p))
        text += "\n  missing " + file;
      else if (refresh::Sha256Hex(ReadFile(p)) != sha)
        text += "\n  differs " + file;
    }
    return text;
  }

  int Leftovers() {
    int found = 0;
    for (const auto& e : fs::recursive_directory_iterator(updates_)) {
      const std::string name = e.path().filename().string();
      // The room the update library keeps for a restore's journal stays.
      if ((name.rfind(".refresh", 0) == 0 && name != ".refresh-room") || name.find(".tmp-") != std::string::npos) {
        ADD_FAILURE() << "left over: " << e.path();
        ++found;
      }
    }
    return found;
  }

  // A fresh process starts on the folders and asks the date; then the files
  // are checked. The set found, or "" for none.
  std::string Verify(int index, Figures* figures) {
    const fs::path control = root_ / "verify_control.txt";
    Child verifier({KILL_CHILD, "verify", work_.string(), updates_.string()}, Env(control, ""));
    EXPECT_TRUE(verifier.Started());
    std::string line;
    const bool said = verifier.ReadLine(&line);
    if (!said || line.rfind("date ", 0) != 0 || verifier.Wait() != 0) {
      ++figures->failedStarts;
      ADD_FAILURE() << "trial " << index << ": the next start said '" << line << "'";
      return "";
    }
    const std::int64_t date = std::stoll(line.substr(5));
    const std::string found = WholeSetFound(date, figures);
    if (found.empty()) {
      ++figures->mixes;
      ADD_FAILURE() << "trial " << index << ": a mix of the two sets, date " << date << Differences(date);
    }
    ++figures->found[found.empty() ? "mix" : found];
    figures->leftovers += Leftovers();
    const std::string calls = ReadFile(control.string() + ".log");
    if (calls.find("Update\ttask=rollback") != std::string::npos) {
      ++figures->rollbacks;
      EXPECT_NE(calls.find("Update\ttask=rollback\tobserver=0"), std::string::npos);
    }
    return found;
  }

  // One trial: a process updates, first to the set the bases do not hold
  // (the update that follows the previous kill, which must complete), then
  // on, and is killed at the chosen point of a later update; then Verify.
  void Trial(int index, bool inproc, const std::string& hold, std::uint64_t permille, const std::string& current,
             Figures* figures) {
    ++figures->trials;
    const fs::path control = root_ / "update_control.txt";
    const int first = current == "A" ? 1 : 0;
    Child updater({KILL_CHILD, "update", work_.string(), updates_.string(), Sets::Get()[first].source.string(),
                   Sets::Get()[1 - first].source.string(), inproc ? "1" : "0"},
                  Env(control, ""));
    ASSERT_TRUE(updater.Started());
    std::string line;
    ASSERT_TRUE(updater.ReadLine(&line)) << "trial " << index;
    ASSERT_EQ(line, "ready") << "trial " << index;
    const auto start = Clock::now();
    ASSERT_TRUE(updater.ReadLine(&line)) << "trial " << index;
    if (line != "done 0 0") {
      ++figures->failedUpdates;
      ADD_FAILURE() << "trial " << index << ": the update after the last kill said '" << line << "'";
    }
    if (!hold.empty()) {
      // The next updates hold at that step; kill the one that holds.
      SetControl(control, "hold." + hold + "=300000\n");
      ASSERT_TRUE(WaitForCall(control, "Hold\tstep=" + hold)) << "never held at " << hold;
    } else {
      // A random point within about one and a half updates from now.
      std::this_thread::sleep_for((Clock::now() - start) * permille * 3 / 2000);
    }
    updater.Kill();
    ++figures->killedIn[StepOfKill()];
  }

  // Both sets installed in turn, so that bases and a backup exist before
  // the first in-process start; then a start that finds the later set.
  std::string InstallBothSets() {
    const fs::path control = root_ / "update_control.txt";
    Child updater({KILL_CHILD, "update", work_.string(), updates_.string(), Sets::Get()[0].source.string(),
                   Sets::Get()[1].source.string(), "0"},
                  Env(control, ""));
    std::string line;
    for (const char* expected : {"ready", "done 0 0", "done 1 0"}) {
      EXPECT_TRUE(updater.ReadLine(&line));
      EXPECT_EQ(line, expected);
    }
    updater.Kill();
    Figures ignored;
    return Verify(-1, &ignored);
  }

  void RunTrials(bool inproc, const std::function<std::string(int)>& holdOf, Figures* figures) {
    std::mt19937_64 random(inproc ? 2116 : 2029);
    std::string current = inproc ? InstallBothSets() : "none";
    for (int i = 0; i < trials_ && !HasFatalFailure(); ++i) {
      Trial(i, inproc, holdOf(i), random() % 1000, current, figures);
      current = Verify(i, figures);
    }
  }

  fs::path root_, work_, updates_;
  // Sanitized processes start several times slower; their pass looks for
  // memory faults, which fewer kills find as well.
  int trials_ = ZEP_KILL_DEFAULT_TRIALS;
};

TEST_F(UpdateKill, KilledAtRandomPointsOfUpdatesLeavesAWholeSet) {
  Figures figures;
  // The first kills in each named step, so each step is hit whatever the
  // number of kills and the timing of this machine; then most at random
  // points and every fifth in a named step.
  RunTrials(false, [](int i) -> std::string {
    const char* holds[] = {"copied", "backup", "decided", "renamed"};
    if (i < 4) return holds[i];
    return i % 5 == 4 ? holds[(i / 5) % 4] : "";
  }, &figures);
  std::cout << "update kill test: " << figures << "\n";
  EXPECT_EQ(figures.mixes + figures.cutFiles + figures.leftovers + figures.failedStarts + figures.failedUpdates, 0);
  EXPECT_EQ(figures.rollbacks, 0) << "a process not in in-process mode leaves nothing to roll back";
}

// The killed process is in in-process mode: the next start finds its marker
// and rolls the bases back from their backup.
TEST_F(UpdateKill, KilledInTheBackupStepThenRolledBackLeavesAWholeSet) {
  Figures figures;
  // Mostly held while the new backup generation is written; the others at
  // random points.
  RunTrials(true, [](int i) -> std::string { return i % 3 == 2 ? "" : "backup"; }, &figures);
  std::cout << "update kill test with rollback: " << figures << "\n";
  EXPECT_EQ(figures.mixes + figures.cutFiles + figures.leftovers + figures.failedStarts + figures.failedUpdates, 0);
  EXPECT_EQ(figures.rollbacks, figures.trials) << "every next start rolled the bases back";
}

}  // namespace

namespace {

// A process is killed while it serves on bases it has just installed: a
// first install on an empty folder, or an update to a set that does not load
// (installed outside in-process mode, where nothing loads it; refused by the
// running engine; or killed while that update renames its files). The next
// start, and the one after it, must succeed on a loadable set and report its
// date: set A, the first one installed.
TEST_F(UpdateKill, KilledAfterAFirstInstallOrAnUnloadableSetTheNextStartsRunOnALoadableSet) {
  struct Case {
    const char* name;
    bool inproc;
    bool unloadable;   // set H offered after the first install
    const char* hold;  // the step of H's install the process is killed in ("": after it)
    const char* done;  // the line H's update ends with, when it ends
  };
  const Case cases[] = {
      {"a first install, in-process", true, false, "", ""},
      {"set H outside in-process mode", false, true, "", "done 1 0"},
      {"set H in-process", true, true, "", "done 1 24"},
      {"set H in-process, killed renaming", true, true, "renamed", ""},
      {"set H outside in-process mode, killed renaming", false, true, "renamed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::remove_all(updates_);
    fs::create_directories(updates_);
    const fs::path control = root_ / "serve_control.txt";
    std::vector<std::string> args = {KILL_CHILD, "serve", work_.string(), updates_.string(), c.inproc ? "1" : "0",
                                     Sets::Get()[0].source.string()};
    if (c.unloadable) args.push_back(Sets::Get().Unloadable().source.string());
    Child server(args, Env(control, ""));
    ASSERT_TRUE(server.Started());
    std::string line;
    ASSERT_TRUE(server.ReadLine(&line));
    ASSERT_EQ(line, "done 0 0");
    const std::string hold = c.hold;
    if (c.unloadable) {
      if (!hold.empty()) SetControl(control, "hold." + hold + "=300000\n");
      server.WriteLine("next");
      if (hold.empty()) {
        ASSERT_TRUE(server.ReadLine(&line));
        EXPECT_EQ(line, c.done);
      } else {
        const auto until = Clock::now() + kDeadline;
        while (ReadFile(control.string() + ".log").find("Hold\tstep=" + hold) == std::string::npos) {
          ASSERT_LT(Clock::now(), until) << "never held at " << hold;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    if (hold.empty()) {
      ASSERT_TRUE(server.ReadLine(&line));
      EXPECT_EQ(line, "serving");
    }
    server.Kill();
    Figures figures;
    EXPECT_EQ(Verify(0, &figures), "A");
    EXPECT_EQ(Verify(1, &figures), "A");
  }
}

}  // namespace

namespace {

// A restore on a nearly full file system: the bases, with their backup
// beside them, on a small file system that is filled but for 64 KiB after an
// update to set H, which the engine cannot load. The next start restores set
// A by linking the backup's files back (a copy of them would not fit) and
// runs on it, and so does the start after it. With the backup on another
// file system the restore copies, and the starts run as well.
TEST_F(UpdateKill, ARestoreNeedsNoRoomOnTheFileSystemOfTheBases) {
  struct Case {
    const char* name;
    bool fill;
    bool backupElsewhere;
  };
  const Case cases[] = {
      {"backup beside the bases, file system nearly full", true, false},
      {"backup on another file system", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::remove_all(updates_);
    fs::create_directories(updates_);
    const fs::path backupRoot = root_ / "backup_root";
    fs::remove_all(backupRoot);
    fs::create_directories(backupRoot);
    const fs::path control = root_ / "smallfs_control.txt";
    Child child({KILL_CHILD, "smallfs", std::to_string(32 << 20), work_.string(), updates_.string(),
                 Sets::Get()[0].source.string(), Sets::Get().Unloadable().source.string(), c.fill ? "1" : "0",
                 c.backupElsewhere ? backupRoot.string() : "-"},
                Env(control, ""));
    ASSERT_TRUE(child.Started());
    std::vector<std::string> said;
    for (std::string line; child.ReadLine(&line);) said.push_back(line);
    std::string text;
    for (const std::string& line : said) text += "\n  " + line;
    EXPECT_EQ(child.Wait(), 0) << text;
    if (!said.empty() && said.front().rfind("not permitted ", 0) == 0)
      GTEST_SKIP() << "this machine permits no private mount of a small file system:" << text;
    std::vector<std::string> starts;
    for (const std::string& line : said)
      if (line.rfind("free ", 0) != 0) starts.push_back(line);
    const std::string date = "date " + std::to_string(Sets::Get()[0].date);
    EXPECT_EQ(starts, (std::vector<std::string>{"inproc 0", date, "inproc 0", date})) << text;
    EXPECT_EQ(said.size() - starts.size(), c.fill ? 1u : 0u) << text;
  }
}

}  // namespace

namespace {

// A process that ends in order without destroying its engine (a scan still
// inside the library, say) is no crash of the bases: the next start keeps
// set B, the one it ran on, also when another process holds the backup
// folder's guard as it ends. One that is killed while it runs on B is: the
// next start rolls the bases back to set A. So is one killed after a child
// it forked ended in order: the child's end says nothing of its parent's.
TEST_F(UpdateKill, AnEndInOrderWithoutDestroyingTheEngineKeepsTheNewerSet) {
  struct Case {
    const char* how;
    bool guardHeld;
    const char* found;
  };
  const Case cases[] = {
      {"exit", false, "B"},      {"quick_exit", false, "B"},      {"quick_exit", true, "B"},
      {"wait", false, "A"},      {"fork_exit", false, "A"},       {"fork_quick_exit", false, "A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.guardHeld ? ", the guard held elsewhere" : ""));
    fs::remove_all(work_);
    fs::remove_all(updates_);
    fs::create_directories(updates_);
    const fs::path control = root_ / "leave_control.txt";
    const bool forks = std::string(c.how).rfind("fork_", 0) == 0;
    std::map<std::string, std::string> env = Env(control, "");
    // The child forked beside the library's own threads may inherit the
    // address sanitizer's allocator locked by one of them, which its leak
    // check at exit would wait for forever (the C library's allocator is
    // made safe for a fork; the sanitizer's, in this compiler, is not). Its
    // leaks are its parent's, which the test kills unchecked anyway.
    if (forks) env["LSAN_OPTIONS"] = "detect_leaks=0";
    Child running({KILL_CHILD, "leave", work_.string(), updates_.string(), c.how, Sets::Get()[0].source.string(),
                   Sets::Get()[1].source.string()},
                  env);
    ASSERT_TRUE(running.Started());
    std::string line;
    ASSERT_TRUE(running.ReadLine(&line));
    ASSERT_EQ(line, "running");
    // Another process's update holds the guard for its whole length.
    const fs::path lock = updates_ / "updater" / "zepsdk6" / "backup" / "zepsdk_sem.lock";
    const int guard = c.guardHeld ? ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (c.guardHeld) {
      ASSERT_EQ(::flock(guard, LOCK_EX), 0) << lock;
    }
    running.WriteLine("end");
    if (forks) {
      // The child has ended by itself before the parent is killed.
      ASSERT_TRUE(running.ReadLine(&line));
      EXPECT_EQ(line.rfind("forked exited ", 0), 0u) << line;
    }
    if (std::string(c.how) == "wait" || forks) {
      running.Kill();
    } else {
      // Without the engine destroyed, a sanitizer's leak check may change
      // the code of exit(); the process must end by itself all the same.
      const int code = running.Wait();
      EXPECT_TRUE(code == 0 || (std::string(c.how) == "exit" && code > 0)) << code;
    }
    if (guard >= 0) ::close(guard);
    Figures figures;
    EXPECT_EQ(Verify(0, &figures), c.found);
    EXPECT_EQ(figures.rollbacks, std::string(c.found) == "A" ? 1 : 0);
  }
}

// Whether the bases' guard is free at this moment: taken without waiting and
// given back at once.
bool GuardIsFree(const fs::path& updates) {
  const fs::path lock = updates / "updater" / "zepsdk6" / "backup" / "zepsdk_sem.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A child the caller forked, said as "forked <id>": killed when this goes.
// It is no child of this process, but its parent's: that one reaps it.
struct KilledAtEnd {
  pid_t pid;
  ~KilledAtEnd() { ::kill(pid, SIGKILL); }
};

// The id in the caller's "forked <id>" line, or -1 (a failure said).
pid_t ReadForked(Child& caller) {
  std::string line;
  if (!caller.ReadLine(&line)) {
    ADD_FAILURE() << "the caller said nothing of its forked child";
    return -1;
  }
  if (line.rfind("forked ", 0) != 0) {
    ADD_FAILURE() << line;
    return -1;
  }
  return static_cast<pid_t>(std::stol(line.substr(7)));
}

// The update beside which the caller forked ends, the guard is free, and the
// caller's next update runs at once.
void ExpectTheUpdateEndsAndTheNextRuns(Child& caller, const fs::path& updates) {
  std::string line;
  ASSERT_TRUE(caller.ReadLine(&line));
  EXPECT_EQ(line, "done 0");
  ASSERT_TRUE(GuardIsFree(updates)) << "the forked child holds the guard after the update";
  caller.WriteLine("again");
  ASSERT_TRUE(caller.ReadLine(&line));
  EXPECT_EQ(line, "done 0");
}

// A caller forks a child that lives on (as a server forks its workers) while
// another of its threads is inside an update, which holds the bases' guard.
// The child keeps no hold on the guard: once the update ends, the guard is
// free and the caller's next update runs at once; with the caller killed
// inside the update, the guard is free and another process's start runs.
TEST_F(UpdateKill, AChildForkedDuringAnUpdateKeepsNoHoldOnTheBasesGuard) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the caller killed inside the update" : "the caller goes on");
    fs::remove_all(work_);
    fs::remove_all(updates_);
    fs::create_directories(updates_);
    const fs::path control = root_ / "fork_control.txt";
    Child caller({KILL_CHILD, "fork", work_.string(), updates_.string(), Sets::Get()[0].source.string(),
                  Sets::Get()[1].source.string()},
                 Env(control, ""));
    ASSERT_TRUE(caller.Started());
    std::string line;
    ASSERT_TRUE(caller.ReadLine(&line));
    ASSERT_EQ(line, "running");
    // The update holds at its start, the guard taken, until the key goes.
    SetControl(control, "delay.update=300000\n");
    caller.WriteLine("update");
    ASSERT_TRUE(WaitForCall(control, "Delay\ttask=update")) << "the update never held";
    ASSERT_FALSE(GuardIsFree(updates_)) << "the update runs without its guard";
    caller.WriteLine("fork");
    const pid_t forked = ReadForked(caller);
    ASSERT_GT(forked, 0);
    const KilledAtEnd forkedEnds{forked};
    if (killed) {
      caller.Kill();
      ASSERT_TRUE(GuardIsFree(updates_)) << "the forked child holds the guard of its killed parent";
      Figures figures;
      EXPECT_EQ(Verify(0, &figures), "A");
    } else {
      SetControl(control, "");
      caller.WriteLine("join");
      ASSERT_NO_FATAL_FAILURE(ExpectTheUpdateEndsAndTheNextRuns(caller, updates_));
    }
    EXPECT_EQ(::kill(forked, 0), 0) << "the forked child lived on throughout";
  }
}

// A host keeps its own state safe for a fork the usual way: its fork
// handler takes the host's mutex, under which its threads call the library.
// One thread updates under that mutex while another thread's fork waits
// for it in that handler, past the library's own handler (registered
// later, at the library's first lock, it runs first). The update returns,
// and the fork with it; its child keeps no hold on the guard: the guard is
// free and the next update runs at once while the child lives.
TEST_F(UpdateKill, AnUpdateUnderAMutexThatAForkWaitsForInTheHostsForkHandlerReturns) {
  const fs::path control = root_ / "host_fork_control.txt";
  Child caller({KILL_CHILD, "host_fork", work_.string(), updates_.string(), Sets::Get()[0].source.string(),
                Sets::Get()[1].source.string()},
               Env(control, ""));
  ASSERT_TRUE(caller.Started());
  std::string line;
  ASSERT_TRUE(caller.ReadLine(&line));
  ASSERT_EQ(line, "running");
  caller.WriteLine("fork");
  // Past the deadline the caller is killed as this test ends.
  const pid_t forked = ReadForked(caller);
  ASSERT_GT(forked, 0)
      << "the update never returned while a fork waited in the host's fork handler for the updating thread";
  const KilledAtEnd forkedEnds{forked};
  ASSERT_NO_FATAL_FAILURE(ExpectTheUpdateEndsAndTheNextRuns(caller, updates_));
  EXPECT_EQ(::kill(forked, 0), 0) << "the forked child lived on throughout";
}

// An end in order while this process's own update is half way through
// renaming a set into place (its marker then says Stopped) leaves no mix of
// two sets for the next start: the update library finishes or undoes the
// renaming it began, whichever set that gives is whole.
TEST_F(UpdateKill, AnEndInOrderDuringTheProcesssOwnUpdateLeavesAWholeSet) {
  fs::remove_all(work_);
  fs::remove_all(updates_);
  fs::create_directories(updates_);
  const fs::path control = root_ / "leave_control.txt";
  Child running({KILL_CHILD, "leave", work_.string(), updates_.string(), "quick_exit_updating",
                 Sets::Get()[0].source.string(), Sets::Get()[1].source.string()},
                Env(control, ""));
  ASSERT_TRUE(running.Started());
  std::string line;
  ASSERT_TRUE(running.ReadLine(&line));
  ASSERT_EQ(line, "running");
  SetControl(control, "hold.renamed=300000\n");
  running.WriteLine("update");
  ASSERT_TRUE(WaitForCall(control, "Hold\tstep=renamed")) << "the update was never held while renaming";
  running.WriteLine("end");
  EXPECT_EQ(running.Wait(), 0);
  Figures figures;
  const std::string found = Verify(0, &figures);
  EXPECT_TRUE(found == "A" || found == "B") << "found '" << found << "'";
  EXPECT_EQ(figures.mixes, 0);
}

}  // namespace
