// FArraySortedDictionary: storage of the small form of
// FImmutableSortedDictionary: keys and values in two parallel arrays, scanned
// linearly and copied on every change (unless the change holds the only
// reference, in which case nobody could see the copy and it is skipped).
// Both arrays live in one allocation after a small header. Callers use the
// dictionary, never this type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "Rudivoze/Database/collections/FObjectTraits.h"

template <class K, class V>
class FArraySortedDictionary {
 public:
  static constexpr int64_t kNotFound = INT64_MAX;

  std::atomic<int32_t> refs{1};

  int32_t size() const { return size_; }
  K* keys() { return reinterpret_cast<K*>(reinterpret_cast<char*>(this) + keysOffset()); }
  const K* keys() const { return const_cast<FArraySortedDictionary*>(this)->keys(); }
  V* values() {
    return reinterpret_cast<V*>(reinterpret_cast<char*>(this) + valuesOffset(capacity_));
  }
  const V* values() const { return const_cast<FArraySortedDictionary*>(this)->values(); }

  using Ref = fcollections::Ref<FArraySortedDictionary>;

  // An empty array with room for `capacity` entries.
  static Ref create(int32_t capacity) {
    void* p = ::operator new(valuesOffset(capacity) + sizeof(V) * capacity);
    return Ref(new (p) FArraySortedDictionary(capacity));
  }
  // A copy of `from` with room for `extra` more entries, leaving out entry
  // `skip` (-1 for none).
  static Ref copy(const FArraySortedDictionary& from, int32_t extra, int32_t skip = -1) {
    Ref a = create(from.size_ + extra);
    for (int32_t i = 0; i < from.size_; ++i) {
      if (i != skip) a->append(from.keys()[i], from.values()[i]);
    }
    return a;
  }

  template <class KK, class VV>
  void append(KK&& key, VV&& value) {
    new (keys() + size_) K(std::forward<KK>(key));
    new (values() + size_) V(std::forward<VV>(value));
    ++size_;
  }
  // Inserts at `at`; needs a free slot.
  void insertAt(int32_t at, K&& key, V&& value) {
    append(std::move(key), std::move(value));
    for (int32_t i = size_ - 1; i > at; --i) {
      std::swap(keys()[i], keys()[i - 1]);
      std::swap(values()[i], values()[i - 1]);
    }
  }
  void removeAt(int32_t at) {
    for (int32_t i = at; i + 1 < size_; ++i) {
      std::swap(keys()[i], keys()[i + 1]);
      std::swap(values()[i], values()[i + 1]);
    }
    --size_;
    keys()[size_].~K();
    values()[size_].~V();
  }
  bool hasRoom() const { return size_ < capacity_; }

  // Index of the first key not before `key` (the count when there is none);
  // `*found` tells whether that key is `key` itself. A nil key is never
  // found. The keys being strictly ascending, a binary search finds what a
  // scan from the front would, with fewer comparisons.
  template <class C>
  int32_t search(const K& key, const C& cmp, bool* found) const {
    *found = false;
    if (FObjectTraits<K>::isNil(key)) return size_;
    const K* k = keys();
    int32_t lo = 0, hi = size_;
    while (lo < hi) {
      int32_t mid = (lo + hi) / 2;
      int c = cmp(k[mid], key);
      if (c < 0) {
        lo = mid + 1;
      } else if (c > 0) {
        hi = mid;
      } else {
        *found = true;
        return mid;
      }
    }
    return lo;
  }

  // Index of the key, or kNotFound.
  template <class C>
  int64_t findKey(const K& key, const C& cmp) const {
    bool found;
    int32_t i = search(key, cmp, &found);
    return found ? i : kNotFound;
  }
  // Index of the first key not before `key`; the count when there is none.
  template <class C>
  int64_t findInsertPositionForKey(const K& key, const C& cmp) const {
    bool found;
    return search(key, cmp, &found);
  }

  ~FArraySortedDictionary() {
    for (int32_t i = 0; i < size_; ++i) {
      keys()[i].~K();
      values()[i].~V();
    }
  }
  static void operator delete(void* p) { ::operator delete(p); }

 private:
  explicit FArraySortedDictionary(int32_t capacity) : capacity_(capacity) {}
  FArraySortedDictionary(const FArraySortedDictionary&) = delete;

  static constexpr size_t roundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
  static size_t keysOffset() { return roundUp(sizeof(FArraySortedDictionary), alignof(K)); }
  static size_t valuesOffset(int32_t capacity) {
    return roundUp(keysOffset() + sizeof(K) * capacity, alignof(V));
  }
  static_assert(alignof(K) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
                alignof(V) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  int32_t size_ = 0;
  int32_t capacity_;
};
