/*
 * Collects the day's counts and turns them into the dump text that Load reads back. Counting calls
 * from the workers and the control tick update one set of counters under the shared lock. Dump
 * decides whether a write is due, has DumpText take a consistent copy as text, and writes it with
 * the lock released. The keys written here must match those Load looks up, or the period is lost
 * or incomplete after a restart.
 */
#include "zepfilter/statistics.h"

#include <limits>

#include <platform/console.h>
#include <platform/file.h>

namespace zepfilter {
namespace {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A name between double quotes that the configuration syntax reads back as
// it was: the quote, the backslash and a line feed get a backslash before
// them (a backslash before any other character stands for that character).
void AppendQuoted(std::string* out, std::string_view name) {
  out->push_back('"');
  for (char c : name) {
    // The name a"b is written as "a\"b". An unescaped quote would end the name early and spoil the
    // rest of the dump for its reader.
    if (c == '"' || c == '\\' || c == '\n') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

void AppendTable(std::string* out, const StatTable& table) {
  for (const StatEntry& e : table.Entries()) {
    AppendQuoted(out, e.name);
    *out += FormatString("=%u;\n", e.count);
  }
}

}  // namespace

void DailyCounters::ResetCounts() {
  scores.fill(0);
  messagesTotal = 0;
  scanTimeMin = 0;
  scanTimeMax = 0;
  scanTimeTotal = 0;
  busySum = 0;
  tickCount = 0;
}

std::string FormatStatDate(const Clock& clock, std::int64_t t) {
  const CalendarTime c = clock.Local(t);
  // Months count from 1: January gives (1+11)%12 = 0 and December (12+11)%12 = 11. The weekday
  // remainder lets both 0 and 7 mean Sunday.
  return FormatString("%s, %d %s %d %02d:%02d:%02d", kDayNames[c.weekday % 7], c.day, kMonthNames[(c.month + 11) % 12],
                c.year, c.hour, c.minute, c.second);
}

// The mutex reference is bound once, here, so a lock passed in must outlive the object.
Statistics::Statistics(Clock& clock, std::int64_t programStart, std::recursive_mutex* lock, Output* log)
    : clock_(clock), programStart_(programStart), log_(log), mutex_(lock != nullptr ? *lock : ownMutex_) {}

void Statistics::CountName(StatTable& table, const char* what, std::string_view name, std::uint32_t n, Output* log) {
  bool firstRefusal = false;
  {
    auto lock = Lock();
    // Add must run before Refused is read. The name that meets a full table makes the count 1 and
    // is logged; the next one makes it 2 and stays silent, until Clear sets it back to 0.
    firstRefusal = !table.Add(name, n) && table.Refused() == 1;
  }
  if (firstRefusal && log != nullptr)
    log->log_printf("* Spam %s table full (%zu names): new %s are not counted until a daily report is written\n",
                    what, kMaxStatNames, what);
}

void Statistics::CountScore(int score) {
  if (score < 0 || score > kMaxScore) return;
  auto lock = Lock();
  ++daily_.scores[static_cast<std::size_t>(score)];
}

void Statistics::CountSource(std::string_view name) { CountName(daily_.sources, "sources", name, 1, log_); }

void Statistics::CountTarget(std::string_view name) { CountName(daily_.targets, "targets", name, 1, log_); }

void Statistics::CountScan(std::uint64_t milliseconds) {
  // A scan of 0 ms counts as 1 because a minimum of 0 stands for "nothing timed yet". Times too
  // long for 32 bits are held at the largest value instead of wrapping to a short one.
  const std::uint32_t ms = static_cast<std::uint32_t>(
      milliseconds == 0 ? 1 : std::min<std::uint64_t>(milliseconds, std::numeric_limits<std::uint32_t>::max()));
  auto lock = Lock();
  ++daily_.messagesTotal;
  // A first scan of 40 ms sets both minimum and maximum to 40; a second of 25 ms lowers only the
  // minimum, and the total becomes 65.
  if (daily_.scanTimeMin == 0 || ms < daily_.scanTimeMin) daily_.scanTimeMin = ms;
  if (daily_.scanTimeMax == 0 || ms > daily_.scanTimeMax) daily_.scanTimeMax = ms;
  daily_.scanTimeTotal += ms;
}

void Statistics::SampleBusy(std::uint32_t busyWorkers) {
  auto lock = Lock();
  // Sum and tick count change under one lock, so a reader holding it never sees a sample without
  // its tick.
  daily_.busySum += busyWorkers;
  ++daily_.tickCount;
}

std::int64_t Statistics::EnsurePeriodStart() {
  auto lock = Lock();
  if (daily_.periodStart == 0) daily_.periodStart = programStart_;
  return daily_.periodStart;
}

std::string Statistics::DumpText(std::int64_t now, bool normalShutdown) {
  // Dump calls this with the lock already held, which relies on the lock being recursive.
  auto lock = Lock();
  const DailyCounters& d = daily_;
  std::string out;
  out += FormatString("StatStart=%lld; #%s\n", static_cast<long long>(d.periodStart),
                FormatStatDate(clock_, d.periodStart).c_str());
  out += FormatString("StatEnd=%lld; #%s\n", static_cast<long long>(now), FormatStatDate(clock_, now).c_str());
  if (d.restartTime != 0)
    out += FormatString("RestartTime=%lld; #%s\n", static_cast<long long>(d.restartTime),
                  FormatStatDate(clock_, d.restartTime).c_str());
  out += FormatString("MessagesTotal=%u;\n", d.messagesTotal);
  out += FormatString("ScanTimeMin=%u;\n", d.scanTimeMin);
  out += FormatString("ScanTimeMax=%u;\n", d.scanTimeMax);
  out += FormatString("ScanTimeTotal=%llu;\n", static_cast<unsigned long long>(d.scanTimeTotal));
  // Load takes a dump without this line as the trace of an unplanned end and uses StatEnd as the
  // restart time.
  if (normalShutdown) out += "NormalShutdown=YES;\n";
  out += "Scores={\n";
  for (int score = 0; score <= kMaxScore; ++score) {
    const std::uint32_t n = d.scores[static_cast<std::size_t>(score)];
    // Scores never seen are left out, which keeps the dump short; Load needs no entry for them.
    if (n > 0) out += FormatString("\"%d\"=%u;\n", score, n);
  }
  out += "};\nSources={\n";
  AppendTable(&out, d.sources);
  out += "};\nTargets={\n";
  AppendTable(&out, d.targets);
  out += "};\n";
  return out;
}

void Statistics::Dump(bool force, const DumpSettings& settings, Output& out) {
  // An interval of 0 wins even over a forced dump.
  if (settings.interval == 0) return;
  const std::int64_t now = clock_.Now();
  {
    auto lock = Lock();
    // With an interval of 10 and a last dump at 100, a call at 110 does nothing and one at 111
    // writes.
    if (!force && now - daily_.lastDump <= settings.interval) return;
  }
  if (out.debug()) out.log_printf("* dumping the statistics data\n");
  std::string text;
  {
    // Only reading the numbers needs the lock; the write and its syncs run
    // without it so that no worker waits on the disk.
    auto lock = Lock();
    // A start still at 0 would be read back as a day in 1970, and Load would delete the dump as
    // obsolete.
    if (daily_.periodStart == 0) daily_.periodStart = programStart_;
    text = DumpText(now, force);
  }
  const platform::Error error = platform::WriteFileAtomically(settings.path, text.data(), text.size(), 0644);
  if (error != 0) {
    out.log_printf("* unable create %s: %s\n", settings.path.c_str(), platform::ErrnoText(error).c_str());
    return;
  }
  auto lock = Lock();
  // Set only after a successful write, so a failed dump stays due and the next call tries again.
  daily_.lastDump = now;
}

}  // namespace zepfilter
