// Which bases folder a working folder serves.
//
// Why: what a working folder holds is made from one bases folder (the
// compiled database "db.fs", the engine library in "plugins"), under names
// that do not say which. A second bases folder compiled into the same
// folder would have the processes of the first serve its rules under their
// own bases' date. So a working folder serves one bases folder, and a start
// with another one is refused before anything in the folder is touched.
//
// Contract
// - ClaimWorkingFolder(working folder, bases folder), both UTF-8: the record
//   "zepsdk_bases_folder.txt" in the working folder names the bases folder it
//   serves, by its device and inode and by its path as given. With no record
//   (a working folder that served nothing yet, or one made before the
//   record existed) it is written, naming this bases folder, and read back:
//   of two first starts at once only the one whose record stayed goes on. A
//   record that names this bases folder (the same folder by either: another
//   spelling of its path, or the folder made anew at the same path) lets the
//   start go on. A record that names another one raises
//   yra::CheckResultFailedException with 0x80000046 (bad argument) and a
//   text that names the working folder, both bases folders and the record,
//   and says how to go on. A record that cannot be written or read back
//   (the working folder refuses the write) lets the start go on: its own
//   writes meet the same refusal.
// - Threading: any thread; processes sharing the folder may claim at once.
#pragma once

#include <string>

namespace zepsdk {

inline constexpr char kBasesFolderRecordName[] = "zepsdk_bases_folder.txt";

void ClaimWorkingFolder(const std::string& workingFolder, const std::string& basesFolder);

}  // namespace zepsdk
