// The processes of the update kill test, driven through zepsdk.h alone, as a
// mail application would drive the library.
//
//   update_kill_child update WORK UPDATES FIRST SECOND INPROC
//     Creates an engine (in-process mode without the anti-spam engine when
//     INPROC is 1), says "ready",
//     then updates from FIRST and SECOND in turn for ever, saying
//     "done <n> <code>" after each, until it is killed.
//   update_kill_child serve WORK UPDATES INPROC SOURCE...
//     Creates an engine and updates from each SOURCE in turn, saying
//     "done <n> <code>" after each and waiting for a line on its input
//     before the next; with INPROC 1 it starts in-process mode (the
//     anti-spam engine on) after the first update. Then it says "serving"
//     and serves until its input ends or it is killed.
//   update_kill_child verify WORK UPDATES
//     Creates an engine, starts in-process mode, asks the date, says
//     "date <seconds since 1970>" and destroys the engine.
//   update_kill_child leave WORK UPDATES HOW SOURCE...
//     Creates an engine, updates from each SOURCE in turn, starts in-process
//     mode, says "running", and at the next line on its input ends without
//     destroying the engine: HOW "exit" through exit(0), "quick_exit"
//     through quick_exit(0), "wait" not at all until it is killed. HOW
//     "quick_exit_updating" keeps the last SOURCE back: at that line it
//     starts an update from it on a thread of its own, and at the next line
//     ends through quick_exit(0), whatever that update is doing. HOW
//     "fork_exit" and "fork_quick_exit" at that line fork a child that ends
//     through exit(0) or quick_exit(0), say "forked <how the child ended>"
//     once it has ended, and then wait, as "wait", until killed.
//   update_kill_child fork WORK UPDATES FIRST SECOND
//     Creates an engine, updates from FIRST and says "running". At the next
//     line it starts an update from SECOND on a thread of its own; at the
//     next it forks a child that does nothing until it is killed (five
//     minutes at most) and, once the child runs, says "forked <the child's
//     id>"; at the next it waits for that update and says "done <code>"; at
//     each further line it updates from FIRST and SECOND in turn, saying
//     "done <code>".
//   update_kill_child host_fork WORK UPDATES FIRST SECOND
//     A host that keeps its own state safe for a fork the usual way: its
//     fork handler, registered before the library's, takes the host's
//     mutex before the fork and gives it back after. Creates an engine,
//     updates from FIRST and says "running". At the next line one thread
//     takes the host's mutex and, once another thread's fork waits for it
//     in that handler, updates from SECOND under it; the fork goes on once
//     the update has returned and the mutex is given back. Says "forked
//     <the child's id>" once the child runs (it does nothing until it is
//     killed, five minutes at most), then "done <code>" for that update; at
//     each further line it updates from FIRST and SECOND in turn, saying
//     "done <code>".
//   update_kill_child smallfs SIZE WORK UPDATES FIRST SECOND FILL BACKUP
//     In a mount namespace of its own (gone with the process, whatever
//     happens to it), mounts a tmpfs of SIZE bytes on UPDATES; with an
//     engine it updates from FIRST, then SECOND; with FILL 1 it then fills
//     that file system but for 64 KiB ("free <bytes>"). Then twice an
//     engine starts in-process mode ("inproc <code>") and asks the date
//     ("date <seconds>"). BACKUP "-" keeps the default backup folder, any
//     other is the backup root every engine is given.
// Every step that answers otherwise than expected is said as
// "failed <step> <code>" and ends the process with 1; a mount the machine
// does not permit as "not permitted <step> <errno>", ending it with 0.
#include <fcntl.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zep_testing/small_file_system.h>
#include <zepsdk.h>

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Require(const char* step, int32_t code, int32_t expected = ZEP_S_OK) {
  if (code == expected) return;
  Say(std::string("failed ") + step + " " + std::to_string(code));
  std::exit(1);
}

// Only what the bases of this test hold is switched on.
uint64_t MakeEngine(const char* work, const char* updates) {
  uint64_t engine = 0;
  Require("create", ZEP_CreateEngine(&engine, ZEP_API_VERSION, work, updates));
  Require("cloud", ZEP_DisableOption(engine, ZEP_OPTION_CLOUD));
  Require("ip", ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION));
  Require("phishing", ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING));
  return engine;
}

// A tmpfs of `size` bytes on `folder`, seen by this process only. Ends the
// process with "not permitted <step> <errno>" where the machine refuses this
// process a mount (a container without the right), which the test reports as
// a skip; any other failure fails.
void MountSmallFileSystem(const char* size, const char* folder) {
  const zep_testing::StepFailure failed = zep_testing::MountPrivateTmpfs(folder, size);
  if (!failed) return;
  if (zep_testing::MountNotPermitted(failed.error)) {
    Say(std::string("not permitted ") + failed.step + " " + std::to_string(failed.error));
    std::exit(0);
  }
  Require(failed.step, failed.error, 0);
}

