// FImmutableSortedDictionary: the persistent ordered map that holds a node's
// children, a tree's children and a sorted set's members.
//
// What a caller may rely on:
//  - A dictionary never changes. insertKey()/removeKey() answer a new
//    dictionary that shares everything unchanged with the receiver; copying a
//    dictionary is cheap (a handle), and dictionaries may be shared between
//    threads without locks.
//  - Keys are ordered by the comparator given at creation (-1, 0, +1; keys
//    that compare 0 are the same key); every derived dictionary carries it. It
//    must be a total order and free of side effects. A stateless function
//    object type as `Compare` lets the compiler inline it; the default is a
//    std::function (FKeyComparator for string keys).
//  - Up to 25 entries the dictionary is a sorted array; inserting a 26th key,
//    or building from more than 25 entries, gives the tree form (a
//    left-leaning red-black tree), which stays a tree however small it gets.
//  - Lookups answer pointers into the dictionary (nullptr for absent / nil):
//    they stay valid as long as this dictionary, or one sharing the entry,
//    lives. A nil key (null shared_ptr) is never found.
//  - removeKey() of an absent key answers the receiver itself (isSameAs()).
//  - Replacing a present key's value: the array form stores the new key
//    object, the tree form keeps the stored one.
//  - getPredecessorKey() of an absent key raises os::Exception:
//    "NSInternalInconsistencyException" in the array form, "NonexistentKey"
//    (user info "key") in the tree form. fromDictionary() raises
//    "NSInvalidArgumentException" for keys the comparator holds the same.
//  - The std::move'd overloads of insertKey()/removeKey() may reuse the
//    receiver's storage when nobody else shares it; the moved-from
//    dictionary must then only be assigned or destroyed.
//  - Values and keys are compared, hashed and printed through FObjectTraits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Rudivoze/Database/collections/FArraySortedDictionary.h"
#include "Rudivoze/Database/collections/FObjectTraits.h"
#include "Rudivoze/Database/collections/FTreeSortedDictionary.h"

template <class K, class V, class Compare = std::function<int(const K&, const K&)>>
class FImmutableSortedDictionary {
  using Array = FArraySortedDictionary<K, V>;
  using Tree = FTreeSortedDictionary<K, V, Compare>;
  using Node = FLLRBNode<K, V>;

 public:
  using KeyType = K;
  using ValueType = V;
  using Comparator = Compare;

  // The largest dictionary kept in the array form.
  static constexpr int32_t kArrayToTreeLimit = 25;

  // An enumerator over the keys, in one direction. nextObject() answers the
  // next key and nullptr once exhausted (and ever after); currentValue() the
  // value of the key last answered. It keeps the entries it walks alive.
  // One thread at a time.
  class KeyEnumerator {
   public:
    const K* nextObject() {
      lastKey_ = nullptr;
      lastValue_ = nullptr;
      if (tree_) {
        if (stack_.empty()) return nullptr;
        const Node* n = stack_.back();
        stack_.pop_back();
        lastKey_ = &n->key;
        lastValue_ = &n->value;
        const Node* next = reverse_ ? n->left.get() : n->right.get();
        while (next) {
          stack_.push_back(next);
          next = reverse_ ? next->right.get() : next->left.get();
        }
        return lastKey_;
      }
      if (!array_ || pos_ < 0 || pos_ >= array_->size()) return nullptr;
      lastKey_ = &array_->keys()[pos_];
      lastValue_ = &array_->values()[pos_];
      pos_ += reverse_ ? -1 : 1;
      return lastKey_;
    }
    const V* currentValue() const { return lastValue_; }

   private:
    friend class FImmutableSortedDictionary;
    fcollections::Ref<Array> array_;
    int64_t pos_ = 0;
    fcollections::Ref<Node> root_;
    std::vector<const Node*> stack_;
    bool tree_ = false;
    bool reverse_ = false;
    const K* lastKey_ = nullptr;
    const V* lastValue_ = nullptr;
  };

