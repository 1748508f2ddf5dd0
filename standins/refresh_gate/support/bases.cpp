#include "bases.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <platform/file.h>
#include <platform/folder.h>

#include "digest.h"
#include "file_ops.h"
#include "journal.h"
#include "manifest.h"

namespace refresh {
namespace {

constexpr yra::result_t kNoSourceFile = yra::MakeResult(0xA0420002u);
constexpr yra::result_t kRollbackInvalid = yra::MakeResult(0xA0420003u);
constexpr std::uint64_t kLargestManifest = 16u << 20;
// A journal has a line per file of a manifest, each a little longer.
constexpr std::uint64_t kLargestJournal = 32u << 20;
constexpr std::uint64_t kLargestDateFile = 64;
// Files copied and digested at the same time by one install.
constexpr std::size_t kCopyWorkers = 4;

using platform::Error;
using platform::Folder;

TaskOutcome Outcome(std::int32_t status, yra::result_t result, std::string detail) {
  TaskOutcome o;
  o.status = status;
  o.result = result;
  o.detail = std::move(detail);
  return o;
}

std::string Errno(Error e) { return " (errno " + std::to_string(e) + ")"; }

TaskOutcome FileFailure(Error e, const std::string& what) { return Outcome(-3, ResultFromFileError(e), what + Errno(e)); }

void Note(std::string* detail, const std::string& text) {
  if (text.empty()) return;
  if (!detail->empty()) *detail += "; ";
  *detail += text;
}

// Why a file the library was to read is not what it should be.
std::string Problem(Error e) {
  switch (e) {
    case ENOENT: return "missing";
    case ELOOP: return "a link";
    case EISDIR: return "a folder";
    case EINVAL: return "not a regular file";
    case EFBIG: return "too large";
    case ENODATA: return "too short";
    default: return "unreadable" + Errno(e);
  }
}

bool FoldersGiven(const BasesFolders& folders) {
  return !folders.baseFolder.empty() && !folders.dataFolder.empty();
}

bool HasControlCharacters(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string DateFileBytes(std::uint64_t date) { return std::to_string(date) + "\n"; }

bool ParseDateFile(std::string text, std::uint64_t* date) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return ParseUnsigned(text, date);
}

std::string NewGenerationName() {
  std::uint64_t value = 0;
  try {
    std::random_device device;
    value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = kGenerationPrefix;
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kDigits[(value >> shift) & 0xF]);
  return name;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string current;
  if (platform::GetCurrentDirectory(&current) != 0) return path;
  return JoinFolder(current, path);
}

// --- the bases folders --------------------------------------------------------

// The two bases folders, held open; the core folder holds the journal.
struct Bases {
  Folder core;
  Folder data;
  const Folder& Of(const std::string& target) const { return target == kTargetCore ? core : data; }
};

std::optional<TaskOutcome> OpenBases(const BasesFolders& folders, bool create, Bases* bases) {
  if (!FoldersGiven(folders)) return Outcome(-3, yra::kInvalidArgument, "bases folders not given");
  const auto open = [create](const std::string& path, Folder* out) {
    return create ? Folder::OpenOrCreate(path, out) : Folder::Open(path, out);
  };
  if (Error e = open(folders.baseFolder, &bases->core))
    return FileFailure(e, "cannot open the bases folder " + folders.baseFolder + " (" + Problem(e) + ")");
  if (Error e = open(folders.dataFolder, &bases->data))
    return FileFailure(e, "cannot open the bases folder " + folders.dataFolder + " (" + Problem(e) + ")");
  return std::nullopt;
}

// Both folders are locked (one lock when they are one folder), always in the
// order of their identities, so two runs never wait for each other crosswise.
// The locks go when the folders are closed.
Error LockBases(const Bases& bases, bool wait) {
  std::uint64_t coreDevice = 0, coreInode = 0, dataDevice = 0, dataInode = 0;
  if (Error e = bases.core.Identity(&coreDevice, &coreInode)) return e;
  if (Error e = bases.data.Identity(&dataDevice, &dataInode)) return e;
  if (coreDevice == dataDevice && coreInode == dataInode) return bases.core.Lock(wait);
  const bool coreFirst = std::make_pair(coreDevice, coreInode) < std::make_pair(dataDevice, dataInode);
  const Folder& first = coreFirst ? bases.core : bases.data;
  const Folder& second = coreFirst ? bases.data : bases.core;
  if (Error e = first.Lock(wait)) return e;
  return second.Lock(wait);
}

// --- leftovers ----------------------------------------------------------------------

// Removes the library's temporary files (never a folder) from one folder.
void RemoveTempFiles(const Folder& folder) {
  std::vector<platform::DirectoryEntry> entries;
  if (folder.List(&entries) != 0) return;
  const std::string prefix = kTempPrefix;
  for (const platform::DirectoryEntry& entry : entries)
    if (entry.type != platform::FileType::kDirectory && entry.name.compare(0, prefix.size(), prefix) == 0)
      folder.Remove(entry.name);
}

// Removes a backup generation: its files and links, then its two folders.
// Anything else found inside is left, and with it the folders that hold it.
void RemoveGeneration(const Folder& backup, const std::string& name) {
  Folder generation;
  if (backup.OpenFolder(name, false, &generation) != 0) {
    platform::FileStatus status;
    if (backup.Status(name, &status) == 0 && status.type != platform::FileType::kDirectory) backup.Remove(name);
    return;
  }
  for (const char* target : {kTargetCore, kTargetData}) {
    Folder files;
    if (generation.OpenFolder(target, false, &files) != 0) {
      generation.Remove(target);  // a link or a file in its place; a missing one is fine
      continue;
    }
    std::vector<platform::DirectoryEntry> entries;
    if (files.List(&entries) == 0)
      for (const platform::DirectoryEntry& entry : entries)
        if (entry.type != platform::FileType::kDirectory) files.Remove(entry.name);
    files.Close();
    generation.RemoveFolder(target);
  }
  generation.Close();
  backup.RemoveFolder(name);
}

// The generation the backup manifest names ("" for none or the first form).
std::string CurrentGeneration(const Folder& backup) {
  std::string text;
  BackupManifest manifest;
  std::string why;
  if (ReadSmallFile(backup, kBackupManifestFileName, kLargestManifest, &text) != 0 ||
      !ParseBackupManifest(text, &manifest, &why))
    return std::string();
  return manifest.generation;
}

// Temporary files and every generation the manifest does not name.
void CleanBackupFolder(const std::string& path) {
  if (path.empty()) return;
  Folder backup;
  if (Folder::Open(path, &backup) != 0) return;
  RemoveTempFiles(backup);
  const std::string current = CurrentGeneration(backup);
  std::vector<platform::DirectoryEntry> entries;
  if (backup.List(&entries) != 0) return;
  for (const platform::DirectoryEntry& entry : entries)
    if (IsGenerationName(entry.name) && entry.name != current) RemoveGeneration(backup, entry.name);
}

// --- the journal ------------------------------------------------------------------------

// Runs every step of a journal that is still to do, then removes it. Each
// step is done or safely redone: a rename whose temporary file is gone has
// been made, a removal of a missing file has been made.
Error ApplyJournal(const Bases& bases, const Journal& journal, std::string* detail, const StepHook* hook = nullptr) {
  Folder backup;
  if (!journal.generation.empty()) {
    if (Error e = Folder::Open(journal.backupFolder, &backup)) {
      Note(detail, "backup folder " + journal.backupFolder + " unavailable (" + Problem(e) + ")");
    } else {
      platform::FileStatus status;
      const Error seen = backup.Status(kBackupTempName, &status);
      if (seen == 0) {
        if (Error e = backup.Rename(kBackupTempName, backup, kBackupManifestFileName)) return e;
      } else if (seen != ENOENT) {
        return seen;
      }
    }
  }
  for (const JournalStep& step : journal.steps) {
    const Folder& folder = bases.Of(step.target);
    if (step.rename) {
      platform::FileStatus status;
      const Error seen = folder.Status(step.temp, &status);
      if (seen == ENOENT) continue;
      if (seen != 0) return seen;
      if (Error e = folder.Rename(step.temp, folder, step.name)) return e;
      if (hook != nullptr && *hook) {
        (*hook)("renamed");
        hook = nullptr;
      }
    } else {
      const Error e = folder.Remove(step.name);
      if (e != 0 && e != ENOENT) return e;
    }
  }
  // Every rename durable before the journal goes; its removal itself need not
  // be (a journal done twice ends the same).
  if (backup.IsOpen())
    if (Error e = backup.Sync()) return e;
  if (Error e = bases.data.Sync()) return e;
  if (Error e = bases.core.Sync()) return e;
  const Error removed = bases.core.Remove(kJournalName);
  return removed == ENOENT ? 0 : removed;
}

// Reads the journal in the core folder: true with it, false when there is
// none. What is not a journal of ours (a link, a special file, text that
// does not parse; ours are only ever renamed into place whole) is removed and
// noted when `holder` (the caller holds the bases' lock).
bool ReadJournal(const Bases& bases, bool holder, Journal* journal, std::string* detail, Error* error) {
  *error = 0;
  std::string text;
  const Error e = ReadSmallFile(bases.core, kJournalName, kLargestJournal, &text);
  if (e == ENOENT) return false;
  if (e == EISDIR) {
    Note(detail, "a folder stands in the journal's place");
    return false;
  }
  if (e == ELOOP || e == EINVAL || e == EFBIG) {
    if (holder) bases.core.Remove(kJournalName);
    Note(detail, "removed a journal that was " + Problem(e));
    return false;
  }
  if (e != 0) {
    *error = e;
    return false;
  }
  std::string why;
  if (!ParseJournal(text, journal, &why)) {
    if (holder) bases.core.Remove(kJournalName);
    Note(detail, "removed an unreadable journal (" + why + ")");
    return false;
  }
  return true;
}

// With the bases locked: finishes an earlier run's journal and removes the
// leftovers of runs that never reached theirs.
Error Recover(const Bases& bases, const std::string& backupFolder, std::string* detail) {
  Journal journal;
  Error e = 0;
  const bool found = ReadJournal(bases, true, &journal, detail, &e);
  if (e != 0) return e;
  if (found) {
    if ((e = ApplyJournal(bases, journal, detail)) != 0) return e;
    Note(detail, "finished an earlier run (" + std::to_string(journal.steps.size()) + " files)");
  }
  RemoveTempFiles(bases.core);
  RemoveTempFiles(bases.data);
  CleanBackupFolder(backupFolder);
  if (found && !journal.backupFolder.empty() && journal.backupFolder != AbsolutePath(backupFolder))
    CleanBackupFolder(journal.backupFolder);
  return 0;
}

// Writes the journal under its temporary name; SyncAndCommit makes it durable
// with everything else and renames it into place.
Error WriteJournal(const Bases& bases, const Journal& journal) {
  return WriteNewFile(bases.core, kJournalTempName, FormatJournal(journal), false);
}

// A restore puts the backup's files back by link, which takes no room; its
// journal is the one file it writes. So that a full disk never keeps the set
// before from coming back just when a failed set must go, an install that
// keeps a backup also keeps a file as large as the restore's journal can be,
// and a restore that finds no room writes its journal into that file. The
// restore's journal lists the files the install's listed, under temporary
// names of the same form: twice the install's journal and a page are ample.
void KeepJournalRoom(const Bases& bases, const Journal& installed) noexcept {
  try {
    const std::uint64_t size = 2 * FormatJournal(installed).size() + 4096;
    platform::FileStatus status;
    if (bases.core.Status(kJournalRoomName, &status) == 0 && status.type == platform::FileType::kRegular &&
        status.size >= size)
      return;
    const std::string temp = std::string(kTempPrefix) + "room";
    if (WriteNewFile(bases.core, temp, std::string(static_cast<std::size_t>(size), '\n'), true) != 0 ||
        bases.core.Rename(temp, bases.core, kJournalRoomName) != 0)
      bases.core.Remove(temp);
  } catch (...) {
    // Without it a restore on a full disk fails as before: the set stays.
  }
}

// The restore's journal, into the room kept for it when the disk has none.
Error WriteRestoreJournal(const Bases& bases, const Journal& journal) {
  const Error e = WriteJournal(bases, journal);
  if (e != ENOSPC && e != EDQUOT) return e;
  bases.core.Remove(kJournalTempName);
  const std::string text = FormatJournal(journal);
  platform::FileStatus status;
  if (bases.core.Status(kJournalRoomName, &status) != 0 || status.type != platform::FileType::kRegular ||
      status.size < text.size())
    return e;
  if (bases.core.Rename(kJournalRoomName, bases.core, kJournalTempName) != 0) return e;
  platform::File file;
  if (Error opened = bases.core.OpenRegularForWriting(kJournalTempName, &file)) return opened;
  std::size_t done = 0;
  if (Error w = file.WriteAt(0, text.data(), text.size(), &done)) return w;
  if (done != text.size()) return EIO;
  if (Error t = file.SetSize(text.size())) return t;
  if (Error synced = file.Sync()) return synced;
  return file.Close();
}

// One sync of each file system writes out the new files, the backup and the
// journal at once; then the journal takes its name: from here on the new
// set is decided.
Error SyncAndCommit(const Bases& bases, const Folder* backup) {
  for (const Folder* folder : {&bases.core, &bases.data, backup})
    if (folder != nullptr && folder->IsOpen())
      if (Error e = folder->SyncFileSystem()) return e;
  if (Error e = bases.core.Rename(kJournalTempName, bases.core, kJournalName)) return e;
  return bases.core.Sync();
}

// --- digests kept with the files ----------------------------------------------------------

// A file this library wrote and verified keeps its digest in a note (with
// its size and modification time), so a later run need not read it again
// to compare it or to list it in a backup. The note is trusted only while
// size and time still match: a file changed in place gets a new time and
// is digested afresh. Where notes cannot be kept, files are digested.
constexpr char kDigestNote[] = "zep.refresh.sha256";

void NoteDigest(const platform::File& file, const std::string& sha) {
  platform::FileStatus status;
  if (const_cast<platform::File&>(file).GetStatus(&status) != 0) return;
  platform::SetNote(file, kDigestNote,
                    sha + " " + std::to_string(status.size) + " " + std::to_string(status.modified_ns));
}

bool NotedDigest(const platform::File& file, const platform::FileStatus& status, std::string* sha) {
  std::string note;
  if (platform::GetNote(file, kDigestNote, &note) != 0) return false;
  if (note != note.substr(0, 64) + " " + std::to_string(status.size) + " " + std::to_string(status.modified_ns) ||
      !IsSha256Hex(note.substr(0, 64)))
    return false;
  *sha = note.substr(0, 64);
  return true;
}

// --- installing ---------------------------------------------------------------------------

// One file of the set that changes.
struct Change {
  Change(std::string t, std::string n) : target(std::move(t)), name(std::move(n)) {}
  std::string target;
  std::string name;
  std::string temp;              // its new content, whole, in the target folder
  bool oldRegular = false;       // an old regular file, to go to the backup
  std::uint64_t oldSize = 0;
  std::uint32_t oldMode = 0;
  std::string oldSha;            // once digested
};

// Looks at what is installed under `name`: absent, a link or special file
// (replaced, never read), or a regular file (its mode, and its digest when
// its size is the new one). `unchanged` when it already holds `newSha`.
std::optional<TaskOutcome> LookAtInstalled(const Folder& folder, Change* change, std::uint64_t newSize,
                                           const std::string& newSha, bool* unchanged) {
  *unchanged = false;
  const std::string what = change->target + "/" + change->name;
  platform::FileStatus status;
  Error e = folder.Status(change->name, &status);
  if (e == ENOENT) return std::nullopt;
  if (e != 0) return FileFailure(e, "cannot look at installed " + what);
  if (status.type == platform::FileType::kDirectory)
    return FileFailure(EISDIR, "a folder stands where " + what + " goes");
  if (status.type != platform::FileType::kRegular) return std::nullopt;
  platform::File file;
  e = folder.OpenRegular(change->name, &file, &status);
  if (e == ELOOP || e == EINVAL) return std::nullopt;  // swapped meanwhile: not ours to read
  if (e != 0) return FileFailure(e, "cannot read installed " + what);
  if ((e = platform::GetPermissions(file, &change->oldMode)) != 0) return FileFailure(e, "cannot read installed " + what);
  change->oldRegular = true;
  change->oldSize = status.size;
  if (NotedDigest(file, status, &change->oldSha)) {
    *unchanged = change->oldSha == newSha;
    return std::nullopt;
  }
  if (status.size != newSize) return std::nullopt;
  bool writeFailed = false;
  e = CopyVerified(file, status.size, nullptr, &change->oldSha, &writeFailed);
  if (e == ENODATA || e == EFBIG) return FileFailure(EBUSY, "installed " + what + " changes while read");
  if (e != 0) return FileFailure(e, "cannot read installed " + what);
  *unchanged = change->oldSha == newSha;
  return std::nullopt;
}

// The work of one install, with what it made so far, so that a failure
// before the journal takes everything away again.
class Install {
 public:
  // `fetched`: the source is the library's own fetched copy, which lacks
  // the files the bases held as it was fetched.
  Install(Bases& bases, const std::string& backupFolder, bool fetched = false)
      : bases_(bases), backupPath_(backupFolder), fetched_(fetched) {}

