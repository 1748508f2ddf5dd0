// What trace output needs of the host system: the id of the writing thread
// and local time for line prefixes, and the system log. (The process id comes
// from platform/file.h.)
//
// Contract
// - TraceThreadId: the kernel's id of the calling thread (the number that
//   process tools show), never 0.
// - CurrentLocalTime: the wall clock now, broken into local calendar time
//   (the process's time zone); false only when it cannot be represented.
// - The system log: SyslogOpen(ident) opens it under a copy of `ident`
//   (replacing an earlier ident), SyslogWrite writes one message, at most
//   `length` bytes of `text`, with the given priority; SyslogClose closes it.
//   Writing without an open log uses the program name. The log is one per
//   process: these calls are serialised internally and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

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

enum class SyslogPriority { kError, kWarning, kInfo, kDebug };
void SyslogOpen(const char* ident);
void SyslogWrite(SyslogPriority priority, const char* text, size_t length);
void SyslogClose();

}  // namespace platform
