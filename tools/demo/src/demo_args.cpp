/*
 * Sorts the argument vector into options and messages in one loop, then checks what is still
 * absent once the loop is done. Both steps work on a local DemoArgs that is moved into the
 * caller's only at the end, so a refusal leaves the caller's struct as it was.
 */
#include "demo_args.h"

#include <filesystem>
#include <string_view>

namespace zepdemo {

std::string UsageText() {
  return "usage: zep-demo --update DIR --work DIR [--] MESSAGE...\n"
         "  --update DIR  update folder (its \"core\" holds the engine update)\n"
         "  --work DIR    working folder (engine bases; created when missing)\n"
         "  MESSAGE       message files; NAME.smtp beside NAME.eml, when present,\n"
         "                is the SMTP session transcript giving the envelope\n";
}

bool ParseDemoArgs(int argc, const char* const* argv, DemoArgs& out, std::string& error) {
  DemoArgs args;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The empty test comes before arg[0] is read. An empty argument and a lone "-" both count as
    // messages.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      args.messages.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--update" || arg == "--work") {
      std::string& folder = arg == "--update" ? args.updateFolder : args.workingFolder;
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a folder";
        return false;
      }
      // An empty folder doubles as the mark for "not given yet", which is why an empty value is
      // refused below.
      if (!folder.empty()) {
        error = std::string(arg) + " given twice";
        return false;
      }
      folder = argv[++i];
      if (folder.empty()) {
        error = std::string(arg) + " needs a folder, not an empty text";
        return false;
      }
    } else {
      error = "unknown option '" + std::string(arg) + "'";
      return false;
    }
  }
  // Help lifts only these requirements: "--help --bogus" still fails in the loop.
  if (!args.help) {
    if (args.updateFolder.empty()) {
      error = "missing --update DIR";
      return false;
    }
    if (args.workingFolder.empty()) {
      error = "missing --work DIR";
      return false;
    }
    if (args.messages.empty()) {
      error = "no message files given";
      return false;
    }
  }
  out = std::move(args);
  return true;
}

std::string TranscriptPathFor(const std::string& messagePath) {
  // Works on the text alone and swaps only the last extension; a path already ending in ".smtp"
  // comes back unchanged.
  std::filesystem::path path(messagePath);
  path.replace_extension(".smtp");
  return path.string();
}

}  // namespace zepdemo
