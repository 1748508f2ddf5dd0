// The statistics dump file as the filter reads it at start-up: any bytes.
// Whatever a dump loads must write back as a dump that loads to the same
// numbers and names (written text == text written after reading it back).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <zepfilter/statistics.h>

namespace {

// Tue, 14 Nov 2023 22:13:20 UTC; seeds use times of that day.
constexpr std::int64_t kNow = 1700000000;

const std::string& DumpPath() {
  static const std::string path = "/tmp/statistics_dump_fuzz_" + std::to_string(::getpid()) + ".dat";
  return path;
}

void Put(const std::string& bytes) {
  std::ofstream out(DumpPath(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string LoadAndDump(const std::string& bytes, zepfilter::ManualClock& clock, zepfilter::Output& out) {
  Put(bytes);
  zepfilter::Statistics stats(clock, kNow);
  stats.Load(DumpPath(), out);
  stats.EnsurePeriodStart();
  // Written as at shutdown, so reading it back adds no restart time.
  return stats.DumpText(kNow, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zepfilter::ManualClock clock(kNow);
  static zepfilter::Output out([](std::string_view) {});
  out.set_debug(true);
  const std::string first = LoadAndDump(std::string(reinterpret_cast<const char*>(data), size), clock, out);
  const std::string second = LoadAndDump(first, clock, out);
  if (first != second) std::abort();
  ::unlink(DumpPath().c_str());
  return 0;
}
