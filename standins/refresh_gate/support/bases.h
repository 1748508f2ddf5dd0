// The work of the update library stand-in on the bases folders: fetch an
// update into a folder of the caller's own, install a verified source
// folder (a fetched copy too), restore from a backup, finish what a killed
// run left, read the installed date.
//
// Contract
// - Crash safety: an install or a restore writes every new file under a
//   temporary name in its target folder and syncs them all, then writes the
//   journal (journal.h) and renames it into place, then renames the files
//   and removes the journal. Before its own work every call that changes the
//   bases (and FinishEarlierWork) runs a journal it finds to its end (every
//   temporary file it names is whole) and removes the library's leftover
//   temporary files and unused backup generations. A kill at any moment thus
//   leaves, after the next run, wholly the old or wholly the new set.
// - Exclusion: the bases folders themselves are locked (platform::Folder::
//   Lock, in a fixed order) for the whole of an install, a restore or a
//   recovery, so updaters of one bases folder run one after the other
//   whatever backup folder each uses. InstalledReleaseDate never waits:
//   while another run works it reads the date that run has decided.
// - Links and special files: the bases, source and backup folders are
//   opened refusing a link in their last place, and every file in them is
//   reached relative to the open folder, never through a link (see
//   platform/folder.h). A source file must be a regular file of exactly its
//   listed size (a pipe, device, folder or link fails at once, before it is
//   read). An installed entry that is a link or a special file is replaced
//   (never read or followed) and noted as absent in the backup; a folder
//   where a file of the set goes fails the update before anything changes.
// - Memory: files are streamed through a fixed buffer and digested while
//   copied; no file is held whole in memory. An install copies up to four
//   files at a time on threads of its own, which end before it returns.
// - UpdateFromSource reads <source>/manifest.txt: a missing folder, a
//   missing, malformed or oversized (16 MiB) manifest, or one that is not a
//   regular file gives status -4 with 0xA0420002 ("No source file"). A
//   source file that is missing, not a regular file, or differs from its
//   size or SHA-256 digest gives status -6 with 0x80000069 ("Bases
//   corrupted"); then nothing is installed and the backup is unchanged. The
//   release date goes into "release_date.txt" of the data folder as one more
//   file, and the manifest itself (as FormatManifest writes it) into
//   "release_manifest.txt" beside it: the release's own files, whatever
//   earlier sets left in the bases folders (nothing is ever removed). When
//   every file (and those two) is in place already: status 1, result 1. Otherwise, when a backup folder is given, the files about to
//   be replaced go into a new backup generation (hard links where the file
//   system allows, copies keeping their permission bits otherwise), which
//   replaces the previous one in the same step as the new set replaces the
//   old (the journal swaps its manifest in); then status 0, result 0. A new
//   file keeps the permission bits of the file it replaces. A failing write
//   before the journal is in place gives status -3 and the mapped file error
//   and changes nothing; after it, the next run finishes the install.
// - FetchFromSource(source, folders, fetch folder, stopped, keepManifest):
//   the download of an update, which changes nothing in the bases. The
//   source is read and checked as UpdateFromSource reads it; the files the
//   bases in place hold already (looked at without their lock, read-only)
//   are left out, every other listed file is copied into "core" or "data"
//   of the fetch folder (an existing folder of the caller's own) and
//   verified against its size and SHA-256 digest (noted with the file, as
//   installed files are). Then "data/release_date.txt" and, with
//   `keepManifest`, "data/release_manifest.txt" as an install writes them,
//   and last the manifest itself ("manifest.txt", as FormatManifest writes
//   it): a fetch folder that holds one is a whole fetched copy and an
//   update source. Status 0, result 0 with the release date. `stopped`
//   (may be empty) is asked before each file: true ends the fetch with
//   status -5 and yra::kOperationCancelled. Failures as UpdateFromSource's
//   (a write into the fetch folder: status -3, the mapped file error).
// - UpdateFromSource with `fetched` installs such a copy: a listed file
//   missing from it is taken as held by the bases; where the bases in place
//   no longer hold it (another run changed them since the fetch) nothing
//   is installed: status -4, 0xA0420002, `fetchAgain` set. A fetched file
//   is moved into place from the copy (renamed; its noted digest checked,
//   its bytes read where none is noted), so it takes no room and the copy
//   keeps nothing of the installed set; across file systems it is copied as
//   from any source.
// - RestoreFromBackup: an empty or missing backup folder, one that is a
//   link, a missing or malformed backup manifest, or a listed file that is
//   missing, not a regular file or does not match its digest gives
//   0xA0420003 ("Rollback description invalid") and changes nothing;
//   a backup that lists no present file (that of a first install) changes
//   nothing and keeps the set in place: status 1, result 1 (restoring it
//   would remove the bases and leave none); otherwise, as one journaled
//   step, each present file is put back and each absent one removed: 0.
//   A file is put back as a hard link to the backup's file where both are
//   on one file system, so the restore needs no room for the files (only
//   for its journal, a line per file); elsewhere as a copy with the backup
//   file's permission bits. Either way it is checked against its digest
//   before anything changes. The backup stays as it is.
// - InstalledReleaseDate: the date of the set in place, or false when there
//   is none (or "release_date.txt" does not read as a number).
// - FinishEarlierWork: the recovery alone, for a library that has just been
//   loaded; it does nothing (and does not wait) while another run works.
// - Folders: "core" goes to `baseFolder`, "data" to `dataFolder`; both must
//   be given (0x80000046, status -3, otherwise). Missing folders are made.
// - Only std::bad_alloc throws.
#pragma once

#include <cstdint>
#include <functional>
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
  bool fetchAgain = false;  // a fetched copy the bases changed under (above)
};

// Whether the host asks the task to end (its download).
using StopCheck = std::function<bool()>;

// Called at the named steps of an install or a restore, so tests can hold a
// run there: "copied" (the new files are written), "backup" (one file of the
// new backup generation is kept), "decided" (the journal is in place),
// "renamed" (the first file took its name), and for an install "installed"
// (its work is done, the room for a restore's journal kept).
using StepHook = std::function<void(const char* step)>;

// `keepManifest` false: "release_manifest.txt" is neither written nor
// counted as a file of the release (the test switch keep.manifest=no).
TaskOutcome UpdateFromSource(const std::string& sourceFolder, const BasesFolders& folders,
                             const std::string& backupFolder, const StepHook& hook = {}, bool keepManifest = true,
                             bool fetched = false);
TaskOutcome FetchFromSource(const std::string& sourceFolder, const BasesFolders& folders,
                            const std::string& fetchFolder, const StopCheck& stopped = {}, bool keepManifest = true);
TaskOutcome RestoreFromBackup(const BasesFolders& folders, const std::string& backupFolder,
                              const StepHook& hook = {});
bool InstalledReleaseDate(const BasesFolders& folders, const std::string& backupFolder, std::uint64_t* date);
// Returns a short account for the call log (empty when there was nothing to do).
std::string FinishEarlierWork(const BasesFolders& folders, const std::string& backupFolder);

}  // namespace refresh
