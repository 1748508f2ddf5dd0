// The sender whitelist ("whitelist.txt" in the program folder): senders whose
// messages get the zero score without a scan.
//
// Contract
// - Load reads the file once at start-up: a missing (or unreadable) file is
//   an empty list, silently; so is anything that is not a regular file (a
//   folder, a FIFO, a device, a link to one: opened without blocking, never
//   read) and a file larger than kMaxWhitelistBytes. Lines starting with "#" are skipped; a line is
//   cut at its first CR and at its first LF and to 1023 characters (the rest
//   of a longer line is dropped, never read as a line of its own); empty
//   lines and lines shorter than 3 characters are skipped; the others are
//   kept in lower case, in file order. Each kept pattern gives the debug
//   line "whitelisted: <pattern>", the end "* <n> items read from <path>".
// - WildcardMatch: "*" matches any run of characters (also none), "?" one
//   character, any other character itself ignoring the case of ASCII
//   letters; the whole text must match. It runs in time proportional to the
//   pattern's length times the text's, whatever the stars (no exponential
//   backtracking).
// - Match gives the first pattern, in load order, that matches the sender.
// - Threading: Load before other threads read; then read-only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <zepfilter/output.h>

namespace zepfilter {

inline constexpr char kWhitelistFileName[] = "whitelist.txt";
inline constexpr std::size_t kMaxWhitelistBytes = 64u << 20;

bool WildcardMatch(std::string_view pattern, std::string_view text);

class Whitelist {
 public:
  void Load(const std::string& path, Output& out);
  const std::string* Match(std::string_view sender) const;
  const std::vector<std::string>& Patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;
};

}  // namespace zepfilter
