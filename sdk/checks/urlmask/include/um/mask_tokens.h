// URL-mask syntax: tokens, the host-mask rule and the token sequences that one
// mask inserts into a mask trie.
//
// Contract: pure functions, no shared state, nothing thrown but std::bad_alloc.
// - "\" escapes the next byte (a final "\" is itself); unescaped "*" is kStar
//   (any run of bytes, also empty), unescaped "?" is kAnyByte (one byte); every
//   other byte is a literal token holding the byte as a signed 8-bit number, so
//   literals sort before both wildcards. Runs of wildcards read as their "?"s
//   followed by one star.
// - A host mask has no literal "/", no "?", at least two literal "." and at
//   most two stars; it is matched against the host alone.
// - MaskSequences lists the sequences of one mask in insertion order (a
//   sequence may repeat; the trie keeps the first).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace um::db::mask {

using Token = std::int32_t;
using TokenSequence = std::vector<Token>;

constexpr Token kStar = 0x100000;
constexpr Token kAnyByte = 0x100001;

constexpr Token Literal(unsigned char byte) { return static_cast<std::int8_t>(byte); }
constexpr bool IsLiteral(Token t) { return t >= -128 && t <= 127; }
constexpr unsigned char LiteralByte(Token t) { return static_cast<unsigned char>(t); }

TokenSequence TokenizeMask(std::string_view text);
bool IsHostMask(std::span<const Token> tokens);
std::vector<TokenSequence> MaskSequences(std::span<const Token> tokens, bool host_mask);

}  // namespace um::db::mask
