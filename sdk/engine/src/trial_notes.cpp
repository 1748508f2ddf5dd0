// The notes of the loads under way, and the record of the last install.
#include "trial_internal.h"

#include <cerrno>
#include <string>

#include <platform/new_file.h>
#include <platform/outside_file.h>

namespace zepsdk::trial {

namespace {

constexpr char kNotedSet[] = "set ";
constexpr char kNoteOfAStop[] = "stop";
constexpr char kNotedStart[] = "started ";
constexpr std::size_t kIdentityDigits = 32;
// "<set>\n<folder>", or "<set>\n-" when the install kept no backup; the set
// is "installing" while the install is under way.
constexpr char kNoBackup[] = "-";
constexpr char kUnderWay[] = "installing";

void TrimLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
}

// Takes a second line "started <FILETIME>" off `content` where there is
// one: false when it is there but damaged.
bool TakeStartedLine(std::string* content, std::uint64_t* started) {
  const std::size_t line = content->find('\n');
  if (line == std::string::npos || content->compare(line + 1, sizeof kNotedStart - 1, kNotedStart) != 0) return true;
  std::string_view rest(*content);
  rest.remove_prefix(line + sizeof kNotedStart);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  if (!ParseDecimal(rest, started)) return false;
  content->resize(line);
  return true;
}

}  // namespace

std::string Noted::Name() const {
  if (key.IsValid()) return key.Text();
  return set.empty() ? std::string() : kNotedSet + set;
}

bool ParseName(std::string_view text, Noted* noted) {
  if (ReleaseKey::Parse(text, &noted->key)) return true;
  std::string name(text);
  TrimLineEnds(name);
  const std::size_t prefix = sizeof kNotedSet - 1;
  if (name.size() != prefix + kIdentityDigits || name.compare(0, prefix, kNotedSet) != 0 ||
      name.find_first_not_of("0123456789abcdef", prefix) != std::string::npos)
    return false;
  noted->set = name.substr(prefix);
  return true;
}

std::string NotePath(const std::string& folder, std::int64_t hostId) {
  return PathIn(folder, std::to_string(hostId) + kReleaseNoteSuffix);
}

NoteRead ReadNote(const std::string& folder, std::int64_t hostId, Noted* noted) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = 160;
  std::string content;
  platform::FileStatus status;
  const platform::Error e = platform::ReadOutsideFile(NotePath(folder, hostId), options, &content, &status);
  if (e != 0) return e == ENOENT ? NoteRead::kMissing : NoteRead::kDamaged;
  noted->written = FileTimeFromUnixNs(status.modified_ns);
  // "<what it names>" and perhaps "\nstarted <FILETIME>\n".
  if (!TakeStartedLine(&content, &noted->started)) return NoteRead::kDamaged;
  TrimLineEnds(content);
  if (content == kNoteOfAStop) return NoteRead::kStop;
  const std::string stopPrefix = std::string(kNoteOfAStop) + " ";
  if (content.compare(0, stopPrefix.size(), stopPrefix) == 0)
    return ParseName(std::string_view(content).substr(stopPrefix.size()), noted) ? NoteRead::kStop
                                                                                 : NoteRead::kDamaged;
  return ParseName(content, noted) ? NoteRead::kNoted : NoteRead::kDamaged;
}

NotesRead ReadNotes(const Site& site) {
  NotesRead notes;
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(site.folder, &entries) != 0) return notes;
  const std::string suffix = kReleaseNoteSuffix;
  for (const platform::DirectoryEntry& entry : entries) {
    const std::string& name = entry.name;
    if (entry.type != platform::FileType::kRegular || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::int64_t hostId = ParseHostId(name);
    if (hostId <= 0 || hostId > 0x7FFFFFFF || name != std::to_string(hostId) + suffix) continue;
    SeenNote& seen = notes[hostId];
    seen.read = ReadNote(site.folder, hostId, &seen.noted);
  }
  return notes;
}

namespace {

std::string NoteFileText(const std::string& first, std::uint64_t started) {
  std::string text = first;
  if (started != 0) text += std::string("\n") + kNotedStart + std::to_string(started) + "\n";
  return text;
}

}  // namespace

