// The processes of the refused-bases test that need a file system of their
// own, or an engine apart from the test's.
//
//   refused_bases_child start WORK BASES
//     Creates an engine as ZEP_x64 makes it (cloud and IP reputation off),
//     starts in-process mode ("inproc <code>"), asks the date when that
//     succeeded ("date <seconds since 1970>"), scans a message of release
//     A's own words ("a-words <status>": what the set it runs does, whatever
//     the bases in place are by then) and destroys the engine.
//   refused_bases_child update-start WORK BASES SOURCE
//     The same after ZEP_Update from SOURCE on the new engine ("update
//     <code>"), as ZEP_x64 starts.
//   refused_bases_child update WORK BASES SOURCE
//     ZEP_Update from SOURCE alone ("update <code>"), without a start.
//   refused_bases_child backup-start WORK BASES SOURCE BACKUP
//     As update-start (no update when SOURCE is "-"), with database backup
//     off when BACKUP is "off", else backing up under the root BACKUP.
//   refused_bases_child host WORK BASES
//     Starts as "start" does, then serves until a line "stop" or the end
//     of its input, and destroys the engine ("stopped").
//   refused_bases_child run WORK BASES BEFORE-START SOURCE BEFORE-UPDATE TEXT...
//     Does STEP BEFORE-START to the working folder, creates an engine as
//     "start" does ("create <code>" when that fails, and nothing more),
//     starts in-process mode ("inproc <code>", nothing more when that
//     fails); unless SOURCE is "-", does BEFORE-UPDATE and updates from
//     SOURCE in process ("update <code>"); then asks the date ("date
//     <seconds>") and scans each TEXT ("scan <status>"). A STEP is "-"
//     (none), "full=ROOM" (fills WORK's file system but for ROOM bytes),
//     "read-only" (remounts WORK, a mount point of the process's own,
//     read-only), "noexec" (remounts it so that nothing there can be
//     mapped as code), "switches=PAIRS" (the reference engine's test switches
//     from here on) or "leftover=NAME" (a folder, not empty, at NAME in WORK,
//     in place of the file there), or "mended" (remounts WORK, a mount
//     point of the process's own, writable and executable again). After the
//     scans, the arguments "then STEP" do STEP, update from SOURCE once more
//     ("update <code>") and scan each TEXT again.
//   refused_bases_child serve WORK BASES TEXT...
//     Waits for a line on its standard input, then starts as "start" does
//     ("inproc <code>", and "date <seconds>" when that succeeded), scans each
//     TEXT ("scan <status>"), says "* started" and serves on until its
//     input ends; then it destroys the engine. While it serves, a line
//     "update SOURCE" updates in process from SOURCE ("update <code>"), asks
//     the date and scans each TEXT as before, and says "* updated SOURCE".
//   refused_bases_child commands WORK BASES BACKUP
//     Creates an engine as "start" does (database backup as "backup-start"
//     says, "-" for the default), then does what the lines on its standard
//     input say, each on a thread of its own so that the next line is read
//     at once: "start" (in-process mode: "inproc <code>", then "date
//     <seconds>" when it succeeded), "update SOURCE" ("update <code>", then
//     "date <seconds>"); and on the thread that reads: "destroy"
//     ("destroy <code>"), "exit" (exit() from that thread, which the
//     process had from its beginning), "exit-on-new-thread" (exit() from a
//     thread made now). The end of the input ends the process with exit().
//     Also on threads of their own: "callback" (ZEP_SetEventCallback, which
//     takes the API lock exclusively: "callback <code>") and "scan" (a scan
//     of a short message: "scan <status>").
//   refused_bases_child leave-loading WORK BASES SOURCE HOW STATUS
//     Starts as "start" does ("inproc <code>", then "date <seconds>"), then
//     updates from SOURCE on a thread of its own ("update <code>" should it
//     end). At the next line on its input it destroys the engine ("destroy
//     <code>"), writes "ending" to its standard output without flushing it
//     and ends with STATUS, whatever that update is doing: HOW "return"
//     returns STATUS from main, "exit" passes it to exit().
//   refused_bases_child smallfs SIZE ROOM FOLDER PROGRAM ARGV0 ARGS...
//     In a mount namespace of its own (gone with the process and its
//     children, whatever happens to them), mounts a tmpfs of SIZE bytes on
//     FOLDER, fills it but for ROOM bytes, then runs PROGRAM with ARGV0 as its
//     first argument and ARGS after it: the program and its children see
//     the small file system, nobody else does.
//   refused_bases_child readonly FOLDER PROGRAM ARGV0 ARGS...
//     In a mount namespace of its own, makes FOLDER read-only (a read-only
//     bind mount of it on itself), then runs PROGRAM as smallfs does: the
//     program and its children cannot write there, root included.
//   refused_bases_child bind SOURCE TARGET PROGRAM ARGV0 ARGS...
//     In a mount namespace of its own, as "smallfs", makes the folder SOURCE
//     seen at the folder TARGET too (a bind mount), then runs PROGRAM so.
//   refused_bases_child elsewhere SOURCE TARGET PROGRAM ARGV0 ARGS...
//     As "bind", then hides SOURCE (an empty tmpfs on it): PROGRAM sees the
//     folder at TARGET alone, as a host of another container that mounts
//     the same volume at another place.
//   refused_bases_child fsize LIMIT PROGRAM ARGV0 ARGS...
//     Runs PROGRAM with no file written past LIMIT bytes (RLIMIT_FSIZE,
//     SIGXFSZ ignored): a write past it fails with EFBIG, the error of a
//     file larger than its file system allows.
//   refused_bases_child pidns PROGRAM ARGV0 ARGS...
//     Runs PROGRAM as ARGV0 does in a pid namespace of its own (with a mount
//     namespace of its own whose /proc shows that namespace), under an id
//     there that names no process of the namespace it was started from: a
//     host of another container, as the hosts outside see it. Says "pidns
//     <id>" first, and ends as PROGRAM ends; its end ends every process of
//     that namespace.
// A step that fails is said on standard error as "failed <step> <errno>" and
// ends the process with 1; a mount the machine does not permit as "not
// permitted <step> <errno>", ending it with 77.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zep_testing/small_file_system.h>
#include <zepsdk.h>

