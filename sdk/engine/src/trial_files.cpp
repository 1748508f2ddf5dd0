// The small file work every part of the trial shares: names in R, file
// times, small files written whole, the trace.
#include "trial_internal.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <platform/clock.h>
#include <platform/new_file.h>
#include <platform/threads.h>
#include <yra/trace_stream.h>

namespace zepsdk {

namespace trial {

std::uint64_t FileTimeFromUnixNs(std::int64_t ns) {
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 100u + kFileTimeEpochOffset;
}

std::uint64_t FileTimeNow() {
  return static_cast<std::uint64_t>(platform::CurrentFileTime());
}

std::string PathIn(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

std::uint64_t OwnStartTime() {
  // Read once per thread: it never changes, and every step asks for it. A
  // forked child has its own.
  thread_local std::int64_t knownPid = 0;
  thread_local std::uint64_t known = 0;
  const std::int64_t pid = platform::CurrentProcessId();
  if (pid == knownPid) return known;
  std::int64_t startNs = 0;
  if (platform::GetProcessStartTime(pid, &startNs) != 0) return 0;
  knownPid = pid;
  known = FileTimeFromUnixNs(startNs);
  return known;
}

void Trace(const Site& site, std::int32_t level, const std::string& text) {
  yra::TraceRecord record(site.tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

platform::Error WriteSmallFile(const std::string& path, const std::string& content, bool sync) noexcept {
  try {
    return platform::ReplaceFileWith(path, content.data(), content.size(), 0666, sync);
  } catch (...) {
    return ENOMEM;
  }
}

}  // namespace trial

bool IsExistingFolder(const std::string& folder) {
  platform::FileStatus status;
  return !folder.empty() && platform::GetStatus(folder, &status, true) == 0 &&
         status.type == platform::FileType::kDirectory;
}

}  // namespace zepsdk
