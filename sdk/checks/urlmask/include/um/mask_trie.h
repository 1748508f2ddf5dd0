// The mask trie: token sequences with the index of the mask that ends at each
// terminal node. Used only while loading; the compiled automaton replaces it.
//
// Contract: single-threaded. Children are ordered by token (signed order:
// literal bytes first, then star, then "?"). Inserting a sequence that already
// ends at a terminal node keeps the index it had (the first mask wins). An
// empty sequence inserts nothing. Nodes come from a pool of blocks of 10,
// 20, 40, ... nodes (at most 12,000 per block), freed together with the trie.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "um/mask_tokens.h"

namespace um::db::mask {

struct TrieNode {
  Token token = 0;              // label of the edge from the parent
  std::uint32_t mask = 0;       // mask index, when terminal
  std::uint32_t offset = 0;     // record offset, set while compiling
  bool terminal = false;
  TrieNode* first_child = nullptr;
  TrieNode* next_sibling = nullptr;
};

class TrieNodePool {
 public:
  static constexpr std::size_t kFirstBlock = 10;
  static constexpr std::size_t kLargestBlock = 12000;

  TrieNode* Allocate();
  std::size_t BlockCount() const { return blocks_.size(); }
  std::size_t Allocated() const { return allocated_; }
  // Capacity of the block at the given position (0-based).
  static std::size_t BlockCapacity(std::size_t block);

 private:
  std::vector<std::unique_ptr<TrieNode[]>> blocks_;
  std::size_t used_in_last_ = 0;
  std::size_t allocated_ = 0;
};

class MaskTrie {
 public:
  MaskTrie();

  void Insert(std::span<const Token> sequence, std::uint32_t mask);

  TrieNode& Root() { return *root_; }
  const TrieNode& Root() const { return *root_; }
  bool HasNodesBelowRoot() const { return root_->first_child != nullptr; }
  std::size_t NodeCount() const { return pool_.Allocated(); }

 private:
  TrieNodePool pool_;
  TrieNode* root_;
};

}  // namespace um::db::mask
