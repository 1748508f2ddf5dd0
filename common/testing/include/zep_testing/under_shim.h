#pragma once
// Runs the calling test once more, in a child process of its own, with the
// test-only shim (common/testing/shims/flock_shim.cpp) preloaded: for a test
// that must meet what the shim makes of the file system (locks refused or
// emulated, a remote file system's type, syncs that fail) in every run of
// its suite, not only in the runs that zep_test_under_flock_shim adds.
//
//   TEST(Suite, Name) {
//     if (!zep_testing::InShimChild()) {
//       EXPECT_TRUE(zep_testing::RunUnderShim(SHIM_PATH, {{"ZEP_TEST_FLOCK", "refuse"}}));
//       return;
//     }
//     ... the test itself, under the shim ...
//   }
//
// The child runs the same executable with a filter of this one test, and
// outside the test runner's sharding (its shard variables are not handed
// on: the parent's shard could otherwise hold no test of the child's). Every
// switch of the shim that `switches` does not name is unset for it, whatever
// run the parent is in, and those it names are set. RunUnderShim answers
// whether the child ran the test and it passed; the child's output goes
// where the parent's goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace zep_testing {

constexpr char kShimChildVariable[] = "ZEP_TEST_SHIM_CHILD";

// Whether this process is the child of a RunUnderShim: it notes that it ran.
inline bool InShimChild() {
  const char* ran = std::getenv(kShimChildVariable);
  if (ran == nullptr || ran[0] == '\0') return false;
  const int fd = ::open(ran, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    if (::write(fd, "ran", 3) != 3) std::fputs("the child's run was not noted\n", stderr);
    ::close(fd);
  }
  return true;
}

inline bool RunUnderShim(const std::string& shim, const std::vector<std::pair<std::string, std::string>>& switches) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return false;
  char ranPattern[] = "/tmp/zep-shim-child-XXXXXX";
  const int ranFd = ::mkostemp(ranPattern, O_CLOEXEC);
  if (ranFd < 0) return false;
  const std::string ran = ranPattern;

  // The child's environment, made before the fork: the shim's switches of
  // this run go, those asked for come.
  const char* const replaced[] = {"LD_PRELOAD",          "ASAN_OPTIONS",      "ZEP_TEST_FLOCK",
                                  "ZEP_TEST_FLOCK_NAMES", "ZEP_TEST_FS_TYPE",  "ZEP_TEST_FS_NAMES",
                                  "ZEP_TEST_SYNC_ERROR",  "ZEP_TEST_CLOSE_ERROR", kShimChildVariable,
                                  // The runner's sharding is the parent's: the child runs its one test
                                  // whatever shard the parent is, rather than none in all but one.
                                  "GTEST_TOTAL_SHARDS",   "GTEST_SHARD_INDEX",  "GTEST_SHARD_STATUS_FILE"};
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    bool drop = false;
    for (const char* name : replaced) {
      const std::size_t length = std::strlen(name);
      drop = drop || (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=');
    }
    if (!drop) entries.emplace_back(*e);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The sanitizers' runtime would refuse a library preloaded ahead of it.
  entries.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : "") +
                    "verify_asan_link_order=0");
  entries.push_back("LD_PRELOAD=" + shim);
  entries.push_back(std::string(kShimChildVariable) + "=" + ran);
  for (const auto& [name, value] : switches) entries.push_back(name + "=" + value);
  std::vector<char*> environment;
  for (std::string& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string program = "/proc/self/exe";
  std::string brief = "--gtest_brief=1";
  char* const arguments[] = {program.data(), filter.data(), brief.data(), nullptr};

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ranFd);
    ::unlink(ran.c_str());
    return false;
  }
  if (child == 0) {
    ::execve(program.c_str(), arguments, environment.data());
    ::_exit(127);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  struct stat noted {};
  const bool childRan = ::fstat(ranFd, &noted) == 0 && noted.st_size > 0;
  ::close(ranFd);
  ::unlink(ran.c_str());
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && childRan;
}

}  // namespace zep_testing
