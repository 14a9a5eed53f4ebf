// FTreeSortedDictionary: the large form of FImmutableSortedDictionary, a
// persistent left-leaning red-black tree. Callers use the dictionary, never
// this type.
//
// Nodes are shared between every dictionary derived from one another. A
// change copies the nodes on its way down and shares the rest; a node is
// changed in place only while the change holds the one reference to it (a
// node it has just made, or one of a dictionary given up with std::move), so
// no dictionary anybody can see ever changes. The empty node is nullptr.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "Rudivoze/Database/collections/FObjectTraits.h"

// A tree node. Reachable from a dictionary, it never changes again; the
// empty node is a null child.
template <class K, class V>
struct FLLRBNode {
  std::atomic<int32_t> refs{1};
  bool red = true;
  fcollections::Ref<FLLRBNode> left;   // smaller keys
  fcollections::Ref<FLLRBNode> right;  // larger keys
  K key;
  V value;

  FLLRBNode(K k, V v, bool isRed) : red(isRed), key(std::move(k)), value(std::move(v)) {}
  FLLRBNode(const FLLRBNode& o)
      : red(o.red), left(o.left), right(o.right), key(o.key), value(o.value) {}

  static void* operator new(size_t) {
    return fcollections::BlockCache<sizeof(FLLRBNode)>::allocate();
  }
  static void operator delete(void* p) { fcollections::BlockCache<sizeof(FLLRBNode)>::release(p); }
};

template <class K, class V, class C>
struct FTreeSortedDictionary {
  using Node = FLLRBNode<K, V>;
  using NodeRef = fcollections::Ref<Node>;

  static bool isRed(const Node* n) { return n && n->red; }
  static bool isRed(const NodeRef& n) { return n && n->red; }
  static Node* own(NodeRef& n) { return fcollections::own(n); }

  static const Node* find(const Node* n, const K& key, const C& cmp) {
    if (FObjectTraits<K>::isNil(key)) return nullptr;
    while (n) {
      int c = cmp(key, n->key);
      if (c == 0) return n;
      n = c < 0 ? n->left.get() : n->right.get();
    }
    return nullptr;
  }

  static const Node* min(const Node* n) {
    while (n && n->left) n = n->left.get();
    return n;
  }
  static const Node* max(const Node* n) {
    while (n && n->right) n = n->right.get();
    return n;
  }

  static NodeRef rotateLeft(NodeRef n) {
    Node* h = own(n);
    NodeRef x = std::move(h->right);
    Node* xm = own(x);
    h->right = std::move(xm->left);
    xm->red = h->red;
    h->red = true;
    xm->left = std::move(n);
    return x;
  }

  static NodeRef rotateRight(NodeRef n) {
    Node* h = own(n);
    NodeRef x = std::move(h->left);
    Node* xm = own(x);
    h->left = std::move(xm->right);
    xm->red = h->red;
    h->red = true;
    xm->right = std::move(n);
    return x;
  }

  static NodeRef colorFlip(NodeRef n) {
    Node* h = own(n);
    h->red = !h->red;
    if (h->left) own(h->left)->red = !h->left->red;
    if (h->right) own(h->right)->red = !h->right->red;
    return n;
  }

  static NodeRef fixUp(NodeRef n) {
    if (isRed(n->right) && !isRed(n->left)) n = rotateLeft(std::move(n));
    if (isRed(n->left) && isRed(n->left->left)) n = rotateRight(std::move(n));
    if (isRed(n->left) && isRed(n->right)) n = colorFlip(std::move(n));
    return n;
  }

  static NodeRef moveRedLeft(NodeRef n) {
    n = colorFlip(std::move(n));
    if (n->right && isRed(n->right->left)) {
      Node* h = own(n);
      h->right = rotateRight(std::move(h->right));
      n = colorFlip(rotateLeft(std::move(n)));
    }
    return n;
  }

  static NodeRef moveRedRight(NodeRef n) {
    n = colorFlip(std::move(n));
    if (n->left && isRed(n->left->left)) n = colorFlip(rotateRight(std::move(n)));
    return n;
  }

  // `*added` tells whether the key was new. A present key keeps its stored
  // key object and takes the new value.
  static NodeRef insert(NodeRef n, K& key, V& value, const C& cmp, bool* added) {
    if (!n) {
      *added = true;
      return NodeRef(new Node(std::move(key), std::move(value), true));
    }
    int c = cmp(key, n->key);
    Node* h = own(n);
    if (c == 0) {
      h->value = std::move(value);
    } else if (c < 0) {
      h->left = insert(std::move(h->left), key, value, cmp, added);
    } else {
      h->right = insert(std::move(h->right), key, value, cmp, added);
    }
    return fixUp(std::move(n));
  }

  // insert() into a subtree that others share: copies the nodes on the way
  // down, without taking and dropping references to the ones it replaces.
  static NodeRef insertShared(const Node* n, K& key, V& value, const C& cmp, bool* added) {
    if (!n) {
      *added = true;
      return NodeRef(new Node(std::move(key), std::move(value), true));
    }
    int c = cmp(key, n->key);
    NodeRef copy(new Node(n->key, c == 0 ? std::move(value) : n->value, n->red));
    if (c < 0) {
      copy->left = insertShared(n->left.get(), key, value, cmp, added);
    } else {
      copy->left = n->left;
    }
    if (c > 0) {
      copy->right = insertShared(n->right.get(), key, value, cmp, added);
    } else {
      copy->right = n->right;
    }
    return fixUp(std::move(copy));
  }

