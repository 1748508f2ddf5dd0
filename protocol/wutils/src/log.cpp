/*
 * Formats messages, records them in a fixed ring and hands those at or below the threshold level
 * to one callback. zep_log_error feeds zep_log_message_v, which measures, formats and calls
 * zep_log_write; that appends to the ring before it filters. The ring, threshold and callback are
 * shared by all callers.
 */
#include "wutils/log.h"

#include <cstdio>
#include <cstring>

namespace {

char g_ring[kZepLogRingSize];
std::uint16_t g_ring_pos = 0;
int g_threshold = ZEP_LOG_WARNING;
zep_log_callback g_callback = &zep_log_stderr_sink;

constexpr const char* kPrefixes[] = {"[quiet] ",  "[crit] ", "[error] ", "[warning] ",
                                     "[notice] ", "[info] ", "[debug] ", "[flood] "};

}  // namespace

const char* zep_log_level_prefix(int level) {
  if (level < 0 || level > 7) return "[log???] ";
  return kPrefixes[level];
}

void zep_log_error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  zep_log_message_v(ZEP_LOG_ERROR, format, args);
  va_end(args);
}

void zep_log_message_v(int level, const char* format, std::va_list args) {
  std::va_list measure;
  // Measuring consumes a va_list, so it runs on a copy and leaves args for the real formatting.
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // With a buffer of 4096, 4094 characters pass and 4095 are refused. The report re-enters this
  // function and ends there, as its own text is short.
  if (n < 0 || n > kZepLogBufferSize - 2) {
    zep_log_error("vsnprintf can not format message with loglevel=%d. MaxBufSize = %d. Buflen = %d",
                  level, kZepLogBufferSize, n + 1);
    return;
  }
  char buffer[kZepLogBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  const int r = std::vsnprintf(buffer, static_cast<std::size_t>(n) + 1, format, args);
  // Empty text measures as 0, passes the first check and is caught here, so an error line takes
  // its place.
  if (r < 1 || r > kZepLogBufferSize - 1) {
    zep_log_error("vsnprintf can not format message with loglevel=%d. MaxBufSize = %d. Buflen = %d",
                  level, kZepLogBufferSize, r);
    return;
  }
  zep_log_write(level, buffer, static_cast<std::size_t>(r));
}

void zep_log_write(int level, const char* text, std::size_t length) {
  zep_log_ring_append(text, length);
  if (level <= g_threshold && g_callback != nullptr) g_callback(level, text, length);
}

void zep_log_ring_append(const char* text, std::size_t length) {
  std::size_t pos = g_ring_pos;
  std::size_t left = length;
  while (left > 0) {
    // A copy stops at the ring's end and goes on at its start: in a ring of 65536, 5 characters at
    // 65534 go in as 2 and 3, leaving the position at 3.
    const std::size_t room = kZepLogRingSize - pos;
    const std::size_t n = left < room ? left : room;
    std::memcpy(g_ring + pos, text, n);
    text += n;
    left -= n;
    pos = (pos + n) % kZepLogRingSize;
  }
  g_ring_pos = static_cast<std::uint16_t>((g_ring_pos + length) % kZepLogRingSize);
}

// The length is ignored, so text must be zero-terminated when this sink is installed.
void zep_log_stderr_sink(int level, const char* text, std::size_t) {
  std::fprintf(stderr, "%s%s\r\n", zep_log_level_prefix(level), text);
}

int zep_log_set_level(int level) {
  const int old = g_threshold;
  g_threshold = level;
  return old;
}

int zep_log_get_level() { return g_threshold; }

zep_log_callback zep_log_set_callback(zep_log_callback callback) {
  const zep_log_callback old = g_callback;
  g_callback = callback;
  return old;
}

const char* zep_log_ring_data() { return g_ring; }
std::uint16_t zep_log_ring_position() { return g_ring_pos; }
