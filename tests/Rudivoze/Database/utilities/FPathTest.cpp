/*
 * Checks how paths are parsed, cut, joined, compared and hashed. A path is a list of pieces plus a
 * start index, so dropping the front piece only moves the index; several tests therefore build a
 * path by popping and check that the hidden front piece does not leak into the parent, child,
 * equality or hash. Failure texts are compared literally, so a changed message in relativePathFrom
 * breaks its test.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Error.h"

namespace {

FPathPtr path(const char* s) {
  return FPath::pathWithString(s);
}

TEST(FPathTest, ParsingDropsEmptyPieces) {
  for (const char* text : {"", "/", "///"}) {
    auto p = path(text);
    EXPECT_TRUE(p->isEmpty()) << text;
    EXPECT_EQ(p->toString(), "/");
    EXPECT_EQ(p->toStringWithTrailingSlash(), "/");
    EXPECT_EQ(p->wireFormat(), "/");
    EXPECT_EQ(p->getFront(), nullptr);
    EXPECT_EQ(p->getBack(), nullptr);
    EXPECT_EQ(p->parent(), nullptr);
  }
  auto p = path("/a//b/");
  EXPECT_EQ(p->length(), 2u);
  EXPECT_EQ(p->toString(), "/a/b");
  EXPECT_EQ(p->toStringWithTrailingSlash(), "/a/b/");
  EXPECT_EQ(p->wireFormat(), "a/b");
  EXPECT_EQ(*p->getFront(), "a");
  EXPECT_EQ(*p->getBack(), "b");
  EXPECT_EQ(p->description(), "/a/b");
}

TEST(FPathTest, PopFrontSharesPiecesAndStopsAtEmpty) {
  auto p = path("/a/b");
  auto b = p->popFront();
  EXPECT_EQ(b->toString(), "/b");
  // The popped path still holds both pieces; just its start index has moved on.
  EXPECT_EQ(b->pieces(), p->pieces());
  auto e = b->popFront();
  EXPECT_TRUE(e->isEmpty());
  auto e2 = e->popFront();
  EXPECT_TRUE(e2->isEmpty());
  // Popping an empty path must not push the index past the end of the pieces.
  EXPECT_EQ(e2->pieceNum(), e->pieceNum());
  EXPECT_TRUE(e2->isEqual(*FPath::empty()));
}

TEST(FPathTest, ParentChildAndChildFromString) {
  EXPECT_EQ(path("/a/b")->parent()->toString(), "/a");
  EXPECT_TRUE(path("/a")->parent()->isEmpty());
  auto popped = path("/x/a/b")->popFront();
  auto parent = popped->parent();
  EXPECT_EQ(parent->toString(), "/a");
  // popped starts at index 1, behind x. Its parent is built from the visible pieces alone and so
  // starts at 0 again.
  EXPECT_EQ(parent->pieceNum(), 0);
  EXPECT_EQ(path("/a")->childFromString("x//y/")->toString(), "/a/x/y");
  EXPECT_EQ(path("/a")->childFromString("")->toString(), "/a");
  EXPECT_EQ(FPath::empty()->child(*path("/a"))->toString(), "/a");
  EXPECT_EQ(popped->child(*path("c/d"))->toString(), "/a/b/c/d");
}

TEST(FPathTest, Contains) {
  EXPECT_TRUE(FPath::empty()->contains(*path("/a")));
  EXPECT_TRUE(path("/a")->contains(*path("/a")));
  EXPECT_TRUE(path("/a")->contains(*path("/a/b")));
  EXPECT_FALSE(path("/a/b")->contains(*path("/a")));
  // Whole pieces are compared, so "ab" is not inside "a" although the text begins the same.
  EXPECT_FALSE(path("/a")->contains(*path("/ab")));
  EXPECT_FALSE(path("/a")->contains(*path("/b/a")));
}

// The first differing piece decides, and a path sorts before its own descendants. Pieces that are
// integers compare as numbers and come before text: 5 is below 10, and 10 is below a, so "/2/z" is
// below "/10" whatever follows the 2.
TEST(FPathTest, CompareUsesKeyOrder) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"/a", "/a/b", -1},  {"/b", "/a/z", 1},   {"/5", "/10", -1}, {"/10", "/a", -1},
      {"/2/z", "/10", -1}, {"/a/b", "/a/b", 0}, {"/", "/a", -1},   {"/a", "/", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path(c.a)->compare(*path(c.b)), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(FPathTest, EqualityAndHashIgnoreSharing) {
  auto popped = path("/x/a/b")->popFront();
  auto plain = path("a/b");
  EXPECT_TRUE(popped->isEqual(*plain));
  EXPECT_EQ(popped->hash(), plain->hash());
  EXPECT_FALSE(path("/a/b")->isEqual(*path("/a")));
  EXPECT_EQ(FPath::empty()->hash(), 0u);
  // The set holds shared pointers, but the two functors hash and compare the paths behind them, so
  // a different object with equal pieces is found.
  std::unordered_set<FPathPtr, FPathPtrHash, FPathPtrEqual> set{popped};
  EXPECT_EQ(set.count(plain), 1u);
}

TEST(FPathTest, EnumerateStopsAfterFlag) {
  std::vector<std::string> seen;
  path("/a/b/c")->enumerateComponentsUsingBlock([&](const std::string& piece, bool* stop) {
    seen.push_back(piece);
    // The flag takes effect after the current piece: b is still recorded, c is not reached.
    if (piece == "b") *stop = true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(FPathTest, RelativePath) {
  EXPECT_EQ(FPath::relativePathFrom(path("/a"), path("/a/b/c"))->toString(), "/b/c");
  auto inner = path("/q/r");
  // Compares pointers: with an empty outer path the inner path itself comes back, not a copy.
  EXPECT_EQ(FPath::relativePathFrom(FPath::empty(), inner), inner);
  EXPECT_TRUE(FPath::relativePathFrom(path("/a/b"), path("/a/b"))->isEmpty());
  try {
    FPath::relativePathFrom(path("/a/b"), path("/a/c"));
    FAIL() << "expected an exception";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), "RudivozeDatabaseInternalError");
    // The common piece a has been taken off both paths by the time they differ, so the message
    // shows what is left, /c and /b.
    EXPECT_EQ(e.reason(), "innerPath (/c) is not within outerPath (/b)");
  }
  try {
    FPath::relativePathFrom(path("/a/b"), path("/a"));
    FAIL() << "expected an exception";
  } catch (const os::Exception& e) {
    // Here the inner path runs out first and is shown as "/".
    EXPECT_EQ(e.reason(), "innerPath (/) is not within outerPath (/b)");
  }
}

}  // namespace
