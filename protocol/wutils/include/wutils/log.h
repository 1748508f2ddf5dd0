// The levelled logger of the utility library (narrow text).
//
// Contract:
//  - zep_log_error(format, ...) logs a printf-style message at level 2.
//  - zep_log_message_v formats into a fixed 4096-byte stack buffer: a message of
//    up to 4094 characters is logged whole; a longer one (or one that cannot be
//    formatted) is replaced by the line "vsnprintf can not format message with
//    loglevel=%d. MaxBufSize = %d. Buflen = %d". Nothing is truncated and
//    nothing is allocated.
//  - zep_log_write appends every text to a 64 KiB history ring, then hands it to
//    the callback when its level is at most the threshold (3 at start).
//  - The initial callback, zep_log_stderr_sink, writes the level's prefix, the
//    text, "\r\n" to standard error.
// The functions have C++ linkage so that a module may add same-named overloads
// over UTF-16 text for its own logger.
// Threading: no locks; the ring position, threshold and callback are plain
// module variables, and concurrent messages may interleave in the history.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum ZepLogLevel : int {
  ZEP_LOG_QUIET = 0,
  ZEP_LOG_CRIT = 1,
  ZEP_LOG_ERROR = 2,
  ZEP_LOG_WARNING = 3,
  ZEP_LOG_NOTICE = 4,
  ZEP_LOG_INFO = 5,
  ZEP_LOG_DEBUG = 6,
  ZEP_LOG_FLOOD = 7,
};

using zep_log_callback = void (*)(int level, const char* text, std::size_t length);

inline constexpr std::size_t kZepLogRingSize = 65536;
inline constexpr int kZepLogBufferSize = 4096;

void zep_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void zep_log_message_v(int level, const char* format, std::va_list args)
    __attribute__((format(printf, 2, 0)));
void zep_log_write(int level, const char* text, std::size_t length);
void zep_log_ring_append(const char* text, std::size_t length);
void zep_log_stderr_sink(int level, const char* text, std::size_t length);

// The prefix the standard-error writer puts before a message of this level
// ("[error] " for 2; "[log???] " outside 0..7).
const char* zep_log_level_prefix(int level);

// Threshold and callback (null = no callback). Each setter returns the old value.
int zep_log_set_level(int level);
int zep_log_get_level();
zep_log_callback zep_log_set_callback(zep_log_callback callback);

// Read access to the history ring for diagnostics and tests: the 65,536 bytes
// and the position the next byte will be written to.
const char* zep_log_ring_data();
std::uint16_t zep_log_ring_position();
