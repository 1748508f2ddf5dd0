// The journal of the update library stand-in: what an install or a restore
// still has to do once every new file lies whole under a temporary name.
//
// Why: a set of files cannot be replaced by one rename. The new files are
// written and synced first; then this journal is written, synced and renamed
// into place (the moment the new set is decided); then its steps run and it
// goes. Whoever finds a journal later (the process was killed, the machine
// lost power) runs its steps again: each is done or safely redone, so the
// bases end wholly new, never a mix.
//
// Place: "<core folder>/.refresh-journal", written as
// "<core folder>/.refresh~journal" first. Temporary files of new bases files
// are ".refresh~<n>" in their target folder; the new backup manifest is
// ".refresh~backup" in the backup folder.
//
// Text (UTF-8, one item a line, LF):
//   ZEP-UPDATE-JOURNAL 1
//   release_date <FILETIME>                     optional: the date of the set
//   backup <generation> <backup folder path>    optional: swap in this backup
//   rename <core|data> <temporary name> <name>
//   remove <core|data> <name>
// Names follow the manifest's rules (bare, no control characters, not
// reserved); temporary names are ".refresh~" and decimal digits; the backup
// folder is an absolute path without control characters. A name appears at
// most once per target, a temporary name once per target.
//
// Contract: ParseJournal never throws except std::bad_alloc; a malformed text
// gives false and a one-line reason. FormatJournal writes what it reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace refresh {

inline constexpr char kJournalMagic[] = "ZEP-UPDATE-JOURNAL 1";
inline constexpr char kJournalName[] = ".refresh-journal";
inline constexpr char kJournalTempName[] = ".refresh~journal";
inline constexpr char kTempPrefix[] = ".refresh~";
inline constexpr char kBackupTempName[] = ".refresh~backup";
// Room kept beside the journal for a restore on a full disk (bases.cpp).
inline constexpr char kJournalRoomName[] = ".refresh-room";

struct JournalStep {
  bool rename = true;  // false: remove
  std::string target;  // "core" or "data"
  std::string temp;    // rename only
  std::string name;
};

struct Journal {
  bool haveDate = false;
  std::uint64_t releaseDate = 0;
  std::string generation;    // empty: no backup to swap in
  std::string backupFolder;  // with a generation
  std::vector<JournalStep> steps;
};

// ".refresh~" followed by one or more decimal digits.
bool IsTempFileName(std::string_view name) noexcept;
std::string TempFileName(std::uint64_t index);

bool ParseJournal(std::string_view text, Journal* out, std::string* error);
std::string FormatJournal(const Journal& journal);

}  // namespace refresh