platform::Error WriteNote(const Site& site, const Noted& noted) {
  // Not synced: a kill leaves it whole all the same, and only a power
  // failure could lose it, which costs the count of one start.
  return WriteSmallFile(NotePath(site.folder, site.id), NoteFileText(noted.Name(), site.startTime), false);
}

void WriteStopNote(const std::string& folder, std::int64_t hostId, const Noted* noted, std::uint64_t started) noexcept {
  try {
    std::string first = kNoteOfAStop;
    if (noted != nullptr && noted->Names()) first += " " + noted->Name();
    WriteSmallFile(NotePath(folder, hostId), NoteFileText(first, started), false);
  } catch (...) {
    // The note stays as it was: the end then counts, the safe side.
  }
}

platform::Error RemoveNote(const std::string& folder, std::int64_t hostId) noexcept {
  const platform::Error e = platform::RemoveFile(NotePath(folder, hostId));
  return e == ENOENT ? 0 : e;
}

bool WriterEnded(const Site& site, std::int64_t hostId, const Noted& noted) {
  PidMarker writer;
  writer.id = hostId;
  writer.lastWriteTime = noted.written;
  return OwnerIn(site, writer) == MarkerOwner::kDead;
}

namespace {

constexpr char kInstallIntentFileName[] = "zepsdk_install_waiting.txt";

// The intent's writer as a note names its own: "<id>\nstarted <FILETIME>".
bool ReadInstallIntent(const std::string& folder, std::int64_t* hostId, Noted* writer) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = 64;
  std::string content;
  platform::FileStatus status;
  if (platform::ReadOutsideFile(PathIn(folder, kInstallIntentFileName), options, &content, &status) != 0) return false;
  writer->written = FileTimeFromUnixNs(status.modified_ns);
  if (!TakeStartedLine(&content, &writer->started)) writer->started = 0;
  *hostId = ParseHostId(content.substr(0, content.find('\n')));
  return *hostId > 0 && *hostId <= 0x7FFFFFFF;
}

}  // namespace

bool IdLeftFiles(const std::string& folder, std::int64_t id) {
  // Something else at a marker's or a note's name (a folder in the way) is
  // no host's file; what cannot be looked at may be one.
  const auto there = [](const std::string& path) {
    platform::FileStatus status;
    const platform::Error e = platform::GetStatus(path, &status, false);
    return e == 0 ? status.type == platform::FileType::kRegular : e != ENOENT && e != ENOTDIR;
  };
  if (there(PathIn(folder, std::to_string(id) + ".pid")) || there(NotePath(folder, id))) return true;
  std::int64_t writer = 0;
  Noted written;
  return ReadInstallIntent(folder, &writer, &written) && writer == id;
}

bool WriteInstallIntent(const Site& site) noexcept {
  try {
    return WriteSmallFile(PathIn(site.folder, kInstallIntentFileName),
                          NoteFileText(std::to_string(site.id), site.startTime), false) == 0;
  } catch (...) {
    return false;
  }
}

void RemoveInstallIntent(const Site& site) noexcept {
  try {
    std::int64_t hostId = 0;
    Noted writer;
    if (ReadInstallIntent(site.folder, &hostId, &writer) && hostId == site.id)
      platform::RemoveFile(PathIn(site.folder, kInstallIntentFileName));
  } catch (...) {
  }
}

std::int64_t OtherInstallIntent(const Site& site) {
  std::int64_t hostId = 0;
  Noted writer;
  if (!ReadInstallIntent(site.folder, &hostId, &writer) || hostId == site.id) return 0;
  if (WriterEnded(site, hostId, writer)) {
    // Its install was killed, or ended without taking it away.
    platform::RemoveFile(PathIn(site.folder, kInstallIntentFileName));
    return 0;
  }
  return hostId;
}

bool AnyOtherInstallIntent(const Site& site) {
  std::int64_t hostId = 0;
  Noted writer;
  return ReadInstallIntent(site.folder, &hostId, &writer) && hostId != site.id;
}

bool InstallIntentGoesOn(const Site& site, std::int64_t hostId) {
  std::int64_t now = 0;
  Noted writer;
  return ReadInstallIntent(site.folder, &now, &writer) && now == hostId && !WriterEnded(site, hostId, writer);
}

