/*
 * Expands one URL mask into the token sequences that stand for it. Text goes through TokenizeMask
 * first; the tokens are then split at the first slash, and each form of the host part is joined
 * with each variant of the path part. The functions share no state, and the host flag that shapes
 * the expansion is passed in by the caller.
 */
#include "um/mask_tokens.h"

#include <algorithm>

namespace um::db::mask {
namespace {

constexpr Token kSlash = Literal('/');
constexpr Token kDot = Literal('.');

using Tokens = std::span<const Token>;

bool EndsWith(Tokens p, std::initializer_list<Token> tail) {
  if (p.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), p.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

TokenSequence Concat(Tokens a, std::initializer_list<Token> b) {
  TokenSequence out(a.begin(), a.end());
  out.insert(out.end(), b);
  return out;
}

// The path variants X of the path part P, in insertion order.
std::vector<TokenSequence> PathVariants(Tokens p) {
  const std::size_t n = p.size();
  if (n == 0 || (n == 1 && (p[0] == kSlash || p[0] == kStar))) return {{kStar}};
  if (EndsWith(p, {kStar, kSlash})) return {TokenSequence(p.begin(), p.end())};
  if (p.back() == kSlash) {
    const Tokens trimmed = p.first(n - 1);
    return {Concat(trimmed, {kSlash, kStar}), TokenSequence(trimmed.begin(), trimmed.end())};
  }
  if (n == 2 && p[0] == kSlash && p[1] == kStar) return {TokenSequence(p.begin(), p.end()), {}};
  if (EndsWith(p, {kStar, kSlash, kStar})) return {TokenSequence(p.begin(), p.end() - 2)};
  if (EndsWith(p, {kSlash, kStar})) return {TokenSequence(p.begin(), p.end()), TokenSequence(p.begin(), p.end() - 2)};
  if (p.back() == kStar) return {TokenSequence(p.begin(), p.end())};
  return {Concat(p, {kSlash, kStar}), TokenSequence(p.begin(), p.end())};
}

}  // namespace

TokenSequence TokenizeMask(std::string_view text) {
  TokenSequence out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    Token t;
    if (c == '\\') {
      t = (i + 1 < text.size()) ? Literal(static_cast<unsigned char>(text[++i])) : Literal('\\');
    } else if (c == '*') {
      t = kStar;
    } else if (c == '?') {
      t = kAnyByte;
    } else {
      t = Literal(c);
    }
    if (!out.empty() && out.back() == kStar) {
      if (t == kStar) continue;
      if (t == kAnyByte) {
        out.back() = kAnyByte;
        t = kStar;
      }
    }
    out.push_back(t);
  }
  return out;
}

bool IsHostMask(std::span<const Token> tokens) {
  std::size_t dots = 0, stars = 0;
  for (Token t : tokens) {
    if (t == kSlash || t == kAnyByte) return false;
    if (t == kDot) ++dots;
    if (t == kStar) ++stars;
  }
  // *.example.com passes with two dots and one star; example.com has one dot and fails.
  return dots >= 2 && stars <= 2;
}

std::vector<TokenSequence> MaskSequences(std::span<const Token> tokens, bool host_mask) {
  const auto slash = std::find(tokens.begin(), tokens.end(), kSlash);
  Tokens host(tokens.begin(), slash);
  const Tokens path = (slash == tokens.end()) ? Tokens() : Tokens(slash + 1, tokens.end());

  std::vector<Tokens> forms;
  // The size tests leave at least one token of host: .a.b becomes a.b, while *.a.b yields both
  // *.a.b and a.b.
  if (host.size() >= 3 && host[0] == kDot) {
    host = host.subspan(1);
  } else if (host.size() >= 3 && host[0] == kStar && host[1] == kDot) {
    forms.push_back(host);
    host = host.subspan(2);
  }
  forms.push_back(host);  // after the prefixed form, when there is one

  const std::vector<TokenSequence> variants = PathVariants(path);
  std::vector<TokenSequence> out;
  for (Tokens g : forms) {
    for (const TokenSequence& x : variants) {
      if (x.size() == 1 && x[0] == kStar) {
        if (!g.empty()) out.emplace_back(g.begin(), g.end());
        if (host_mask || (!g.empty() && g.back() == kStar)) continue;
      }
      TokenSequence seq(g.begin(), g.end());
      seq.push_back(kSlash);
      seq.insert(seq.end(), x.begin(), x.end());
      out.push_back(std::move(seq));
    }
  }
  return out;
}

}  // namespace um::db::mask