  static NodeRef removeMin(NodeRef n) {
    if (!n->left) return NodeRef();
    if (!isRed(n->left) && !isRed(n->left->left)) n = moveRedLeft(std::move(n));
    Node* h = own(n);
    h->left = removeMin(std::move(h->left));
    return fixUp(std::move(n));
  }

  // Only called for a key that is present somewhere below the root.
  static NodeRef remove(NodeRef n, const K& key, const C& cmp) {
    if (!n) return n;
    if (cmp(key, n->key) < 0) {
      if (n->left && !isRed(n->left) && !isRed(n->left->left)) n = moveRedLeft(std::move(n));
      Node* h = own(n);
      h->left = remove(std::move(h->left), key, cmp);
    } else {
      if (isRed(n->left)) n = rotateRight(std::move(n));
      if (n->right && !isRed(n->right) && !isRed(n->right->left)) {
        n = moveRedRight(std::move(n));
      }
      if (cmp(key, n->key) == 0) {
        if (!n->right) return NodeRef();
        const Node* s = min(n->right.get());
        Node* h = own(n);
        h->key = s->key;
        h->value = s->value;
        h->right = removeMin(std::move(h->right));
      }
      // After a replacement this walk finds nothing more to remove, but it
      // rebalances the right spine on its way down.
      Node* h = own(n);
      h->right = remove(std::move(h->right), key, cmp);
    }
    return fixUp(std::move(n));
  }

  static NodeRef blacken(NodeRef n) {
    if (n && n->red) own(n)->red = false;
    return n;
  }

  // Key just before `key`, nullptr when `key` is the smallest; raises
  // "NonexistentKey" when it is absent.
  static const K* predecessor(const Node* n, const K& key, const C& cmp) {
    const Node* rightParent = nullptr;
    while (n && !FObjectTraits<K>::isNil(key)) {
      int c = cmp(key, n->key);
      if (c == 0) {
        if (!n->left) return rightParent ? &rightParent->key : nullptr;
        return &max(n->left.get())->key;
      }
      if (c < 0) {
        n = n->left.get();
      } else {
        rightParent = n;
        n = n->right.get();
      }
    }
    fcollections::raiseTreePredecessor(FObjectTraits<K>::description(key));
  }

  // In-order walk; `visit(key, value)` answers true to stop. Answers whether
  // the walk was stopped.
  template <class F>
  static bool inorder(const Node* n, F& visit) {
    while (n) {
      if (inorder(n->left.get(), visit) || visit(n->key, n->value)) return true;
      n = n->right.get();
    }
    return false;
  }
  template <class F>
  static bool reverse(const Node* n, F& visit) {
    while (n) {
      if (reverse(n->right.get(), visit) || visit(n->key, n->value)) return true;
      n = n->left.get();
    }
    return false;
  }

  // Black height, or raises "check" naming the broken invariant.
  static int check(const Node* n) {
    if (!n) return 0;
    if (n->red && isRed(n->left)) fcollections::raiseRedRedChild();
    if (isRed(n->right)) fcollections::raiseRightRed();
    int l = check(n->left.get());
    int r = check(n->right.get());
    if (l != r) {
      fcollections::raiseBlackDepth(FObjectTraits<V>::description(n->value), n->red, l, r);
    }
    return l + (n->red ? 0 : 1);
  }

  // --- building from sorted entries in linear time ---

  using Entries = std::vector<std::pair<K, V>>;

  // A perfect, all-black tree of entries [start, start + length).
  static NodeRef buildBalancedTree(Entries& e, size_t start, size_t length) {
    length = std::min(length, e.size() - std::min(start, e.size()));
    if (length == 0) return NodeRef();
    size_t m = length / 2;
    NodeRef node(new Node(std::move(e[start + m].first), std::move(e[start + m].second), false));
    if (length > 1) {
      node->left = buildBalancedTree(e, start, m);
      node->right = buildBalancedTree(e, start + m + 1, m);
    }
    return node;
  }

  // A left spine of pennants whose sizes are read from the base-2 digits of
  // n+1 below its leading one: a digit 1 gives a black and a red pennant of
  // that digit's weight, a 0 one black pennant. The sizes add up to n and
  // every path passes the same number of black nodes, so no rotation is
  // needed.
  static NodeRef rootFrom12List(Entries& e) {
    const uint64_t n1 = static_cast<uint64_t>(e.size()) + 1;
    const unsigned digitCount = static_cast<unsigned>(std::bit_width(n1) - 1);
    const uint64_t bits = digitCount >= 64 ? n1 : (n1 & ((uint64_t{1} << digitCount) - 1));
    size_t next = e.size();
    NodeRef root;
    Node* last = nullptr;
    auto pennant = [&](size_t chunk, bool red) {
      next -= chunk;
      NodeRef p(new Node(std::move(e[next].first), std::move(e[next].second), red));
      p->right = buildBalancedTree(e, next + 1, chunk - 1);
      Node* raw = p.get();
      if (!root) {
        root = std::move(p);
      } else {
        last->left = std::move(p);  // the spine is still private to this build
      }
      last = raw;
    };
    for (unsigned i = 0; i < digitCount; ++i) {
      const unsigned position = digitCount - 1 - i;
      const size_t chunk = size_t{1} << position;
      if ((bits >> position) & 1) {
        pennant(chunk, false);
        pennant(chunk, true);
      } else {
        pennant(chunk, false);
      }
    }
    return root;
  }
};
