// StripChars: a copy of a text without any of the characters of a set
// (used, for one, to drop CR and LF from names written one per line).
// Pure; std::bad_alloc is the only failure; any thread.
#pragma once

#include <string>
#include <string_view>

std::string StripChars(std::string_view text, std::string_view set);
std::u16string StripChars(std::u16string_view text, std::u16string_view set);