  // An empty dictionary of the array form.
  explicit FImmutableSortedDictionary(Compare comparator = Compare())
      : cmp_(std::move(comparator)) {}
  FImmutableSortedDictionary(const FImmutableSortedDictionary&) = default;
  FImmutableSortedDictionary& operator=(const FImmutableSortedDictionary&) = default;
  // Leaves `other` empty, fit only to be assigned to or destroyed.
  FImmutableSortedDictionary(FImmutableSortedDictionary&& other) noexcept
      : cmp_(std::move(other.cmp_)),
        array_(std::move(other.array_)),
        root_(std::move(other.root_)),
        count_(std::exchange(other.count_, 0)),
        tree_(std::exchange(other.tree_, false)) {}
  FImmutableSortedDictionary& operator=(FImmutableSortedDictionary&& other) noexcept {
    cmp_ = std::move(other.cmp_);
    array_ = std::move(other.array_);
    root_ = std::move(other.root_);
    count_ = std::exchange(other.count_, 0);
    tree_ = std::exchange(other.tree_, false);
    return *this;
  }

  static FImmutableSortedDictionary dictionaryWithComparator(Compare comparator) {
    return FImmutableSortedDictionary(std::move(comparator));
  }

  // A dictionary of the given entries, in any order: the tree form above 25
  // entries, else the array form. Sorts once and builds in linear time.
  static FImmutableSortedDictionary fromDictionary(std::vector<std::pair<K, V>> entries,
                                                   Compare comparator) {
    FImmutableSortedDictionary d(std::move(comparator));
    const Compare& cmp = d.cmp_;
    // Entries often come in order already (children of a node read from
    // data kept sorted): one pass tells, and the sort is then skipped.
    size_t ordered = 1;
    while (ordered < entries.size() && cmp(entries[ordered - 1].first, entries[ordered].first) < 0)
      ++ordered;
    if (ordered < entries.size()) {
      std::sort(entries.begin(), entries.end(),
                [&](const auto& a, const auto& b) { return cmp(a.first, b.first) < 0; });
      for (size_t i = 1; i < entries.size(); ++i) {
        if (cmp(entries[i - 1].first, entries[i].first) >= 0) fcollections::raiseSameOrdering();
      }
    }
    d.count_ = static_cast<int32_t>(entries.size());
    if (entries.size() > kArrayToTreeLimit) {
      d.tree_ = true;
      d.root_ = Tree::rootFrom12List(entries);
    } else if (!entries.empty()) {
      d.array_ = Array::create(d.count_);
      for (auto& [k, v] : entries) d.array_->append(std::move(k), std::move(v));
    }
    return d;
  }

  FImmutableSortedDictionary insertKey(K key, V value) const& {
    // Built beside the receiver rather than from a copy of it, which would
    // only take and drop references.
    FImmutableSortedDictionary d(cmp_);
    d.count_ = count_;
    d.tree_ = tree_;
    if (tree_) {
      bool added = false;
      d.root_ = Tree::blacken(Tree::insertShared(root_.get(), key, value, cmp_, &added));
      d.count_ += added ? 1 : 0;
    } else {
      d.insertIntoArray(array_.get(), false, key, value);
    }
    return d;
  }
  FImmutableSortedDictionary insertKey(K key, V value) && {
    if (tree_) {
      bool added = false;
      root_ = Tree::blacken(Tree::insert(std::move(root_), key, value, cmp_, &added));
      count_ += added ? 1 : 0;
    } else {
      insertIntoArray(array_.get(), array_ && array_.unique(), key, value);
    }
    return std::move(*this);
  }
  FImmutableSortedDictionary removeKey(const K& key) const& {
    FImmutableSortedDictionary d(*this);
    d.removeInPlace(key, true);
    return d;
  }
  FImmutableSortedDictionary removeKey(const K& key) && {
    removeInPlace(key, false);
    return std::move(*this);
  }

  const V* get(const K& key) const {
    if (tree_) {
      const Node* n = Tree::find(root_.get(), key, cmp_);
      return n ? &n->value : nullptr;
    }
    int64_t i = array_ ? array_->findKey(key, cmp_) : Array::kNotFound;
    return i == Array::kNotFound ? nullptr : &array_->values()[i];
  }

  // The key just before `key`, nullptr when `key` is the first; raises when
  // `key` is absent (see above).
  const K* getPredecessorKey(const K& key) const {
    if (tree_) return Tree::predecessor(root_.get(), key, cmp_);
    int64_t i = array_ ? array_->findKey(key, cmp_) : Array::kNotFound;
    if (i == Array::kNotFound) fcollections::raiseArrayPredecessor();
    return i == 0 ? nullptr : &array_->keys()[i - 1];
  }

