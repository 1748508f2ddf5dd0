// ordo::rbtree: the red-black tree under ordo::map.
//
// Nodes come from the tree's ZEPAllocator; leaf links point to an embedded
// sentinel; the root's parent is null. Keys are unique. Insertion returns null
// when a node cannot be allocated; an exception from copying the value frees
// the node and passes. Erasing relinks nodes (values are never moved), so
// pointers to other entries stay valid. Threading: none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "wutils/allocator.h"

namespace ordo {

// Traits: static const Key& KeyOf(const V&); static bool Less(const Key&, const Key&).
template <class V, class Traits>
class rbtree {
 public:
  static constexpr std::int32_t kRed = 1;
  static constexpr std::int32_t kBlack = 0;

  struct Node {
    Node* left = nullptr;
    Node* right = nullptr;
    Node* parent = nullptr;
    std::int32_t colour = kBlack;
    virtual ~Node() = default;
  };
  struct DataNode : Node {
    template <class... Args>
    explicit DataNode(Args&&... args) : value(std::forward<Args>(args)...) {}
    V value;
  };

  explicit rbtree(ZEPAllocator* allocator) : allocator_(allocator) {
    sentinel_.left = sentinel_.right = &sentinel_;
    root_ = &sentinel_;
  }
  rbtree(const rbtree&) = delete;
  rbtree& operator=(const rbtree&) = delete;
  ~rbtree() { clear(); }

  ZEPAllocator* allocator() const { return allocator_; }
  std::size_t size() const { return count_; }

  const Node* nil() const { return &sentinel_; }

  template <class Key>
  DataNode* find(const Key& key) const {
    const Node* n = root_;
    while (n != &sentinel_) {
      const auto* d = static_cast<const DataNode*>(n);
      const auto& k = Traits::KeyOf(d->value);
      if (!Traits::Less(k, key) && !Traits::Less(key, k)) return const_cast<DataNode*>(d);
      n = Traits::Less(k, key) ? n->right : n->left;
    }
    return nullptr;
  }

  // The entry with an equal key (inserted = false), a new entry built from args
  // (inserted = true), or null when the node cannot be allocated.
  template <class Key, class... Args>
  DataNode* insert_unique(const Key& key, bool* inserted, Args&&... args) {
    *inserted = false;
    Node* parent = nullptr;
    Node* n = root_;
    while (n != &sentinel_) {
      auto* d = static_cast<DataNode*>(n);
      const auto& k = Traits::KeyOf(d->value);
      const bool less = Traits::Less(k, key);
      if (!less && !Traits::Less(key, k)) return d;
      parent = n;
      n = less ? n->right : n->left;
    }
    void* mem = ZEPAllocator_alloc(allocator_, sizeof(DataNode));
    if (mem == nullptr) return nullptr;
    DataNode* z = nullptr;
    try {
      z = new (mem) DataNode(std::forward<Args>(args)...);
    } catch (...) {
      ZEPAllocator_free(allocator_, mem);
      throw;
    }
    z->left = z->right = &sentinel_;
    z->parent = parent;
    z->colour = kRed;
    if (parent == nullptr) {
      root_ = z;
    } else if (Traits::Less(Traits::KeyOf(static_cast<DataNode*>(parent)->value), key)) {
      parent->right = z;
    } else {
      parent->left = z;
    }
    InsertFixup(z);
    ++count_;
    *inserted = true;
    return z;
  }

  void erase(DataNode* z) {
    Node* nil = &sentinel_;
    Node* y = z;
    std::int32_t original = y->colour;
    Node* x;
    if (z->left == nil) {
      x = z->right;
      Transplant(z, z->right);
    } else if (z->right == nil) {
      x = z->left;
      Transplant(z, z->left);
    } else {
      y = Minimum(z->right);
      original = y->colour;
      x = y->right;
      if (y->parent == z) {
        x->parent = y;
      } else {
        Transplant(y, y->right);
        y->right = z->right;
        y->right->parent = y;
      }
      Transplant(z, y);
      y->left = z->left;
      y->left->parent = y;
      y->colour = z->colour;
    }
    if (original == kBlack) DeleteFixup(x);
    sentinel_.parent = nullptr;
    sentinel_.left = sentinel_.right = &sentinel_;
    sentinel_.colour = kBlack;
    --count_;
    z->~DataNode();
    ZEPAllocator_free(allocator_, z);
  }

  void clear() {
    FreeSubtree(root_);
    root_ = &sentinel_;
    count_ = 0;
  }

