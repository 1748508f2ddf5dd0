// The fixture of the tests of releases that end or hang the hosts of one
// bases folder: the releases, the hosts (the C interface's child program,
// ZEP_x64) and what the bases' folder holds.
#pragma once

#include <zepsdk.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zep/bases_builder.h>
#include <zep/mailserver.h>
#include <zep/update_folder.h>
#include <zep_testing/file_text.h>

namespace zep_ended_starts {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zep_testing::ReadFile;

constexpr auto kDeadline = 120s;
constexpr std::int64_t kFirstSeconds = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr std::uint64_t kFirstRelease = 133444736000000000ull;
constexpr std::uint64_t kDayOfFileTime = 864000000000ull;
constexpr char kRecordFile[] = "updater/zepsdk6/backup/zepsdk_ended_starts.txt";
constexpr char kEndedStartsName[] = "zepsdk_ended_starts.txt";
// Every automatic update within moments, whatever the configuration says.
const std::pair<std::string, std::string> kQuickSchedule{"ZEP_QM_SERVICE_SWITCHES", "period-ms=300"};

// The releases, a day apart: A, then B (a library that ends the process),
// C and D (good ones), and R, whose database the engine refuses to load.
// Each set's database carries its release's day, so a start tells by its
// date which set it runs.
struct Release {
  const char* name;
  const char* library;  // nullptr: the reference engine
  int day;
  const char* rules = "";  // beside the reference rules
};
const Release kReleases[] = {
    // A's rules call words spam that no other release's rules know, so a
    // scan tells that a host runs A whatever the bases in place say later.
    {"A", nullptr, 0, "phrase 100 release a words\n"},
    {"B-exit", LIBRARY_ENDS_THE_PROCESS, 1}, {"B-crash", LIBRARY_CRASHES, 1},
    // A library whose loads end the process from a thread of the library's
    // own, and one whose loads hang.
    {"B-thread", LIBRARY_EXITS_FROM_ITS_THREAD, 1}, {"B-hang", LIBRARY_HANGS, 1},
    // The publisher's fix of B, re-issued under B's date.
    {"B-fix", nullptr, 1},
    // C's rules find words no other release's rules find.
    {"C", nullptr, 2, "phrase 60 release c words\n"}, {"D", nullptr, 3},
    {"R", nullptr, 4, "switch load-fail=0x80000069\n"},
};
const char* const kEnding[] = {"B-exit", "B-crash"};

// What a start came to: the set it runs on ("A", "C", ...), or none when
// the process ended before it ran, or refused the set in place.
struct Outcome {
  std::string runsOn;
  // What its scan of A's own words answered (the child's "a-words"), or -1.
  int aWords = -1;
  std::optional<int> code;
  std::string said;
  // The start answered that the release in place is refused.
  bool refused() const {
    return said.find("inproc 25") != std::string::npos ||
           said.find("code = the release of the bases in place is refused") != std::string::npos;
  }
  // The process ended as it loaded the set.
  bool ended() const { return runsOn.empty() && !refused(); }
};

// A host driven line by line (the child program's "commands"): its engine
// is made at once; "start", "update SOURCE", "destroy", "exit" and
// "exit-on-new-thread" as the child program says.
class Host {
 public:
  bool Open(const std::string& work, const std::string& bases, const std::string& backup = "-",
            const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    zep::mailserver::StartOptions options;
    options.program = CHILD_PROGRAM;
    options.arguments = {"commands", work, bases, backup};
    options.environment = environment;
    std::string error;
    if (!process_.Start(options, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return true;
  }
  bool Send(const std::string& line) { return process_.Send(line); }
  // The first line that begins with `prefix` after the first `skip` such
  // lines, once it is there; empty when the host ended or the deadline
  // passed first.
  std::string Line(const std::string& prefix, std::size_t skip = 0, std::chrono::milliseconds wait = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const bool ended = process_.OutputEnded();
      std::size_t seen = 0;
      for (const std::string& line : process_.Lines())
        if (line.rfind(prefix, 0) == 0 && seen++ == skip) return line;
      if (ended || std::chrono::steady_clock::now() >= until) return std::string();
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string Said() const {
    std::string said;
    for (const std::string& line : process_.Lines()) said += "\n  " + line;
    return said + process_.Stderr();
  }
  std::int64_t pid() const { return process_.pid(); }
  std::optional<int> WaitExit(std::chrono::milliseconds wait = kDeadline) { return process_.WaitExit(wait); }
  void Kill() { process_.Kill(); }
  bool Ended() const { return process_.OutputEnded(); }

 private:
  zep::mailserver::FilterProcess process_;
};

class EndedStarts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/zep_ended_starts_sets_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    sets_ = pattern;
    for (const Release& r : kReleases) {
      zep::bases::UpdateOptions o;
      const fs::path input = sets_ / (std::string(r.name) + "_input");
      o.folder = (input / "core").string();
      o.library = r.library != nullptr ? r.library : ENGINE_LIBRARY;
      if (r.library != nullptr) o.libraryName = fs::path(r.library).filename().string();
      o.rules = ReadFile(ENGINE_RULES) + r.rules;
      o.date = kFirstSeconds + r.day * 86400;
      o.phishscan.library = PHISHSCAN_LIBRARY;
      o.phishscan.rules = ReadFile(PHISHSCAN_RULES);
      o.urlLists = ReadFile(URL_LISTS);
      std::string error;
      ASSERT_EQ(zep::bases::BuildUpdate(o, &error), 0) << error;
      // D has a file of its own that no other release has: installed over
      // D, a release finds it beside its own files.
      if (std::string(r.name) == "D") std::ofstream(input / "core" / "d-only.dat") << "D's own\n";
      zep_tools::UpdateFolderOptions folder;
      folder.releaseDate = kFirstRelease + static_cast<std::uint64_t>(r.day) * kDayOfFileTime;
      ASSERT_TRUE(zep_tools::BuildUpdateFolder(input.string(), (sets_ / r.name).string(), folder, &error)) << error;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(sets_); }

  void SetUp() override {
    char pattern[] = "/tmp/zep_ended_starts_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void NewProgramFolder() {
    std::string error;
    ASSERT_TRUE(zep::mailserver::ProgramFolder::Create(root_.string(), &folder_, &error)) << error;
    ASSERT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(folder_)));
  }

