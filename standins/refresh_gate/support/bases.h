// The work of the update library stand-in on the bases folders: install a
// verified source folder, restore from a backup, read the installed date.
//
// Contract
// - UpdateFromSource reads <source>/manifest.txt and every file it lists and
//   checks each against its size and SHA-256 digest before anything is
//   written: a missing or malformed manifest gives status -4 with
//   0xA0420002 ("No source file"); a missing or mismatching file gives
//   status -6 with 0x80000069 ("Bases corrupted"); in both cases nothing is
//   written. The release date goes into "release_date.txt" of the data
//   folder as one more file. When every file (and that date) is already in
//   place: status 1, result 1. Otherwise, when a backup folder is given,
//   the old form of each changed file is copied there first (and a file that
//   did not exist is noted as absent), the backup manifest last, so a
//   half-written backup is never taken as valid; then each changed file is
//   installed by temporary file and rename: status 0, result 0. A failing
//   write gives status -3 and the mapped file error, after the files already
//   installed by this call are put back as they were, and the backup files
//   it overwrote too (a failed update keeps the previous backup, so a
//   rollback still reaches the set before the last good update). A source
//   file whose size differs from the listed one is refused before it is read.
// - RestoreFromBackup: an empty folder, a missing or malformed backup
//   manifest, or a listed file that is missing or does not match its
//   digest gives 0xA0420003 ("Rollback description invalid") before
//   anything is written; otherwise each present file is written back by
//   temporary file and rename and each absent one removed: 0. A failing
//   write gives status -3 after the files already restored are put back.
// - InstalledReleaseDate: the date in "release_date.txt" of the data folder,
//   or false when there is none (or it does not read as a number).
// - Folders: "core" goes to `baseFolder`, "data" to `dataFolder`; both must
//   be given (0x80000046, status -3, otherwise). Missing folders are made.
// - Callers serialise work on the same folders. Only std::bad_alloc throws.
#pragma once

#include <cstdint>
#include <string>

#include <yra/result.h>

#include "manifest.h"

namespace refresh {

struct BasesFolders {
  std::string baseFolder;
  std::string dataFolder;
};

struct TaskOutcome {
  std::int32_t status = -3;
  yra::result_t result = yra::kUnspecifiedError;
  bool haveDate = false;
  std::uint64_t releaseDate = 0;
  std::string detail;  // a short reason for the call log
};

TaskOutcome UpdateFromSource(const std::string& sourceFolder, const BasesFolders& folders,
                             const std::string& backupFolder);
TaskOutcome RestoreFromBackup(const BasesFolders& folders, const std::string& backupFolder);
bool InstalledReleaseDate(const BasesFolders& folders, std::uint64_t* date);

}  // namespace refresh
