// Shared plumbing of the persistent collections: how a key or value is
// compared for equality, hashed, printed and tested for "nil"; the intrusive
// reference and the per-thread block cache of their internal nodes.
//
// What a caller may rely on:
//  - FObjectTraits<T> picks, in this order: a member isEqual(const T&) /
//    integral hash() / description(); for std::shared_ptr<U> and
//    std::optional<U>, the same object or the contents compared (null is nil,
//    hashes 0 and prints "<nil>"); otherwise operator==, std::hash (0 when
//    there is none) and a plain rendering of strings and numbers.
//    Specialise it for a type that offers none of these.
//  - Only shared_ptr and optional can be nil; a nil key is never found in a
//    collection.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

template <class T>
struct FObjectTraits {
  static bool equal(const T& a, const T& b) {
    if constexpr (requires { a.isEqual(b); }) {
      return a.isEqual(b);
    } else {
      return a == b;
    }
  }
  static uint64_t hash(const T& a) {
    if constexpr (requires {
                    { a.hash() } -> std::convertible_to<uint64_t>;
                  }) {
      return static_cast<uint64_t>(a.hash());
    } else if constexpr (requires { std::hash<T>{}(a); }) {
      return static_cast<uint64_t>(std::hash<T>{}(a));
    } else {
      return 0;  // consistent with any equality, if slow for hashed containers
    }
  }
  static std::string description(const T& a) {
    if constexpr (requires { a.description(); }) {
      return std::string(a.description());
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(a));
    } else if constexpr (std::is_same_v<T, bool>) {
      return a ? "1" : "0";
    } else if constexpr (std::is_arithmetic_v<T>) {
      return std::to_string(a);
    } else {
      return "<object>";
    }
  }
  static bool isNil(const T&) { return false; }
};

template <class U>
struct FObjectTraits<std::shared_ptr<U>> {
  using T = std::shared_ptr<U>;
  using Pointee = std::remove_const_t<U>;
  static bool equal(const T& a, const T& b) {
    return a == b || (a && b && FObjectTraits<Pointee>::equal(*a, *b));
  }
  static uint64_t hash(const T& a) { return a ? FObjectTraits<Pointee>::hash(*a) : 0; }
  static std::string description(const T& a) {
    return a ? FObjectTraits<Pointee>::description(*a) : "<nil>";
  }
  static bool isNil(const T& a) { return !a; }
};

template <class U>
struct FObjectTraits<std::optional<U>> {
  using T = std::optional<U>;
  static bool equal(const T& a, const T& b) {
    return a.has_value() == b.has_value() && (!a || FObjectTraits<U>::equal(*a, *b));
  }
  static uint64_t hash(const T& a) { return a ? FObjectTraits<U>::hash(*a) : 0; }
  static std::string description(const T& a) {
    return a ? FObjectTraits<U>::description(*a) : "<nil>";
  }
  static bool isNil(const T& a) { return !a; }
};

template <>
struct FObjectTraits<std::monostate> {
  static bool equal(std::monostate, std::monostate) { return true; }
  static uint64_t hash(std::monostate) { return 0; }
  static std::string description(std::monostate) { return "<null>"; }
  static bool isNil(std::monostate) { return false; }
};

namespace fcollections {

// Owning reference to an object with an intrusive `refs` counter that starts
// at 1. unique() tells the one case where changing the object in place is
// invisible to everybody else: the caller holds the only reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopt) : p_(adopt) {}
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(const Ref& o) {
    if (o.p_) o.p_->refs.fetch_add(1, std::memory_order_relaxed);
    Ref(o.p_).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }
  ~Ref() {
    // Holding the only reference, nobody can take another one meanwhile: the
    // locked decrement (the cost of freeing a fresh node) can be skipped.
    if (p_ && (p_->refs.load(std::memory_order_acquire) == 1 ||
               p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
      delete p_;
    }
  }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool unique() const { return p_->refs.load(std::memory_order_acquire) == 1; }

 private:
  T* p_ = nullptr;
};

// A per-thread cache of freed blocks of one size, in front of the global
// allocator: persistent updates allocate and free a handful of equal-sized
// nodes each time. A block may be freed on another thread than the one that
// took it; it then joins that thread's cache. Each thread keeps at most
// kMaxCached blocks per size and frees them when it ends.
#if defined(__SANITIZE_ADDRESS__)
#define FCOLLECTIONS_BLOCK_CACHE 0  // let AddressSanitizer see every node's lifetime
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FCOLLECTIONS_BLOCK_CACHE 0
#endif
#endif
#ifndef FCOLLECTIONS_BLOCK_CACHE
#define FCOLLECTIONS_BLOCK_CACHE 1
#endif

template <size_t Size>
class BlockCache {
 public:
  static void* allocate() {
    if (!FCOLLECTIONS_BLOCK_CACHE) return ::operator new(Size);
    BlockCache& c = local();
    if (Free* f = c.head_) {
      c.head_ = f->next;
      --c.count_;
      return f;
    }
    return ::operator new(Size);
  }
  static void release(void* p) {
    if (!FCOLLECTIONS_BLOCK_CACHE) return ::operator delete(p);
    BlockCache& c = local();
    if (c.count_ < kMaxCached && !c.dead_) {
      auto* f = static_cast<Free*>(p);
      f->next = c.head_;
      c.head_ = f;
      ++c.count_;
    } else {
      ::operator delete(p);
    }
  }
  // Runs when the thread ends. A node freed after that by another
  // thread-local object of the same thread goes straight to the allocator.
  ~BlockCache() {
    dead_ = true;
    while (Free* f = head_) {
      head_ = f->next;
      ::operator delete(f);
    }
  }

 private:
  struct Free {
    Free* next;
  };
  static_assert(Size >= sizeof(Free));
  static constexpr size_t kMaxCached = 1024;
  static BlockCache& local() {
    thread_local BlockCache cache;
    return cache;
  }
  Free* head_ = nullptr;
  size_t count_ = 0;
  bool dead_ = false;
};

// Makes `r` the only reference to its object, copying the object when it is
// shared, and answers the object, now safe to change.
template <class T>
T* own(Ref<T>& r) {
  if (!r.unique()) r = Ref<T>(new T(*r));
  return r.get();
}

// Raisers shared by every instantiation (kept out of line).
[[noreturn]] void raiseSameOrdering();
[[noreturn]] void raiseArrayPredecessor();
[[noreturn]] void raiseTreePredecessor(const std::string& keyDescription);
[[noreturn]] void raiseRootRed();
[[noreturn]] void raiseRedRedChild();
[[noreturn]] void raiseRightRed();
[[noreturn]] void raiseBlackDepth(const std::string& valueDescription, bool red, int left,
                                  int right);

}  // namespace fcollections