// Fills the file system of `folder` but for `room` bytes.
void Fill(const std::string& folder, long long room) {
  const zep_testing::StepFailure failed = zep_testing::FillFileSystem(folder, room);
  if (failed) Require(failed.step, failed.error, 0);
  struct statvfs fs {};
  ::statvfs(folder.c_str(), &fs);
  Say("free " + std::to_string(static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize)));
}

// Forks a child that lives on, using nothing of the library, until it is
// killed (five minutes at most), as a server forks its workers; answers its
// id once it runs, past what the library does in a child at the fork.
pid_t ForkIdleChild() {
  int running[2];
  if (::pipe2(running, O_CLOEXEC) != 0) Require("pipe", errno, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const char byte = 1;
    if (::write(running[1], &byte, 1) != 1) ::_exit(3);
    ::alarm(300);
    for (;;) ::pause();
  }
  if (child < 0) Require("fork", errno, 0);
  ::close(running[1]);
  char byte = 0;
  if (::read(running[0], &byte, 1) != 1) Require("child running", errno, 0);
  ::close(running[0]);
  return child;
}

// The end of the fork modes: waits for the update beside which the child
// was forked and says "done <code>", then at each line updates from the two
// sources in turn, saying "done <code>".
int EndTheUpdateAndServe(uint64_t engine, std::thread& update, const int32_t& code, char** sources) {
  update.join();
  Say("done " + std::to_string(code));
  char line[256];
  for (int n = 0; std::fgets(line, sizeof line, stdin) != nullptr; ++n)
    Say("done " + std::to_string(ZEP_Update(engine, sources[n % 2], 0)));
  Require("destroy", ZEP_DestroyEngine(engine));
  return 0;
}

// The host's state and its fork handlers (host_fork).
pthread_mutex_t g_hostMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_forkWaitsForHost{false};

void HostBeforeFork() {
  g_forkWaitsForHost = true;
  ::pthread_mutex_lock(&g_hostMutex);
}
void HostAfterFork() { ::pthread_mutex_unlock(&g_hostMutex); }

