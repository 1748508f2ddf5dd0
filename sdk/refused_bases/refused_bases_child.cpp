// The processes of the refused-bases test that need a file system of their
// own, or an engine apart from the test's.
//
//   refused_bases_child start WORK BASES
//     Creates an engine as ZEP_x64 makes it (cloud and IP reputation off),
//     starts in-process mode ("inproc <code>"), asks the date when that
//     succeeded ("date <seconds since 1970>") and destroys the engine.
//   refused_bases_child update-start WORK BASES SOURCE
//     The same after ZEP_Update from SOURCE on the new engine ("update
//     <code>"), as ZEP_x64 starts.
//   refused_bases_child update WORK BASES SOURCE
//     ZEP_Update from SOURCE alone ("update <code>"), without a start.
//   refused_bases_child smallfs SIZE ROOM FOLDER PROGRAM ARGV0 ARGS...
//     In a mount namespace of its own (gone with the process and its
//     children, whatever happens to them), mounts a tmpfs of SIZE bytes on
//     FOLDER, fills it but for ROOM bytes, then runs PROGRAM with ARGV0 as its
//     first argument and ARGS after it: the program and its children see
//     the small file system, nobody else does.
//   refused_bases_child fsize LIMIT PROGRAM ARGV0 ARGS...
//     Runs PROGRAM with no file written past LIMIT bytes (RLIMIT_FSIZE,
//     SIGXFSZ ignored): a write past it fails with EFBIG, the error of a
//     file larger than its file system allows.
// A step that fails is said on standard error as "failed <step> <errno>" and
// ends the process with 1; a mount the machine does not permit as "not
// permitted <step> <errno>", ending it with 77.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

int Start(const char* work, const char* bases, const char* source = nullptr) {
  uint64_t engine = 0;
  if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, work, bases) != ZEP_S_OK) Fail("create", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_CLOUD) != ZEP_S_OK) Fail("cloud", 0);
  if (ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION) != ZEP_S_OK) Fail("ip", 0);
  if (source != nullptr) Say("update " + std::to_string(ZEP_Update(engine, source, 0)));
  const int32_t code = ZEP_InitializeInprocMode(engine);
  Say("inproc " + std::to_string(code));
  if (code == ZEP_S_OK) {
    int64_t date = 0;
    if (ZEP_GetDatabaseDate(engine, &date) != ZEP_S_OK) Fail("date", 0);
    Say("date " + std::to_string(date));
  }
  if (ZEP_DestroyEngine(engine) != ZEP_S_OK) Fail("destroy", 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "start") == 0) return Start(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "update-start") == 0) return Start(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "update") == 0) return Update(argv[2], argv[3], argv[4]);
  if (argc >= 7 && std::strcmp(argv[1], "smallfs") == 0) {
    const char* folder = argv[4];
    zep_testing::StepFailure failed = zep_testing::MountPrivateTmpfs(folder, argv[2]);
    if (failed && zep_testing::MountNotPermitted(failed.error)) {
      std::fprintf(stderr, "not permitted %s %d\n", failed.step, failed.error);
      std::exit(kNotPermitted);
    }
    if (!failed) failed = zep_testing::FillFileSystem(folder, std::atoll(argv[3]));
    if (failed) Fail(failed.step, failed.error);
    ::execv(argv[5], argv + 6);
    Fail("exec", errno);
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
             "       refused_bases_child smallfs SIZE ROOM FOLDER PROGRAM ARGV0 ARGS...\n"
             "       refused_bases_child fsize LIMIT PROGRAM ARGV0 ARGS...\n",
             stderr);
  return 2;
}