  // What an install leaves when it stops before its journal: nothing.
  void Abandon() {
    RemoveTempFiles(bases_.core);
    RemoveTempFiles(bases_.data);
    if (backup_.IsOpen()) {
      generationCore_.Close();
      generationData_.Close();
      generation_.Close();
      if (!generationName_.empty()) RemoveGeneration(backup_, generationName_);
      backup_.Remove(kBackupTempName);
    }
  }

  // Copies the listed files that differ from the installed ones into their
  // temporary names, several at a time: each file is independent, and
  // digesting is most of an update's work. The first failure in the order of
  // the list is the outcome, whatever the order the files were done in.
  std::optional<TaskOutcome> AddFiles(const std::vector<const Folder*>& from, const std::vector<ManifestEntry>& files) {
    const std::size_t count = files.size();
    std::vector<std::optional<Change>> changes(count);
    std::vector<std::optional<TaskOutcome>> failures(count);
    std::atomic<std::size_t> nextFile{0};
    std::atomic<bool> failed{false};
    std::exception_ptr thrown;
    std::mutex thrownLock;
    const auto work = [&] {
      try {
        for (std::size_t i; !failed && (i = nextFile++) < count;) {
          failures[i] = PrepareFile(*from[i], files[i], i, &changes[i]);
          if (failures[i]) failed = true;
        }
      } catch (...) {
        std::lock_guard<std::mutex> guard(thrownLock);
        if (!thrown) thrown = std::current_exception();
        failed = true;
      }
    };
    const std::size_t workers = std::min<std::size_t>({kCopyWorkers, std::max(1u, std::thread::hardware_concurrency()),
                                                       std::max<std::size_t>(count, 1)});
    std::vector<std::thread> helpers;
    for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
    if (thrown) std::rethrow_exception(thrown);
    next_ = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (failures[i]) return failures[i];
      if (changes[i]) changes_.push_back(std::move(*changes[i]));
    }
    return std::nullopt;
  }

