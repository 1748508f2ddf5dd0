// The filter program's standard output: replies to the mail server and log
// lines share it, so every line must reach it whole.
//
// Contract
// - log_printf formats like printf and writes the text with one write under
//   the stdout lock; nothing is kept back in a buffer, so the text is out
//   (flushed) when the call returns. Lines of different threads therefore
//   never interleave, and a reader sees each line as soon as it is written.
// - debug_printf does nothing while debugging is off; otherwise it writes
//   "* " and the formatted text the same way, as one piece.
// - write_raw writes given bytes under the same lock (for texts that are not
//   formats).
// - A failed write (the mail server went away) is dropped: the program goes
//   on until its input ends.
// - On a descriptor, a write waits for room as long as the reader takes its
//   time, until a stop is asked for (platform::WriteUnlessStopped). After a
//   stop the reader gets `stop_grace` to make room; when it does not, that
//   text is given up with whatever of it was not written, and so is every
//   later text at once: the orderly end after a stop never hangs on a
//   server that stopped reading.
// - Threading: every member may be called from any thread; the debug switch
//   is set before other threads start and read without a lock.
#pragma once

#include <chrono>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zepfilter {

class Output {
 public:
  // Receives each finished piece of text, with the stdout lock held.
  using Sink = std::function<void(std::string_view)>;

  // How long a write waits after a stop for a reader that makes no room.
  static constexpr std::chrono::milliseconds kStopGrace{10000};

  // Writes to a descriptor (standard output in the program).
  explicit Output(int fd, std::chrono::milliseconds stop_grace = kStopGrace);
  explicit Output(Sink sink);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void log_printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug_printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vlog_printf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void write_raw(std::string_view text);

  void set_debug(bool on) { debug_ = on; }
  bool debug() const { return debug_; }

 private:
  std::mutex lock_;
  Sink sink_;
  bool debug_ = false;
};

// printf into a std::string (any length).
std::string FormatText(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zepfilter