  DataNode* first() const {
    if (root_ == &sentinel_) return nullptr;
    return static_cast<DataNode*>(Minimum(root_));
  }
  DataNode* next(const DataNode* n) const {
    const Node* cur = n;
    if (cur->right != &sentinel_) return static_cast<DataNode*>(Minimum(cur->right));
    const Node* p = cur->parent;
    while (p != nullptr && cur == p->right) {
      cur = p;
      p = p->parent;
    }
    return static_cast<DataNode*>(const_cast<Node*>(p));
  }

  // Checks the red-black properties and the links; the black height, or -1.
  int Validate() const {
    if (root_ != &sentinel_ && (root_->colour != kBlack || root_->parent != nullptr)) return -1;
    return ValidateSubtree(root_);
  }

 private:
  Node* Minimum(Node* n) const {
    while (n->left != &sentinel_) n = n->left;
    return n;
  }
  const Node* Minimum(const Node* n) const {
    while (n->left != &sentinel_) n = n->left;
    return n;
  }

  // The fix-ups are written once for the case where the node in question hangs
  // on the left of its parent; `side` mirrors them (false = left, true = right).
  static Node*& Child(Node* n, bool side) { return side ? n->right : n->left; }

  // Lowers x to its `side`; its child on the other side takes its place.
  void Rotate(Node* x, bool side) {
    Node* y = Child(x, !side);
    Node* inner = Child(y, side);
    Child(x, !side) = inner;
    if (inner != &sentinel_) inner->parent = x;
    Transplant(x, y);
    Child(y, side) = x;
    x->parent = y;
  }

  void InsertFixup(Node* z) {
    while (z->parent != nullptr && z->parent->colour == kRed) {
      Node* p = z->parent;
      Node* g = p->parent;  // a red node is never the root
      const bool side = p != g->left;
      Node* u = Child(g, !side);
      if (u->colour == kRed) {
        p->colour = kBlack;
        u->colour = kBlack;
        g->colour = kRed;
        z = g;
      } else {
        if (z == Child(p, !side)) {
          z = p;
          Rotate(z, side);
          p = z->parent;
        }
        p->colour = kBlack;
        g->colour = kRed;
        Rotate(g, !side);
      }
    }
    root_->colour = kBlack;
  }

  // Puts v where u hangs (v's parent becomes u's).
  void Transplant(Node* u, Node* v) {
    if (u->parent == nullptr) {
      root_ = v;
    } else if (u == u->parent->left) {
      u->parent->left = v;
    } else {
      u->parent->right = v;
    }
    v->parent = u->parent;
  }

  void DeleteFixup(Node* x) {
    while (x != root_ && x->colour == kBlack) {
      Node* p = x->parent;
      const bool side = x != p->left;
      Node* w = Child(p, !side);
      if (w->colour == kRed) {
        w->colour = kBlack;
        p->colour = kRed;
        Rotate(p, side);
        w = Child(p, !side);
      }
      if (w->left->colour == kBlack && w->right->colour == kBlack) {
        w->colour = kRed;
        x = p;
      } else {
        if (Child(w, !side)->colour == kBlack) {
          Child(w, side)->colour = kBlack;
          w->colour = kRed;
          Rotate(w, !side);
          w = Child(p, !side);
        }
        w->colour = p->colour;
        p->colour = kBlack;
        Child(w, !side)->colour = kBlack;
        Rotate(p, side);
        x = root_;
      }
    }
    x->colour = kBlack;
  }

  void FreeSubtree(Node* n) {
    if (n == &sentinel_) return;
    FreeSubtree(n->left);
    FreeSubtree(n->right);
    auto* d = static_cast<DataNode*>(n);
    d->~DataNode();
    ZEPAllocator_free(allocator_, d);
  }

  int ValidateSubtree(const Node* n) const {
    if (n == &sentinel_) return 0;
    const auto& k = Traits::KeyOf(static_cast<const DataNode*>(n)->value);
    if (n->left != &sentinel_) {
      if (n->left->parent != n) return -1;
      if (!Traits::Less(Traits::KeyOf(static_cast<const DataNode*>(n->left)->value), k)) return -1;
    }
    if (n->right != &sentinel_) {
      if (n->right->parent != n) return -1;
      if (!Traits::Less(k, Traits::KeyOf(static_cast<const DataNode*>(n->right)->value))) return -1;
    }
    if (n->colour == kRed && (n->left->colour == kRed || n->right->colour == kRed)) return -1;
    const int l = ValidateSubtree(n->left);
    const int r = ValidateSubtree(n->right);
    if (l < 0 || r < 0 || l != r) return -1;
    return l + (n->colour == kBlack ? 1 : 0);
  }

  Node sentinel_;
  Node* root_;
  ZEPAllocator* allocator_;
  std::size_t count_ = 0;
};

}  // namespace ordo