namespace {

constexpr int kNotPermitted = 77;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void Fail(const char* step, int error) {
  std::fprintf(stderr, "failed %s %d\n", step, error);
  std::exit(1);
}

int Update(const char* work, const char* bases, const char* source) {
  uint64_t engine = 0;
  if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, work, bases) != ZEP_S_OK) Fail("create", 0);
  Say("update " + std::to_string(ZEP_Update(engine, source, 0)));
  if (ZEP_DestroyEngine(engine) != ZEP_S_OK) Fail("destroy", 0);
  return 0;
}

std::string ScanOf(uint64_t engine, const char* text);

int Start(const char* work, const char* bases, const char* source = nullptr, const char* backup = nullptr,
          bool serve = false) {
  uint64_t engine = 0;
  if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, work, bases) != ZEP_S_OK) Fail("create", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_CLOUD) != ZEP_S_OK) Fail("cloud", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION) != ZEP_S_OK) Fail("ip", 0);
  if (backup != nullptr) {
    const bool off = std::strcmp(backup, "off") == 0;
    if (ZEP_SetDatabasesBackupSettings(engine, off ? 0 : 1, off ? nullptr : backup) < 0) Fail("backup", 0);
  }
  if (source != nullptr && std::strcmp(source, "-") != 0)
    Say("update " + std::to_string(ZEP_Update(engine, source, 0)));
  const int32_t code = ZEP_InitializeInprocMode(engine);
  Say("inproc " + std::to_string(code));
  if (code == ZEP_S_OK) {
    int64_t date = 0;
    if (ZEP_GetDatabaseDate(engine, &date) != ZEP_S_OK) Fail("date", 0);
    Say("date " + std::to_string(date));
    Say("a-words " + ScanOf(engine, "Subject: note\r\n\r\nrelease a words\r\n").substr(5));
    if (serve) {
      char line[64];
      while (std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "stop", 4) != 0) {
      }
    }
  }
  if (ZEP_DestroyEngine(engine) != ZEP_S_OK) Fail("destroy", 0);
  if (serve) Say("stopped");
  return 0;
}

