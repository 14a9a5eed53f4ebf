// FImmutableSortedSet: a persistent ordered set, the keys of an
// FImmutableSortedDictionary (values unused). An indexed node keeps its
// children in index order in one.
//
// What a caller may rely on:
//  - A set never changes; addObject()/removeObject() answer another set that
//    shares its storage with the receiver. Copies are cheap handles; sets may
//    be shared between threads.
//  - Members are ordered (and told apart) by the comparator; the backing
//    dictionary's form follows its size (array up to 25, tree from 26).
//  - removeObject() of a non-member answers the receiver itself (isSameAs()).
//  - predecessorEntry() of a non-member raises as the backing dictionary's
//    getPredecessorKey() does; setWithKeysFromDictionary() raises
//    "NSInvalidArgumentException" for members the comparator holds the same.
//  - Pointers answered point into the set and live as long as it does.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "Rudivoze/Database/collections/FImmutableSortedDictionary.h"

template <class K, class Compare = std::function<int(const K&, const K&)>>
class FImmutableSortedSet {
 public:
  using Dictionary = FImmutableSortedDictionary<K, std::monostate, Compare>;
  using Enumerator = typename Dictionary::KeyEnumerator;

  // An empty set.
  explicit FImmutableSortedSet(Compare comparator = Compare())
      : dictionary_(std::move(comparator)) {}
  // A set over the keys of `dictionary` (kept, not copied).
  explicit FImmutableSortedSet(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

  // A set of the given keys, in any order; the keys of a key -> value
  // dictionary are all that matters of it.
  static FImmutableSortedSet setWithKeysFromDictionary(const std::vector<K>& keys,
                                                       Compare comparator) {
    std::vector<std::pair<K, std::monostate>> entries;
    entries.reserve(keys.size());
    for (const K& k : keys) entries.emplace_back(k, std::monostate{});
    return FImmutableSortedSet(
        Dictionary::fromDictionary(std::move(entries), std::move(comparator)));
  }

  bool contains(const K& object) const { return dictionary_.contains(object); }
  bool containsObject(const K& object) const { return contains(object); }

  FImmutableSortedSet addObject(K object) const {
    Dictionary d = dictionary_.insertKey(std::move(object), std::monostate{});
    return d.isSameAs(dictionary_) ? *this : FImmutableSortedSet(std::move(d));
  }
  FImmutableSortedSet removeObject(const K& object) const {
    Dictionary d = dictionary_.removeObjectForKey(object);
    return d.isSameAs(dictionary_) ? *this : FImmutableSortedSet(std::move(d));
  }

  // Smallest / largest member, nullptr when empty.
  const K* firstObject() const { return dictionary_.minKey(); }
  const K* lastObject() const { return dictionary_.maxKey(); }
  // The member just before `member`, nullptr when it is the first.
  const K* predecessorEntry(const K& member) const { return dictionary_.getPredecessorKey(member); }

  size_t count() const { return static_cast<size_t>(dictionary_.count()); }
  bool isEmpty() const { return dictionary_.isEmpty(); }

  // block(const K&, bool* stop), ascending; ends after the call that sets
  // *stop.
  template <class F>
  void enumerateObjectsUsingBlock(F&& block) const {
    enumerateObjectsReverse(false, block);
  }
  template <class F>
  void enumerateObjectsReverse(bool reverse, F&& block) const {
    dictionary_.enumerateKeysAndObjectsReverse(
        reverse, [&](const K& k, const std::monostate&, bool* stop) { block(k, stop); });
  }

  // Ascending.
  Enumerator objectEnumerator() const { return dictionary_.keyEnumerator(); }

  // "FImmutableSortedSet ( a, b )".
  std::string description() const {
    std::string s = "FImmutableSortedSet ( ";
    bool first = true;
    enumerateObjectsUsingBlock([&](const K& k, bool*) {
      if (!first) s += ", ";
      first = false;
      s += FObjectTraits<K>::description(k);
    });
    return s + " )";
  }

  const Dictionary& dictionary() const { return dictionary_; }
  bool isSameAs(const FImmutableSortedSet& other) const {
    return dictionary_.isSameAs(other.dictionary_);
  }

 private:
  Dictionary dictionary_;
};
