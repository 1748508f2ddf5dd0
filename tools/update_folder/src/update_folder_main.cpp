// zep-update-folder: builds or checks an update source folder. --help prints
// what it is for and what each option means.
//
// Exit codes: 0 success (and --help), 1 failure (message on standard error),
// 2 usage.
#include <cstdio>
#include <cstring>
#include <string>

#include <platform/clock.h>
#include <zep/update_folder.h>

#include "manifest.h"

namespace {

// Shared by the error path and the help text, so both show the same syntax.
constexpr char kUsage[] =
    "usage: zep-update-folder build [--release-date FILETIME] [--target core|data] INPUT OUTPUT\n"
    "       zep-update-folder verify FOLDER\n"
    "       zep-update-folder --help\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Writes to standard output and returns 0, unlike Usage, because the text was asked for and may be
// piped or redirected.
int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "build turns a folder of update files into an update source folder: the\n"
      "folder ZEP_Update installs from, or a mirror that refresh_servers.txt lists.\n"
      "The files of INPUT/core and INPUT/data (or, without those folders, every\n"
      "file of INPUT) are copied to OUTPUT/core and OUTPUT/data, and\n"
      "OUTPUT/manifest.txt lists each with its size and SHA-256 digest, which the\n"
      "update library checks before it installs anything. zep-update-build\n"
      "writes the files of INPUT/core.\n"
      "\n"
      "  --release-date FILETIME\n"
      "                     the release date of the update, in 100-nanosecond\n"
      "                     units since 1601-01-01 UTC (default: now); seconds S\n"
      "                     since 1970 are (S + 11644473600) * 10000000. This is\n"
      "                     the date ZEP_GetDatabaseDate answers and the filter\n"
      "                     program prints as \"Database time\", not the --date of\n"
      "                     zep-update-build\n"
      "  --target core|data where the files of an INPUT without core/ and data/\n"
      "                     go (default core)\n"
      "\n"
      "verify checks a built folder as the update library does: every file the\n"
      "manifest lists is there with its size and digest.\n"
      "\n"
      "Exit codes: 0 done, 1 failure (the reason on standard error), 2 usage.\n",
      stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  // Help is recognised only as the first argument; after a command it is treated like other
  // arguments.
  if (command == "--help" || command == "-h") return Help();
  std::string error;
  if (command == "verify") {
    if (argc != 3) return Usage();
    if (!zep_tools::VerifyUpdateFolder(argv[2], &error)) {
      std::fprintf(stderr, "zep-update-folder: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (command != "build") return Usage();
  zep_tools::UpdateFolderOptions options;
  // Set before the options are read, so a given release date replaces the current time.
  options.releaseDate = platform::CurrentFileTime();
  int i = 2;
  // Options come in pairs and must precede INPUT: the loop stops at the first argument without a
  // leading "--". The bound keeps argv[i + 1] within the arguments. For "build --target data in
  // out", argc is 6 and i moves from 2 to 4, leaving the two folders.
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--release-date") == 0) {
      if (!refresh::ParseUnsigned(argv[i + 1], &options.releaseDate)) return Usage();
    } else if (std::strcmp(argv[i], "--target") == 0) {
      // The text is not checked here. BuildUpdateFolder refuses an unknown target, so that mistake
      // exits with 1, while a malformed date exits with 2.
      options.defaultTarget = argv[i + 1];
    } else {
      return Usage();
    }
  }
  // Exactly two arguments must remain. This also catches an option without a value: "build
  // --target" leaves one argument, and "build --target data" leaves none.
  if (argc - i != 2) return Usage();
  if (!zep_tools::BuildUpdateFolder(argv[i], argv[i + 1], options, &error)) {
    std::fprintf(stderr, "zep-update-folder: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
