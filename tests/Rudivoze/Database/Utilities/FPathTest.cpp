/*
 * Checks FPath as a list of keys: parsing, stepping, joining, comparing, hashing and taking one
 * path out of another. popFront() keeps the piece list and only moves the start index, pieceNum(),
 * forward. Two tests therefore run a popped path through the other methods, to show that pieces
 * before its start never leak into a result.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Rudivoze/Database/Utilities/FPath.h"
#include "os/foundation/Error.h"

namespace {

FPathPtr P(const char* s) {
  return FPath::pathWithString(s);
}

TEST(FPathTest, ParsingDropsEmptyPieces) {
  for (const char* text : {"", "/", "///"}) {
    auto p = P(text);
    EXPECT_TRUE(p->isEmpty()) << text;
    EXPECT_EQ(p->toString(), "/");
    EXPECT_EQ(p->toStringWithTrailingSlash(), "/");
    EXPECT_EQ(p->wireFormat(), "/");
    // The root has no front, back or parent and answers null for each, so a caller climbing
    // through parent() must test for null.
    EXPECT_EQ(p->getFront(), nullptr);
    EXPECT_EQ(p->getBack(), nullptr);
    EXPECT_EQ(p->parent(), nullptr);
  }
  auto p = P("/a//b/");
  EXPECT_EQ(p->length(), 2u);
  EXPECT_EQ(p->toString(), "/a/b");
  EXPECT_EQ(p->toStringWithTrailingSlash(), "/a/b/");
  // The wire format has no leading slash, except that the root is still written as a single slash.
  EXPECT_EQ(p->wireFormat(), "a/b");
  EXPECT_EQ(*p->getFront(), "a");
  EXPECT_EQ(*p->getBack(), "b");
  EXPECT_EQ(p->description(), "/a/b");
}

TEST(FPathTest, PopFrontSharesPiecesAndStopsAtEmpty) {
  auto p = P("/a/b");
  auto b = p->popFront();
  EXPECT_EQ(b->toString(), "/b");
  // The popped path still holds both pieces, a and b, and merely starts one further on.
  EXPECT_EQ(b->pieces(), p->pieces());
  auto e = b->popFront();
  EXPECT_TRUE(e->isEmpty());
  // Popping an empty path must not push the index past the end of the shared list, so pieceNum()
  // stays where it was.
  auto e2 = e->popFront();
  EXPECT_TRUE(e2->isEmpty());
  EXPECT_EQ(e2->pieceNum(), e->pieceNum());
  EXPECT_TRUE(e2->isEqual(*FPath::empty()));
}

TEST(FPathTest, ParentChildAndChildFromString) {
  EXPECT_EQ(P("/a/b")->parent()->toString(), "/a");
  EXPECT_TRUE(P("/a")->parent()->isEmpty());
  // The popped path reads /a/b but its list still begins with x. Its parent must be /a, not /x/a,
  // and is built on a list of its own that starts at 0.
  auto popped = P("/x/a/b")->popFront();
  auto parent = popped->parent();
  EXPECT_EQ(parent->toString(), "/a");
  EXPECT_EQ(parent->pieceNum(), 0);
  EXPECT_EQ(P("/a")->childFromString("x//y/")->toString(), "/a/x/y");
  EXPECT_EQ(P("/a")->childFromString("")->toString(), "/a");
  EXPECT_EQ(FPath::empty()->child(*P("/a"))->toString(), "/a");
  EXPECT_EQ(popped->child(*P("c/d"))->toString(), "/a/b/c/d");
}

TEST(FPathTest, Contains) {
  EXPECT_TRUE(FPath::empty()->contains(*P("/a")));
  EXPECT_TRUE(P("/a")->contains(*P("/a")));
  EXPECT_TRUE(P("/a")->contains(*P("/a/b")));
  EXPECT_FALSE(P("/a/b")->contains(*P("/a")));
  // Paths are matched piece by piece, not as text, so a is no prefix of ab.
  EXPECT_FALSE(P("/a")->contains(*P("/ab")));
  EXPECT_FALSE(P("/a")->contains(*P("/b/a")));
}

// The first differing piece decides: /b against /a/z gives 1 although it is shorter. If one path
// runs out first, it sorts first. Integer keys go by value and before other keys, so 5 comes
// before 10, 10 before a, and /2/z before /10.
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
    EXPECT_EQ(P(c.a)->compare(*P(c.b)), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(FPathTest, EqualityAndHashIgnoreSharing) {
  auto popped = P("/x/a/b")->popFront();
  auto plain = P("a/b");
  EXPECT_TRUE(popped->isEqual(*plain));
  EXPECT_EQ(popped->hash(), plain->hash());
  EXPECT_FALSE(P("/a/b")->isEqual(*P("/a")));
  EXPECT_EQ(FPath::empty()->hash(), 0u);
  // The set holds pointers, but its hash and equality look at the paths, so a separately parsed
  // a/b finds the popped one.
  std::unordered_set<FPathPtr, FPathPtrHash, FPathPtrEqual> set{popped};
  EXPECT_EQ(set.count(plain), 1u);
}

TEST(FPathTest, EnumerateStopsAfterFlag) {
  std::vector<std::string> seen;
  P("/a/b/c")->enumerateComponentsUsingBlock([&](const std::string& piece, bool* stop) {
    seen.push_back(piece);
    // The flag is looked at after the block returns: b is still recorded and c is not visited.
    if (piece == "b") *stop = true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(FPathTest, RelativePath) {
  EXPECT_EQ(FPath::relativePathFrom(P("/a"), P("/a/b/c"))->toString(), "/b/c");
  auto inner = P("/q/r");
  // An empty outer path cuts nothing off, so the same object comes back; the check compares
  // pointers.
  EXPECT_EQ(FPath::relativePathFrom(FPath::empty(), inner), inner);
  EXPECT_TRUE(FPath::relativePathFrom(P("/a/b"), P("/a/b"))->isEmpty());
  // Common leading pieces are dropped before the mismatch is reported, so the message names the
  // rests /c and /b, not the full paths.
  try {
    FPath::relativePathFrom(P("/a/b"), P("/a/c"));
    FAIL() << "expected an exception";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), "RudivozeDatabaseInternalError");
    EXPECT_EQ(e.reason(), "innerPath (/c) is not within outerPath (/b)");
  }
  try {
    // Here the inner path runs out first, so its rest is the empty path, shown as a slash.
    FPath::relativePathFrom(P("/a/b"), P("/a"));
    FAIL() << "expected an exception";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.reason(), "innerPath (/) is not within outerPath (/b)");
  }
}

}  // namespace
