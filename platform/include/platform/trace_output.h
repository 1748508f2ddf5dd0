// What trace output needs of the host system: the ids of the writing process
// and thread and local time for line prefixes, log files that many threads
// append to, and the system log.
//
// Contract
// - Every line of a log asks for these, from every thread that traces: none
//   of them takes a process-wide lock, and the ids cost no system call after
//   a thread's first line.
// - TraceThreadId: the kernel's id of the calling thread (the number that
//   process tools show), never 0; TraceProcessId: the process id. Both are
//   remembered, and learnt anew in the child of a fork.
// - CurrentLocalTime: the wall clock now, broken into local calendar time
//   (the process's time zone); false only when it cannot be represented. The
//   breakdown is remembered per thread for the current second.
// - AppendFile: a file opened for appending (created with mode 0666 before
//   the umask, closed on exec) by OpenAppendFile of platform/new_file.h: a
//   link, a FIFO or another's file at the name is replaced by a new file,
//   never written through nor waited on. AppendLine writes a record and its line feed
//   with one write call:
//   the system puts it whole at the end of the file, never mixed with the
//   records of other threads or processes appending to it, and nothing stays
//   in a buffer of this process (a short write, which only a full disk or a
//   signal causes, is completed by further calls). Replace puts another file
//   behind the same descriptor at once: each AppendLine running meanwhile goes
//   whole to the old file or to the new one. AppendLine may run on any number of
//   threads at once and beside Replace; Open, Replace and destruction are
//   the owner's.
// - The system log: SyslogOpen(ident) opens it under a copy of `ident`
//   (replacing an earlier ident), SyslogWrite writes one message, at most
//   `length` bytes of `text`, with the given priority; SyslogClose closes it.
//   Writing without an open log uses the program name. The log is one per
//   process: these calls are serialised internally and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <platform/file.h>

namespace platform {

struct TraceLocalTime {
  int year;    // e.g. 2026
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..60
};
bool CurrentLocalTime(TraceLocalTime* out);

std::uint64_t TraceThreadId();
std::int64_t TraceProcessId();

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // `truncate` empties the file first.
  Error Open(const std::string& path, bool truncate);
  bool IsOpen() const { return fd_ >= 0; }
  // The size of the file now; 0 when it cannot be told.
  std::uint64_t Size() const;
  Error AppendLine(const void* data, std::size_t size) const noexcept;
  // Opens `path` as Open does and puts it in place of the current file.
  Error Replace(const std::string& path, bool truncate);

 private:
  int fd_ = -1;
};

enum class SyslogPriority { kError, kWarning, kInfo, kDebug };
void SyslogOpen(const char* ident);
void SyslogWrite(SyslogPriority priority, const char* text, size_t length);
void SyslogClose();

}  // namespace platform
