/*
 * Exercises an immutable tree whose nodes may hold a value and have children keyed by path piece.
 * Changes return a new tree, so the tests keep older trees and check that they still answer as
 * before. The cases cover setting, removing and grafting, searches along a path, walks and folds
 * over the whole tree, and equality. The last test runs random changes against a flat map and
 * checks after each step that no empty node is left below the root.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Rudivoze/Database/utilities/FImmutableTree.h"

namespace {

using Tree = FImmutableTree<std::string>;

FPath p(const char* s) {
  return FPath(s);
}
std::string str(const FPathPtr& path) {
  return path->toString();
}

// Every (path, value) of a tree in forEach order.
std::vector<std::pair<std::string, std::string>> entries(const Tree& t) {
  std::vector<std::pair<std::string, std::string>> out;
  t.forEach([&](const FPathPtr& path, const std::string& v) { out.emplace_back(str(path), v); });
  return out;
}

// No node below the root is empty after removes and grafts.
bool hasEmptyChild(const Tree& t) {
  bool found = false;
  // Stopping as soon as found is true matters: a later sibling that is not empty would otherwise
  // overwrite it with false.
  t.children().enumerateKeysAndObjectsUsingBlock(
      [&](const std::string&, const Tree& c, bool* stop) {
        *stop = found = c.isEmpty() || hasEmptyChild(c);
      });
  return found;
}

TEST(FImmutableTreeTest, SetAndRemoveValues) {
  // Setting a deep value creates the nodes on the way, so /a exists but has no value of its own.
  Tree t = Tree().setValue("v", p("/a/b"));
  EXPECT_EQ(t.value(), nullptr);
  const Tree* a = t.children().get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->value(), nullptr);
  EXPECT_EQ(*a->children().get("b")->value(), "v");
  EXPECT_EQ(*t.valueAtPath(p("/a/b")), "v");
  EXPECT_EQ(t.valueAtPath(p("/a")), nullptr);
  // A path that runs on below a leaf gives null, not the value of the deepest node reached.
  EXPECT_EQ(t.valueAtPath(p("/a/b/c/d")), nullptr);
  EXPECT_EQ(t.valueAtPath(p("/x/y")), nullptr);

  // /a/b held the sole value, so its removal also prunes /a, which has neither value nor children
  // left. The root then has the shared empty children map.
  Tree removed = t.removeValueAtPath(p("/a/b"));
  EXPECT_TRUE(removed.isEmpty());
  EXPECT_TRUE(removed.children().isSameAs(Tree::emptyChildren()));

  // Removing a value that has children keeps the children.
  Tree both = t.setValue("top", p("/a"));
  Tree cleared = both.removeValueAtPath(p("/a"));
  EXPECT_EQ(cleared.valueAtPath(p("/a")), nullptr);
  EXPECT_EQ(*cleared.valueAtPath(p("/a/b")), "v");
  // The tree that the removal started from still has its value at /a.
  EXPECT_EQ(*both.valueAtPath(p("/a")), "top");

  // A path that leaves the tree leaves it as it is.
  Tree same = both.removeValueAtPath(p("/a/x/y"));
  EXPECT_TRUE(same.children().isSameAs(both.children()));

  // The root value lives at the empty path.
  Tree root = both.setValue("root", p(""));
  EXPECT_EQ(*root.valueAtPath(p("/")), "root");
  EXPECT_TRUE(root.children().isSameAs(both.children()));
}

TEST(FImmutableTreeTest, NilValuesAreAbsent) {
  using Shared = FImmutableTree<std::shared_ptr<const int>>;
  // A null shared_ptr counts as no value, so the lookup gives null instead of a pointer to a null
  // pointer.
  Shared t = Shared(std::make_shared<const int>(1)).setValue(nullptr, p("/a"));
  EXPECT_EQ(t.valueAtPath(p("/a")), nullptr);
  EXPECT_FALSE(t.isEmpty());
  // setValue does not prune: the node stays, empty.
  EXPECT_TRUE(t.children().get("a")->isEmpty());
  Shared nil(nullptr);
  EXPECT_TRUE(nil.isEmpty());
  t = t.setValue(std::make_shared<const int>(2), p("/b"));
  // The first dereference follows the pointer that valueAtPath returns, the second the stored
  // shared_ptr.
  EXPECT_EQ(**t.valueAtPath(p("/b")), 2);
}

TEST(FImmutableTreeTest, RootMostAndLeafMostSearches) {
  Tree t = Tree().setValue("root", p("/")).setValue("a", p("/a")).setValue("ab", p("/a/b"));
  // The search starts at the root and takes the first value it meets, so the missing /a/b/c does
  // not matter here.
  auto found = t.findRootMostValueAndPath(p("/a/b/c"));
  ASSERT_TRUE(found);
  EXPECT_EQ(str(found->path), "/");
  EXPECT_EQ(found->value, "root");

  // With the root value gone, the next value down the path, at /a, becomes the root-most one.
  Tree noRoot = t.removeValueAtPath(p("/"));
  found = noRoot.findRootMostValueAndPath(p("/a/b"));
  ASSERT_TRUE(found);
  EXPECT_EQ(str(found->path), "/a");
  EXPECT_EQ(found->value, "a");
  found =
      noRoot.findRootMostMatchingPath(p("/a/b"), [](const std::string& v) { return v == "ab"; });
  ASSERT_TRUE(found);
  EXPECT_EQ(str(found->path), "/a/b");
  // The walk leaves the tree at x. The value at /a does not count, because it does not lie on the
  // path /x/a.
  EXPECT_FALSE(noRoot.findRootMostValueAndPath(p("/x/a")));
  // Here /a exists without a value and has no child c, so nothing is found; the value at /a/b is
  // off the path.
  EXPECT_FALSE(Tree().setValue("deep", p("/a/b")).findRootMostValueAndPath(p("/a/c")));

  EXPECT_EQ(*t.rootMostValueOnPath(p("/a/b")), "root");
  EXPECT_EQ(*t.rootMostValueOnPath(p("/a/b"), [](const std::string& v) { return v != "root"; }),
            "a");
  EXPECT_EQ(noRoot.rootMostValueOnPath(p("/z")), nullptr);

  // The node at /a has no value here, so a leaf-most search has a gap to bridge.
  Tree sparse = Tree().setValue("root", p("/")).setValue("ab", p("/a/b"));
  EXPECT_EQ(*sparse.leafMostValueOnPath(p("/a/b/c")), "ab");
  // The walk gets as far as /a, finds no value there and falls back to the one at the root.
  EXPECT_EQ(*sparse.leafMostValueOnPath(p("/a/x")), "root");
  EXPECT_EQ(sparse.leafMostValueOnPath(p("/a/b/c"), [](const std::string&) { return false; }),
            nullptr);

  EXPECT_TRUE(sparse.containsValueMatching([](const std::string& v) { return v == "ab"; }));
  EXPECT_FALSE(sparse.containsValueMatching([](const std::string& v) { return v == "zz"; }));
  // The predicate accepts anything, yet an empty tree has no value to offer it.
  EXPECT_FALSE(Tree().containsValueMatching([](const std::string&) { return true; }));
}

TEST(FImmutableTreeTest, SubtreesAndGrafts) {
  Tree t = Tree().setValue("ab", p("/a/b")).setValue("c", p("/c"));
  // Paths in a subtree are relative to its own root, so /a/b is reached as /b.
  EXPECT_EQ(*t.subtreeAtPath(p("/a")).valueAtPath(p("/b")), "ab");
  EXPECT_TRUE(t.subtreeAtPath(p("/a/b/x")).isEmpty());
  EXPECT_TRUE(t.subtreeAtPath(p("")).children().isSameAs(t.children()));

  Tree graft = Tree("g").setValue("gx", p("/x"));
  // The graft takes the place of the node at /a/b: its root value lands there and its /x becomes
  // /a/b/x, while the sibling branch /c is kept.
  Tree grafted = t.setTree(graft, p("/a/b"));
  EXPECT_EQ(*grafted.valueAtPath(p("/a/b")), "g");
  EXPECT_EQ(*grafted.valueAtPath(p("/a/b/x")), "gx");
  EXPECT_EQ(*grafted.valueAtPath(p("/c")), "c");
  // Grafting an empty tree prunes the branch.
  Tree pruned = t.setTree(Tree(), p("/a/b"));
  // /a had b as its one child and no value, so it goes together with b.
  EXPECT_EQ(pruned.children().get("a"), nullptr);
  EXPECT_FALSE(hasEmptyChild(pruned));
  // At the empty path the graft replaces the whole tree, so the old /c is gone too.
  EXPECT_TRUE(t.setTree(graft, p("")) == graft);
}

TEST(FImmutableTreeTest, WalksAlongAPath) {
  Tree t = Tree().setValue("root", p("/")).setValue("a", p("/a")).setValue("ab", p("/a/b"));
  std::vector<std::string> seen;
  // The block returns false at /a, so the walk ends there: that path is returned and /a/b is not
  // visited.
  auto stoppedAt =
      t.forEachOnPathWhileBlock(p("/a/b"), [&](const FPathPtr& at, const std::string& v) {
        seen.push_back(str(at) + "=" + v);
        return v != "a";
      });
  EXPECT_EQ(str(stoppedAt), "/a");
  EXPECT_EQ(seen, (std::vector<std::string>{"/=root", "/a=a"}));
  // When the path leaves the tree, the result is the last node that exists, here /a, even though
  // the block never asked to stop.
  EXPECT_EQ(str(t.forEachOnPathWhileBlock(p("/a/x"), [](auto&, auto&) { return true; })), "/a");
  seen.clear();
  EXPECT_EQ(str(t.forEachOnPathWhileBlock(p("/a/b"),
                                          [&](const FPathPtr& at, const std::string&) {
                                            seen.push_back(str(at));
                                            return true;
                                          })),
            "/a/b");
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "/a", "/a/b"}));

  seen.clear();
  // The block sees the values above the target but not the target's own; the node at /a/b comes
  // back as the result instead.
  Tree below = t.forEachOnPathPerformBlock(
      p("/a/b"),
      [&](const FPathPtr& at, const std::string& v) { seen.push_back(str(at) + "=" + v); });
  EXPECT_EQ(seen, (std::vector<std::string>{"/=root", "/a=a"}));
  EXPECT_EQ(*below.value(), "ab");
  EXPECT_TRUE(t.forEachOnPathPerformBlock(p("/q/r"), [](auto&, auto&) {}).isEmpty());

  // The first non-empty optional ends the search. The root gives none, then /a gives its path plus
  // its value: "/a" + "a" = "/aa".
  auto found = t.findOnPath(p("/a/b"), [](const FPathPtr& at, const std::string& v) {
    return v == "root" ? std::optional<std::string>() : std::optional<std::string>(str(at) + v);
  });
  EXPECT_EQ(found, "/aa");
  auto none = t.findOnPath(
      p("/a/b"), [](const FPathPtr&, const std::string&) { return std::optional<int>(); });
  EXPECT_FALSE(none);
}

TEST(FImmutableTreeTest, VisitsInStringOrderDescendantsFirst) {
  Tree t = Tree("root")
               .setValue("a", p("/a"))
               .setValue("b", p("/b"))
               .setValue("9", p("/9"))
               .setValue("10", p("/10"))
               .setValue("ax", p("/a/x"));
  // Children go in string order, which puts "10" before "9", and a node's own value follows those
  // of its descendants, so the root comes last.
  EXPECT_EQ(
      entries(t),
      (std::vector<std::pair<std::string, std::string>>{
          {"/10", "10"}, {"/9", "9"}, {"/a/x", "ax"}, {"/a", "a"}, {"/b", "b"}, {"/", "root"}}));
  std::vector<std::string> children;
  Tree withEmpty = t.setValue(std::nullopt, p("/b"));
  withEmpty.forEachChild(
      [&](const std::string& piece, const std::string&) { children.push_back(piece); });
  // b still exists as a node but has no value, so forEachChild passes over it.
  EXPECT_EQ(children, (std::vector<std::string>{"10", "9", "a"}));

  // Fold: count the values under every node.
  auto counts = t.foldWithBlock<std::optional<int>>(
      [](const FPathPtr&, const std::string* v, std::map<std::string, std::optional<int>>& below) {
        // below holds the results of the direct children. /a gives 1 + 1 = 2 with its child x, and
        // the root gives 1 + 1 + 1 + 2 + 1 = 6.
        int n = v ? 1 : 0;
        for (auto& [piece, c] : below) n += *c;
        return std::optional<int>(n);
      });
  EXPECT_EQ(counts, 6);
  std::vector<std::string> folded;
  Tree()
      .setValue("x", p("/a/b"))
      .foldWithBlock<std::optional<int>>(
          [&](const FPathPtr& at, const std::string* v,
              std::map<std::string, std::optional<int>>& below) -> std::optional<int> {
            folded.push_back(str(at) + (v ? "=" + *v : "") + " " + std::to_string(below.size()));
            return std::nullopt;  // nil results leave the child out of its parent's map
          });
  // Each entry ends with the size of the map the block received. It is 0 even for /a and /, which
  // have a child, because that child returned nullopt.
  EXPECT_EQ(folded, (std::vector<std::string>{"/a/b=x 0", "/a 0", "/ 0"}));
}

TEST(FImmutableTreeTest, EqualityHashAndDescription) {
  Tree t = Tree("r").setValue("a", p("/a")).setValue(std::nullopt, p("/b"));
  // The node b, set without a value, is not pruned and so shows up as <nil>.
  EXPECT_EQ(t.description(), "FImmutableTree { value=r, children={ a=a b=<nil> } }");
  EXPECT_EQ(t.debugDescription(), t.description());
  EXPECT_EQ(Tree().description(), "FImmutableTree { value=<nil>, children={ } }");
  EXPECT_FALSE(Tree("x") == Tree());
  EXPECT_FALSE(Tree("x") == Tree("y"));
  EXPECT_TRUE(Tree() == Tree::empty());
}

// Random sets and removes checked against a flat map of path -> value; the
// pruning invariant holds, and a tree rebuilt from the map in another order
// is equal with the same hash, whatever the forms of the children maps.
TEST(FImmutableTreeTest, RandomChangesAgreeWithAFlatModel) {
  std::mt19937 rng(3);
  const char* pieces[] = {"a", "b", "c", "10", "9"};
  // 30 first-level pieces so that the root's children cross the 25/26 line.
  auto randomPath = [&] {
    // The first piece is followed by zero to two more, so paths have one to three pieces and often
    // share a prefix.
    std::string s = "/k" + std::to_string(rng() % 30);
    for (int depth = rng() % 3; depth > 0; --depth) s += std::string("/") + pieces[rng() % 5];
    return s;
  };
  Tree t;
  std::map<std::string, std::string> model;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    std::string path = randomPath();
    // Two steps in three set a value, the third removes one, often at a path that holds none.
    if (rng() % 3) {
      // The step number makes each value unique, so a stale value left by an earlier set cannot
      // pass for the new one.
      std::string v = std::to_string(step);
      t = t.setValue(v, FPath(path));
      model[path] = v;
    } else {
      t = t.removeValueAtPath(FPath(path));
      model.erase(path);
    }
    ASSERT_FALSE(hasEmptyChild(t));
    size_t seen = 0;
    t.forEach([&](const FPathPtr& at, const std::string& v) {
      ++seen;
      // at throws if the tree holds a path that the model lacks. Together with the equal counts
      // below, this shows that both hold the same entries.
      ASSERT_EQ(model.at(str(at)), v);
    });
    ASSERT_EQ(seen, model.size());
    for (int probe = 0; probe < 5; ++probe) {
      std::string q = randomPath();
      const std::string* v = t.valueAtPath(FPath(q));
      auto it = model.find(q);
      // Stored values are step numbers, so "-" can mark a missing value on both sides.
      ASSERT_EQ(v ? *v : "-", it == model.end() ? "-" : it->second);
    }
  }
  // Sets the surviving values in reverse path order, so the nodes are created in another sequence
  // than in t.
  Tree rebuilt;
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    rebuilt = rebuilt.setValue(it->second, FPath(it->first));
  }
  EXPECT_TRUE(rebuilt == t);
  EXPECT_EQ(rebuilt.hash(), t.hash());
  EXPECT_FALSE(rebuilt.removeValueAtPath(FPath(model.begin()->first)) == t);
}

}  // namespace