  // One listed file: `out` empty when the installed file already holds it.
  std::optional<TaskOutcome> PrepareFile(const Folder& from, const ManifestEntry& entry, std::uint64_t index,
                                         std::optional<Change>* out) const {
    const std::string what = entry.target + "/" + entry.name;
    platform::File in;
    platform::FileStatus status;
    if (!fetched_) {
      if (Error e = from.OpenRegular(entry.name, &in, &status))
        return Outcome(-6, yra::kBasesCorrupted, "source file " + what + " is " + Problem(e));
      if (status.size != entry.size) return Outcome(-6, yra::kBasesCorrupted, "source file does not match: " + what);
    }
    Change change{entry.target, entry.name};
    bool unchanged = false;
    if (auto failure = LookAtInstalled(bases_.Of(entry.target), &change, entry.size, entry.sha256, &unchanged))
      return failure;
    if (unchanged) return std::nullopt;
    change.temp = TempFileName(index);
    const Folder& to = bases_.Of(entry.target);
    if (fetched_) {
      // Taken from the copy only now that the bases in place lack it.
      if (Error e = from.OpenRegular(entry.name, &in, &status)) {
        if (e != ENOENT) return Outcome(-6, yra::kBasesCorrupted, "fetched file " + what + " is " + Problem(e));
        TaskOutcome again = Outcome(-4, kNoSourceFile,
                                    "the fetched copy lacks " + what + ", which the bases no longer hold: fetch again");
        again.fetchAgain = true;
        return again;
      }
      if (status.size != entry.size) return Outcome(-6, yra::kBasesCorrupted, "fetched file does not match: " + what);
      // Moved into place from the copy the fetch verified: no room, no copy,
      // and nothing of the copy left to remove later (a removal of a link
      // would change the installed file's status, which names a set that
      // has no manifest of its own). Its digest was noted as it was fetched
      // (read where none is).
      if (from.Rename(entry.name, to, change.temp) == 0) {
        std::string sha;
        bool writeFailed = false;
        if (!NotedDigest(in, status, &sha))
          if (Error e = CopyVerified(in, entry.size, nullptr, &sha, &writeFailed))
            return Outcome(-6, yra::kBasesCorrupted, "fetched file " + what + " is " + Problem(e));
        if (sha != entry.sha256) return Outcome(-6, yra::kBasesCorrupted, "fetched file does not match: " + what);
        std::uint32_t mode = 0;
        if (change.oldRegular && (platform::GetPermissions(in, &mode) != 0 || mode != change.oldMode))
          if (Error e = platform::SetPermissions(in, change.oldMode)) return FileFailure(e, "cannot write " + what);
        *out = std::move(change);
        return std::nullopt;
      }
      // Another file system: copied as from any source.
    }
    platform::File written;
    if (Error e = to.CreateFile(change.temp, 0666, &written)) return FileFailure(e, "cannot write " + what);
    // A file that only some may read stays so when it is replaced.
    if (change.oldRegular)
      if (Error e = platform::SetPermissions(written, change.oldMode)) return FileFailure(e, "cannot write " + what);
    std::string sha;
    bool writeFailed = false;
    if (Error e = CopyVerified(in, entry.size, &written, &sha, &writeFailed))
      return writeFailed ? FileFailure(e, "cannot write " + what)
                         : Outcome(-6, yra::kBasesCorrupted, "source file " + what + " is " + Problem(e));
    if (sha != entry.sha256) return Outcome(-6, yra::kBasesCorrupted, "source file does not match: " + what);
    NoteDigest(written, sha);
    // Synced with all the others at once, before the journal (SyncAndCommit).
    if (Error e = written.Close()) return FileFailure(e, "cannot write " + what);
    *out = std::move(change);
    return std::nullopt;
  }

