// The filter's daily statistics: how many messages it rated, how their
// scores spread over 0-100, how long scans took, how many workers were busy,
// and which sources and targets sent or received messages at or above the
// alert level. The daily report prints and resets them; a dump file in the
// program folder carries them over a restart on the same day.
//
// Contract
// - Every counter, both tables and the time marks are guarded by the
//   statistics lock (recursive; the program's shared one, which also guards
//   its settings, or one of the object's own). The Count* calls take it themselves; Daily()
//   may only be used while Lock() is held, and the daily report holds it for
//   its whole run so that no scan counts into a half-printed period.
// - Scores are counted per value 0-100; other values are not counted. Names
//   are counted into the tables as StatTable::Add takes them: cut to
//   kMaxStatNameLength, and a new name refused once the table holds
//   kMaxStatNames. Only a daily report that is written empties the tables:
//   with the daily report off, or while reports cannot be written, a full
//   table stays full (and the dump carries it over a restart). The first
//   refusal of a period (until a written report empties the table), whether
//   from a count or from Load, is logged once per table: "* Spam sources
//   table full (N names): new sources are not counted until a daily report
//   is written" (targets alike); counts go to the output given at
//   construction (none: not logged), Load's to its own.
// - CountScan: one finished request (also a whitelisted one or one whose file
//   could not be read): the period's message count grows by one; its time (at
//   least 1 ms) updates minimum, maximum and total.
// - SampleBusy: one control tick with the number of busy workers.
// - Dump file: DumpText is the file's content in the configuration syntax
//   (names escaped so that they read back unchanged). Dump(force) writes it
//   when dumping is on (interval not 0) and, unless forced, more than the
//   interval has passed since the last dump; the file is written under a
//   temporary name and renamed over the old one, so a crash never leaves a
//   half-written dump. A failure is logged and retried at the next call.
// - Load reads a dump of today at start-up (see dump_load.cpp for the rules):
//   a dump that cannot be read, is incomplete or is from another day is
//   deleted; a good one sets the period's start, restart time, counts and
//   tables and stays in place. Scores outside 0-100 are skipped, counts are
//   kept within 0 to 2^32-1.
// - Times are whole 64-bit seconds since the epoch, written and read back
//   whole.
// - Threading: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "zepfilter/clock.h"
#include <zepfilter/config_syntax.h>
#include <zepfilter/output.h>
#include "zepfilter/stat_table.h"

namespace zepfilter {

inline constexpr int kMaxScore = 100;

// The most bytes a dump takes: both tables full, every name of the longest
// length and made of bytes that each need a backslash, every count of ten
// digits (211 bytes an entry), and under 2.5 KiB of times, counts and
// scores. Its reader must take it whole with room to spare, in bytes and in
// values (one an entry, some 120 besides), or a day of spam would have the
// next start refuse, and delete, the day's counts.
inline constexpr std::uint64_t kMaxStatDumpBytes =
    2 * kMaxStatNames * (1 + 2 * kMaxStatNameLength + 1 + 1 + 10 + 2) + 4096;
static_assert(kMaxStatDumpBytes <= kMaxConfigFileBytes / 4, "a full dump must stay well within its reader's size");
static_assert(2 * kMaxStatNames + 200 <= kConfigMaxNodes / 4, "a full dump must stay well within its reader's values");

struct DailyCounters {
  std::array<std::uint32_t, kMaxScore + 1> scores{};
  std::uint32_t messagesTotal = 0;
  // Milliseconds; minimum and maximum 0 mean that no scan was timed yet.
  std::uint32_t scanTimeMin = 0;
  std::uint32_t scanTimeMax = 0;
  std::uint64_t scanTimeTotal = 0;
  std::uint64_t busySum = 0;
  std::uint32_t tickCount = 1;
  StatTable sources;
  StatTable targets;
  // Seconds since the epoch: when the period began (0 until first needed),
  // when the program was last restarted during it (0: not), last dump.
  std::int64_t periodStart = 0;
  std::int64_t restartTime = 0;
  std::int64_t lastDump = 0;

  // The report's reset: scores, message count, scan times, busy sum and
  // ticks become 0 (the tables and time marks are the report's own steps).
  void ResetCounts();
};

struct DumpSettings {
  std::int64_t interval = 10;  // seconds; 0 turns dumping off
  std::string path;            // program folder + StatDumpFile
};

// "Tue, 14 Nov 2023 22:13:20": the date form of dumps and reports, in the
// clock's local time.
std::string FormatStatDate(const Clock& clock, std::int64_t t);

class Statistics {
 public:
  // `lock` null: the object uses a lock of its own. `log` takes the line of
  // a table that is full (none: not logged).
  Statistics(Clock& clock, std::int64_t programStart, std::recursive_mutex* lock = nullptr, Output* log = nullptr);

  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(mutex_); }
  DailyCounters& Daily() { return daily_; }
  Clock& GetClock() const { return clock_; }
  std::int64_t ProgramStart() const { return programStart_; }

  void CountScore(int score);
  void CountSource(std::string_view name);
  void CountTarget(std::string_view name);
  void CountScan(std::uint64_t milliseconds);
  void SampleBusy(std::uint32_t busyWorkers);

  // Sets the period start to the program start when it is still 0, under the
  // lock, and gives it.
  std::int64_t EnsurePeriodStart();

  std::string DumpText(std::int64_t now, bool normalShutdown);
  void Dump(bool force, const DumpSettings& settings, Output& out);
  // Messages of the syntax name the dump file and, with the debug lines, go
  // to `out`. They have a reporter of their own, so the configuration's
  // messages that come later still name the configuration file.
  void Load(const std::string& path, Output& out);

 private:
  // Counts `name` into `table`; says so on `log` when it is the first name
  // the table refuses in the period.
  void CountName(StatTable& table, const char* what, std::string_view name, std::uint32_t n, Output* log);

  Clock& clock_;
  const std::int64_t programStart_;
  Output* const log_;
  std::recursive_mutex ownMutex_;
  std::recursive_mutex& mutex_;
  DailyCounters daily_;
};

}  // namespace zepfilter
