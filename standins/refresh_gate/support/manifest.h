// The update source folder of the update library stand-in, and its manifest.
//
// Source folder layout:
//   <source>/manifest.txt        the manifest (below)
//   <source>/core/<name>         files for the base ("core") folder
//   <source>/data/<name>         files for the data folder
//
// Manifest text (UTF-8, one item a line, LF or CR LF):
//   ZEP-UPDATE-MANIFEST 1
//   release_date <FILETIME as an unsigned decimal>
//   file <core|data> <size in bytes> <sha-256, 64 lower-case hex digits> <name>
// The name is the rest of the line and must be a bare file name (not empty,
// not "." or "..", no "/" or "\") without control characters (bytes below
// 0x20 and 0x7F), so that every name survives a line of its own. A name
// appears at most once per target. Blank lines are ignored. Exactly one
// release_date line. Reserved names are never listed: the data files
// "release_date.txt", which holds the installed date, and
// "release_manifest.txt", which holds the installed release's manifest as
// FormatManifest writes it, and every name that
// begins with ".refresh", which the library keeps for its own files in the
// bases folders (journal, temporary files).
//
// The backup folder a bases update leaves behind holds one generation of
// the files the last update replaced, swapped in whole:
//   <backup>/backup_manifest.txt
//   <backup>/<generation>/core/<name>, <backup>/<generation>/data/<name>
// with the text:
//   ZEP-UPDATE-BACKUP 2
//   generation gen-<16 lower-case hex digits>
//   present <core|data> <size> <sha-256> <name>    the file as it was
//   absent <core|data> <name>                      the file did not exist
// A backup of the first form ("ZEP-UPDATE-BACKUP 1", no generation line)
// keeps its files in <backup>/core and <backup>/data and is still read.
//
// Contract: parsers never throw except std::bad_alloc; a malformed text gives
// false and a one-line reason. Formatting writes what the parsers read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace refresh {

inline constexpr char kManifestFileName[] = "manifest.txt";
inline constexpr char kManifestMagic[] = "ZEP-UPDATE-MANIFEST 1";
inline constexpr char kBackupManifestFileName[] = "backup_manifest.txt";
inline constexpr char kBackupMagicV1[] = "ZEP-UPDATE-BACKUP 1";
inline constexpr char kBackupMagic[] = "ZEP-UPDATE-BACKUP 2";
inline constexpr char kGenerationPrefix[] = "gen-";
// Names of the library's own files in the bases folders begin with this.
inline constexpr char kReservedPrefix[] = ".refresh";
inline constexpr char kTargetCore[] = "core";
inline constexpr char kTargetData[] = "data";
inline constexpr char kReleaseDateFileName[] = "release_date.txt";
// The manifest of the release in place, kept in the data folder beside its
// date: what the release's own files are, whatever earlier sets left there.
inline constexpr char kReleaseManifestFileName[] = "release_manifest.txt";

struct ManifestEntry {
  std::string target;  // "core" or "data"
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string name;    // bare file name
};

struct Manifest {
  std::uint64_t releaseDate = 0;
  std::vector<ManifestEntry> files;
};

struct BackupEntry {
  bool present = false;
  std::string target;
  std::uint64_t size = 0;    // present only
  std::string sha256;        // present only
  std::string name;
};

struct BackupManifest {
  std::string generation;  // empty for the first form
  std::vector<BackupEntry> files;
};

bool IsTarget(std::string_view text) noexcept;
// A bare file name without control characters.
bool IsManifestName(std::string_view name) noexcept;
// A name the library keeps for itself: the installed date (listing it would
// name one file twice in the backup and make that backup unusable) and its
// own journal and temporary files.
bool IsReservedFile(std::string_view target, std::string_view name) noexcept;
// "gen-" and 16 lower-case hex digits.
bool IsGenerationName(std::string_view name) noexcept;

bool ParseManifest(std::string_view text, Manifest* out, std::string* error);
std::string FormatManifest(const Manifest& manifest);

bool ParseBackupManifest(std::string_view text, BackupManifest* out, std::string* error);
std::string FormatBackupManifest(const BackupManifest& manifest);

// The lines of a text without their LF or CR LF ends.
std::vector<std::string_view> SplitLines(std::string_view text);

// A decimal unsigned 64-bit number, nothing else.
bool ParseUnsigned(std::string_view text, std::uint64_t* value) noexcept;

}  // namespace refresh