  // One of the library's own files of the release (its date, its manifest)
  // in the data folder, installed and backed up as the release's files are.
  std::optional<TaskOutcome> AddOwnFile(const char* name, const std::string& bytes) {
    Change change{kTargetData, name};
    bool unchanged = false;
    if (auto failure = LookAtInstalled(bases_.data, &change, bytes.size(), Sha256Hex(bytes), &unchanged))
      return failure;
    if (unchanged) return std::nullopt;
    change.temp = TempFileName(next_++);
    if (Error e = WriteNewFile(bases_.data, change.temp, bytes, false))
      return FileFailure(e, std::string("cannot write ") + name);
    changes_.push_back(std::move(change));
    return std::nullopt;
  }

  bool Empty() const { return changes_.empty(); }
  std::size_t Count() const { return changes_.size(); }

  // The journal, made durable with every new file and the backup at once.
  std::optional<TaskOutcome> Commit(const Journal& journal) {
    if (Error e = WriteJournal(bases_, journal)) return FileFailure(e, "cannot write the journal");
    if (Error e = SyncAndCommit(bases_, &backup_)) return FileFailure(e, "cannot write the journal");
    return std::nullopt;
  }

  // The files about to be replaced go into a new generation beside the
  // current one; its manifest waits under a temporary name for the journal.
  std::optional<TaskOutcome> WriteBackup(const StepHook& hook) {
    if (Error e = Folder::OpenOrCreate(backupPath_, &backup_))
      return FileFailure(e, "cannot open the backup folder " + backupPath_ + " (" + Problem(e) + ")");
    platform::FileStatus status;
    do generationName_ = NewGenerationName();
    while (backup_.Status(generationName_, &status) == 0);
    if (Error e = backup_.OpenFolder(generationName_, true, &generation_)) {
      generationName_.clear();
      return FileFailure(e, "cannot make a backup generation");
    }
    BackupManifest manifest;
    manifest.generation = generationName_;
    bool announced = false;
    for (Change& change : changes_) {
      BackupEntry entry;
      entry.target = change.target;
      entry.name = change.name;
      entry.present = change.oldRegular;
      if (change.oldRegular) {
        if (auto failure = KeepOld(&change)) return failure;
        entry.size = change.oldSize;
        entry.sha256 = change.oldSha;
        if (hook && !announced) hook("backup");
        announced = true;
      }
      manifest.files.push_back(std::move(entry));
    }
    if (Error e = WriteNewFile(backup_, kBackupTempName, FormatBackupManifest(manifest), false))
      return FileFailure(e, "cannot write the backup manifest");
    return std::nullopt;
  }

