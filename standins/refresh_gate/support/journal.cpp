/*
 * Converts the pending steps of an update between text and a Journal, and decides which names
 * those steps may carry. Each line is split from the left into a keyword and its fields, with the
 * last name or path taking whatever remains. The first bad or repeated item rejects the whole
 * text, so a damaged journal never yields a partial list of steps. Formatting does no checks of
 * its own and relies on the caller for valid fields.
 */
#include "journal.h"

#include <set>
#include <utility>

#include "manifest.h"

namespace refresh {
namespace {

bool Fail(std::string* error, std::size_t line, const std::string& why) {
  if (error) *error = "line " + std::to_string(line + 1) + ": " + why;
  return false;
}

// Cuts at the first space only. A leading or doubled space yields an empty word and false, so
// words must be set apart by exactly one space.
bool NextWord(std::string_view& rest, std::string_view* word) {
  if (rest.empty()) return false;
  const std::size_t space = rest.find(' ');
  *word = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return !word->empty();
}

// Only the form is checked, not whether the folder exists. Bytes are taken as unsigned so that
// UTF-8 bytes from 0x80 up do not count as control characters.
bool IsFolderPath(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Asking as if for the core folder skips the names reserved in the data folder alone. Steps may
// therefore replace or remove the release date and manifest files there, while names with the
// reserved prefix stay barred.
bool IsSetName(std::string_view name) noexcept {
  return IsManifestName(name) && !IsReservedFile(kTargetCore, name);
}

}  // namespace

bool IsTempFileName(std::string_view name) noexcept {
  const std::string_view prefix = kTempPrefix;
  // Allows 1 to 20 digits, 20 being the length of the largest 64-bit number. The temporary names
  // of the journal and the backup manifest end in letters, so they fail the digit test below.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 20 || name.substr(0, prefix.size()) != prefix)
    return false;
  for (char c : name.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string TempFileName(std::uint64_t index) { return kTempPrefix + std::to_string(index); }

bool ParseJournal(std::string_view text, Journal* out, std::string* error) {
  const std::vector<std::string_view> lines = SplitLines(text);
  if (lines.empty() || lines[0] != kJournalMagic) return Fail(error, 0, "not an update journal");
  // Filled locally and moved out at the end, so a rejected text leaves *out as it was.
  Journal journal;
  bool haveBackup = false;
  std::set<std::pair<std::string, std::string>> names, temps;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view rest = lines[i];
    if (rest.empty()) continue;
    std::string_view keyword;
    // The result can be ignored: a line that begins with a space leaves the keyword empty and ends
    // as an unknown item.
    NextWord(rest, &keyword);
    if (keyword == "release_date") {
      if (journal.haveDate) return Fail(error, i, "second release_date");
      if (!ParseUnsigned(rest, &journal.releaseDate)) return Fail(error, i, "bad release date");
      journal.haveDate = true;
    } else if (keyword == "backup") {
      std::string_view generation;
      if (haveBackup) return Fail(error, i, "second backup");
      if (!NextWord(rest, &generation) || !IsGenerationName(generation)) return Fail(error, i, "bad generation name");
      if (!IsFolderPath(rest)) return Fail(error, i, "bad backup folder");
      journal.generation = std::string(generation);
      journal.backupFolder = std::string(rest);
      haveBackup = true;
    } else if (keyword == "rename" || keyword == "remove") {
      JournalStep step;
      step.rename = keyword == "rename";
      std::string_view word;
      if (!NextWord(rest, &word) || !IsTarget(word)) return Fail(error, i, "unknown target");
      step.target = std::string(word);
      if (step.rename) {
        if (!NextWord(rest, &word) || !IsTempFileName(word)) return Fail(error, i, "bad temporary name");
        step.temp = std::string(word);
        // A temporary file is gone once renamed, so a second step naming it in the same target
        // could not be carried out.
        if (!temps.emplace(step.target, step.temp).second) return Fail(error, i, "temporary name listed twice");
      }
      if (!IsSetName(rest)) return Fail(error, i, "not a bare file name of the set");
      step.name = std::string(rest);
      if (!names.emplace(step.target, step.name).second) return Fail(error, i, "file listed twice");
      journal.steps.push_back(std::move(step));
    } else {
      return Fail(error, i, "unknown item");
    }
  }
  *out = std::move(journal);
  return true;
}

std::string FormatJournal(const Journal& journal) {
  std::string text = std::string(kJournalMagic) + "\n";
  if (journal.haveDate) text += "release_date " + std::to_string(journal.releaseDate) + "\n";
  // The generation alone decides whether a backup line is written; a folder set without one is
  // dropped.
  if (!journal.generation.empty()) text += "backup " + journal.generation + " " + journal.backupFolder + "\n";
  for (const JournalStep& step : journal.steps) {
    if (step.rename)
      text += "rename " + step.target + " " + step.temp + " " + step.name + "\n";
    else
      text += "remove " + step.target + " " + step.name + "\n";
  }
  return text;
}

}  // namespace refresh
