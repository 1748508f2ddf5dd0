/*
 * Matches paths against wildcard patterns, ignoring ASCII case and treating both slashes as equal
 * when characters are compared. A path and a pattern are each cut after their last "/"; the
 * directory parts are compared literally and only the name part honours "*" and "?". An absolute
 * pattern must equal the whole directory, while a relative one must equal its tail, starting at a
 * component boundary.
 */
#include "yra/wildcard.h"

#include <cctype>
#include <cwctype>

#include "yra/path.h"

namespace yra::filesystem {

namespace {

bool IsSep(char16_t c) { return c == u'/' || c == u'\\'; }

// Length of the directory part (with its trailing "/"); the name follows.
template <class View>
std::size_t DirectoryLength(View text) {
  for (std::size_t i = text.size(); i > 0; --i) {
    // Only "/" ends the directory part. "a/b.txt" gives 2, and a text without "/" is all name.
    if (text[i - 1] == '/') return i;
  }
  return 0;
}

bool EqualRange(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!PatternCharEquals(a[i], b[i])) return false;
  }
  return true;
}

bool MatchName(std::u16string_view name, std::string_view pattern) {
  // These forms accept whatever name is present, so "*.*" also takes a name without a dot, and the
  // pattern "logs/" takes each file directly in logs.
  if (pattern.empty() || pattern == "*" || pattern == "*.*") return !name.empty();
  std::size_t i = 0, j = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (i < name.size()) {
    if (j < pattern.size() && pattern[j] != '*' && (pattern[j] == '?' || PatternCharEquals(name[i], pattern[j]))) {
      ++i;
      ++j;
    } else if (j < pattern.size() && pattern[j] == '*') {
      // Remembers where the star is and where its run starts, at first taking nothing. For "aab"
      // and "*ab", the match fails at the second "a", so the star takes one unit and "ab" then
      // fits.
      star = j++;
      mark = i;
    } else if (star != std::string_view::npos) {
      // The last "*" takes one more unit; matching resumes after it.
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < pattern.size() && pattern[j] == '*') ++j;
  return j == pattern.size();
}

}  // namespace

bool PatternCharEquals(char16_t unit, char byte) noexcept {
  const unsigned char b = static_cast<unsigned char>(byte);
  // Pattern bytes outside ASCII match nothing, as one byte of a UTF-8 sequence can't stand for a
  // UTF-16 unit.
  if (b > 0x7F) return false;
  if (unit == b) return true;
  if (IsSep(unit) && IsSep(b)) return true;
  if (unit < 0x80) {
    return std::toupper(static_cast<unsigned char>(unit)) == b || unit == std::toupper(b);
  }
  // A unit outside ASCII can still match if the current locale's upper case of it is an ASCII
  // character.
  return static_cast<wint_t>(std::towupper(static_cast<wint_t>(unit))) == b;
}

std::size_t FindLastPattern(std::u16string_view haystack, std::string_view needle, std::size_t end) noexcept {
  if (end > haystack.size()) end = haystack.size();
  if (needle.size() > end) return std::string_view::npos;
  // Counts down without letting the unsigned index wrap: with end 6 and a needle of 2, the starts
  // tried are 4 down to 0.
  for (std::size_t start = end - needle.size() + 1; start-- > 0;) {
    if (EqualRange(haystack.substr(start, needle.size()), needle)) return start;
  }
  return std::string_view::npos;
}

bool MatchWildcard(std::u16string_view path, std::string_view pattern) noexcept {
  if (path.empty()) return false;
  const std::size_t path_dir = DirectoryLength(path);
  const std::size_t pattern_dir = DirectoryLength(pattern);
  if (pattern_dir > path_dir) return false;
  const std::string_view pdir = pattern.substr(0, pattern_dir);
  if (pattern_dir > 0) {
    if (IsAbsolutePath(pattern)) {
      if (!EqualRange(path.substr(0, path_dir), pdir)) return false;
    } else {
      // The last occurrence at a component boundary must end where the name
      // of the path begins.
      std::size_t end = path_dir;
      for (;;) {
        const std::size_t at = FindLastPattern(path, pdir, end);
        if (at == std::string_view::npos) return false;
        if (at == 0 || IsSep(path[at - 1])) {
          if (at + pattern_dir != path_dir) return false;
          break;
        }
        // Search again among the occurrences that start before this one.
        end = at + pattern_dir - 1;
      }
    }
  }
  return MatchName(path.substr(path_dir), pattern.substr(pattern_dir));
}

bool MatchWildcard(const string16_t& path, const char* pattern) noexcept {
  // A null pattern is treated as an empty one and so accepts a path that has a name.
  return MatchWildcard(std::u16string_view(path.data(), path.size()),
                       pattern ? std::string_view(pattern) : std::string_view());
}

}  // namespace yra::filesystem