  Journal MakeJournal(std::uint64_t date) const {
    Journal journal;
    journal.haveDate = true;
    journal.releaseDate = date;
    if (!generationName_.empty()) {
      journal.generation = generationName_;
      journal.backupFolder = AbsolutePath(backupPath_);
    }
    for (const Change& change : changes_) journal.steps.push_back({true, change.target, change.temp, change.name});
    return journal;
  }

 private:
  // Keeps the old file in the new generation: a hard link keeps it as it is
  // at no cost (the bases are only ever replaced by rename, never written in
  // place); where no link can be made, a copy with the same permissions.
  std::optional<TaskOutcome> KeepOld(Change* change) {
    const std::string what = change->target + "/" + change->name;
    const Folder& from = bases_.Of(change->target);
    Folder& into = change->target == kTargetCore ? generationCore_ : generationData_;
    if (!into.IsOpen())
      if (Error e = generation_.OpenFolder(change->target, true, &into)) return FileFailure(e, "cannot back up " + what);
    platform::File in;
    platform::FileStatus status;
    if (Error e = from.OpenRegular(change->name, &in, &status)) return FileFailure(e, "cannot back up " + what);
    if (status.size != change->oldSize) return FileFailure(EBUSY, "installed " + what + " changes while read");
    bool writeFailed = false;
    if (change->oldSha.empty()) {
      if (Error e = CopyVerified(in, status.size, nullptr, &change->oldSha, &writeFailed))
        return FileFailure(e == ENODATA || e == EFBIG ? EBUSY : e, "cannot back up " + what);
      if (Error e = in.Seek(0, platform::SeekOrigin::kBegin, nullptr)) return FileFailure(e, "cannot back up " + what);
    }
    if (from.Link(change->name, into, change->name) == 0) return std::nullopt;
    platform::File out;
    if (Error e = into.CreateFile(change->name, 0600, &out)) return FileFailure(e, "cannot back up " + what);
    if (Error e = platform::SetPermissions(out, change->oldMode)) return FileFailure(e, "cannot back up " + what);
    std::string sha;
    if (Error e = CopyVerified(in, status.size, &out, &sha, &writeFailed))
      return FileFailure(writeFailed || (e != ENODATA && e != EFBIG) ? e : EBUSY, "cannot back up " + what);
    if (sha != change->oldSha) return FileFailure(EBUSY, "installed " + what + " changes while read");
    return std::nullopt;  // synced with the whole generation
  }

  Bases& bases_;
  std::string backupPath_;
  bool fetched_ = false;
  std::vector<Change> changes_;
  std::uint64_t next_ = 0;
  Folder backup_;
  std::string generationName_;
  Folder generation_;
  Folder generationCore_;
  Folder generationData_;
};

// The source's folder for a target, opened once.
class SourceFolders {
 public:
  explicit SourceFolders(const Folder& root) : root_(root) {}
  std::optional<TaskOutcome> Get(const std::string& target, const Folder** out) {
    Folder& folder = target == kTargetCore ? core_ : data_;
    if (!folder.IsOpen())
      if (Error e = root_.OpenFolder(target, false, &folder))
        return Outcome(-6, yra::kBasesCorrupted, "source folder " + target + " is " + Problem(e));
    *out = &folder;
    return std::nullopt;
  }