uint64_t MakeEngineWithBackup(const char* work, const char* updates, const char* backup) {
  const uint64_t engine = MakeEngine(work, updates);
  if (std::strcmp(backup, "-") != 0) Require("backup", ZEP_SetDatabasesBackupSettings(engine, 1, backup));
  return engine;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "leave") == 0) {
    const uint64_t engine = MakeEngine(argv[2], argv[3]);
    const bool updating = std::strcmp(argv[4], "quick_exit_updating") == 0;
    const int installed = updating ? argc - 1 : argc;
    for (int n = 5; n < installed; ++n) Require("update", ZEP_Update(engine, argv[n], 0));
    Require("inproc", ZEP_InitializeInprocMode(engine));
    Say("running");
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
    if (updating) {
      std::thread([engine, source = argv[argc - 1]] { ZEP_Update(engine, source, 0); }).detach();
      if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
      std::quick_exit(0);
    }
    const bool forkExit = std::strcmp(argv[4], "fork_exit") == 0;
    if (forkExit || std::strcmp(argv[4], "fork_quick_exit") == 0) {
      // The child inherits the engine as it stands, and the library's exit
      // path with it; the parent goes on running.
      const pid_t child = ::fork();
      if (child == 0) {
        if (forkExit) std::exit(0);
        std::quick_exit(0);
      }
      int status = 0;
      if (child < 0 || ::waitpid(child, &status, 0) != child) Require("fork", errno, 0);
      Say(WIFEXITED(status) ? "forked exited " + std::to_string(WEXITSTATUS(status))
                            : "forked signalled " + std::to_string(WTERMSIG(status)));
    }
    if (std::strcmp(argv[4], "exit") == 0) std::exit(0);
    if (std::strcmp(argv[4], "quick_exit") == 0) std::quick_exit(0);
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    return 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "fork") == 0) {
    const uint64_t engine = MakeEngine(argv[2], argv[3]);
    Require("update", ZEP_Update(engine, argv[4], 0));
    Say("running");
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
    int32_t code = -1;
    std::thread update([engine, &code, source = argv[5]] { code = ZEP_Update(engine, source, 0); });
    if (std::fgets(line, sizeof line, stdin) == nullptr) std::quick_exit(0);
    // A child forked without exec beside the update.
    Say("forked " + std::to_string(ForkIdleChild()));
    if (std::fgets(line, sizeof line, stdin) == nullptr) std::quick_exit(0);
    return EndTheUpdateAndServe(engine, update, code, argv + 4);
  }
  if (argc == 6 && std::strcmp(argv[1], "host_fork") == 0) {
    // Before anything of the library, so that it runs after the library's
    // handlers, which are registered at its first lock.
    ::pthread_atfork(&HostBeforeFork, &HostAfterFork, &HostAfterFork);
    const uint64_t engine = MakeEngine(argv[2], argv[3]);
    Require("update", ZEP_Update(engine, argv[4], 0));
    Say("running");
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
    std::atomic<bool> held{false};
    int32_t code = -1;
    std::thread update([engine, &held, &code, source = argv[5]] {
      ::pthread_mutex_lock(&g_hostMutex);
      held = true;
      while (!g_forkWaitsForHost) std::this_thread::yield();
      code = ZEP_Update(engine, source, 0);
      ::pthread_mutex_unlock(&g_hostMutex);
    });
    while (!held) std::this_thread::yield();
    Say("forked " + std::to_string(ForkIdleChild()));
    return EndTheUpdateAndServe(engine, update, code, argv + 4);
  }
  if (argc == 9 && std::strcmp(argv[1], "smallfs") == 0) {
    const char* work = argv[3];
    const char* updates = argv[4];
    const char* backup = argv[8];
    MountSmallFileSystem(argv[2], updates);
    uint64_t engine = MakeEngineWithBackup(work, updates, backup);
    Require("first", ZEP_Update(engine, argv[5], 0));
    Require("second", ZEP_Update(engine, argv[6], 0));
    Require("destroy", ZEP_DestroyEngine(engine));
    if (std::strcmp(argv[7], "1") == 0) Fill(updates, 65536);
    for (int start = 0; start < 2; ++start) {
      engine = MakeEngineWithBackup(work, updates, backup);
      Say("inproc " + std::to_string(ZEP_InitializeInprocMode(engine)));
      int64_t date = 0;
      Require("date", ZEP_GetDatabaseDate(engine, &date));
      Say("date " + std::to_string(date));
      Require("destroy", ZEP_DestroyEngine(engine));
    }
    return 0;
  }
  if (argc == 7 && std::strcmp(argv[1], "update") == 0) {
    const uint64_t engine = MakeEngine(argv[2], argv[3]);
    if (std::strcmp(argv[6], "1") == 0) {
      // In-process mode for its marker only: no engine to reload after each
      // update.
      Require("antispam", ZEP_DisableOption(engine, ZEP_OPTION_ANTI_SPAM));
      Require("inproc", ZEP_InitializeInprocMode(engine));
    }
    Say("ready");
    for (unsigned long n = 0;; ++n) {
      const int32_t code = ZEP_Update(engine, argv[4 + n % 2], 0);
      Say("done " + std::to_string(n) + " " + std::to_string(code));
    }
  }
  if (argc >= 6 && std::strcmp(argv[1], "serve") == 0) {
    const uint64_t engine = MakeEngine(argv[2], argv[3]);
    char line[256];
    for (int n = 0; 5 + n < argc; ++n) {
      if (n > 0 && std::fgets(line, sizeof line, stdin) == nullptr) return 0;
      Say("done " + std::to_string(n) + " " + std::to_string(ZEP_Update(engine, argv[5 + n], 0)));
      if (n == 0 && std::strcmp(argv[4], "1") == 0) Require("inproc", ZEP_InitializeInprocMode(engine));
    }
    Say("serving");
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    Require("destroy", ZEP_DestroyEngine(engine));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "verify") == 0) {
    const uint64_t engine = MakeEngine(argv[2], argv[3]);
    Require("inproc", ZEP_InitializeInprocMode(engine));
    int64_t date = 0;
    Require("date", ZEP_GetDatabaseDate(engine, &date));
    Say("date " + std::to_string(date));
    Require("destroy", ZEP_DestroyEngine(engine));
    return 0;
  }
  std::fputs("usage: update_kill_child update WORK UPDATES FIRST SECOND INPROC\n"
             "       update_kill_child serve WORK UPDATES INPROC SOURCE...\n"
             "       update_kill_child verify WORK UPDATES\n"
             "       update_kill_child leave WORK UPDATES HOW SOURCE...\n"
             "       update_kill_child fork WORK UPDATES FIRST SECOND\n"
             "       update_kill_child host_fork WORK UPDATES FIRST SECOND\n"
             "       update_kill_child smallfs SIZE WORK UPDATES FIRST SECOND FILL BACKUP\n",
             stderr);
  return 2;
}