std::string ScanOf(uint64_t engine, const char* text) {
  uint64_t message = 0;
  if (ZEP_PrepareMessage(&message, text, std::strlen(text)) != ZEP_S_OK) Fail("message", 0);
  uint64_t result = 0;
  const std::string said = "scan " + std::to_string(ZEP_ScanMessage(engine, message, &result));
  ZEP_DestroyCheckResult(result);
  ZEP_DestroyMessage(message);
  return said;
}

int Commands(const char* work, const char* bases, const char* backup) {
  uint64_t engine = 0;
  if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, work, bases) != ZEP_S_OK) Fail("create", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_CLOUD) != ZEP_S_OK) Fail("cloud", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION) != ZEP_S_OK) Fail("ip", 0);
  if (std::strcmp(backup, "-") != 0) {
    const bool off = std::strcmp(backup, "off") == 0;
    if (ZEP_SetDatabasesBackupSettings(engine, off ? 0 : 1, off ? nullptr : backup) < 0) Fail("backup", 0);
  }
  static std::mutex said;
  const auto say = [](const std::string& line) {
    std::lock_guard<std::mutex> lock(said);
    Say(line);
  };
  // Each thread says its lines only once its last call into the library
  // has returned: a test that reads them may send "exit" at once, and an
  // exit tears the library's globals down under any thread still inside.
  const auto date = [engine] {
    int64_t seconds = 0;
    return ZEP_GetDatabaseDate(engine, &seconds) == ZEP_S_OK ? "\ndate " + std::to_string(seconds) : std::string();
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "start") {
      std::thread([engine, say, date] {
        const int32_t code = ZEP_InitializeInprocMode(engine);
        say("inproc " + std::to_string(code) + (code == ZEP_S_OK ? date() : std::string()));
      }).detach();
    } else if (line.rfind("update ", 0) == 0) {
      const std::string source = line.substr(7);
      std::thread([engine, say, date, source] {
        const int32_t code = ZEP_Update(engine, source.c_str(), 0);
        say("update " + std::to_string(code) + date());
      }).detach();
    } else if (line == "destroy") {
      say("destroy " + std::to_string(ZEP_DestroyEngine(engine)));
    } else if (line == "exit") {
      std::exit(0);
    } else if (line == "exit-on-new-thread") {
      std::thread([] { std::exit(0); }).join();
    } else if (line == "callback") {
      std::thread([engine, say] {
        say("callback " + std::to_string(ZEP_SetEventCallback(engine, nullptr, nullptr)));
      }).detach();
    } else if (line == "scan") {
      std::thread([engine, say] { say(ScanOf(engine, "Subject: note\r\n\r\nhello\r\n")); }).detach();
    }
  }
  std::exit(0);
}

int Serve(char** argv, int argc) {
  std::string line;
  if (!std::getline(std::cin, line)) Fail("go", 0);
  uint64_t engine = 0;
  if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, argv[2], argv[3]) != ZEP_S_OK) Fail("create", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_CLOUD) != ZEP_S_OK) Fail("cloud", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION) != ZEP_S_OK) Fail("ip", 0);
  const auto dateAndScans = [&] {
    int64_t date = 0;
    if (ZEP_GetDatabaseDate(engine, &date) != ZEP_S_OK) Fail("date", 0);
    Say("date " + std::to_string(date));
    for (int i = 4; i < argc; ++i) Say(ScanOf(engine, argv[i]));
  };
  const int32_t code = ZEP_InitializeInprocMode(engine);
  Say("inproc " + std::to_string(code));
  if (code == ZEP_S_OK) dateAndScans();
  Say("* started");
  while (std::getline(std::cin, line)) {
    if (code != ZEP_S_OK || line.rfind("update ", 0) != 0) continue;
    const std::string source = line.substr(7);
    Say("update " + std::to_string(ZEP_Update(engine, source.c_str(), 0)));
    dateAndScans();
    Say("* updated " + source);
  }
  if (ZEP_DestroyEngine(engine) != ZEP_S_OK) Fail("destroy", 0);
  return 0;
}