 private:
  const Folder& root_;
  Folder core_;
  Folder data_;
};

// An update source read and checked before the bases are touched: its
// manifest, and every listed file a regular file of its listed size.
struct SourceRead {
  Folder root;
  Manifest manifest;
  std::optional<SourceFolders> from;
  std::vector<const Folder*> sourceOf;  // the source folder of each listed file
};

// `lacking`: listed files may be missing (a fetched copy lacks those the
// bases held as it was fetched).
std::optional<TaskOutcome> ReadSource(const std::string& sourceFolder, bool lacking, SourceRead* out) {
  // The source first: a bad one is refused before the bases are touched. A
  // folder that is not there, or a file in its place, gets the code of what
  // is wrong (file not found, invalid argument), as the automatic update's
  // own look at the folder answers; anything else is no source.
  if (Error e = Folder::Open(sourceFolder, &out->root, true)) {
    if (e == ENOENT)
      return Outcome(-4, ResultFromFileError(e), "the update source folder " + sourceFolder + " does not exist");
    if (e == ENOTDIR)
      return Outcome(-4, yra::kInvalidArgument, "the update source " + sourceFolder + " is not a folder");
    return Outcome(-4, kNoSourceFile, "the update source folder " + sourceFolder + " cannot be opened" + Errno(e));
  }
  std::string text;
  if (Error e = ReadSmallFile(out->root, kManifestFileName, kLargestManifest, &text))
    return Outcome(-4, kNoSourceFile,
                   e == ENOENT ? sourceFolder + " is not an update source: it holds no " + kManifestFileName +
                                     " (an update source is what zep-update-folder build writes)"
                               : "the manifest of the update source " + sourceFolder + " is " + Problem(e));
  std::string why;
  if (!ParseManifest(text, &out->manifest, &why)) return Outcome(-4, kNoSourceFile, "bad manifest: " + why);

  // Every source file is a regular file of its listed size, before the bases
  // are opened or waited for (a pipe, device, folder or link fails at once).
  out->from.emplace(out->root);
  out->sourceOf.reserve(out->manifest.files.size());
  for (const ManifestEntry& entry : out->manifest.files) {
    const Folder* folder = nullptr;
    if (auto failure = out->from->Get(entry.target, &folder)) return *failure;
    out->sourceOf.push_back(folder);
    platform::FileStatus status;
    const Error seen = folder->Status(entry.name, &status);
    if (seen == ENOENT && lacking) continue;
    if (Error e = seen)
      return Outcome(-6, yra::kBasesCorrupted, "source file " + entry.target + "/" + entry.name + " is " + Problem(e));
    if (status.type != platform::FileType::kRegular)
      return Outcome(-6, yra::kBasesCorrupted,
                     "source file " + entry.target + "/" + entry.name + " is " +
                         Problem(status.type == platform::FileType::kSymlink     ? ELOOP
                                 : status.type == platform::FileType::kDirectory ? EISDIR
                                                                                 : EINVAL));
    if (status.size != entry.size)
      return Outcome(-6, yra::kBasesCorrupted, "source file does not match: " + entry.target + "/" + entry.name);
  }
  return std::nullopt;
}

// Runs the install's steps from its journal on; the outcome of the whole.
TaskOutcome Finish(const Bases& bases, const Journal& journal, const std::string& backupFolder, std::string detail,
                   const StepHook& hook) {
  if (hook) hook("decided");
  if (Error e = ApplyJournal(bases, journal, &detail, &hook))
    return FileFailure(e, "the new files are decided but not all in place; the next run finishes them");
  CleanBackupFolder(backupFolder);
  TaskOutcome done = Outcome(0, 0, std::move(detail));
  return done;
}

}  // namespace

TaskOutcome UpdateFromSource(const std::string& sourceFolder, const BasesFolders& folders,
                             const std::string& backupFolder, const StepHook& hook, bool keepManifest, bool fetched) {
  if (!FoldersGiven(folders)) return Outcome(-3, yra::kInvalidArgument, "bases folders not given");
  if (HasControlCharacters(backupFolder))
    return Outcome(-3, yra::kInvalidArgument, "backup folder name with control characters");

  SourceRead source;
  if (auto failure = ReadSource(sourceFolder, fetched, &source)) return *failure;
  const Manifest& manifest = source.manifest;

  Bases bases;
  if (auto failure = OpenBases(folders, true, &bases)) return *failure;
  if (Error e = LockBases(bases, true)) return FileFailure(e, "cannot lock the bases");
  std::string detail;
  if (Error e = Recover(bases, backupFolder, &detail)) return FileFailure(e, "cannot finish an earlier run");

  Install install(bases, backupFolder, fetched);
  const auto stop = [&](TaskOutcome failure) {
    install.Abandon();
    Note(&failure.detail, detail);
    return failure;
  };
  if (auto failure = install.AddFiles(source.sourceOf, manifest.files)) return stop(*failure);
  if (auto failure = install.AddOwnFile(kReleaseDateFileName, DateFileBytes(manifest.releaseDate)))
    return stop(*failure);
  if (keepManifest)
    if (auto failure = install.AddOwnFile(kReleaseManifestFileName, FormatManifest(manifest))) return stop(*failure);

  TaskOutcome nothing = Outcome(1, 1, "nothing new");
  if (install.Empty()) {
    nothing.haveDate = true;
    nothing.releaseDate = manifest.releaseDate;
    Note(&nothing.detail, detail);
    return nothing;
  }
  if (hook) hook("copied");
  if (!backupFolder.empty())
    if (auto failure = install.WriteBackup(hook)) return stop(*failure);
  const Journal journal = install.MakeJournal(manifest.releaseDate);
  if (auto failure = install.Commit(journal)) return stop(*failure);

  Note(&detail, std::to_string(install.Count()) + " files installed");
  TaskOutcome done = Finish(bases, journal, backupFolder, detail, hook);
  if (done.status == 0 && !backupFolder.empty()) KeepJournalRoom(bases, journal);
  if (done.status == 0 && hook) hook("installed");
  done.haveDate = true;
  done.releaseDate = manifest.releaseDate;
  return done;
}

