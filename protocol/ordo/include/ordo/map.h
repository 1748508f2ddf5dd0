// ordo::map<K, V>: an ordered map with unique keys over ordo::rbtree.
//
// Contract:
//  - Entries are kept in ascending key order. Keys that are counted strings
//    (anything derived from ConstTEString<char>) compare by their bytes as
//    unsigned values over the shorter length, then the shorter key first; so
//    "ab" < "abc" < "abd", the empty key is first, and zero bytes inside keys
//    order like any other byte. Other key types use operator<.
//  - insert(key, value): an existing entry with an equal key is returned
//    unchanged; otherwise a new entry; end() when its node cannot be allocated.
//  - insert_or_replace(key, value): replaces the value in place when the key
//    exists; otherwise inserts. Running out of memory throws
//    ZEPErrorException(3) and leaves the map as it was.
//  - erase(it) relinks nodes: iterators to other entries stay valid.
//  - The copy constructor and assignment copy every entry; running out of memory
//    clears the target and throws ZEPErrorException(3).
//  - All nodes come from the ZEPAllocator given at construction.
// Threading: none; one thread at a time per map.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "ordo/rbtree.h"
#include "wutils/error.h"
#include "wutils/testring.h"

namespace ordo {

namespace detail {

template <class K, class = void>
struct KeyOrder {
  static bool Less(const K& a, const K& b) { return a < b; }
};

template <class K>
struct KeyOrder<K, std::enable_if_t<std::is_base_of_v<ConstTEString<char>, K>>> {
  static bool Less(const K& a, const K& b) {
    const std::size_t la = a.GetLength();
    const std::size_t lb = b.GetLength();
    const std::size_t n = la < lb ? la : lb;
    if (n > 0) {
      const int c = std::memcmp(a.c_str(), b.c_str(), n);
      if (c != 0) return c < 0;
    }
    return la < lb;
  }
};

}  // namespace detail

template <class K, class V>
class map {
 public:
  struct storage_value_type {
    storage_value_type(const K& k, const V& v) : key(k), value(v) {}
    K key;
    V value;
  };
  using value_type = storage_value_type;
  using key_type = K;
  using mapped_type = V;

 private:
  struct TreeTraits {
    static const K& KeyOf(const storage_value_type& v) { return v.key; }
    static bool Less(const K& a, const K& b) { return detail::KeyOrder<K>::Less(a, b); }
  };
  using tree_type = rbtree<storage_value_type, TreeTraits>;
  using DataNode = typename tree_type::DataNode;

 public:
  template <bool Const>
  class basic_iterator {
   public:
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    basic_iterator() = default;
    basic_iterator(DataNode* node, const tree_type* tree) : node_(node), tree_(tree) {}
    operator basic_iterator<true>() const { return basic_iterator<true>(node_, tree_); }

    reference operator*() const { return node_->value; }
    pointer operator->() const { return &node_->value; }
    basic_iterator& operator++() {
      node_ = tree_->next(node_);
      return *this;
    }
    bool operator==(const basic_iterator& o) const { return node_ == o.node_; }
    bool operator!=(const basic_iterator& o) const { return node_ != o.node_; }
    DataNode* node() const { return node_; }

   private:
    DataNode* node_ = nullptr;
    const tree_type* tree_ = nullptr;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  explicit map(ZEPAllocator* allocator) : tree_(allocator) {}
  map(const map& other) : tree_(other.tree_.allocator()) { CopyFrom(other); }
  map& operator=(const map& other) {
    if (this != &other) {
      clear();
      CopyFrom(other);
    }
    return *this;
  }
  ~map() = default;

  ZEPAllocator* allocator() const { return tree_.allocator(); }

  iterator begin() { return iterator(tree_.first(), &tree_); }
  iterator end() { return iterator(nullptr, &tree_); }
  const_iterator begin() const { return const_iterator(tree_.first(), &tree_); }
  const_iterator end() const { return const_iterator(nullptr, &tree_); }
  iterator next(iterator it) { return ++it; }

  iterator find(const K& key) { return iterator(tree_.find(key), &tree_); }
  const_iterator find(const K& key) const { return const_iterator(tree_.find(key), &tree_); }

  iterator insert(const K& key, const V& value) {
    bool inserted = false;
    return iterator(tree_.insert_unique(key, &inserted, key, value), &tree_);
  }
  iterator insert(const value_type& pair) { return insert(pair.key, pair.value); }

  void insert_or_replace(const K& key, const V& value) {
    bool inserted = false;
    DataNode* node = tree_.insert_unique(key, &inserted, key, value);
    if (node == nullptr) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
    if (!inserted) node->value.value = value;
  }
  void insert_or_replace(const value_type& pair) { insert_or_replace(pair.key, pair.value); }

  void erase(iterator it) {
    if (it.node() != nullptr) tree_.erase(it.node());
  }

  void clear() { tree_.clear(); }
  int size() const { return static_cast<int>(tree_.size()); }
  std::size_t count() const { return tree_.size(); }
  bool empty() const { return tree_.size() == 0; }

  // Red-black and ordering checks, for tests: the black height or -1.
  int Validate() const { return tree_.Validate(); }

 private:
  void CopyFrom(const map& other) {
    try {
      for (const auto& entry : other) {
        if (insert(entry.key, entry.value) == end()) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
      }
    } catch (...) {
      clear();
      throw;
    }
  }

  tree_type tree_;
};

}  // namespace ordo