void Step(const std::string& work, const std::string& step) {
  const auto value = [&step](const char* name) -> const char* {
    const std::size_t length = std::strlen(name);
    return step.compare(0, length, name) == 0 ? step.c_str() + length : nullptr;
  };
  if (step == "-") return;
  if (step == "read-only") {
    if (::mount(nullptr, work.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) Fail("read-only", errno);
  } else if (step == "noexec") {
    if (::mount(nullptr, work.c_str(), nullptr, MS_REMOUNT | MS_NOEXEC, nullptr) != 0) Fail("noexec", errno);
  } else if (step == "mended") {
    if (::mount(nullptr, work.c_str(), nullptr, MS_REMOUNT, nullptr) != 0) Fail("mended", errno);
  } else if (const char* room = value("full=")) {
    // In place of the empty filler of the small file system's set-up.
    std::error_code error;
    std::filesystem::remove(std::filesystem::path(work) / "filler", error);
    if (const zep_testing::StepFailure failed = zep_testing::FillFileSystem(work, std::atoll(room)))
      Fail(failed.step, failed.error);
  } else if (const char* pairs = value("switches=")) {
    if (::setenv("ZEP_REFENGINE_SWITCHES", pairs, 1) != 0) Fail("switches", errno);
  } else if (const char* name = value("leftover=")) {
    const std::filesystem::path path = std::filesystem::path(work) / name;
    std::error_code error;
    std::filesystem::remove(path, error);
    std::filesystem::create_directories(path / "in-the-way", error);
    if (error) Fail("leftover", error.value());
  } else {
    Fail("step", EINVAL);
  }
}

int Run(char** argv, int argc) {
  const std::string work = argv[2];
  Step(work, argv[4]);
  uint64_t engine = 0;
  const int32_t created = ZEP_CreateEngine(&engine, ZEP_API_VERSION, work.c_str(), argv[3]);
  if (created != ZEP_S_OK) {
    Say("create " + std::to_string(created));
    return 0;
  }
  if (ZEP_DisableOption(engine, ZEP_OPTION_CLOUD) != ZEP_S_OK) Fail("cloud", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION) != ZEP_S_OK) Fail("ip", 0);
  const int32_t code = ZEP_InitializeInprocMode(engine);
  Say("inproc " + std::to_string(code));
  if (code == ZEP_S_OK) {
    if (std::strcmp(argv[5], "-") != 0) {
      Step(work, argv[6]);
      Say("update " + std::to_string(ZEP_Update(engine, argv[5], 0)));
    }
    int64_t date = 0;
    if (ZEP_GetDatabaseDate(engine, &date) != ZEP_S_OK) Fail("date", 0);
    Say("date " + std::to_string(date));
    int texts = argc;
    for (int i = 7; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], "then") == 0) texts = i;
    const auto scanAll = [&] {
      for (int i = 7; i < texts; ++i) {
        Say(ScanOf(engine, argv[i]));
      }
    };
    scanAll();
    if (texts != argc && std::strcmp(argv[5], "-") != 0) {
      Step(work, argv[texts + 1]);
      Say("update " + std::to_string(ZEP_Update(engine, argv[5], 0)));
      scanAll();
    }
  }
  if (ZEP_DestroyEngine(engine) != ZEP_S_OK) Fail("destroy", 0);
  return 0;
}