  bool isEmpty() const { return count_ == 0; }
  int32_t count() const { return count_; }

  const K* minKey() const {
    if (tree_) return root_ ? &Tree::min(root_.get())->key : nullptr;
    return count_ ? &array_->keys()[0] : nullptr;
  }
  const K* maxKey() const {
    if (tree_) return root_ ? &Tree::max(root_.get())->key : nullptr;
    return count_ ? &array_->keys()[count_ - 1] : nullptr;
  }

  // block(const K&, const V&, bool* stop), ascending; the walk ends after
  // the call that sets *stop.
  template <class F>
  void enumerateKeysAndObjectsUsingBlock(F&& block) const {
    enumerateKeysAndObjectsReverse(false, block);
  }
  // Descending when `reverse`, else ascending.
  template <class F>
  void enumerateKeysAndObjectsReverse(bool reverse, F&& block) const {
    bool stop = false;
    auto visit = [&](const K& k, const V& v) {
      block(k, v, &stop);
      return stop;
    };
    if (tree_) {
      reverse ? Tree::reverse(root_.get(), visit) : Tree::inorder(root_.get(), visit);
    } else if (count_) {
      const K* k = array_->keys();
      const V* v = array_->values();
      if (reverse) {
        for (int32_t i = count_ - 1; i >= 0 && !visit(k[i], v[i]); --i) {
        }
      } else {
        for (int32_t i = 0; i < count_ && !visit(k[i], v[i]); ++i) {
        }
      }
    }
  }

  bool contains(const K& key) const { return get(key) != nullptr; }

  KeyEnumerator keyEnumerator() const { return makeEnumerator(nullptr, false); }
  // Ascending, from the first key not before `key` (which need not be present).
  KeyEnumerator keyEnumeratorFrom(const K& key) const { return makeEnumerator(&key, false); }
  KeyEnumerator reverseKeyEnumerator() const { return makeEnumerator(nullptr, true); }
  // Descending, from the last key not after `key`.
  KeyEnumerator reverseKeyEnumeratorFrom(const K& key) const { return makeEnumerator(&key, true); }

  // Same entries (values equal or the same object), whatever the forms.
  bool isEqual(const FImmutableSortedDictionary& other) const {
    if (count_ != other.count_) return false;
    bool equal = true;
    enumerateKeysAndObjectsUsingBlock([&](const K& k, const V& v, bool* stop) {
      const V* o = other.get(k);
      if (!o || !FObjectTraits<V>::equal(v, *o)) equal = false, *stop = true;
    });
    return equal;
  }
  friend bool operator==(const FImmutableSortedDictionary& a, const FImmutableSortedDictionary& b) {
    return a.isEqual(b);
  }

  uint64_t hash() const {
    uint64_t h = 0;
    enumerateKeysAndObjectsUsingBlock([&](const K& k, const V& v, bool*) {
      h = (h * 31 + FObjectTraits<K>::hash(k)) * 17 + FObjectTraits<V>::hash(v);
    });
    return h;
  }

  // "{ k1: v1, k2: v2 }"; the empty dictionary is "{  }".
  std::string description() const {
    std::string s = "{ ";
    bool first = true;
    enumerateKeysAndObjectsUsingBlock([&](const K& k, const V& v, bool*) {
      if (!first) s += ", ";
      first = false;
      s += FObjectTraits<K>::description(k) + ": " + FObjectTraits<V>::description(v);
    });
    return s + " }";
  }

  FImmutableSortedDictionary setObject(V value, K key) const {
    return insertKey(std::move(key), std::move(value));
  }
  FImmutableSortedDictionary removeObjectForKey(const K& key) const { return removeKey(key); }
  const V* objectForKey(const K& key) const { return get(key); }

  // True when both are the very same dictionary (same storage).
  bool isSameAs(const FImmutableSortedDictionary& other) const {
    return tree_ == other.tree_ && array_.get() == other.array_.get() &&
           root_.get() == other.root_.get() && count_ == other.count_;
  }
  bool isTreeForm() const { return tree_; }
  // The tree form's root node (nullptr for the array form or an empty tree),
  // for inspecting the tree's shape.
  const FLLRBNode<K, V>* rootNode() const { return root_.get(); }
  const Compare& comparator() const { return cmp_; }

