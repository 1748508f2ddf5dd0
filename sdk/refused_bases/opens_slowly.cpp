// Built into a copy of the reference engine: a library that takes its time
// as the system loads it. Its constructor runs inside that load, which holds
// the system loader's lock all along: it appends a line to the file that
// ZEP_TEST_OPENING_FILE names, then sleeps ZEP_TEST_OPENING_DELAY_MS
// milliseconds. Without them it loads as the reference engine does, so a
// process given a long delay hangs in the load of a set that is good.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

__attribute__((constructor)) void OpenSlowly() {
  if (const char* file = std::getenv("ZEP_TEST_OPENING_FILE")) std::ofstream(file, std::ios::app) << "opening\n";
  if (const char* delay = std::getenv("ZEP_TEST_OPENING_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(delay)));
}

}  // namespace