// Runs program[0] with the arguments after it once the mount steps before
// went through (`failed` says which did not).
[[noreturn]] void ExecOnceMounted(const zep_testing::StepFailure& failed, char** program) {
  if (failed && zep_testing::MountNotPermitted(failed.error)) {
    std::fprintf(stderr, "not permitted %s %d\n", failed.step, failed.error);
    std::exit(kNotPermitted);
  }
  if (failed) Fail(failed.step, failed.error);
  ::execv(program[0], program + 1);
  Fail("exec", errno);
}

// A host that ends during an update of its own, as the program's main
// returns or calls exit().
int LeaveLoading(char** argv) {
  uint64_t engine = 0;
  if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, argv[2], argv[3]) != ZEP_S_OK) Fail("create", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_CLOUD) != ZEP_S_OK) Fail("cloud", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION) != ZEP_S_OK) Fail("ip", 0);
  const int32_t code = ZEP_InitializeInprocMode(engine);
  Say("inproc " + std::to_string(code));
  if (code != ZEP_S_OK) return 1;
  int64_t date = 0;
  if (ZEP_GetDatabaseDate(engine, &date) != ZEP_S_OK) Fail("date", 0);
  Say("date " + std::to_string(date));
  const std::string source = argv[4];
  std::thread([engine, source] { Say("update " + std::to_string(ZEP_Update(engine, source.c_str(), 0))); })
      .detach();
  std::string line;
  std::getline(std::cin, line);
  Say("destroy " + std::to_string(ZEP_DestroyEngine(engine)));
  std::fputs("ending\n", stdout);
  const int status = std::atoi(argv[6]);
  if (std::strcmp(argv[5], "exit") == 0) std::exit(status);
  return status;
}

