// The module's own logger state: one threshold, one sink and one ring for
// everything in the loader that reports through the levelled logger.
#include "loader/util/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include "loader/util/wformat.h"
#include "ordo/diagnostics.h"

namespace {

std::atomic<std::int32_t> g_threshold{kZepLogWarning};
std::atomic<zep_wlog_callback> g_sink{&zep_log_stderr_sink};
char16_t g_ring[kZepLogRingUnits];
std::atomic<std::uint16_t> g_ring_pos{0};
std::mutex g_ring_lock;

const char16_t kFormatError[] =
    u"vsnprintf can not format message with loglevel=%d. MaxBufSize = %d. Buflen = %d";

// The containers report through this module's logger from the start; nothing
// else sets their hook here.
[[maybe_unused]] const bool g_container_diagnostics_routed =
    (ordo::SetDiagnosticHook(&zep_wlog_container_diagnostic), true);

}  // namespace

void zep_wlog_container_diagnostic(const char* line) {
  zep_log_error(u"%hs", line != nullptr ? line : "");
}

void zep_wlog_set_threshold(std::int32_t level) { g_threshold.store(level, std::memory_order_relaxed); }
std::int32_t zep_wlog_threshold() { return g_threshold.load(std::memory_order_relaxed); }
void zep_wlog_set_sink(zep_wlog_callback sink) { g_sink.store(sink, std::memory_order_release); }
zep_wlog_callback zep_wlog_sink() { return g_sink.load(std::memory_order_acquire); }
const char16_t* zep_wlog_ring() { return g_ring; }
std::uint16_t zep_wlog_ring_position() { return g_ring_pos.load(std::memory_order_relaxed); }

const char* zep_wlog_prefix(std::int64_t level) {
  switch (level) {
    case 0: return "[quiet] ";
    case 1: return "[crit] ";
    case 2: return "[error] ";
    case 3: return "[warning] ";
    case 4: return "[notice] ";
    case 5: return "[info] ";
    case 6: return "[debug] ";
    case 7: return "[flood] ";
    default: return "[log???] ";
  }
}

void zep_log_ring_append(const char16_t* text, std::size_t length) {
  if (text == nullptr || length == 0) return;
  // A short lock keeps concurrent messages from tearing each other's text;
  // the sink is called outside it.
  std::lock_guard<std::mutex> guard(g_ring_lock);
  std::size_t pos = g_ring_pos.load(std::memory_order_relaxed);
  g_ring_pos.store(static_cast<std::uint16_t>((pos + length) % kZepLogRingUnits), std::memory_order_relaxed);
  while (length != 0) {
    const std::size_t chunk = length < kZepLogRingUnits - pos ? length : kZepLogRingUnits - pos;
    std::memcpy(g_ring + pos, text, chunk * sizeof(char16_t));
    pos = (pos + chunk) % kZepLogRingUnits;
    text += chunk;
    length -= chunk;
  }
}

void zep_log_write(int level, const char16_t* text, std::size_t length) {
  zep_log_ring_append(text, length);
  const zep_wlog_callback sink = zep_wlog_sink();
  if (level <= zep_wlog_threshold() && sink != nullptr)
    sink(static_cast<std::uint32_t>(level), text, static_cast<std::uint32_t>(length));
}

void zep_log_message_v(int level, const char16_t* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int n = zep_wvformat(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0 || n > static_cast<int>(kZepLogBufferUnits) - 2) {
    zep_log_error(kFormatError, level, static_cast<int>(kZepLogBufferUnits), n + 1);
    return;
  }
  // The formatter terminates what it writes, so the buffer needs no clearing.
  char16_t buffer[kZepLogBufferUnits];
  va_list ap;
  va_copy(ap, args);
  int count = zep_wvformat(buffer, static_cast<std::size_t>(n) + 1, format, ap);
  va_end(ap);
  // The formatter reports the full length; like the counting wide printf, a
  // result that did not fit the limit counts as a failure.
  if (count > n) count = -1;
  if (count < 1 || count > static_cast<int>(kZepLogBufferUnits) - 1) {
    zep_log_error(kFormatError, level, static_cast<int>(kZepLogBufferUnits), count);
    return;
  }
  zep_log_write(level, buffer, static_cast<std::size_t>(count));
}

void zep_log_error(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  zep_log_message_v(kZepLogError, format, ap);
  va_end(ap);
}

void zep_log_info(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  zep_log_message_v(kZepLogInfo, format, ap);
  va_end(ap);
}

void zep_log_flood(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  zep_log_message_v(kZepLogFlood, format, ap);
  va_end(ap);
}

void zep_log_stderr_sink(std::uint32_t level, const char16_t* text, std::uint32_t /*length*/) {
  // The text from the formatter is terminated; the length is not needed. The
  // line is built on the stack and written at once so lines of concurrent
  // callers do not mix; only text longer than the buffer goes out in pieces.
  char line[kZepLogBufferUnits * 3 + 32];
  std::size_t used = 0;
  auto flush = [&] {
    std::fwrite(line, 1, used, stderr);
    used = 0;
  };
  auto put = [&](const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (used == sizeof(line)) flush();
      line[used++] = bytes[i];
    }
  };
  const char* prefix = zep_wlog_prefix(static_cast<std::int32_t>(level));
  put(prefix, std::strlen(prefix));
  if (text != nullptr) {
    std::size_t i = 0;
    while (text[i] != 0) {
      char32_t cp = text[i++];
      if (cp >= 0xD800 && cp <= 0xDBFF && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i++] - 0xDC00);
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      char enc[4];
      std::size_t n = 0;
      if (cp < 0x80) {
        enc[n++] = static_cast<char>(cp);
      } else if (cp < 0x800) {
        enc[n++] = static_cast<char>(0xC0 | (cp >> 6));
        enc[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        enc[n++] = static_cast<char>(0xE0 | (cp >> 12));
        enc[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        enc[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        enc[n++] = static_cast<char>(0xF0 | (cp >> 18));
        enc[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        enc[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        enc[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
      put(enc, n);
    }
  }
  put("\r\n", 2);
  flush();
  std::fflush(stderr);
}