  static std::string Source(const std::string& release) { return (sets_ / release).string(); }

  // The release a database date (seconds since 1970, or ZEP_x64's line)
  // belongs to.
  static std::string ReleaseOfSeconds(std::int64_t seconds) {
    for (const Release& r : kReleases)
      if (seconds == kFirstSeconds + r.day * 86400) return std::string(r.name).substr(0, 1);
    return "date " + std::to_string(seconds);
  }
  static std::string ReleaseOfLine(const std::string& line) {
    static const std::map<std::string, std::string> days = {{"2023/11/14 22:13:20", "A"},
                                                            {"2023/11/15 22:13:20", "B"},
                                                            {"2023/11/16 22:13:20", "C"},
                                                            {"2023/11/17 22:13:20", "D"},
                                                            {"2023/11/18 22:13:20", "R"}};
    const std::size_t at = line.find("* Database time: ");
    if (at == std::string::npos) return "";
    const auto found = days.find(line.substr(at + 17));
    return found != days.end() ? found->second : line;
  }

  // Until the host of `pid` has written its marker as `mode` in the bases'
  // own folder (false when `ended` says it ended first, or at the deadline).
  bool WaitForMarker(std::int64_t pid, const char* mode, const std::function<bool()>& ended,
                     std::chrono::seconds wait = kDeadline) {
    const fs::path marker = BackupFolder() / (std::to_string(pid) + ".pid");
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::error_code error;
      if (fs::exists(marker, error) && ReadFile(marker) == mode) return true;
      if (ended() || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The child program with `arguments`, without waiting for its end.
  static std::unique_ptr<zep::mailserver::FilterProcess> BeginChild(
      const std::vector<std::string>& arguments,
      const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    zep::mailserver::StartOptions start;
    start.program = CHILD_PROGRAM;
    start.arguments = arguments;
    start.environment = environment;
    auto process = std::make_unique<zep::mailserver::FilterProcess>();
    std::string error;
    if (!process->Start(start, &error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return process;
  }

  // The child program with `arguments`, to its end: the set its start runs
  // on, or none.
  static Outcome RunChild(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    Outcome outcome;
    const std::unique_ptr<zep::mailserver::FilterProcess> process = BeginChild(arguments, environment);
    if (!process) return outcome;
    outcome.code = process->WaitExit(kDeadline);
    if (!outcome.code) process->Kill();
    outcome.said += process->Stderr();
    for (const std::string& line : process->Lines()) {
      outcome.said += "\n  " + line;
      if (line.rfind("date ", 0) == 0) outcome.runsOn = ReleaseOfSeconds(std::stoll(line.substr(5)));
      if (line.rfind("a-words ", 0) == 0) outcome.aWords = std::stoi(line.substr(8));
    }
    return outcome;
  }

  // A start as ZEP_x64 makes it, through the C interface in a process of
  // its own: ZEP_Update from `release`, then the in-process start.
  Outcome StartThroughTheInterface(const std::string& release,
                                   const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    return RunChild({"update-start", folder_.Path("Temp"), folder_.Path("bases"), Source(release)}, environment);
  }

  // An in-process start alone, through the C interface, in a process of its
  // own.
  Outcome StartOnly() { return RunChild({"start", folder_.Path("Temp"), folder_.Path("bases")}); }

  // ZEP_Update of `release` alone, in a process of its own, with the update
  // library's test switches from `control`; null when it cannot start.
  std::unique_ptr<zep::mailserver::FilterProcess> StartUpdate(const std::string& release, const fs::path& control) {
    return BeginChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source(release)},
                      {{"ZEP_REFRESH_CONTROL", control.string()}});
  }

  // A, then the ending release B counted twice (and skipped once).
  void CountBTwice() {
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    for (int start = 0; start < 3; ++start) StartThroughTheInterface("B-exit");
    ASSERT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
  }

  void SetControl(const fs::path& control, const std::string& lines) {
    std::ofstream(control.string() + ".new") << "log=" << control.string() << ".log\n" << lines;
    fs::rename(control.string() + ".new", control);
  }
  // How often the call log beside `control` holds `entry`.
  static std::size_t CallsOf(const fs::path& control, const std::string& entry) {
    const fs::path log = control.string() + ".log";
    if (!fs::exists(log)) return 0;
    const std::string text = ReadFile(log);
    std::size_t n = 0;
    for (std::size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) ++n;
    return n;
  }
  static bool WaitForCalls(const fs::path& control, const std::string& entry, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (CallsOf(control, entry) < count)
      if (std::chrono::steady_clock::now() >= until) return false;
      else std::this_thread::sleep_for(1ms);
    return true;
  }

  zep::mailserver::StartOptions X64Options(const std::string& release,
                                           const std::vector<std::pair<std::string, std::string>>& environment) {
    EXPECT_TRUE(folder_.WriteUpdateServers({Source(release)}));
    zep::mailserver::StartOptions options = zep::mailserver::StartOn(ZEP_X64_PROGRAM, folder_);
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    return options;
  }

  // ZEP_x64 with `release` on its update server: the set it starts on (then
  // it is asked to quit), or none when it ended before.
  Outcome StartZepX64(const std::string& release) {
    zep::mailserver::FilterProcess filter;
    Outcome outcome;
    if (!filter.Start(X64Options(release, {}), &outcome.said)) return outcome;
    if (filter.WaitLog("* Database time: ", kDeadline)) {
      for (const std::string& line : filter.Lines()) {
        const std::string on = ReleaseOfLine(line);
        if (!on.empty()) outcome.runsOn = on;
      }
      filter.Send("q QUIT");
    }
    outcome.code = filter.WaitExit(kDeadline);
    if (!outcome.code) filter.Kill();
    for (const std::string& line : filter.Lines()) outcome.said += "\n  " + line;
    return outcome;
  }

  Outcome StartOn(const std::string& release, bool x64) {
    return x64 ? StartZepX64(release) : StartThroughTheInterface(release);
  }

  // ZEP_x64 on `release` stopped (SIGTERM) in the middle of its in-process
  // start: its database load is held until its marker says Starting.
  void StopZepX64DuringItsStart(const std::string& release, int signal = SIGTERM) {
    zep::mailserver::FilterProcess filter;
    std::string error;
    ASSERT_TRUE(filter.Start(X64Options(release, {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=600000"}}), &error))
        << error;
    const fs::path marker = fs::path(folder_.Path("bases")) / "updater/zepsdk6/backup" /
                            (std::to_string(filter.pid()) + ".pid");
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    bool starting = false;
    while (!(starting = fs::exists(marker) && ReadFile(marker) == "0") && std::chrono::steady_clock::now() < until &&
           !filter.OutputEnded())
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(starting) << "the start never began";
    ASSERT_EQ(::kill(filter.pid(), signal), 0);
    const std::optional<int> code = filter.WaitExit(kDeadline);
    if (!code) filter.Kill();
    if (signal == SIGTERM) {
      EXPECT_EQ(code, std::optional<int>(0));
    }
  }

  // A host that serves the set in place until told to stop: through the C
  // interface (the child program's "host"), or ZEP_x64 with `release` on
  // its update server. Null when it did not come to serve.
  std::unique_ptr<zep::mailserver::FilterProcess> Serve(bool x64, const std::string& release) {
    auto host = std::make_unique<zep::mailserver::FilterProcess>();
    zep::mailserver::StartOptions options;
    if (x64) {
      options = X64Options(release, {});
    } else {
      options.program = CHILD_PROGRAM;
      options.arguments = {"host", folder_.Path("Temp"), folder_.Path("bases")};
    }
    std::string error;
    if (!host->Start(options, &error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    const bool serving = x64 ? host->WaitLog("* Database time: ", kDeadline) : WaitLine(*host, "date ");
    if (!serving) {
      ADD_FAILURE() << "the host never served";
      return nullptr;
    }
    return host;
  }
  static bool WaitLine(zep::mailserver::FilterProcess& process, const std::string& prefix) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      // Whether it ended is taken before its lines, which then hold its last.
      const bool ended = process.OutputEnded();
      for (const std::string& line : process.Lines())
        if (line.rfind(prefix, 0) == 0) return true;
      if (ended || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Stops a host in order, as its owner would: "stop" to the C interface's,
  // QUIT to ZEP_x64.
  static void StopInOrder(zep::mailserver::FilterProcess& host, bool x64) {
    EXPECT_TRUE(host.Send(x64 ? "q QUIT" : "stop"));
    const std::optional<int> code = host.WaitExit(kDeadline);
    if (!code) host.Kill();
    EXPECT_EQ(code, std::optional<int>(0));
  }

  // What the record counts: its lines but those of the sets that ran.
  std::string Record() const {
    const fs::path record = fs::path(folder_.Path("bases")) / kRecordFile;
    std::string counts;
    std::istringstream lines(fs::exists(record) ? ReadFile(record) : std::string());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("ran ", 0) != 0) counts += line + "\n";
    return counts;
  }
  // The count the record holds for the releases of `day`, as "<day's
  // FILETIME> <count>" lines without their digests (the lines of releases,
  // not those written for builds that knew the date alone).
  std::string CountsOfDay(int day) const {
    const std::string date = std::to_string(kFirstRelease + static_cast<std::uint64_t>(day) * kDayOfFileTime);
    std::string counts;
    std::istringstream lines(Record());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(date + " ", 0) == 0 && std::count(line.begin(), line.end(), ' ') == 2)
        counts += date + line.substr(line.rfind(' ')) + "\n";
    return counts;
  }
  // Runs the shell commands `then` (the child program is "$CHILD") with the
  // bases on a full disk: a small file system of the commands' own mounted
  // on the bases folder, so that every path (the records name some) stays
  // as it is, the bases copied onto it and the rest of it filled. Null
  // outcome code 77: no mount namespace here.
  Outcome OnAFullDisk(const std::string& then) {
    const fs::path saved = root_ / "bases-before-the-full-disk";
    fs::remove_all(saved);
    fs::copy(folder_.Path("bases"), saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string bases = folder_.Path("bases");
    const std::string script = "CHILD='" + std::string(CHILD_PROGRAM) + "'; cp -a '" + saved.string() + "/.' '" +
                               bases + "/' && (dd if=/dev/zero of='" + bases + "/fill' bs=4096 2>/dev/null; true) && " +
                               then;
    return RunChild({"smallfs", std::to_string(64 << 20), std::to_string(60 << 20), bases, "/bin/sh", "sh", "-c",
                     script});
  }

  fs::path BackupFolder() const { return fs::path(folder_.Path("bases")) / "updater/zepsdk6/backup"; }

  inline static fs::path sets_;
  fs::path root_;
  zep::mailserver::ProgramFolder folder_;
};

}  // namespace zep_ended_starts
