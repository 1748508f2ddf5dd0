/*
 * Keeps a text file that counts, for each release, the starts that ended, so that a release can be
 * treated as refused once its count is high enough. An EndedStarts holds just the path: each query
 * or note reads the whole file into an EndedStartsRecord, and a note that changes the record
 * writes the whole file back. Besides the counts, the record lists the ends already counted, so
 * that one is not counted twice, and the names that ran, which NoteRefused leaves alone. Lines
 * that do not parse are skipped on reading, and so are gone after the next write.
 */
#include <zepsdk/ended_starts.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <string_view>

#include <platform/file.h>
#include <platform/outside_file.h>

namespace zepsdk {

namespace {

// A record within the limits below, its numbers without leading zeros, stays under 12 KB, so this
// bound leaves ample room.
constexpr std::uint64_t kLargestRecord = 64 * 1024;
constexpr std::size_t kMostReleases = 64;
constexpr std::uint32_t kLargestCount = 1000;
constexpr std::size_t kDigestDigits = 32;
constexpr std::size_t kMostEnds = 64;
constexpr std::size_t kMostRan = 32;
// These words cannot be mistaken for a count line, whose first field has to be a decimal number.
constexpr char kEndWord[] = "end";
constexpr char kRanWord[] = "ran";

bool IsDigest(std::string_view text) {
  if (text.size() != kDigestDigits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "<pid>:<FILETIME>", both decimal numbers.
bool IsEndName(std::string_view name) {
  // The pid must not be zero, while the start time may be. In "1:2:3" the part after the first
  // colon is "2:3", which is no number, so the name is refused.
  const std::size_t colon = name.find(':');
  std::uint64_t value = 0;
  return colon != std::string_view::npos && ParseDecimal(name.substr(0, colon), &value) && value != 0 &&
         ParseDecimal(name.substr(colon + 1), &value);
}

// "<date> <digest>" or "set <32 hex digits>".
bool IsSetName(std::string_view name) {
  ReleaseKey key;
  // Parse also takes trailing blanks and leading zeros, so the text is rebuilt and compared: "007
  // <digest>" parses as date 7 but is refused here. One release thus has one spelling, which the
  // plain string search in Ran relies on.
  if (ReleaseKey::Parse(name, &key)) return key.Text() == name;
  constexpr std::string_view kSet = "set ";
  return name.size() == kSet.size() + kDigestDigits && name.substr(0, kSet.size()) == kSet &&
         IsDigest(name.substr(kSet.size()));
}

// Splits off the text up to the next blank (or the end).
std::string_view NextField(std::string_view& rest) {
  // Two blanks in a row give an empty field, which the number and digest checks then refuse. The
  // returned view points into the caller's text and lives no longer than it.
  const std::size_t blank = rest.find(' ');
  const std::string_view field = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return field;
}

// The oldest releases go first: a newer one is what the servers offer.
void KeepNewestReleases(EndedStartsRecord& record) {
  while (record.releases.size() > kMostReleases) record.releases.erase(record.releases.begin());
  while (record.byDate.size() > kMostReleases) record.byDate.erase(record.byDate.begin());
}

}  // namespace

bool ParseDecimal(std::string_view text, std::uint64_t* value) noexcept {
  std::uint64_t parsed = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no sign or leading blank for an unsigned number and reports overflow.
  // Comparing stop with end refuses "12a", where it stops after two digits. On failure *value
  // stays as it was.
  const auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (text.empty() || error != std::errc() || stop != end) return false;
  *value = parsed;
  return true;
}

bool ReleaseKey::IsValid() const noexcept { return date != 0 && date != UINT64_MAX && IsDigest(digest); }

std::string ReleaseKey::Text() const { return std::to_string(date) + " " + digest; }

bool ReleaseKey::Parse(std::string_view text, ReleaseKey* key) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::string_view rest = text;
  ReleaseKey parsed;
  // Exactly one blank may stand between date and digest, and nothing may follow the digest. *key
  // is assigned only after all checks pass.
  if (!ParseDecimal(NextField(rest), &parsed.date)) return false;
  parsed.digest = std::string(NextField(rest));
  if (!rest.empty() || !parsed.IsValid()) return false;
  *key = std::move(parsed);
  return true;
}

// The higher of the two counts is taken, not their sum, as the same starts may be in both. A
// date-only count applies to each digest of that date.
std::uint32_t EndedStartsRecord::CountOf(const ReleaseKey& release) const {
  const auto own = releases.find(release);
  const auto dated = byDate.find(release.date);
  return std::max(own == releases.end() ? 0u : own->second, dated == byDate.end() ? 0u : dated->second);
}

bool EndedStartsRecord::HoldsDate(std::uint64_t date) const {
  if (byDate.count(date) != 0) return true;
  // An empty digest sorts before any real one, so the search lands on the first release of the
  // date, if there is one. This needs keys ordered by date first and digest second.
  const auto found = releases.lower_bound(ReleaseKey{date, std::string()});
  return found != releases.end() && found->first.date == date;
}

bool EndedStartsRecord::Counted(const std::string& end) const {
  return std::find(ends.begin(), ends.end(), end) != ends.end();
}

bool EndedStartsRecord::Ran(const std::string& name) const {
  return !name.empty() && std::find(ran.begin(), ran.end(), name) != ran.end();
}

// The system reuses pids, so the start time is what tells two processes with the same pid apart. A
// negative pid gives a name that IsEndName refuses.
std::string EndName(std::int64_t pid, std::uint64_t processStarted) {
  return std::to_string(pid) + ":" + std::to_string(processStarted);
}

EndedStarts::EndedStarts(std::string folder) : path_(std::move(folder)) {
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  path_ += kEndedStartsFileName;
}

EndedStartsRecord EndedStarts::ReadRecord() const {
  EndedStartsRecord record;
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = kLargestRecord;
  std::string bytes;
  // A file that cannot be read under these options counts as an empty record, so callers see zero
  // counts and not an error.
  if (platform::ReadOutsideFile(path_, options, &bytes) != 0) return record;
  // Held back until all lines are read, since a date line can be judged only against the release
  // lines of its date, wherever they stand.
  std::map<std::uint64_t, std::uint32_t> dateLines;
  std::string_view rest(bytes);
  // Text after the last newline is ignored, so an unfinished last line is never taken for a
  // shorter count.
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    std::string_view fields = line;
    const std::string_view first = NextField(fields);
    if (first == kEndWord) {
      const std::string_view name = NextField(fields);
      if (fields.empty() && IsEndName(name) && !record.Counted(std::string(name)) && record.ends.size() < kMostEnds)
        record.ends.emplace_back(name);
      continue;
    }
    if (first == kRanWord) {
      if (IsSetName(fields) && !record.Ran(std::string(fields)) && record.ran.size() < kMostRan)
        record.ran.emplace_back(fields);
      continue;
    }
    // The count is after the last blank.
    const std::size_t blank = line.rfind(' ');
    // Parse would strip a second blank before the count, so such a line is refused here.
    if (blank == std::string_view::npos || blank == 0 || line[blank - 1] == ' ') continue;
    std::uint64_t count = 0;
    if (!ParseDecimal(line.substr(blank + 1), &count) || count == 0 || count > kLargestCount) continue;
    ReleaseKey release;
    std::uint64_t date = 0;
    if (ReleaseKey::Parse(line.substr(0, blank), &release))
      record.releases[release] = static_cast<std::uint32_t>(count);
    else if (ParseDecimal(line.substr(0, blank), &date) && date != 0 && date != UINT64_MAX)
      dateLines[date] = static_cast<std::uint32_t>(count);
  }
  // A date line no higher than this build's own lines of its date is the
  // one this build wrote beside them; a higher one was counted by a build
  // that knew the date alone.
  for (const auto& [date, count] : dateLines) {
    // With release lines of 2 and 5 for one date, a date line of 5 is dropped, while one of 7 is
    // kept in byDate.
    std::uint32_t own = 0;
    for (auto it = record.releases.lower_bound(ReleaseKey{date, std::string()});
         it != record.releases.end() && it->first.date == date; ++it)
      own = std::max(own, it->second);
    if (count > own) record.byDate[date] = count;
  }
  return record;
}

std::uint32_t EndedStarts::CountOf(const ReleaseKey& release) const { return ReadRecord().CountOf(release); }

// Returns true without writing when this end was counted before, so a caller may report the same
// end again after an interruption.
bool EndedStarts::NoteEndedStart(const ReleaseKey& release, const std::string& name) {
  if (!release.IsValid() || !IsEndName(name)) return false;
  EndedStartsRecord record = ReadRecord();
  if (record.Counted(name)) return true;
  record.ends.push_back(name);
  if (record.ends.size() > kMostEnds) record.ends.erase(record.ends.begin(), record.ends.end() - kMostEnds);
  const std::uint32_t count = record.CountOf(release);
  // Starts from the combined count: with 3 for the date alone and none for the release, the
  // release gets 4. The count stops at kLargestCount because ReadRecord skips a line above it,
  // which would lose the count.
  record.releases[release] = count < kLargestCount ? count + 1 : count;
  // Counted for the release itself now: the date-only count of its date is
  // in the release's count and in the date line written beside it.
  record.byDate.erase(release.date);
  KeepNewestReleases(record);
  return Write(record);
}

bool EndedStarts::NoteRefused(const ReleaseKey& release, const std::string& name) {
  if (!release.IsValid()) return false;
  EndedStartsRecord record = ReadRecord();
  // A release that has run, under either name, is not marked, and a count already at the threshold
  // is never lowered.
  if (record.Ran(name) || record.Ran(release.Text()) || record.CountOf(release) >= kEndedStartsRefused) return true;
  record.releases[release] = kEndedStartsRefused;
  KeepNewestReleases(record);
  return Write(record);
}

bool EndedStarts::NoteRan(const std::string& name, const ReleaseKey* release) {
  EndedStartsRecord record = ReadRecord();
  bool changed = false;
  if (release != nullptr && release->IsValid()) {
    // Both counts must go, as CountOf would otherwise still return the one left. Other digests of
    // the same date keep their own counts.
    changed = record.byDate.erase(release->date) != 0;
    // The erase stands first in the expression: after "changed ||" it would be skipped whenever
    // the date count had been removed.
    changed = record.releases.erase(*release) != 0 || changed;
  }
  if (IsSetName(name) && !record.Ran(name)) {
    record.ran.push_back(name);
    if (record.ran.size() > kMostRan) record.ran.erase(record.ran.begin(), record.ran.end() - kMostRan);
    changed = true;
  }
  return !changed || Write(record);
}

bool EndedStarts::Write(const EndedStartsRecord& record) const {
  platform::RemoveStaleTemporaries(path_);
  // The names of counted ends stay while the record holds anything: a kill
  // between a count and the removal of what the end left finds its name.
  if (record.Empty() && record.ends.empty() && record.ran.empty()) {
    const platform::Error e = platform::RemoveFile(path_);
    // A file that was not there is the wanted result, so ENOENT is a success.
    return e == 0 || e == ENOENT;
  }
  std::string bytes;
  std::map<std::uint64_t, std::uint32_t> dateLines = record.byDate;
  for (const auto& [release, count] : record.releases) {
    bytes += release.Text() + " " + std::to_string(count) + "\n";
    // Each date gets the highest count among its releases and its date-only count. Releases of one
    // date with 2 and 5 give a date line of 5, which ReadRecord recognizes and drops.
    std::uint32_t& dated = dateLines[release.date];
    dated = std::max(dated, count);
  }
  for (const auto& [date, count] : dateLines) bytes += std::to_string(date) + " " + std::to_string(count) + "\n";
  for (const std::string& end : record.ends) bytes += std::string(kEndWord) + " " + end + "\n";
  for (const std::string& name : record.ran) bytes += std::string(kRanWord) + " " + name + "\n";
  return platform::WriteFileAtomically(path_, bytes.data(), bytes.size(), 0644) == 0;
}

}  // namespace zepsdk
