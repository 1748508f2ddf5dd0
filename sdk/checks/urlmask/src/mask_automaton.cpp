#include "um/mask_automaton.h"

#include <cstring>
#include <deque>

#include "um/errors.h"

namespace um::db::mask {
namespace {

// One record group in layout order: a chain (when chain_length > 0) whose end
// node's normal record follows it, or a normal record alone.
struct Group {
  TrieNode* start;          // node whose offset is the group's first record
  TrieNode* end;            // node written as a normal record
  std::uint32_t chain_length;
};

bool IsChainLink(const TrieNode& node) {
  const TrieNode* child = node.first_child;
  return child != nullptr && child->next_sibling == nullptr && IsLiteral(child->token) && !node.terminal;
}

struct Shape {
  std::uint32_t literals = 0;
  bool star = false;
  bool any = false;
};

Shape ShapeOf(const TrieNode& node) {
  Shape s;
  for (const TrieNode* c = node.first_child; c != nullptr; c = c->next_sibling) {
    if (IsLiteral(c->token)) ++s.literals;
    else if (c->token == kStar) s.star = true;
    else if (c->token == kAnyByte) s.any = true;
  }
  if (s.literals > record::kMaxLiterals) throw OutOfRangeError();
  return s;
}

std::uint32_t NormalSize(const TrieNode& node, const Shape& s) {
  return record::FixedSize(s.literals) + (node.terminal ? 4 : 0) + 4 * s.literals + (s.star ? 4 : 0) +
         (s.any ? 4 : 0);
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t at, std::uint32_t value) {
  std::memcpy(out.data() + at, &value, 4);
}

}  // namespace

std::vector<std::uint32_t> CompileAutomaton(MaskTrie& trie) {
  if (!trie.HasNodesBelowRoot()) return {};

  // Pass 1: breadth-first order of the record groups and their offsets.
  std::vector<Group> groups;
  std::deque<TrieNode*> queue{&trie.Root()};
  std::uint64_t size = 0;
  while (!queue.empty()) {
    TrieNode* start = queue.front();
    queue.pop_front();
    Group g{start, start, 0};
    start->offset = static_cast<std::uint32_t>(size);
    if (IsChainLink(*start)) {
      while (g.chain_length < record::kMaxChain && IsChainLink(*g.end)) {
        g.end = g.end->first_child;
        ++g.chain_length;
      }
      size += record::FixedSize(g.chain_length);
      g.end->offset = static_cast<std::uint32_t>(size);
    }
    size += NormalSize(*g.end, ShapeOf(*g.end));
    if (size > 0x7FFFFFFFu) throw OutOfRangeError();
    for (TrieNode* c = g.end->first_child; c != nullptr; c = c->next_sibling) queue.push_back(c);
    groups.push_back(g);
  }

  // Pass 2: write the records with their child offsets.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>((size + 3) & ~std::uint64_t{3}), 0);
  for (const Group& g : groups) {
    if (g.chain_length > 0) {
      std::uint32_t at = g.start->offset;
      bytes[at] = record::kChain;
      bytes[at + 1] = static_cast<std::uint8_t>(g.chain_length);
      const TrieNode* n = g.start;
      for (std::uint32_t i = 0; i < g.chain_length; ++i, n = n->first_child)
        bytes[at + 2 + i] = LiteralByte(n->first_child->token);
    }
    const TrieNode& node = *g.end;
    const Shape s = ShapeOf(node);
    const std::uint32_t r = node.offset;
    std::uint8_t flags = 0;
    if (s.star) flags |= record::kHasStar;
    if (s.any) flags |= record::kHasAny;
    if (node.terminal) flags |= record::kTerminal;
    bytes[r] = flags;
    bytes[r + 1] = static_cast<std::uint8_t>(s.literals);
    std::uint32_t p = r + record::FixedSize(s.literals);
    if (node.terminal) {
      Put32(bytes, p, node.mask);
      p += 4;
    }
    std::uint32_t label = r + 2;
    // Children are sorted by token: literals (ascending as signed bytes), then
    // the star, then "?", which is exactly the order of the offsets.
    for (const TrieNode* c = node.first_child; c != nullptr; c = c->next_sibling) {
      if (IsLiteral(c->token)) bytes[label++] = LiteralByte(c->token);
      Put32(bytes, p, c->offset - r);
      p += 4;
    }
  }

  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

}  // namespace um::db::mask
