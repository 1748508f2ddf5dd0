// zep-update-folder: builds or checks an update source folder.
//
//   zep-update-folder build [--release-date FILETIME] [--target core|data] INPUT OUTPUT
//   zep-update-folder verify FOLDER
//
// Exit codes: 0 success, 1 failure (message on standard error), 2 usage.
#include <cstdio>
#include <cstring>
#include <string>

#include <platform/clock.h>
#include <zep/update_folder.h>

#include "manifest.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zep-update-folder build [--release-date FILETIME] [--target core|data] INPUT OUTPUT\n"
               "       zep-update-folder verify FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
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
  options.releaseDate = platform::CurrentFileTime();
  int i = 2;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--release-date") == 0) {
      if (!refresh::ParseUnsigned(argv[i + 1], &options.releaseDate)) return Usage();
    } else if (std::strcmp(argv[i], "--target") == 0) {
      options.defaultTarget = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (argc - i != 2) return Usage();
  if (!zep_tools::BuildUpdateFolder(argv[i], argv[i + 1], options, &error)) {
    std::fprintf(stderr, "zep-update-folder: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
