// A host that ends in order while its threads still call the library.
//   zep_exit_while_scanning_host WORKING UPDATES HOW STATUS
// Starts an engine over the bases in WORKING, has 8 threads of its own
// scan (ZEP_ScanMessage in a loop, results kept and destroyed) and, once
// each has finished a scan, returns STATUS from main: at once when HOW is
// "scanning", after ZEP_DestroyEngine answered 0 when HOW is "destroyed".
// The scanning threads are never joined: exit's teardown runs beside them.
// Set-up failures end with 90 and above.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <zepsdk.h>

namespace {

constexpr int kThreads = 8;
constexpr char kMessage[] =
    "From: a@example.com\r\nTo: b@example.com\r\nSubject: hello\r\n\r\n"
    "See you at the meeting on Monday.\r\n";

// Trivially destructible: exit leaves them to the threads that still run.
std::atomic<int> g_threadsThatScanned{0};
std::uint64_t g_engine = 0;

void ScanForEver() {
  bool counted = false;
  for (;;) {
    std::uint64_t message = 0;
    if (ZEP_PrepareMessage(&message, kMessage, sizeof kMessage - 1) == ZEP_S_OK) {
      std::uint64_t result = 0;
      ZEP_ScanMessage(g_engine, message, &result);
      ZEP_GetResultError(result);
      ZEP_DestroyCheckResult(result);
      ZEP_DestroyMessage(message);
    }
    if (!counted) {
      counted = true;
      g_threadsThatScanned.fetch_add(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s WORKING UPDATES HOW STATUS\n", argv[0]);
    return 90;
  }
  const bool destroy = std::strcmp(argv[3], "destroyed") == 0;
  const int status = std::atoi(argv[4]);
  if (ZEP_CreateEngine(&g_engine, ZEP_API_VERSION, argv[1], argv[2]) != ZEP_S_OK) return 91;
  ZEP_DisableOption(g_engine, ZEP_OPTION_CLOUD);
  ZEP_DisableOption(g_engine, ZEP_OPTION_ANTI_PHISHING);
  if (ZEP_InitializeInprocMode(g_engine) != ZEP_S_OK) return 92;
  for (int i = 0; i < kThreads; ++i) std::thread(&ScanForEver).detach();
  // Polls the condition; the deadline only keeps a broken library from
  // holding the test.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_threadsThatScanned.load() < kThreads) {
    if (std::chrono::steady_clock::now() > giveUp) return 93;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (destroy && ZEP_DestroyEngine(g_engine) != ZEP_S_OK) return 94;
  return status;
}
