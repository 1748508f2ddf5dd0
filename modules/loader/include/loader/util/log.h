// The loader module's levelled logger, for UTF-16 printf-style messages.
//
// Contract:
// - Levels: 0 quiet, 1 crit, 2 error, 3 warning, 4 notice, 5 info, 6 debug,
//   7 flood. A message is always appended to the module's ring of recent log
//   text (65,536 UTF-16 units, messages back to back, no separators) and is
//   handed to the sink when its level is at most the threshold (signed
//   comparison) and a sink is set. The threshold starts at 3, the sink at
//   zep_log_stderr_sink.
// - Formatting uses a 4,096-unit stack buffer (see loader/util/wformat.h for
//   the conversions). A message that needs more than 4,094 units, cannot be
//   formatted or formats to nothing is replaced by the level-2 line
//   "vsnprintf can not format message with loglevel=%d. MaxBufSize = %d. Buflen = %d".
// - The standard-error sink writes the level's prefix, the text and "\r\n"
//   as UTF-8 in one write.
// - No allocation per message. Threshold and sink are atomics; appending to
//   the ring takes a short module-wide lock, so concurrent messages are
//   stored whole, one after another. The sink runs on the caller's thread,
//   outside that lock.
// - The diagnostic lines of the ordo containers built into this module come
//   here too: while this logger is linked in, they are written through
//   zep_log_error at level 2 with their text unchanged (the hook is set when
//   the module's static data is initialised), not through the narrow logger.
// - These names overload the narrow logger of the protocol utilities by
//   their char16_t parameters; the state here is this module's own.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The sink: level, NUL-terminated text, number of units without the terminator.
using zep_wlog_callback = void (*)(std::uint32_t level, const char16_t* text, std::uint32_t length);

inline constexpr int kZepLogQuiet = 0;
inline constexpr int kZepLogCrit = 1;
inline constexpr int kZepLogError = 2;
inline constexpr int kZepLogWarning = 3;
inline constexpr int kZepLogNotice = 4;
inline constexpr int kZepLogInfo = 5;
inline constexpr int kZepLogDebug = 6;
inline constexpr int kZepLogFlood = 7;

inline constexpr std::size_t kZepLogBufferUnits = 4096;
inline constexpr std::size_t kZepLogRingUnits = 65536;

void zep_log_error(const char16_t* format, ...);
void zep_log_info(const char16_t* format, ...);
void zep_log_flood(const char16_t* format, ...);
void zep_log_message_v(int level, const char16_t* format, va_list args);
void zep_log_write(int level, const char16_t* text, std::size_t length);
void zep_log_ring_append(const char16_t* text, std::size_t length);
void zep_log_stderr_sink(std::uint32_t level, const char16_t* text, std::uint32_t length);

// The module-wide threshold and sink. The loader's log-level operation stores
// any value without a range check; the engine context replaces the sink.
void zep_wlog_set_threshold(std::int32_t level);
std::int32_t zep_wlog_threshold();
void zep_wlog_set_sink(zep_wlog_callback sink);
zep_wlog_callback zep_wlog_sink();

// The ring and its next write position, for inspection (tests, post-mortem).
const char16_t* zep_wlog_ring();
std::uint16_t zep_wlog_ring_position();

// Writes one container diagnostic line (narrow text) at level 2 through this
// logger; the hook that ordo::SetDiagnosticHook receives in this module.
void zep_wlog_container_diagnostic(const char* line);

// The prefix the standard-error sink writes for a level ("[error] ", ...,
// "[log???] " outside 0..7).
const char* zep_wlog_prefix(std::int64_t level);
