/*
 * Stores token sequences in a trie whose nodes come from a pool. Insert walks from the root,
 * sharing existing prefixes and allocating a node for each missing token. Blocks are separate
 * arrays, so growing the pool leaves earlier node pointers valid.
 */
#include "um/mask_trie.h"

#include <algorithm>

namespace um::db::mask {

std::size_t TrieNodePool::BlockCapacity(std::size_t block) {
  std::size_t capacity = kFirstBlock;
  for (std::size_t i = 0; i < block && capacity < kLargestBlock; ++i) capacity *= 2;
  return std::min(capacity, kLargestBlock);
}

TrieNode* TrieNodePool::Allocate() {
  // The new block's capacity is taken from its own index, before it is added.
  if (blocks_.empty() || used_in_last_ == BlockCapacity(blocks_.size() - 1)) {
    blocks_.push_back(std::make_unique<TrieNode[]>(BlockCapacity(blocks_.size())));
    used_in_last_ = 0;
  }
  ++allocated_;
  return &blocks_.back()[used_in_last_++];
}

MaskTrie::MaskTrie() : root_(pool_.Allocate()) {}

void MaskTrie::Insert(std::span<const Token> sequence, std::uint32_t mask) {
  if (sequence.empty()) return;
  TrieNode* node = root_;
  for (Token t : sequence) {
    // Children stay sorted by token, so the walk stops at the first larger one.
    TrieNode** link = &node->first_child;
    while (*link != nullptr && (*link)->token < t) link = &(*link)->next_sibling;
    if (*link == nullptr || (*link)->token != t) {
      TrieNode* child = pool_.Allocate();
      child->token = t;
      child->next_sibling = *link;
      *link = child;
    }
    node = *link;
  }
  // When two masks share a sequence, the first one inserted keeps it.
  if (!node->terminal) {
    node->terminal = true;
    node->mask = mask;
  }
}

}  // namespace um::db::mask
