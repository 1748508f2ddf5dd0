// What a console program needs of its standard streams and of the process:
// byte-wise reads that never read ahead, whole writes, local calendar time,
// error texts, and ending the process at once.
//
// Contract
// - ReadOneByte reads exactly one byte with one read call on the descriptor
//   (no buffer, nothing read ahead, so a child or the next reader finds the
//   rest of the stream untouched). An interrupted read is retried; zero bytes
//   (end of the stream) and any read error both give kEnd.
// - WriteAll writes every byte, continuing after partial writes and retrying
//   interrupted ones. 0 on success, otherwise the errno of the failing write
//   (EPIPE once the reader has gone, with IgnoreBrokenPipe in force). A write
//   of up to 4096 bytes to a pipe is one write call, which the kernel keeps
//   whole against writers of other processes too.
// - WriteLine writes the bytes and a line feed after them with one (vectored)
//   write call, completed by further calls after a short write; otherwise as
//   WriteAll. A line of up to 4096 bytes to a pipe, or any line to a file
//   opened for appending, arrives whole, never mixed with other writers'.
// - ReserveStandardStreams opens /dev/null on each of the descriptors 0-2
//   that is closed (read-write), so a program started with one of them
//   closed reads the end of input, writes into nothing, and never finds a
//   file or pipe it opens later where its input or output is looked for.
//   Called first thing in main, before any thread. Descriptors that are open
//   stay as they are.
// - IgnoreBrokenPipe makes writes to a pipe without reader fail with EPIPE
//   instead of ending the process.
// - ExitNow ends the process with the code at once: no exit handlers, no
//   static destructors, no stream buffers flushed. For fatal paths on which
//   threads of loaded libraries may still run and must not see the
//   process's globals torn down under them.
// - ExitInOrder ends the process with the code as ExitNow does, but through
//   the quick-exit path: only the handlers registered with at_quick_exit run
//   (the library's, which marks its engine stopped), still no static
//   destructors. For an orderly end while library threads may still run.
// - LocalCalendarTime breaks seconds since 1970-01-01 UTC into local time
//   (the process's zone: TZ, else /etc/localtime); false when the time cannot
//   be represented.
// - ErrnoText: the system's text of an errno value.
// - Threading: every function may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

enum class ByteRead { kByte, kEnd };

ByteRead ReadOneByte(int fd, char* byte) noexcept;

int WriteAll(int fd, const void* data, std::size_t size) noexcept;
int WriteLine(int fd, const void* data, std::size_t size) noexcept;

void ReserveStandardStreams() noexcept;
void IgnoreBrokenPipe() noexcept;

[[noreturn]] void ExitNow(int code) noexcept;
[[noreturn]] void ExitInOrder(int code) noexcept;

struct CalendarTime {
  int year = 0;      // e.g. 2026
  int month = 0;     // 1..12
  int day = 0;       // 1..31
  int hour = 0;      // 0..23
  int minute = 0;    // 0..59
  int second = 0;    // 0..60
  int week_day = 0;  // 0 = Sunday
  int year_day = 0;  // 0..365
};

bool LocalCalendarTime(std::int64_t unix_seconds, CalendarTime* out) noexcept;

std::string ErrnoText(int err);

}  // namespace platform
