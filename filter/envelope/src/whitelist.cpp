#include "zepfilter/whitelist.h"

#include <platform/outside_file.h>

namespace zepfilter {
namespace {

constexpr std::size_t kMaxLine = 1023;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // Greedy walk that remembers only the last star: on a mismatch the star
  // takes one more character, so no choice is ever tried twice.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void Whitelist::Load(const std::string& path, Output& out) {
  // Read only when it is a regular file of a sane size, opened without
  // blocking: a FIFO would hold the start for good, a device or a sparse
  // giant would feed it without end. Anything else counts as no whitelist.
  platform::OutsideFileOptions options;
  options.max_size = kMaxWhitelistBytes;
  std::string content;
  if (platform::ReadOutsideFile(path, options, &content) != 0) return;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t lf = content.find('\n', start);
    if (lf == std::string::npos) lf = content.size();
    std::string line = content.substr(start, std::min(lf - start, kMaxLine));
    start = lf + 1;
    if (!line.empty() && line[0] == '#') continue;
    for (const char end : {'\r', '\0'})
      if (const std::size_t at = line.find(end); at != std::string::npos) line.resize(at);
    if (line.empty()) continue;
    for (char& c : line) c = Lower(c);
    if (line.size() < 3) continue;
    out.debug_printf("whitelisted: %s\n", line.c_str());
    patterns_.push_back(std::move(line));
  }
  out.log_printf("* %d items read from %s\n", static_cast<int>(patterns_.size()), path.c_str());
}

const std::string* Whitelist::Match(std::string_view sender) const {
  for (const std::string& pattern : patterns_)
    if (WildcardMatch(pattern, sender)) return &pattern;
  return nullptr;
}

}  // namespace zepfilter