  // Debugging aid: the tree's black height, raising os::Exception "check"
  // for a red root, a red node with a red left child, a red right child or
  // unequal black heights; 0 for the array form.
  int check() const {
    if (!tree_) return 0;
    if (Tree::isRed(root_)) fcollections::raiseRootRed();
    return Tree::check(root_.get());
  }
  // Whether 2^(black height) <= count + 1.
  bool checkMaxDepth() const { return (int64_t{1} << check()) <= int64_t{count_} + 1; }

 private:
  // Makes this dictionary `from` (an array-form storage, null when empty)
  // with the entry added; `mine` when `from` is this dictionary's own
  // storage and nobody else shares it, so that it may be changed in place.
  void insertIntoArray(Array* from, bool mine, K& key, V& value) {
    bool found = false;
    const int32_t at = from ? from->search(key, cmp_, &found) : 0;
    if (found) {
      if (!mine) array_ = Array::copy(*from, 0);
      array_->keys()[at] = std::move(key);
      array_->values()[at] = std::move(value);
      return;
    }
    const int32_t n = from ? from->size() : 0;
    if (n >= kArrayToTreeLimit) {
      // The keys are already in order: build the tree straight from them.
      std::vector<std::pair<K, V>> entries;
      entries.reserve(n + 1);
      for (int32_t i = 0; i <= n; ++i) {
        if (i == at) entries.emplace_back(std::move(key), std::move(value));
        if (i == n) break;
        if (mine) {
          entries.emplace_back(std::move(from->keys()[i]), std::move(from->values()[i]));
        } else {
          entries.emplace_back(from->keys()[i], from->values()[i]);
        }
      }
      array_ = {};
      tree_ = true;
      root_ = Tree::rootFrom12List(entries);
    } else if (mine && from->hasRoom()) {
      from->insertAt(at, std::move(key), std::move(value));
    } else {
      // A dictionary being built in place gets room for a few more entries,
      // so that it does not reallocate on every insert.
      typename Array::Ref a = Array::create(mine ? std::min(n * 2 + 1, kArrayToTreeLimit) : n + 1);
      for (int32_t i = 0; i < at; ++i) a->append(from->keys()[i], from->values()[i]);
      a->append(std::move(key), std::move(value));
      for (int32_t i = at; i < n; ++i) a->append(from->keys()[i], from->values()[i]);
      array_ = std::move(a);
    }
    count_ = n + 1;
  }

  void removeInPlace(const K& key, bool persistent) {
    if (tree_) {
      if (!Tree::find(root_.get(), key, cmp_)) return;
      root_ = Tree::blacken(Tree::remove(std::move(root_), key, cmp_));
      --count_;
      return;
    }
    int64_t found = array_ ? array_->findKey(key, cmp_) : Array::kNotFound;
    if (found == Array::kNotFound) return;
    if (array_.unique() && !persistent) {
      array_->removeAt(static_cast<int32_t>(found));
    } else {
      array_ = Array::copy(*array_, -1, static_cast<int32_t>(found));
    }
    --count_;
  }

  KeyEnumerator makeEnumerator(const K* start, bool reverse) const {
    KeyEnumerator e;
    e.reverse_ = reverse;
    e.tree_ = tree_;
    if (tree_) {
      e.root_ = root_;
      // The top of the stack is the first key to hand out: forward the
      // smallest key not before `start`, in reverse the largest not after.
      const Node* n = root_.get();
      while (n) {
        int c = !start ? 1 : reverse ? -cmp_(n->key, *start) : cmp_(n->key, *start);
        if (c < 0) {
          n = reverse ? n->left.get() : n->right.get();
          continue;
        }
        e.stack_.push_back(n);
        if (c == 0) break;
        n = reverse ? n->right.get() : n->left.get();
      }
      return e;
    }
    e.array_ = array_;
    if (!start) {
      e.pos_ = reverse ? count_ - 1 : 0;
    } else {
      int64_t at = array_ ? array_->findInsertPositionForKey(*start, cmp_) : 0;
      if (reverse && (at == count_ || cmp_(array_->keys()[at], *start) != 0)) --at;
      e.pos_ = at;
    }
    return e;
  }

  [[no_unique_address]] Compare cmp_;
  fcollections::Ref<Array> array_;  // array form; null while empty
  fcollections::Ref<Node> root_;    // tree form; null (the empty node) while empty
  int32_t count_ = 0;
  bool tree_ = false;
};
