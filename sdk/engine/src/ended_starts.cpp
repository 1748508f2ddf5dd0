#include <zepsdk/ended_starts.h>

#include <cerrno>
#include <string_view>

#include <platform/file.h>
#include <platform/outside_file.h>

namespace zepsdk {

namespace {

constexpr std::uint64_t kLargestRecord = 64 * 1024;
constexpr std::size_t kMostReleases = 64;
constexpr std::uint32_t kLargestCount = 1000;
constexpr std::size_t kDigestDigits = 32;

bool ParseNumber(std::string_view text, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool IsDigest(std::string_view text) {
  if (text.size() != kDigestDigits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Splits off the text up to the next blank (or the end).
std::string_view NextField(std::string_view& rest) {
  const std::size_t blank = rest.find(' ');
  const std::string_view field = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return field;
}

}  // namespace

bool ReleaseKey::IsValid() const noexcept { return date != 0 && date != UINT64_MAX && IsDigest(digest); }

std::string ReleaseKey::Text() const { return std::to_string(date) + " " + digest; }

bool ReleaseKey::Parse(std::string_view text, ReleaseKey* key) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::string_view rest = text;
  ReleaseKey parsed;
  if (!ParseNumber(NextField(rest), &parsed.date)) return false;
  parsed.digest = std::string(NextField(rest));
  if (!rest.empty() || !parsed.IsValid()) return false;
  *key = std::move(parsed);
  return true;
}

EndedStarts::EndedStarts(std::string backupFolder) : path_(std::move(backupFolder)) {
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  path_ += kEndedStartsFileName;
}

std::map<ReleaseKey, std::uint32_t> EndedStarts::Read() const {
  std::map<ReleaseKey, std::uint32_t> record;
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = kLargestRecord;
  std::string bytes;
  if (platform::ReadOutsideFile(path_, options, &bytes) != 0) return record;
  std::string_view rest(bytes);
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // "<date> <digest> <count>": the count is after the last blank.
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos || blank == 0 || line[blank - 1] == ' ') continue;
    ReleaseKey release;
    std::uint64_t count = 0;
    if (!ReleaseKey::Parse(line.substr(0, blank), &release) || !ParseNumber(line.substr(blank + 1), &count))
      continue;
    if (count == 0 || count > kLargestCount) continue;
    record[release] = static_cast<std::uint32_t>(count);
  }
  return record;
}

std::uint32_t EndedStarts::CountOf(const ReleaseKey& release) const {
  const auto record = Read();
  const auto found = record.find(release);
  return found == record.end() ? 0 : found->second;
}

bool EndedStarts::NoteEndedStart(const ReleaseKey& release) {
  if (!release.IsValid()) return false;
  auto record = Read();
  std::uint32_t& count = record[release];
  if (count < kLargestCount) ++count;
  // The oldest releases go first: a newer one is what the servers offer.
  while (record.size() > kMostReleases) record.erase(record.begin());
  return Write(record);
}

bool EndedStarts::Forget(const ReleaseKey& release) {
  auto record = Read();
  if (record.erase(release) == 0) return true;
  return Write(record);
}

bool EndedStarts::Write(const std::map<ReleaseKey, std::uint32_t>& record) const {
  platform::RemoveStaleTemporaries(path_);
  if (record.empty()) {
    const platform::Error e = platform::RemoveFile(path_);
    return e == 0 || e == ENOENT;
  }
  std::string bytes;
  for (const auto& [release, count] : record) bytes += release.Text() + " " + std::to_string(count) + "\n";
  return platform::WriteFileAtomically(path_, bytes.data(), bytes.size(), 0644) == 0;
}

}  // namespace zepsdk
