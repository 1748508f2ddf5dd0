// Builders of a reference-engine bases folder and of an update folder.
//
// Contract:
// - BuildBases: <folder>/plugins/<file> (a copy of `library`, where <file>
//   is the file that libraryName loads by, platform::ModuleFileName) and
//   <folder>/db.fs, an "FSH1" file with the plug-in records (working folder =
//   the absolute plug-in folder; one engine library of the loader kind with
//   its unpacked and squeezed names and version), the rules text and the
//   date (decimal seconds).
// - BuildUpdate: <folder>/ubllist_win.set.qbf (squeezed plug-in list),
//   <folder>/<squeezedName> (squeezed library), <folder>/antispam-rules.txt
//   and <folder>/data.set.idn.qbf (squeezed text "<label> <seconds>").
// - With a phishscan library given, both also write the heuristic
//   anti-phishing library and its content: <core>/phishscan.so (a copy) and
//   <core>/mrx14.dat (the rules text, packed as a bundle), where <core> is
//   <folder>/core for bases and <folder> itself for an update (whose folder
//   is the update's core folder). The rules are read first as the library
//   reads them (standins/phishscan/rules.h): a line it would refuse fails
//   the build, naming the line, before anything is written.
// - With URL lists given (see url_lists.h), both also write the
//   deterministic anti-phishing bases into the same core folder: the lists
//   compiled into one URL-mask database, packed as a bundle, as
//   <core>/mrx-lists.dat, and <core>/mrx.set naming it. A bad line fails the
//   build before anything is written.
// - Names must be bare file names. Every file is written to a temporary
//   name in its folder and renamed into place, so a library loaded from the
//   old file is never overwritten in place.
// - Results: 0, or non-zero with *error describing the failure.
// Threading: one builder per folder at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zep::bases {

struct Version {
  std::uint32_t major = 5;
  std::uint32_t minor = 7;
  std::uint32_t fix = 0;
  std::uint32_t build = 1;
};

// The heuristic anti-phishing library and its rules; empty: none.
struct PhishscanOptions {
  std::string library;
  std::string rules;
};

struct BasesOptions {
  std::string folder;
  PhishscanOptions phishscan;
  std::optional<std::string> urlLists;         // anti-phishing URL lists text
  std::string library;                         // the engine library to install
  std::string libraryName = "zep-refengine.so";
  std::string rules;                           // rules text
  std::uint64_t date = 1700000000;
  Version version;
};

struct UpdateOptions {
  std::string folder;
  PhishscanOptions phishscan;
  std::optional<std::string> urlLists;
  std::string library;
  std::string libraryName = "zep-refengine.so";
  std::string squeezedName = "zep-refengine.so.qbf";
  std::string rules;
  std::uint64_t date = 1700000000;
  std::string dateLabel = "zep-refengine-updates";
  Version version;
};

int BuildBases(const BasesOptions& options, std::string* error);
int BuildUpdate(const UpdateOptions& options, std::string* error);

// Reads a whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string* out);

}  // namespace zep::bases