TaskOutcome FetchFromSource(const std::string& sourceFolder, const BasesFolders& folders,
                            const std::string& fetchFolder, const StopCheck& stopped, bool keepManifest) {
  const TaskOutcome cancelled = Outcome(-5, yra::kOperationCancelled, "the download was stopped");
  if (fetchFolder.empty() || HasControlCharacters(fetchFolder))
    return Outcome(-3, yra::kInvalidArgument, "no folder to fetch the update into");
  SourceRead source;
  if (auto failure = ReadSource(sourceFolder, false, &source)) return *failure;
  const Manifest& manifest = source.manifest;
  Folder into;
  if (Error e = Folder::Open(fetchFolder, &into))
    return FileFailure(e, "cannot open the folder to fetch into " + fetchFolder + " (" + Problem(e) + ")");
  Folder intoCore, intoData;
  if (Error e = into.OpenFolder(kTargetCore, true, &intoCore)) return FileFailure(e, "cannot fetch into " + fetchFolder);
  if (Error e = into.OpenFolder(kTargetData, true, &intoData)) return FileFailure(e, "cannot fetch into " + fetchFolder);
  // The bases in place, looked at without their lock (nothing of them is
  // changed): a file they hold already is not fetched. The install sees to
  // it that one replaced meanwhile comes from a fetch of its own.
  Bases bases;
  const bool inPlace = FoldersGiven(folders) && !OpenBases(folders, false, &bases);
  std::size_t fetched = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (stopped && stopped()) return cancelled;
    const ManifestEntry& entry = manifest.files[i];
    const std::string what = entry.target + "/" + entry.name;
    if (inPlace) {
      Change change{entry.target, entry.name};
      bool unchanged = false;
      if (!LookAtInstalled(bases.Of(entry.target), &change, entry.size, entry.sha256, &unchanged) && unchanged) continue;
    }
    platform::File in;
    platform::FileStatus status;
    if (Error e = source.sourceOf[i]->OpenRegular(entry.name, &in, &status))
      return Outcome(-6, yra::kBasesCorrupted, "source file " + what + " is " + Problem(e));
    if (status.size != entry.size) return Outcome(-6, yra::kBasesCorrupted, "source file does not match: " + what);
    const Folder& to = entry.target == kTargetCore ? intoCore : intoData;
    to.Remove(entry.name);
    platform::File out;
    if (Error e = to.CreateFile(entry.name, 0666, &out)) return FileFailure(e, "cannot fetch " + what);
    std::string sha;
    bool writeFailed = false;
    if (Error e = CopyVerified(in, entry.size, &out, &sha, &writeFailed))
      return writeFailed ? FileFailure(e, "cannot fetch " + what)
                         : Outcome(-6, yra::kBasesCorrupted, "source file " + what + " is " + Problem(e));
    if (sha != entry.sha256) return Outcome(-6, yra::kBasesCorrupted, "source file does not match: " + what);
    NoteDigest(out, sha);
    if (Error e = out.Close()) return FileFailure(e, "cannot fetch " + what);
    ++fetched;
  }
  if (stopped && stopped()) return cancelled;
  // The release's own files as an install writes them, so that the copy
  // names the release as the set in place will; its manifest last: a copy
  // that holds one is whole.
  if (Error e = WriteNewFile(intoData, kReleaseDateFileName, DateFileBytes(manifest.releaseDate), false))
    return FileFailure(e, "cannot fetch the release date");
  if (keepManifest)
    if (Error e = WriteNewFile(intoData, kReleaseManifestFileName, FormatManifest(manifest), false))
      return FileFailure(e, "cannot fetch the release's manifest");
  if (Error e = WriteNewFile(into, kManifestFileName, FormatManifest(manifest), false))
    return FileFailure(e, "cannot fetch the manifest");
  TaskOutcome done = Outcome(0, 0, std::to_string(fetched) + " of " + std::to_string(manifest.files.size()) +
                                       " files fetched, the others are in place");
  done.haveDate = true;
  done.releaseDate = manifest.releaseDate;
  return done;
}

