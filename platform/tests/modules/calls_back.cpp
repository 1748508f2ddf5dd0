// A module for the tests of whose code a thread runs: it calls back into its
// caller from its own code, on the calling thread or on a thread it starts,
// and ends the process from a thread it starts.
#include <cstdlib>
#include <thread>

using Ask = bool (*)(const void* context);

#define PLATFORM_TEST_EXPORT extern "C" __attribute__((visibility("default")))

// The answer is stored after the call returns, so the call is never a jump
// that leaves this module's frame off the stack.
PLATFORM_TEST_EXPORT void platform_test_call_back(Ask ask, const void* context, bool* answer) {
  *answer = ask(context);
}

PLATFORM_TEST_EXPORT void platform_test_call_back_on_thread(Ask ask, const void* context, bool* answer) {
  std::thread([=] { *answer = ask(context); }).join();
}

PLATFORM_TEST_EXPORT void platform_test_end_on_thread(int code, bool quick) {
  std::thread([=] {
    if (quick) std::quick_exit(code);
    std::exit(code);
  }).join();
}
