/*
 * Copies a text without the characters found in a set, keeping the order of the rest. Narrow text
 * is compared byte by byte, not by whole UTF-8 characters.
 */
#include "yra/strip_chars.h"

namespace {

template <class Char>
std::basic_string<Char> Strip(std::basic_string_view<Char> text, std::basic_string_view<Char> set) {
  std::basic_string<Char> out;
  out.reserve(text.size());
  for (Char c : text) {
    if (set.find(c) == std::basic_string_view<Char>::npos) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string StripChars(std::string_view text, std::string_view set) { return Strip(text, set); }
std::u16string StripChars(std::u16string_view text, std::u16string_view set) { return Strip(text, set); }
