// What a set of bases holds, as one digest: the part of a release's key
// (ended_starts.h) that tells two releases of the same date apart.
//
// Contract
// - DigestOfSet(basesFolder, cacheFile, &hex): MD5, as 32 lower-case hex
//   digits, over the regular files directly in the bases folder's "core"
//   and "data" folders (where an update installs a set), in the order of
//   their names: for each, its place ("core/" or "data/"), its name, a NUL,
//   its size in decimal, a NUL, then the MD5 of each 1 MiB block of its
//   bytes in order (blocks are digested four at a time side by side). What else the bases folder
//   holds (the library's own settings storage, the backup), subfolders,
//   links, special files and names that begin with "." (the update
//   library's journal and temporaries) are not part of a set and are left
//   out; a missing folder adds nothing.
// - Reading a set costs as much as its size, and the same set's digest is
//   asked for again (each settling or lookup of its release): `cacheFile` (empty: none) keeps the last digest with the
//   identity of every file it covers (size, modification and change times,
//   device and inode). While every file has the identity noted there, the
//   digest is taken from it. A file written, renamed, linked or put back
//   gets a new change time, which nobody can set back, so a set that
//   changed is always read again. The cache is written only when the files
//   kept their identity while they were read; a cache file that is damaged,
//   a link or not a regular file is ignored (and replaced).
// - IdentityOfSet(basesFolder, &hex): MD5, as 32 lower-case hex digits, of
//   the same files' names and identities (size, modification and change
//   times, device, inode), read from their status alone: what tells a start
//   that the set in place is still the one an earlier step looked at, at
//   the cost of a listing. Any change to a file (written, renamed, linked,
//   put back) changes it; false when a file's status cannot be had.
// - ManifestOfSet(basesFolder, &date, &hex): the release in place as the
//   update library names it: the manifest it keeps of the release it
//   installed ("data/release_manifest.txt": a line "release_date <FILETIME>"
//   and a line for each of the release's own files with its place, size and
//   SHA-256 digest). `hex` is the MD5 of that file, `date` its release date.
//   It names the release whatever earlier sets left beside its files (the
//   library removes nothing): one release, one key. It names it only while
//   it is the set's own: its date is the date in place, as
//   "data/release_date.txt" holds it (a decimal FILETIME, perhaps followed
//   by a line end), and every file it lists is a regular file (not a link)
//   of exactly the listed size in the listed folder ("core" or "data").
//   A library that does not keep the manifest, or a set put in place by
//   other means, leaves the manifest of the set before, which must not name
//   the set in place. It costs a read of two small files and one status per
//   listed file; the files' bytes and digests are not read. False when there
//   is no manifest, when it is not a regular file of at most 16 MiB, holds a
//   line the library does not write or no date, when the date file is
//   missing, unreadable or holds another date, or a listed file is not there
//   as listed: DigestOfSet names such a set.
// - ManifestOfFetched(fetchFolder, &date, &hex): the release the update
//   library fetched into a folder laid out as bases are ("core", "data"
//   with the release's own "release_manifest.txt" and "release_date.txt"),
//   named as ManifestOfSet will name it once it is in place: the same
//   manifest and date, checked as there. The files it lists are not looked
//   at: the fetch verified those it copied and left out those the bases
//   held already.
// - Files are opened without following a link and streamed; nothing is
//   held whole in memory. A file that cannot be read, or a folder that
//   cannot be listed, fails the digest (false): the set is then not known
//   by its content, and nothing is counted against it.
// - Threading: none of its own; the caller keeps updates apart (the guard
//   of the bases backup folder, in which the engine keeps the cache).
#pragma once

#include <cstdint>
#include <string>

namespace zepsdk {

constexpr char kSetDigestCacheFileName[] = "zepsdk_set_digest.txt";

bool DigestOfSet(const std::string& basesFolder, const std::string& cacheFile, std::string* hex);
bool IdentityOfSet(const std::string& basesFolder, std::string* hex);
bool ManifestOfSet(const std::string& basesFolder, std::uint64_t* date, std::string* hex);
bool ManifestOfFetched(const std::string& fetchFolder, std::uint64_t* date, std::string* hex);

}  // namespace zepsdk
