// The command line of zep-demo.
//
//   zep-demo --update DIR --work DIR [--] MESSAGE...
//
// Contract
// - ParseDemoArgs reads argv[1..]: "--update" and "--work" each take the next
//   argument as a folder (both required, given once each, not empty);
//   "--help" / "-h" asks for the usage text; "--" ends the options; any other
//   argument starting with "-" is unknown. Every other argument is a message
//   file, kept in order; at least one is required.
// - On bad input `error` holds one line saying what is wrong (no trailing
//   line break) and the result is false.
// - TranscriptPathFor(message): the SMTP session transcript that belongs to a
//   message file: the same name with the extension ".smtp" ("a/x.eml" ->
//   "a/x.smtp", "a/x" -> "a/x.smtp").
// - Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace zepdemo {

struct DemoArgs {
  std::string updateFolder;
  std::string workingFolder;
  std::vector<std::string> messages;
  bool help = false;
};

bool ParseDemoArgs(int argc, const char* const* argv, DemoArgs& out, std::string& error);

std::string UsageText();

std::string TranscriptPathFor(const std::string& messagePath);

}  // namespace zepdemo