TaskOutcome RestoreFromBackup(const BasesFolders& folders, const std::string& backupFolder, const StepHook& hook) {
  if (backupFolder.empty()) return Outcome(-3, kRollbackInvalid, "no backup folder");
  if (!FoldersGiven(folders)) return Outcome(-3, yra::kInvalidArgument, "bases folders not given");
  Folder backup;
  if (Error e = Folder::Open(backupFolder, &backup))
    return Outcome(-3, kRollbackInvalid, "backup folder " + backupFolder + " is " + Problem(e));

  Bases bases;
  if (auto failure = OpenBases(folders, true, &bases)) return *failure;
  if (Error e = LockBases(bases, true)) return FileFailure(e, "cannot lock the bases");
  std::string detail;
  if (Error e = Recover(bases, backupFolder, &detail)) return FileFailure(e, "cannot finish an earlier run");

  std::string text;
  if (Error e = ReadSmallFile(backup, kBackupManifestFileName, kLargestManifest, &text))
    return Outcome(-3, kRollbackInvalid, "backup manifest in " + backupFolder + " is " + Problem(e));
  BackupManifest manifest;
  std::string why;
  if (!ParseBackupManifest(text, &manifest, &why)) return Outcome(-3, kRollbackInvalid, "bad backup manifest: " + why);
  Folder generation;
  if (Error e = manifest.generation.empty() ? Folder::Open(backupFolder, &generation)
                                            : backup.OpenFolder(manifest.generation, false, &generation))
    return Outcome(-3, kRollbackInvalid, "backup generation is " + Problem(e));
  // A backup in which no file was present is that of a first install: put
  // back, it would take every file of the bases away and leave none to load.
  // The set in place is kept.
  if (std::none_of(manifest.files.begin(), manifest.files.end(), [](const BackupEntry& e) { return e.present; })) {
    TaskOutcome kept = Outcome(1, 1, "the backup holds no file (a first install's): the bases in place are kept");
    Note(&kept.detail, detail);
    return kept;
  }

  Journal journal;
  Folder kept[2];  // the generation's core and data folders
  std::uint64_t next = 0;
  const auto stop = [&](TaskOutcome failure) {
    RemoveTempFiles(bases.core);
    RemoveTempFiles(bases.data);
    Note(&failure.detail, detail);
    return failure;
  };
  for (const BackupEntry& entry : manifest.files) {
    const std::string what = entry.target + "/" + entry.name;
    const Folder& to = bases.Of(entry.target);
    platform::FileStatus status;
    const Error seen = to.Status(entry.name, &status);
    if (seen != 0 && seen != ENOENT) return stop(FileFailure(seen, "cannot look at installed " + what));
    if (seen == 0 && status.type == platform::FileType::kDirectory)
      return stop(FileFailure(EISDIR, "a folder stands where " + what + " goes"));
    if (!entry.present) {
      if (seen == 0) journal.steps.push_back({false, entry.target, std::string(), entry.name});
      continue;
    }
    Folder& from = kept[entry.target == kTargetCore ? 0 : 1];
    if (!from.IsOpen())
      if (Error e = generation.OpenFolder(entry.target, false, &from))
        return stop(Outcome(-3, kRollbackInvalid, "backup folder " + entry.target + " is " + Problem(e)));
    const std::string temp = TempFileName(next++);
    std::string sha;
    bool writeFailed = false;
    platform::File in;
    // The backup's own file takes its place again as a hard link where both
    // folders are on one file system: a restore then needs no room for the
    // files, and the backup stays whole (the bases are only ever replaced by
    // rename, never written in place). What is checked is the linked entry
    // itself, the one the journal renames into place.
    if (from.Link(entry.name, to, temp) == 0) {
      if (Error e = to.OpenRegular(temp, &in, &status))
        return stop(Outcome(-3, kRollbackInvalid, "backup file " + what + " is " + Problem(e)));
      if (status.size != entry.size) return stop(Outcome(-3, kRollbackInvalid, "backup file damaged: " + what));
      if (Error e = CopyVerified(in, entry.size, nullptr, &sha, &writeFailed))
        return stop(Outcome(-3, kRollbackInvalid, "backup file " + what + " is " + Problem(e)));
      if (sha != entry.sha256) return stop(Outcome(-3, kRollbackInvalid, "backup file damaged: " + what));
    } else {
      // Across file systems (or where no link can be made): a copy, with the
      // backup file's permission bits.
      if (Error e = from.OpenRegular(entry.name, &in, &status))
        return stop(Outcome(-3, kRollbackInvalid, "backup file " + what + " is " + Problem(e)));
      if (status.size != entry.size) return stop(Outcome(-3, kRollbackInvalid, "backup file damaged: " + what));
      std::uint32_t mode = 0;
      platform::File out;
      if (Error e = platform::GetPermissions(in, &mode)) return stop(FileFailure(e, "cannot read backup " + what));
      if (Error e = to.CreateFile(temp, 0600, &out)) return stop(FileFailure(e, "cannot restore " + what));
      if (Error e = platform::SetPermissions(out, mode)) return stop(FileFailure(e, "cannot restore " + what));
      if (Error e = CopyVerified(in, entry.size, &out, &sha, &writeFailed))
        return stop(writeFailed ? FileFailure(e, "cannot restore " + what)
                                : Outcome(-3, kRollbackInvalid, "backup file " + what + " is " + Problem(e)));
      if (sha != entry.sha256) return stop(Outcome(-3, kRollbackInvalid, "backup file damaged: " + what));
      NoteDigest(out, sha);
    }
    if (entry.target == kTargetData && entry.name == kReleaseDateFileName) {
      std::string date;
      if (ReadSmallFile(from, entry.name, kLargestDateFile, &date) == 0)
        journal.haveDate = ParseDateFile(date, &journal.releaseDate);
    }
    journal.steps.push_back({true, entry.target, temp, entry.name});
  }
  if (hook) hook("copied");
  if (Error e = WriteRestoreJournal(bases, journal)) return stop(FileFailure(e, "cannot write the journal"));
  if (Error e = SyncAndCommit(bases, nullptr)) return stop(FileFailure(e, "cannot write the journal"));
  Note(&detail, std::to_string(manifest.files.size()) + " files restored");
  if (hook) hook("decided");
  if (Error e = ApplyJournal(bases, journal, &detail, &hook))
    return FileFailure(e, "the restored files are decided but not all in place; the next run finishes them");
  return Outcome(0, 0, detail);
}

bool InstalledReleaseDate(const BasesFolders& folders, const std::string& backupFolder, std::uint64_t* date) {
  Bases bases;
  if (OpenBases(folders, false, &bases)) return false;
  std::string detail;
  if (LockBases(bases, false) == 0) {
    Recover(bases, backupFolder, &detail);
  } else {
    // Another run works on the bases: the date it has decided, if it has.
    Journal journal;
    Error e = 0;
    if (ReadJournal(bases, false, &journal, &detail, &e) && journal.haveDate) {
      *date = journal.releaseDate;
      return true;
    }
  }
  std::string text;
  return ReadSmallFile(bases.data, kReleaseDateFileName, kLargestDateFile, &text) == 0 && ParseDateFile(text, date);
}

std::string FinishEarlierWork(const BasesFolders& folders, const std::string& backupFolder) {
  Bases bases;
  if (OpenBases(folders, false, &bases)) return std::string();
  if (LockBases(bases, false) != 0) return std::string();
  std::string detail;
  if (Error e = Recover(bases, backupFolder, &detail)) Note(&detail, "cannot finish an earlier run" + Errno(e));
  return detail;
}

}  // namespace refresh
