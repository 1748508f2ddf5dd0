/*
 * Reads and writes two line-based texts: the manifest of a release, and the manifest of a backup,
 * which also records files that were absent. Both parsers check the magic line, then take one item
 * a line, and share the reader for target, size, digest and name. They stop at the first fault
 * with a line number and a reason, and fill the caller's object only on full success. The line
 * splitter, number reader and name tests also serve the journal's parser, so a change to them
 * alters what all three formats accept.
 */
#include "manifest.h"

#include <set>
#include <utility>

#include <yra/path.h>

#include "digest.h"

namespace refresh {
namespace {

// Takes the next space-separated word off the front of `rest`.
bool NextWord(std::string_view& rest, std::string_view* word) {
  if (rest.empty()) return false;
  std::size_t space = rest.find(' ');
  *word = rest.substr(0, space);
  // The last word leaves `rest` empty, so asking for one more fails; this is how a line with too
  // few fields is noticed.
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return !word->empty();
}

bool Fail(std::string* error, std::size_t line, const std::string& why) {
  if (error) *error = "line " + std::to_string(line + 1) + ": " + why;
  return false;
}

// "<target> <size> <sha> <name>"
bool ParseFileItem(std::string_view rest, std::string* target, std::uint64_t* size, std::string* sha,
                   std::string* name, std::string* why) {
  std::string_view word;
  // The comma expression stores the reason and then yields false as the result. Outputs filled
  // before a failing field stay filled, so callers must drop them on false.
  if (!NextWord(rest, &word) || !IsTarget(word)) return *why = "unknown target", false;
  *target = std::string(word);
  if (!NextWord(rest, &word) || !ParseUnsigned(word, size)) return *why = "bad size", false;
  if (!NextWord(rest, &word) || !IsSha256Hex(word)) return *why = "bad sha-256 digest", false;
  *sha = std::string(word);
  // The name comes last and takes the whole rest of the line, so a space inside it does not split
  // it.
  if (!IsManifestName(rest)) return *why = "not a bare file name", false;
  *name = std::string(rest);
  return true;
}

}  // namespace

// The views point into `text`, which must outlive them; the parsers copy what they keep. Both LF
// and CRLF endings are taken, and a final line break adds no empty line: "a\r\nb\n" gives "a" and
// "b". Empty lines in between are kept, so that indexes still match line numbers.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool IsTarget(std::string_view text) noexcept { return text == kTargetCore || text == kTargetData; }

// Control characters are refused because a line break inside a name would split its item in two
// when the text is read back.
bool IsManifestName(std::string_view name) noexcept {
  if (!yra::filesystem::IsBareFileName(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The date and manifest names are reserved in the data folder only, the prefix in both targets. A
// name shorter than the prefix is compared whole and does not match.
bool IsReservedFile(std::string_view target, std::string_view name) noexcept {
  return (target == kTargetData && (name == kReleaseDateFileName || name == kReleaseManifestFileName)) ||
         name.substr(0, std::string_view(kReservedPrefix).size()) == kReservedPrefix;
}

bool IsGenerationName(std::string_view name) noexcept {
  const std::string_view prefix = kGenerationPrefix;
  // The length is settled first, so exactly 16 lower-case hex digits are left for the loop.
  if (name.size() != prefix.size() + 16 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool ParseUnsigned(std::string_view text, std::uint64_t* value) noexcept {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of 5
    // gives the largest 64-bit value and passes, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (v > (~std::uint64_t{0} - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool ParseManifest(std::string_view text, Manifest* out, std::string* error) {
  std::vector<std::string_view> lines = SplitLines(text);
  if (lines.empty() || lines[0] != kManifestMagic) return Fail(error, 0, "not an update manifest");
  // Built apart from *out, which therefore keeps its old content when any line is refused.
  Manifest manifest;
  bool haveDate = false;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view rest = lines[i];
    if (rest.empty()) continue;
    std::string_view keyword;
    NextWord(rest, &keyword);
    if (keyword == "release_date") {
      if (haveDate) return Fail(error, i, "second release_date");
      if (!ParseUnsigned(rest, &manifest.releaseDate)) return Fail(error, i, "bad release date");
      haveDate = true;
    } else if (keyword == "file") {
      ManifestEntry entry;
      std::string why;
      if (!ParseFileItem(rest, &entry.target, &entry.size, &entry.sha256, &entry.name, &why))
        return Fail(error, i, why);
      if (IsReservedFile(entry.target, entry.name))
        return Fail(error, i,
                    entry.name == kReleaseDateFileName       ? "the installed date file cannot be listed"
                    : entry.name == kReleaseManifestFileName ? "the installed manifest cannot be listed"
                                                             : "a name the library keeps for itself");
      // The key is target and name together: the same name may appear once under core and once
      // under data.
      if (!seen.emplace(entry.target, entry.name).second) return Fail(error, i, "file listed twice");
      manifest.files.push_back(std::move(entry));
    } else {
      return Fail(error, i, "unknown item");
    }
  }
  // A separate flag is needed because 0 is a valid date and cannot stand for a missing one.
  if (!haveDate) return Fail(error, lines.size(), "no release_date");
  *out = std::move(manifest);
  return true;
}

// Fields go out in the order ParseFileItem takes them, with the name last; changing one side means
// changing the other. Names and digests are written unchecked.
std::string FormatManifest(const Manifest& manifest) {
  std::string text = std::string(kManifestMagic) + "\n";
  text += "release_date " + std::to_string(manifest.releaseDate) + "\n";
  for (const ManifestEntry& f : manifest.files)
    text += "file " + f.target + " " + std::to_string(f.size) + " " + f.sha256 + " " + f.name + "\n";
  return text;
}

// Accepts two forms, told apart by the first line. The V1 form carries no generation, while the
// other must name exactly one, on any line after the first.
bool ParseBackupManifest(std::string_view text, BackupManifest* out, std::string* error) {
  std::vector<std::string_view> lines = SplitLines(text);
  const bool first = !lines.empty() && lines[0] == kBackupMagicV1;
  if (lines.empty() || (!first && lines[0] != kBackupMagic)) return Fail(error, 0, "not a backup manifest");
  BackupManifest manifest;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view rest = lines[i];
    if (rest.empty()) continue;
    std::string_view keyword;
    NextWord(rest, &keyword);
    // In a V1 text this keyword falls through to the item tests below and is refused as unknown.
    if (keyword == "generation" && !first) {
      if (!manifest.generation.empty()) return Fail(error, i, "second generation");
      if (!IsGenerationName(rest)) return Fail(error, i, "bad generation name");
      manifest.generation = std::string(rest);
      continue;
    }
    BackupEntry entry;
    if (keyword == "present") {
      std::string why;
      if (!ParseFileItem(rest, &entry.target, &entry.size, &entry.sha256, &entry.name, &why))
        return Fail(error, i, why);
      entry.present = true;
    } else if (keyword == "absent") {
      std::string_view word;
      if (!NextWord(rest, &word) || !IsTarget(word)) return Fail(error, i, "unknown target");
      entry.target = std::string(word);
      if (!IsManifestName(rest)) return Fail(error, i, "not a bare file name");
      entry.name = std::string(rest);
    } else {
      return Fail(error, i, "unknown item");
    }
    // The core target is passed whatever the entry's own target is, so a backup may list the data
    // folder's release date and manifest files, which a release manifest may not.
    if (IsReservedFile(kTargetCore, entry.name)) return Fail(error, i, "a name the library keeps for itself");
    if (!seen.emplace(entry.target, entry.name).second) return Fail(error, i, "file listed twice");
    manifest.files.push_back(std::move(entry));
  }
  // An empty generation is a sure sign that none was read, since IsGenerationName refuses empty
  // text.
  if (!first && manifest.generation.empty()) return Fail(error, lines.size(), "no generation");
  *out = std::move(manifest);
  return true;
}

// The generation picks the form: empty writes V1, otherwise the newer magic line and the
// generation follow. Either way ParseBackupManifest gets the first line it expects for that
// content.
std::string FormatBackupManifest(const BackupManifest& manifest) {
  std::string text;
  if (manifest.generation.empty())
    text = std::string(kBackupMagicV1) + "\n";
  else
    text = std::string(kBackupMagic) + "\ngeneration " + manifest.generation + "\n";
  for (const BackupEntry& f : manifest.files) {
    // Absent files have no size or digest to record, so their line holds just the target and the
    // name.
    if (f.present)
      text += "present " + f.target + " " + std::to_string(f.size) + " " + f.sha256 + " " + f.name + "\n";
    else
      text += "absent " + f.target + " " + f.name + "\n";
  }
  return text;
}

}  // namespace refresh
