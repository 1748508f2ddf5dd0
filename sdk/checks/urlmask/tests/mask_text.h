// Renders token sequences as mask text for readable test tables.
#pragma once

#include <string>
#include <vector>

#include "um/mask_tokens.h"

namespace um::test {

inline std::string Render(const db::mask::TokenSequence& tokens) {
  using namespace db::mask;
  std::string out;
  for (Token t : tokens) {
    if (t == kStar) {
      out += '*';
    } else if (t == kAnyByte) {
      out += '?';
    } else {
      const unsigned char c = LiteralByte(t);
      // Escaping keeps a literal apart from a wildcard: Literal('*') followed by kStar gives
      // "\**", while a bare "**" would read as two stars. The backslash needs it too, or it would
      // seem to escape what follows.
      if (c == '*' || c == '?' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline std::vector<std::string> Render(const std::vector<db::mask::TokenSequence>& seqs) {
  std::vector<std::string> out;
  for (const auto& s : seqs) out.push_back(Render(s));
  return out;
}

}  // namespace um::test
