// The child of the quarantine kill test: an engine over the reference bases
// that holds message after message for reputation filtering and appends the
// id of every scan whose QUARANTINED callback came to a record file, until
// it is killed.
//   zep_quarantine_kill_child WORKING UPDATES RECORD
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <zepsdk.h>

namespace {

std::mutex g_mutex;
std::condition_variable g_done;
int g_inFlight = 0;
int g_record = -1;

void OnResult(std::uint64_t scanId, std::int32_t status, std::uint64_t, void*) {
  if (status == ZEP_CHECK_STATUS_QUARANTINED) {
    // One write of a whole line: the record never holds half an id.
    const std::string line = std::to_string(scanId) + "\n";
    if (::write(g_record, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  --g_inFlight;
  g_done.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WORKING UPDATES RECORD\n", argv[0]);
    return 2;
  }
  g_record = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_record < 0) return 2;
  std::uint64_t engine = 0;
  if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, argv[1], argv[2]) != ZEP_S_OK) return 3;
  ZEP_DisableOption(engine, ZEP_OPTION_CLOUD);
  ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING);
  ZEP_ConfigureReputationFiltering(engine, 40, 4000);
  if (ZEP_InitializeInprocMode(engine) != ZEP_S_OK) return 3;
  for (std::uint64_t i = 0;; ++i) {
    {
      std::unique_lock<std::mutex> lock(g_mutex);
      g_done.wait(lock, [] { return g_inFlight < 24; });
      ++g_inFlight;
    }
    // Sizes from a few bytes to about 2 MiB, so that kills land in the
    // middle of writes too.
    std::string text = "Subject: news\r\n\r\nplease hold for reputation\r\n";
    text.append((i * 7919) % (2 << 20), 'a');
    std::uint64_t message = 0;
    if (ZEP_PrepareMessage(&message, text.data(), text.size()) != ZEP_S_OK) return 5;
    if (ZEP_ScanMessageAsync(engine, message, &OnResult, nullptr, nullptr) != ZEP_S_OK) {
      std::lock_guard<std::mutex> lock(g_mutex);
      --g_inFlight;
    }
    ZEP_DestroyMessage(message);
  }
}
