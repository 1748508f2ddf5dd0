/*
 * Checks whether a stack is found to run code of a module loaded after a snapshot of the loaded
 * modules. The order is fixed: take the snapshot, load the module, then ask from a chosen thread.
 * The first test gets its answer through a callback that the module calls. The second asks inside
 * an exit handler, and the answer leaves the child process as its exit code.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/module_code.h>

namespace {

using Snapshot = std::vector<std::uintptr_t>;
using Ask = bool (*)(const void* context);
using CallBack = void (*)(Ask, const void* context, bool* answer);
using EndOnThread = void (*)(int code, bool quick);

bool AskNow(const void* before) { return platform::StackRunsCodeLoadedSince(*static_cast<const Snapshot*>(before)); }

void* LoadCallsBack() { return ::dlopen(CALLS_BACK_MODULE, RTLD_NOW | RTLD_LOCAL); }

template <typename F>
F Entry(void* module, const char* name) {
  return reinterpret_cast<F>(::dlsym(module, name));
}

enum class Asker { kModuleCall, kModuleThread, kTestThread, kThreadOfTheTest };

TEST(StackRunsCodeLoadedSince, TrueOnlyForFramesOfAModuleLoadedAfterTheSnapshot) {
  const struct {
    const char* who;
    bool snapshot_after_load;
    Asker asker;
    bool expected;
  } rows[] = {
      {"the module's code calling back", false, Asker::kModuleCall, true},
      {"a thread the module started", false, Asker::kModuleThread, true},
      {"the test's own thread", false, Asker::kTestThread, false},
      {"a thread the test started after the snapshot", false, Asker::kThreadOfTheTest, false},
      {"the module's code, snapshot after its load", true, Asker::kModuleCall, false},
      {"the module's thread, snapshot after its load", true, Asker::kModuleThread, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.who);
    Snapshot before = platform::LoadedModules();
    ASSERT_TRUE(std::is_sorted(before.begin(), before.end()));
    void* module = LoadCallsBack();
    ASSERT_NE(module, nullptr) << ::dlerror();
    // The new snapshot already holds the module, so the same call that answered true must now
    // answer false.
    if (row.snapshot_after_load) before = platform::LoadedModules();
    // Starts as the opposite of what is expected, so a callback that never stores its answer fails
    // the row.
    bool answer = !row.expected;
    switch (row.asker) {
      case Asker::kModuleCall:
        Entry<CallBack>(module, "platform_test_call_back")(&AskNow, &before, &answer);
        break;
      case Asker::kModuleThread:
        Entry<CallBack>(module, "platform_test_call_back_on_thread")(&AskNow, &before, &answer);
        break;
      case Asker::kTestThread:
        answer = AskNow(&before);
        break;
      case Asker::kThreadOfTheTest:
        std::thread([&] { answer = AskNow(&before); }).join();
        break;
    }
    EXPECT_EQ(answer, row.expected);
    ::dlclose(module);
  }
}

// What the exit handler compares against, set in the child before it loads
// the module; never freed, as the handler may run at any point of the end.
const Snapshot* gBeforeTheModule = nullptr;

// Runs on the thread that called exit or quick_exit, so the stack examined is that thread's. The
// code given to _exit replaces the caller's: exit(0) on the module's thread ends the child with 3,
// on the test's own thread with 4.
void ReportWhoseThreadEnds() { ::_exit(platform::StackRunsCodeLoadedSince(*gBeforeTheModule) ? 3 : 4); }

enum class Ender { kModuleThreadExit, kModuleThreadQuickExit, kTestThreadExit };

[[noreturn]] void LoadAndEnd(Ender ender) {
  gBeforeTheModule = new Snapshot(platform::LoadedModules());
  std::atexit(&ReportWhoseThreadEnds);
  // quick_exit skips the atexit handlers, so the handler is registered in both lists.
  std::at_quick_exit(&ReportWhoseThreadEnds);
  void* module = LoadCallsBack();
  // Codes 5 and 6 lie outside the handler's 3 and 4, so a failed load or an end that returned
  // can't pass for an answer.
  if (module == nullptr) ::_exit(5);
  auto end = Entry<EndOnThread>(module, "platform_test_end_on_thread");
  if (ender == Ender::kTestThreadExit) std::exit(0);
  end(0, ender == Ender::kModuleThreadQuickExit);
  ::_exit(6);
}

TEST(StackRunsCodeLoadedSince, AnExitHandlerTellsAModuleThreadFromTheHosts) {
  // This style runs the child from a fresh start of the test program, not from a bare fork that
  // would keep the state of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* who;
    Ender ender;
    int code;
  } rows[] = {
      {"exit on a thread the module started", Ender::kModuleThreadExit, 3},
      {"quick_exit on a thread the module started", Ender::kModuleThreadQuickExit, 3},
      {"exit on the test's own thread", Ender::kTestThreadExit, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.who);
    EXPECT_EXIT(LoadAndEnd(row.ender), ::testing::ExitedWithCode(row.code), "");
  }
}

}  // namespace