bool ReadLastInstall(const std::string& folder, LastInstall* last) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = 8192;
  std::string content;
  if (platform::ReadOutsideFile(PathIn(folder, kLastInstallFileName), options, &content) != 0) return false;
  const std::size_t line = content.find('\n');
  if (line == std::string::npos) return false;
  LastInstall read;
  read.set = content.substr(0, line);
  read.underWay = read.set == kUnderWay;
  std::string backup = content.substr(line + 1);
  if (!backup.empty() && backup.back() == '\n') backup.pop_back();
  if (backup != kNoBackup) read.backupFolder = FolderOfRecord(folder, backup);
  // A damaged file names no set, and so no backup of one.
  Noted named;
  if (!read.set.empty() && !ParseName(read.set, &named)) read.set.clear();
  *last = std::move(read);
  return true;
}

platform::Error WriteLastInstall(const Site& site, const LastInstall& last) noexcept {
  try {
    const std::string backup =
        last.backupFolder.empty() ? std::string(kNoBackup) : FolderAsRecorded(site.folder, last.backupFolder);
    const std::string text = (last.underWay ? std::string(kUnderWay) : last.set) + "\n" + backup + "\n";
    const platform::Error e = WriteSmallFile(PathIn(site.folder, kLastInstallFileName), text);
    if (e != 0)
      Trace(site, yra::kTraceError,
            "The bases' folder '" + site.folder + "' cannot keep which backup holds the set before the last " +
                "install (error " + std::to_string(e) + ")");
    return e;
  } catch (...) {
    return ENOMEM;
  }
}

bool ReadInstallUnderWay(const std::string& folder, InstallUnderWay* underWay) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = 8192;
  std::string content;
  if (platform::ReadOutsideFile(PathIn(folder, kInstallUnderWayFileName), options, &content) != 0) return false;
  const std::size_t line = content.find('\n');
  if (line == std::string::npos) return false;
  underWay->found = content.substr(0, line);
  std::string backup = content.substr(line + 1);
  if (!backup.empty() && backup.back() == '\n') backup.pop_back();
  underWay->backupFolder = FolderOfRecord(folder, backup);
  return !underWay->backupFolder.empty();
}

platform::Error WriteInstallUnderWay(const Site& site, const InstallUnderWay& underWay) noexcept {
  try {
    return WriteSmallFile(PathIn(site.folder, kInstallUnderWayFileName),
                          underWay.found + "\n" + FolderAsRecorded(site.folder, underWay.backupFolder) + "\n");
  } catch (...) {
    return ENOMEM;
  }
}

void RemoveInstallUnderWay(const std::string& folder) noexcept {
  platform::RemoveFile(PathIn(folder, kInstallUnderWayFileName));
}

bool InstallsRecorded(const std::string& folder) {
  platform::FileStatus status;
  return platform::GetStatus(PathIn(folder, kLastInstallFileName), &status, false) == 0 ||
         platform::GetStatus(PathIn(folder, kInstallUnderWayFileName), &status, false) == 0;
}

namespace {

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string FolderAsRecorded(const std::string& folder, const std::string& backupFolder) {
  const std::string own = WithoutTrailingSeparators(folder);
  const std::string kept = WithoutTrailingSeparators(backupFolder);
  if (kept == own) return ".";
  if (own.size() > 1 && kept.size() > own.size() + 1 && kept.compare(0, own.size(), own) == 0 &&
      kept[own.size()] == '/')
    return kept.substr(own.size() + 1);
  // R under another spelling of this host's (a link on the way to it).
  platform::FileStatus a, b;
  if (platform::GetStatus(kept, &a, true) == 0 && platform::GetStatus(own, &b, true) == 0 && a.device == b.device &&
      a.inode == b.inode)
    return ".";
  return backupFolder;
}

std::string FolderOfRecord(const std::string& folder, const std::string& recorded) {
  if (recorded.empty() || recorded[0] == '/') return recorded;
  if (recorded == ".") return folder;
  return PathIn(folder, recorded);
}

}  // namespace zepsdk::trial
