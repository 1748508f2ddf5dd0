#include "bases.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <platform/file.h>

#include "digest.h"
#include "file_ops.h"
#include "manifest.h"

namespace refresh {
namespace {

constexpr yra::result_t kNoSourceFile = yra::MakeResult(0xA0420002u);
constexpr yra::result_t kRollbackInvalid = yra::MakeResult(0xA0420003u);

struct PlannedFile {
  std::string target;
  std::string name;
  std::string bytes;
};

TaskOutcome Outcome(std::int32_t status, yra::result_t result, std::string detail) {
  TaskOutcome o;
  o.status = status;
  o.result = result;
  o.detail = std::move(detail);
  return o;
}

TaskOutcome FileFailure(platform::Error e, const std::string& what) {
  return Outcome(-3, ResultFromFileError(e), what + " (errno " + std::to_string(e) + ")");
}

const std::string& FolderOf(const BasesFolders& folders, const std::string& target) {
  return target == kTargetCore ? folders.baseFolder : folders.dataFolder;
}

bool FoldersGiven(const BasesFolders& folders) {
  return !folders.baseFolder.empty() && !folders.dataFolder.empty();
}

std::string DateFileBytes(std::uint64_t date) { return std::to_string(date) + "\n"; }

// Reads an installed file; false (and empty bytes) when it does not exist.
platform::Error ReadIfPresent(const std::string& path, std::string* bytes, bool* present) {
  platform::Error e = ReadWholeFile(path, bytes);
  if (e == ENOENT) {
    *present = false;
    bytes->clear();
    return 0;
  }
  *present = e == 0;
  return e;
}

// One file about to be replaced, with what it held before.
struct Replacement {
  std::string path;
  bool oldPresent = false;
  std::string oldBytes;
};

// Puts back the files already replaced, last first, so a write that fails
// part way leaves the bases as they were rather than half one set and half
// the other. Best effort: a failure here leaves that file as it is.
void PutBack(const std::vector<Replacement>& replaced, std::size_t count, std::string* detail,
             const char* what = "earlier files") {
  std::size_t failed = 0;
  for (std::size_t i = count; i-- > 0;) {
    const Replacement& r = replaced[i];
    platform::Error e = r.oldPresent ? platform::WriteFileAtomically(r.path, r.oldBytes.data(), r.oldBytes.size())
                                     : platform::RemoveFile(r.path);
    if (e != 0 && !(e == ENOENT && !r.oldPresent)) ++failed;
  }
  if (count == 0) return;
  *detail += failed == 0 ? std::string("; ") + what + " put back"
                         : "; " + std::to_string(failed) + " " + what + " could not be put back";
}

// Writes one file of the backup, remembering what it held, so that an update
// that does not go through leaves the previous backup (the set before the
// last good update) whole instead of a copy of the set now installed.
platform::Error WriteBackupFile(const std::string& path, const std::string& bytes, std::vector<Replacement>* written) {
  Replacement r;
  r.path = path;
  if (platform::Error e = ReadIfPresent(path, &r.oldBytes, &r.oldPresent)) return e;
  if (platform::Error e = platform::WriteFileAtomically(path, bytes.data(), bytes.size())) return e;
  written->push_back(std::move(r));
  return 0;
}

}  // namespace

TaskOutcome UpdateFromSource(const std::string& sourceFolder, const BasesFolders& folders,
                             const std::string& backupFolder) {
  if (!FoldersGiven(folders)) return Outcome(-3, yra::kInvalidArgument, "bases folders not given");

  std::string text;
  if (platform::Error e = ReadWholeFile(JoinFolder(sourceFolder, kManifestFileName), &text))
    return Outcome(-4, kNoSourceFile, "no manifest in " + sourceFolder + " (errno " + std::to_string(e) + ")");
  Manifest manifest;
  std::string why;
  if (!ParseManifest(text, &manifest, &why)) return Outcome(-4, kNoSourceFile, "bad manifest: " + why);

  // Verify everything before anything is written.
  std::vector<PlannedFile> planned;
  for (const ManifestEntry& entry : manifest.files) {
    PlannedFile file{entry.target, entry.name, {}};
    const std::string path = JoinFolder(JoinFolder(sourceFolder, entry.target), entry.name);
    // The size first: a file far larger than listed is not read into memory.
    platform::FileStatus status;
    if (platform::GetStatus(path, &status) == 0 && status.type == platform::FileType::kRegular &&
        status.size != entry.size)
      return Outcome(-6, yra::kBasesCorrupted, "source file does not match: " + entry.target + "/" + entry.name);
    if (ReadWholeFile(path, &file.bytes) != 0)
      return Outcome(-6, yra::kBasesCorrupted, "missing source file " + entry.target + "/" + entry.name);
    if (file.bytes.size() != entry.size || Sha256Hex(file.bytes) != entry.sha256)
      return Outcome(-6, yra::kBasesCorrupted, "source file does not match: " + entry.target + "/" + entry.name);
    planned.push_back(std::move(file));
  }
  planned.push_back({kTargetData, kReleaseDateFileName, DateFileBytes(manifest.releaseDate)});

  // What differs from the installed bases, with the old content.
  struct Change {
    const PlannedFile* file;
    bool oldPresent;
    std::string oldBytes;
  };
  std::vector<Change> changes;
  for (const PlannedFile& file : planned) {
    Change change{&file, false, {}};
    const std::string path = JoinFolder(FolderOf(folders, file.target), file.name);
    if (platform::Error e = ReadIfPresent(path, &change.oldBytes, &change.oldPresent))
      return FileFailure(e, "cannot read installed " + path);
    if (change.oldPresent && change.oldBytes == file.bytes) continue;
    changes.push_back(std::move(change));
  }

  TaskOutcome done;
  done.haveDate = true;
  done.releaseDate = manifest.releaseDate;
  if (changes.empty()) {
    done.status = 1;
    done.result = 1;
    done.detail = "nothing new";
    return done;
  }

  std::vector<Replacement> backupWritten;
  if (!backupFolder.empty()) {
    auto failed = [&](platform::Error e, const std::string& what) {
      TaskOutcome failure = FileFailure(e, what);
      PutBack(backupWritten, backupWritten.size(), &failure.detail, "previous backup files");
      return failure;
    };
    BackupManifest backup;
    for (const Change& change : changes) {
      BackupEntry entry;
      entry.target = change.file->target;
      entry.name = change.file->name;
      entry.present = change.oldPresent;
      if (change.oldPresent) {
        const std::string folder = JoinFolder(backupFolder, entry.target);
        if (platform::Error e = EnsureDirectories(folder)) return failed(e, "cannot make " + folder);
        const std::string path = JoinFolder(folder, entry.name);
        if (platform::Error e = WriteBackupFile(path, change.oldBytes, &backupWritten))
          return failed(e, "cannot back up to " + path);
        entry.size = change.oldBytes.size();
        entry.sha256 = Sha256Hex(change.oldBytes);
      }
      backup.files.push_back(std::move(entry));
    }
    if (platform::Error e = EnsureDirectories(backupFolder)) return failed(e, "cannot make " + backupFolder);
    const std::string listing = FormatBackupManifest(backup);
    const std::string path = JoinFolder(backupFolder, kBackupManifestFileName);
    if (platform::Error e = WriteBackupFile(path, listing, &backupWritten)) return failed(e, "cannot write " + path);
  }

  std::vector<Replacement> replaced;
  replaced.reserve(changes.size());
  for (Change& change : changes) {
    const std::string& folder = FolderOf(folders, change.file->target);
    const std::string path = JoinFolder(folder, change.file->name);
    platform::Error e = EnsureDirectories(folder);
    TaskOutcome failure;
    if (e != 0) {
      failure = FileFailure(e, "cannot make " + folder);
    } else {
      const std::string& bytes = change.file->bytes;
      e = platform::WriteFileAtomically(path, bytes.data(), bytes.size());
      if (e != 0) failure = FileFailure(e, "cannot install " + path);
    }
    if (e != 0) {
      PutBack(replaced, replaced.size(), &failure.detail);
      PutBack(backupWritten, backupWritten.size(), &failure.detail, "previous backup files");
      return failure;
    }
    replaced.push_back({path, change.oldPresent, std::move(change.oldBytes)});
  }
  done.status = 0;
  done.result = 0;
  done.detail = std::to_string(changes.size()) + " files installed";
  return done;
}

TaskOutcome RestoreFromBackup(const BasesFolders& folders, const std::string& backupFolder) {
  if (backupFolder.empty()) return Outcome(-3, kRollbackInvalid, "no backup folder");
  if (!FoldersGiven(folders)) return Outcome(-3, yra::kInvalidArgument, "bases folders not given");
  std::string text;
  if (ReadWholeFile(JoinFolder(backupFolder, kBackupManifestFileName), &text) != 0)
    return Outcome(-3, kRollbackInvalid, "no backup manifest in " + backupFolder);
  BackupManifest backup;
  std::string why;
  if (!ParseBackupManifest(text, &backup, &why)) return Outcome(-3, kRollbackInvalid, "bad backup manifest: " + why);

  std::vector<std::string> contents(backup.files.size());
  for (std::size_t i = 0; i < backup.files.size(); ++i) {
    const BackupEntry& entry = backup.files[i];
    if (!entry.present) continue;
    const std::string path = JoinFolder(JoinFolder(backupFolder, entry.target), entry.name);
    if (ReadWholeFile(path, &contents[i]) != 0 || contents[i].size() != entry.size ||
        Sha256Hex(contents[i]) != entry.sha256)
      return Outcome(-3, kRollbackInvalid, "backup file missing or damaged: " + entry.target + "/" + entry.name);
  }

  // What each file holds now, so a restore that fails part way can be undone.
  std::vector<Replacement> current(backup.files.size());
  for (std::size_t i = 0; i < backup.files.size(); ++i) {
    const BackupEntry& entry = backup.files[i];
    current[i].path = JoinFolder(FolderOf(folders, entry.target), entry.name);
    if (platform::Error e = ReadIfPresent(current[i].path, &current[i].oldBytes, &current[i].oldPresent))
      return FileFailure(e, "cannot read installed " + current[i].path);
  }

  for (std::size_t i = 0; i < backup.files.size(); ++i) {
    const BackupEntry& entry = backup.files[i];
    const std::string& folder = FolderOf(folders, entry.target);
    const std::string& path = current[i].path;
    TaskOutcome failure;
    platform::Error e = 0;
    if (entry.present) {
      e = EnsureDirectories(folder);
      if (e != 0) {
        failure = FileFailure(e, "cannot make " + folder);
      } else {
        e = platform::WriteFileAtomically(path, contents[i].data(), contents[i].size());
        if (e != 0) failure = FileFailure(e, "cannot restore " + path);
      }
    } else {
      e = platform::RemoveFile(path);
      if (e == ENOENT) e = 0;
      if (e != 0) failure = FileFailure(e, "cannot remove " + path);
    }
    if (e != 0) {
      PutBack(current, i, &failure.detail);
      return failure;
    }
  }
  return Outcome(0, 0, std::to_string(backup.files.size()) + " files restored");
}

bool InstalledReleaseDate(const BasesFolders& folders, std::uint64_t* date) {
  if (folders.dataFolder.empty()) return false;
  std::string text;
  if (ReadWholeFile(JoinFolder(folders.dataFolder, kReleaseDateFileName), &text) != 0) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return ParseUnsigned(text, date);
}

}  // namespace refresh
