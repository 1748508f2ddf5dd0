#pragma once
// Wildcard match of a path against a narrow pattern ("*.pid").
//
// Contract
// - Units compare by PatternCharEquals: equal values, "\" and "/" alike, and
//   ASCII letters without regard to case; a pattern byte above 0x7F equals no
//   path unit.
// - The name part of a path or pattern is what follows its last "/", else the
//   whole text; the directory part is what precedes it (with the "/").
// - An empty path matches nothing. A pattern whose directory part is longer
//   than the path's never matches. An absolute pattern's directory part must
//   equal the path's, unit for unit and in length. A relative pattern's
//   directory part must end the path's directory part at a component
//   boundary. Wildcards in a directory part are compared as plain units.
// - Name part: an empty pattern name, "*" and "*.*" match every non-empty
//   name; otherwise "?" takes one unit, "*" any run (also none).
// - Pure; any thread. Never throws.

#include <cstddef>
#include <string_view>

#include <yra/string.h>

namespace yra::filesystem {

bool PatternCharEquals(char16_t unit, char byte) noexcept;

// The start of the last occurrence of `needle` in haystack[0, end) that starts
// before `end` - needle.size() + 1, or npos.
std::size_t FindLastPattern(std::u16string_view haystack, std::string_view needle, std::size_t end) noexcept;

bool MatchWildcard(std::u16string_view path, std::string_view pattern) noexcept;
bool MatchWildcard(const string16_t& path, const char* pattern) noexcept;

}  // namespace yra::filesystem
