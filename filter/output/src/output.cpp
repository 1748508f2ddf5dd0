/*
 * Formats printf-style text into a finished string, then passes it to one sink under a mutex. The
 * log and debug calls end in write_raw, which alone takes the lock, so formatting never holds up
 * another thread.
 */
#include <zepfilter/output.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <platform/control_signals.h>

namespace zepfilter {

Output::Output(int fd, std::chrono::milliseconds stop_grace)
    : sink_([fd, stop_grace, given_up = false](std::string_view text) mutable {
        // Called under the lock: one writer at a time sees and sets given_up.
        if (given_up) return;
        // Only a timeout drops all later texts; after any other error the next text is tried
        // again.
        if (platform::WriteUnlessStopped(fd, text.data(), text.size(), stop_grace) == ETIMEDOUT) given_up = true;
      }) {}

Output::Output(Sink sink) : sink_(std::move(sink)) {}

void Output::log_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog_printf(format, args);
  va_end(args);
}

void Output::vlog_printf(const char* format, va_list args) { write_raw(FormatText(format, args)); }

void Output::debug_printf(const char* format, ...) {
  if (!debug_) return;
  va_list args;
  va_start(args, format);
  write_raw("* " + FormatText(format, args));
  va_end(args);
}

void Output::write_raw(std::string_view text) {
  std::lock_guard<std::mutex> hold(lock_);
  // The sink must not write to this same object, since the mutex is not recursive.
  sink_(text);
}

std::string FormatText(const char* format, va_list args) {
  va_list copy;
  // The first pass uses up its va_list, so args stays fresh for a second.
  va_copy(copy, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  // 511 characters still fit beside the terminator; 512 would be cut and take the second pass.
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatText(format, args);
  va_end(args);
  return text;
}

}  // namespace zepfilter