// A pid namespace of PROGRAM's own, PROGRAM under an id that no process of
// this namespace has.
int PidNamespace(char** program) {
  const auto notPermitted = [](const char* step, int error) {
    std::fprintf(stderr, "not permitted %s %d\n", step, error);
    std::exit(kNotPermitted);
  };
  long largest = 32768;
  if (FILE* max = std::fopen("/proc/sys/kernel/pid_max", "r")) {
    if (std::fscanf(max, "%ld", &largest) != 1) largest = 32768;
    std::fclose(max);
  }
  pid_t id = 0;
  for (pid_t candidate = static_cast<pid_t>(largest - 1); candidate > 1000 && id == 0; --candidate)
    if (::kill(candidate, 0) != 0 && errno == ESRCH) id = candidate;
  if (id == 0) Fail("free-id", ESRCH);
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    if (errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS || errno == EACCES)
      notPermitted("unshare", errno);
    Fail("unshare", errno);
  }
  std::fflush(nullptr);
  const pid_t init = ::fork();
  if (init < 0) Fail("fork", errno);
  if (init == 0) {
    // The namespace's first process: its end ends every process in it, and
    // it ends with its parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail("parent-death", errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      if (zep_testing::MountNotPermitted(errno)) notPermitted("private", errno);
      Fail("private", errno);
    }
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      if (zep_testing::MountNotPermitted(errno)) notPermitted("proc", errno);
      Fail("proc", errno);
    }
    FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == nullptr || std::fprintf(last, "%d", static_cast<int>(id - 1)) < 0 || std::fclose(last) != 0) {
      if (errno == EPERM || errno == EACCES || errno == EROFS || errno == ENOENT) notPermitted("ns_last_pid", errno);
      Fail("ns_last_pid", errno);
    }
    const pid_t host = ::fork();
    if (host < 0) Fail("fork", errno);
    if (host == 0) {
      if (::getpid() != id) Fail("id", ESRCH);
      Say("pidns " + std::to_string(id));
      ::execv(program[0], program + 1);
      Fail("exec", errno);
    }
    // Reaps whatever ends in the namespace, until the host does.
    int status = 0;
    for (;;) {
      const pid_t ended = ::wait(&status);
      if (ended == host) break;
      if (ended < 0 && errno != EINTR) Fail("wait", errno);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  int status = 0;
  while (::waitpid(init, &status, 0) < 0)
    if (errno != EINTR) Fail("wait", errno);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "pidns") == 0) return PidNamespace(argv + 2);
  if (argc == 7 && std::strcmp(argv[1], "leave-loading") == 0) return LeaveLoading(argv);
  if (argc >= 7 && std::strcmp(argv[1], "run") == 0) return Run(argv, argc);
  if (argc == 4 && std::strcmp(argv[1], "start") == 0) return Start(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "serve") == 0) return Serve(argv, argc);
  if (argc == 5 && std::strcmp(argv[1], "update-start") == 0) return Start(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "update") == 0) return Update(argv[2], argv[3], argv[4]);
  if (argc == 6 && std::strcmp(argv[1], "backup-start") == 0) return Start(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && std::strcmp(argv[1], "host") == 0) return Start(argv[2], argv[3], nullptr, nullptr, true);
  if (argc == 5 && std::strcmp(argv[1], "commands") == 0) return Commands(argv[2], argv[3], argv[4]);
  if (argc >= 7 && std::strcmp(argv[1], "smallfs") == 0) {
    const char* folder = argv[4];
    zep_testing::StepFailure failed = zep_testing::MountPrivateTmpfs(folder, argv[2]);
    if (!failed) failed = zep_testing::FillFileSystem(folder, std::atoll(argv[3]));
    ExecOnceMounted(failed, argv + 5);
  }
  if (argc >= 5 && std::strcmp(argv[1], "readonly") == 0)
    ExecOnceMounted(zep_testing::MountPrivateReadOnly(argv[2]), argv + 3);
  if (argc >= 6 && std::strcmp(argv[1], "bind") == 0)
    ExecOnceMounted(zep_testing::BindPrivately(argv[2], argv[3]), argv + 4);
  if (argc >= 6 && std::strcmp(argv[1], "elsewhere") == 0) {
    zep_testing::StepFailure failed = zep_testing::BindPrivately(argv[2], argv[3]);
    if (!failed && ::mount("tmpfs", argv[2], "tmpfs", MS_RDONLY, "size=4096") != 0) failed = {"hide", errno};
    ExecOnceMounted(failed, argv + 4);
  }
  if (argc >= 5 && std::strcmp(argv[1], "fsize") == 0) {
    const rlimit limit{static_cast<rlim_t>(std::atoll(argv[2])), static_cast<rlim_t>(std::atoll(argv[2]))};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) Fail("signal", errno);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) Fail("limit", errno);
    ::execv(argv[3], argv + 4);
    Fail("exec", errno);
  }
  std::fputs("usage: refused_bases_child start WORK BASES\n"
             "       refused_bases_child update-start WORK BASES SOURCE\n"
             "       refused_bases_child update WORK BASES SOURCE\n"
             "       refused_bases_child backup-start WORK BASES SOURCE BACKUP\n"
             "       refused_bases_child host WORK BASES\n"
             "       refused_bases_child run WORK BASES BEFORE-START SOURCE BEFORE-UPDATE TEXT...\n"
             "       refused_bases_child serve WORK BASES TEXT...\n"
             "       refused_bases_child leave-loading WORK BASES SOURCE HOW STATUS\n"
             "       refused_bases_child smallfs SIZE ROOM FOLDER PROGRAM ARGV0 ARGS...\n"
             "       refused_bases_child readonly FOLDER PROGRAM ARGV0 ARGS...\n"
             "       refused_bases_child bind SOURCE TARGET PROGRAM ARGV0 ARGS...\n"
             "       refused_bases_child elsewhere SOURCE TARGET PROGRAM ARGV0 ARGS...\n"
             "       refused_bases_child fsize LIMIT PROGRAM ARGV0 ARGS...\n"
             "       refused_bases_child pidns PROGRAM ARGV0 ARGS...\n",
             stderr);
  return 2;
}
