// What a set of bases holds, as one digest: the part of a release's key
// (ended_starts.h) that tells two releases of the same date apart.
//
// Contract
// - DigestOfSet(basesFolder, &hex): MD5, as 32 lower-case hex digits, over
//   the regular files directly in the bases folder's "core" and "data"
//   folders (where an update installs a set), in the order of their names:
//   for each, its place ("core/" or "data/"), its name, a NUL, its size in
//   decimal, a NUL, then its bytes. What else the bases folder holds (the
//   library's own settings storage, the backup), subfolders, links, special
//   files and names that begin with "." (the update library's journal and
//   temporaries) are not part of a set and are left out; a missing folder
//   adds nothing.
// - Files are opened without following a link and streamed; nothing is
//   held whole in memory. A file that cannot be read, or a folder that
//   cannot be listed, fails the digest (false): the set is then not known
//   by its content, and nothing is counted against it.
// - Threading: none of its own; the caller keeps updates apart (the guard
//   of the bases backup folder).
#pragma once

#include <string>

namespace zepsdk {

bool DigestOfSet(const std::string& basesFolder, std::string* hex);

}  // namespace zepsdk
