// FPath: an immutable location in the database's JSON tree, the sequence of
// child keys ("pieces") from the root down.
//
// What a caller may rely on:
//  - Paths never change after construction and may be shared between threads.
//    They are handed around as FPathPtr (shared_ptr<const FPath>); every
//    operation that would change a path returns a new one.
//  - popFront() shares the pieces array of the receiver (no copy); child(),
//    childFromString() and parent() copy the pieces into a fresh array.
//  - Paths parsed from a string never hold an empty piece ("/a//b/" is a, b).
//    A path made from an explicit array holds whatever it was given; no other
//    validation happens here.
//  - getFront()/getBack() answer nullptr for the empty path; the pointer stays
//    valid as long as the path (or another path sharing its pieces) lives.
//  - compare() orders pieces by the database key order (FUtilities), shorter
//    paths first on a common prefix; isEqual()/hash() depend only on the
//    path's own pieces, so paths serve as map keys (FPathPtrHash/FPathPtrEqual).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class FPath;
using FPathPtr = std::shared_ptr<const FPath>;

class FPath {
 public:
  using Pieces = std::vector<std::string>;
  using PiecesPtr = std::shared_ptr<const Pieces>;

  // A new path parsed from a string (same as the string constructor).
  static FPathPtr pathWithString(std::string_view string);
  // The shared empty (root) path, created once.
  static const FPathPtr& empty();
  // The part of `inner` below `outer`. Raises "RudivozeDatabaseInternalError"
  // when `inner` does not lie within `outer`. When `outer` is empty the
  // answer is `inner` itself (same object).
  static FPathPtr relativePathFrom(const FPathPtr& outer, const FPathPtr& inner);
  static FPathPtr withPieces(Pieces pieces);

  // Splits on "/" and keeps the non-empty parts.
  explicit FPath(std::string_view string);
  // Keeps the given array (no copy) and start index (clamped to its size).
  FPath(PiecesPtr pieces, size_t pieceNum);

  int64_t pieceNum() const { return static_cast<int64_t>(pieceNum_); }
  const PiecesPtr& pieces() const { return pieces_; }

  std::string description() const { return toString(); }
  const std::string* getFront() const;
  size_t length() const { return pieces_->size() - pieceNum_; }
  FPathPtr popFront() const;
  const std::string* getBack() const;
  // "/a/b"; the empty path is "/".
  std::string toString() const { return toStringWithTrailingSlash(false); }
  // "/a/b/"; the empty path is "/".
  std::string toStringWithTrailingSlash() const { return toStringWithTrailingSlash(true); }
  std::string toStringWithTrailingSlash(bool trailingSlash) const;
  // "a/b"; the empty path is "/".
  std::string wireFormat() const;
  // nullptr for the empty path.
  FPathPtr parent() const;
  FPathPtr child(const FPath& other) const;
  FPathPtr childFromString(std::string_view string) const;
  bool isEmpty() const { return pieceNum_ >= pieces_->size(); }
  // True when this path is a prefix of `other` or equal to it.
  bool contains(const FPath& other) const;
  // Front to back; the walk ends after the call that sets *stop.
  void enumerateComponentsUsingBlock(
      const std::function<void(const std::string& piece, bool* stop)>& block) const;
  // -1, 0 or +1.
  int compare(const FPath& other) const;
  bool isEqual(const FPath& other) const;
  size_t hash() const;

  // The i-th piece of this path (0 = front); no bounds check.
  const std::string& pieceAt(size_t i) const { return (*pieces_)[pieceNum_ + i]; }

  friend bool operator==(const FPath& a, const FPath& b) { return a.isEqual(b); }

 private:
  PiecesPtr pieces_;
  size_t pieceNum_ = 0;
};

// Hashing and equality of FPathPtr by content, for unordered containers.
struct FPathPtrHash {
  size_t operator()(const FPathPtr& p) const { return p ? p->hash() : 0; }
};
struct FPathPtrEqual {
  bool operator()(const FPathPtr& a, const FPathPtr& b) const {
    return a == b || (a && b && a->isEqual(*b));
  }
};
// Database path order, for ordered containers.
struct FPathPtrLess {
  bool operator()(const FPathPtr& a, const FPathPtr& b) const { return a->compare(*b) < 0; }
};

template <>
struct std::hash<FPath> {
  size_t operator()(const FPath& p) const { return p.hash(); }
};
