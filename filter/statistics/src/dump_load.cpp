// Reading the statistics dump back at start-up, so that a restart during the
// day carries the period on.
#include <limits>
#include <tuple>

#include <platform/file.h>
#include <zepfilter/filter_config.h>
#include <zepfilter/statistics.h>

namespace zepfilter {
namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::int64_t Whole(const std::string& text) {
  return config_integer(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// The bounds handed to config_integer are what make the narrowing cast lose nothing.
std::uint32_t Count(const std::string& text) { return static_cast<std::uint32_t>(config_integer(text, 0, kMaxCount)); }

// The day number alone is not enough, since the same day of two different years shares it.
bool SameDay(const CalendarTime& a, const CalendarTime& b) { return a.year == b.year && a.yearDay == b.yearDay; }

}  // namespace

void Statistics::Load(const std::string& path, Output& out) {
  ConfigReporter errors(out);
  platform::FileStatus status;
  // A missing dump is the ordinary case of a first start, so it returns quietly with the counters
  // untouched.
  if (platform::GetStatus(path, &status) != 0) return;
  const auto drop = [&] { platform::RemoveFile(path); };

  const std::unique_ptr<ConfigItem> root = ParseConfigFile(path, errors);
  if (!root) {
    drop();
    out.debug_printf("Failed to parse the %s\n", path.c_str());
    return;
  }
  // Gives null when the key is missing or its value is not a string. The pointer refers into the
  // tree held by root, so it must not be used after root is gone.
  const auto text = [&](const char* key) -> const std::string* {
    const ConfigItem* item = config_find_entry(root.get(), key, kConfigString, errors);
    return item != nullptr ? &item->text : nullptr;
  };

  const std::string* endText = text("StatEnd");
  if (endText == nullptr || endText->empty()) return drop();
  const std::int64_t statEnd = Whole(*endText);
  out.debug_printf("Dumped statistics found for %s\n", FormatStatDate(clock_, statEnd).c_str());
  const CalendarTime today = clock_.Local(clock_.Now());
  if (!SameDay(clock_.Local(statEnd), today)) {
    drop();
    out.debug_printf("The found data is obsolete\n");
    return;
  }
  const std::string* startText = text("StatStart");
  if (startText == nullptr || startText->empty()) return drop();
  const std::int64_t statStart = Whole(*startText);
  // Both ends must fall on today. A period begun at 23:50 yesterday and dumped at 00:10 today
  // passes the check of its end but is dropped here.
  if (!SameDay(clock_.Local(statStart), today)) {
    drop();
    out.debug_printf("The found data is obsolete.\n");
    return;
  }

  // Every check that can reject the dump comes before this point, so a rejected file leaves the
  // counters as they were. The lock then stays held to the end, and CountName takes it again,
  // which works because it is recursive.
  auto lock = Lock();
  DailyCounters& d = daily_;
  if (const std::string* restart = text("RestartTime")) {
    const std::int64_t t = Whole(*restart);
    d.restartTime = t < statStart ? 0 : t;
  }
  const std::string* normal = text("NormalShutdown");
  // Without the shutdown mark the last dump's time stands in for the restart. With StatStart 1000
  // and StatEnd 5000, no mark and no RestartTime give 5000, while a stored RestartTime of 3000 is
  // kept.
  if ((normal == nullptr || normal->empty() || (*normal)[0] != 'Y') && d.restartTime == 0) d.restartTime = statEnd;
  // A dump that ended before it started is no restart time either.
  if (d.restartTime < statStart) d.restartTime = 0;
  d.periodStart = statStart;

  if (const std::string* v = text("MessagesTotal")) d.messagesTotal = Count(*v);
  if (const std::string* v = text("ScanTimeMin")) d.scanTimeMin = Count(*v);
  if (const std::string* v = text("ScanTimeMax")) d.scanTimeMax = Count(*v);
  if (const std::string* v = text("ScanTimeTotal"))
    d.scanTimeTotal = static_cast<std::uint64_t>(config_integer(*v, 0, std::numeric_limits<std::int64_t>::max()));
  // The scan times are only kept as a complete set. Minimum 5, maximum 9 and total 0 become all 0,
  // and the next CountScan starts them afresh; the message count is kept either way.
  if (d.scanTimeMin == 0 || d.scanTimeMax == 0 || d.scanTimeTotal == 0 || d.messagesTotal == 0) {
    d.scanTimeMin = 0;
    d.scanTimeMax = 0;
    d.scanTimeTotal = 0;
  }

  if (const ConfigItem* scores = config_find_entry(root.get(), "Scores", kConfigDictionary, errors)) {
    for (std::size_t i = 0; i < scores->keys.size(); ++i) {
      if (scores->values[i].type != kConfigString) continue;
      const std::int64_t score = Whole(scores->keys[i]);
      // The histogram holds 0-100 only; other keys cannot come from a dump of
      // ours and are skipped.
      if (score < 0 || score > kMaxScore) continue;
      // Scores are assigned, not added, and a score absent from the dump keeps its slot as it was.
      d.scores[static_cast<std::size_t>(score)] = Count(scores->values[i].text);
    }
  }
  // A dump of ours holds no more names than a table keeps; one that does
  // (written by hand) is counted as far as the table's cap.
  const std::tuple<const char*, StatTable*, const char*> tables[] = {{"Sources", &d.sources, "sources"},
                                                                      {"Targets", &d.targets, "targets"}};
  for (const auto& [key, table, what] : tables) {
    const ConfigItem* dict = config_find_entry(root.get(), key, kConfigDictionary, errors);
    if (dict == nullptr) continue;
    for (std::size_t i = 0; i < dict->keys.size(); ++i)
      if (dict->values[i].type == kConfigString)
        CountName(*table, what, dict->keys[i], Count(dict->values[i].text), &out);
  }
}

}  // namespace zepfilter
