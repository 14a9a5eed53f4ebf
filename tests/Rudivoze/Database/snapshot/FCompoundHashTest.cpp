/*
 * Checks the text that leaves are hashed from, the hashes of whole nodes, and the compound hash
 * that cuts a tree into ranges. A node's hash is built from its children's hashes, while a
 * compound hash walks the leaves in order and gives one hash per range, with the path of the
 * range's last leaf as its post. Small cases spell out the expected text by hand. The last test
 * compares many trees with the results of a python script that reads the same JSON.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FCompoundHash.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/utilities/FStringUtilities.h"
#include "SnapshotTestSupport.h"
#include "os/foundation/Error.h"

namespace {

using snapshot_test::J;
using snapshot_test::N;

// `node` must be a leaf, as the cast is unchecked. `version` selects how string values are
// written.
std::string leafText(const FNodePtr& node, int version) {
  std::string out;
  FSnapshotUtilities::appendHashRepresentationForLeafNode(static_cast<const FLeafNode&>(*node), out,
                                                          version);
  return out;
}

TEST(FNodeHashTest, LeafHashTexts) {
  EXPECT_EQ(leafText(N("\"abc\""), 0), "string:abc");
  // Numbers appear as the 16 hex digits of their IEEE 754 double, sign and exponent first: 1.0 is
  // 3ff0000000000000.
  EXPECT_EQ(leafText(N("1"), 0), "number:3ff0000000000000");
  EXPECT_EQ(leafText(N("true"), 0), "boolean:true");
  EXPECT_EQ(leafText(N("{\".value\": \"x\", \".priority\": 1}"), 0),
            "priority:number:3ff0000000000000:string:x");
  // A quote and a backslash: kept in version 0, escaped and quoted in 1.
  auto tricky = N(R"("a\"b\\c")");
  EXPECT_EQ(leafText(tricky, 0), R"(string:a"b\c)");
  EXPECT_EQ(leafText(tricky, 1), R"(string:"a\"b\\c")");
  // Integers and doubles of the same value hash alike.
  EXPECT_EQ(N("2")->dataHash(), N("2.0")->dataHash());
  // The type name in the text keeps 1 and true apart.
  EXPECT_NE(N("1")->dataHash(), N("true")->dataHash());
}

TEST(FNodeHashTest, ChildrenHashText) {
  // The empty node gives empty text, not the digest of an empty string.
  EXPECT_EQ(FEmptyNode::emptyNode()->dataHash(), "");
  auto node = N("{\"a\": 1}");
  std::string child(node->getImmediateChild("a")->dataHash());
  // A child contributes ":key:hash", so a change in a leaf alters the hash of each node above it.
  EXPECT_EQ(node->dataHash(), FStringUtilities::base64EncodedSha1(":a:" + child));
  EXPECT_EQ(node->dataHash(), node->dataHash());  // cached
}

TEST(FNodeHashTest, ConcurrentFirstUseAgrees) {
  os::Dictionary root;
  for (int i = 0; i < 200; ++i) {
    root["k" + std::to_string(i)] =
        os::Value(os::Dictionary{{"v", os::Value(i)}, {"s", os::Value(std::to_string(i))}});
  }
  // Taken from a separate tree, so that the nodes used in the rounds below have not been hashed
  // yet.
  const std::string expected(FSnapshotUtilities::nodeFrom(os::Value(root))->dataHash());
  for (int round = 0; round < 20; ++round) {
    // A new node for each round: once the hash is cached there is no first use left to race for.
    FNodePtr node = FSnapshotUtilities::nodeFrom(os::Value(root));
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop goes on changing it. Each thread writes only its
      // own slot, and the slots are read after the joins, so no lock is needed.
      threads.emplace_back([&, t] { seen[t] = std::string(node->dataHash()); });
    }
    for (auto& th : threads) th.join();
    for (const auto& s : seen) EXPECT_EQ(s, expected);
  }
}

TEST(FNodeHashTest, PlaceholderCannotBeHashed) {
  auto leaf = std::make_shared<const FLeafNode>(J(R"({".sv": "timestamp"})"));
  try {
    (void)leaf->dataHash();
    // Reached only when dataHash() did not throw.
    FAIL();
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), os::kInvalidArgumentException);
    // rfind with position 0 tests for a prefix; the rest of the reason is left open.
    EXPECT_EQ(e.reason().rfind("Unknown value for hashing: ", 0), 0u) << e.reason();
  }
}

TEST(FCompoundHashTest, SmallNodeGivesOneRange) {
  auto hash = FCompoundHash::fromNode(N("{\"a\": 1}"));
  ASSERT_EQ(hash.posts().size(), 1u);
  EXPECT_EQ(hash.posts()[0]->toString(), "/a");
  // There is one hash more than there are posts; the last, empty one closes the list after the
  // final post.
  ASSERT_EQ(hash.hashes().size(), 2u);
  // The range text puts the quoted key before the leaf's own text and wraps both levels in
  // parentheses.
  EXPECT_EQ(hash.hashes()[0],
            FStringUtilities::base64EncodedSha1("(\"a\":(number:3ff0000000000000))"));
  EXPECT_EQ(hash.hashes()[1], "");

  auto empty = FCompoundHash::fromNode(FEmptyNode::emptyNode());
  EXPECT_TRUE(empty.posts().empty());
  // Even an empty tree has its closing hash, which is why a compound hash with no posts and no
  // hashes is refused below.
  EXPECT_EQ(empty.hashes(), std::vector<std::string>{""});
  EXPECT_THROW(FCompoundHash({}, {}), os::Exception);
}

TEST(FCompoundHashTest, SplitEveryLeafKeepsPriorityWithItsSibling) {
  // With a strategy that splits after every leaf, the ".priority" leaf still
  // shares its range with the next child.
  auto node = N(R"({".priority": 1, "a": 1, "b": 2})");
  // Returning false right after the ".priority" leaf keeps the range open until "a" has been
  // added. The three leaves therefore give two ranges, ending at /a and /b.
  auto hash = FCompoundHash::fromNode(node, [](const FCompoundHashBuilder& b) {
    const std::string* last = b.lastKey();
    return !last || *last != ".priority";
  });
  ASSERT_EQ(hash.posts().size(), 2u);
  EXPECT_EQ(hash.posts()[0]->toString(), "/a");
  EXPECT_EQ(hash.posts()[1]->toString(), "/b");
  // Both leaves are in one text, separated by a comma, with the priority first.
  EXPECT_EQ(hash.hashes()[0],
            FStringUtilities::base64EncodedSha1(
                "(\".priority\":(number:3ff0000000000000),\"a\":(number:3ff0000000000000))"));
  // The second range opens its own parenthesis from the root again; 4000000000000000 is the double
  // 2.0.
  EXPECT_EQ(hash.hashes()[1],
            FStringUtilities::base64EncodedSha1("(\"b\":(number:4000000000000000))"));
}

// Hashes of fixed trees against an independent python implementation of the
// hash rules.
TEST(FCompoundHashTest, MatchesIndependentComputation) {
  // Both sides read the same JSON text (the fixed documents as written here,
  // so that -0.0 keeps its sign).
  std::vector<std::string> texts;
  // Between them the documents cover key order, priorities on leaves and on parents, escapes and
  // non-ASCII text, extreme numbers, sparse arrays, bare leaves and the empty tree.
  for (
      const char* json : {
          R"({"a": 1})",
          R"({"b": "x"})",
          R"({"10": 1, "9": 2, "a": 3, "-1": 4, "01": 5, "A": true, "b": false, "-0": 6, "00": 7})",
          R"({"x": {".value": 1, ".priority": 5}, "y": 2, "z": {".value": "s", ".priority": "p"},
               "w": {".priority": 1.5, "q": 1}, "v": {".value": 0, ".priority": -3}})",
          R"({".priority": "top", "1": 1, "a": {"b": "c"}})",
          R"({".priority": 2, "1": "a", "2": "b"})",
          R"({"s": "he said \"hi\" \\ back", "é": "ü😀", "😀": 1, "\uff5e": 2})",
          R"({"n": [0, -0.0, 1.5, -2, 1e300, 9007199254740993, 18446744073709551615, 0.1]})",
          R"("just a string")",
          R"({".value": 3, ".priority": 1})",
          R"({"sparse": [1, null, 3], "nested": {"a": {"b": {"c": {"d": [true, false]}}}}})",
          R"({})",
      }) {
    texts.push_back(json);
  }
  // A large tree that splits into many ranges, with priorities and a leaf
  // longer than any range.
  os::Dictionary big;
  for (int i = 0; i < 300; ++i) {
    os::Dictionary item;
    item["name"] = os::Value("item " + std::to_string(i) + " \"quoted\" \\ text");
    item["n"] = os::Value(i * 1.25);
    item["flag"] = os::Value(i % 2 == 0);
    item["tags"] = os::Value(os::Array{os::Value("a"), os::Value("b")});
    // Every seventh item has a priority, of either type: item 7 gets the string "p7", item 21 the
    // number 21.
    if (i % 7 == 0)
      item[".priority"] = os::Value(i % 3 == 0 ? os::Value(i) : os::Value("p" + std::to_string(i)));
    big["k" + std::to_string(i)] = os::Value(std::move(item));
    // Integer keys beside the "k" names make both sides agree on the order of mixed keys.
    big[std::to_string(i * 3)] = os::Value(i);
  }
  big["long"] = os::Value(std::string(3000, 'L'));
  texts.push_back(os::JSON::write(os::Value(big)));

  os::Array documents;
  std::string input = "[";
  for (const auto& text : texts) {
    documents.push_back(J(text));
    // The texts are joined unparsed into one JSON array. A size above 1 means something already
    // follows the "[", so a separator is due.
    input += (input.size() > 1 ? ",\n" : "") + text;
  }
  input += "]";
  std::string path = snapshot_test::tempFile("node_hash_input.json", input);
  int status = 0;
  std::string output =
      snapshot_test::runPython({snapshot_test::fixture("node_hash.py"), path}, &status);
  // Removed before the status check, which may leave the test early.
  std::remove(path.c_str());
  ASSERT_EQ(status, 0) << output;
  os::Value expected = J(output);
  // Results are matched to documents by position, so the counts have to agree before the loop
  // indexes both.
  ASSERT_EQ(expected.size(), documents.size());

  for (size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i) + ": " +
                 documents[i].description().substr(0, 200));
    FNodePtr node = FSnapshotUtilities::nodeFrom(documents[i]);
    const os::Value& want = expected[i];
    EXPECT_EQ(node->dataHash(), want["hash"].asString());
    // Comparing the children's hashes as well shows which child is at fault when the root's
    // differs.
    for (const auto& [key, hash] : *want["children"].getDictionary()) {
      EXPECT_EQ(node->getImmediateChild(key)->dataHash(), hash.asString()) << key;
    }
    EXPECT_EQ(FSnapshotUtilities::estimateSerializedNodeSize(*node), want["estimate"].asInt64());

    FCompoundHash compound = FCompoundHash::fromNode(node);
    const os::Array& posts = *want["posts"].getArray();
    // Fatal on a mismatch, because the loop below indexes both lists with `p`.
    ASSERT_EQ(compound.posts().size(), posts.size());
    for (size_t p = 0; p < posts.size(); ++p) {
      std::vector<std::string> pieces;
      // The script gives each post as a list of keys, from which the expected path is built piece
      // by piece.
      for (const auto& piece : *posts[p].getArray()) pieces.push_back(piece.asString());
      EXPECT_TRUE(compound.posts()[p]->isEqual(*FPath::withPieces(pieces)))
          << compound.posts()[p]->toString();
    }
    std::vector<std::string> hashes;
    for (const auto& h : *want["hashes"].getArray()) hashes.push_back(h.asString());
    EXPECT_EQ(compound.hashes(), hashes);
  }
  // The large tree really is cut into several ranges.
  EXPECT_GT(FCompoundHash::fromNode(FSnapshotUtilities::nodeFrom(documents.back())).posts().size(),
            5u);
}

}  // namespace
