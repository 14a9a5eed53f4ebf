// Range merges applied to nodes, with the priorities of boundary nodes kept.
#include <gtest/gtest.h>

#include "Rudivoze/Database/core/FRangeMerge.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/foundation/JSON.h"

namespace {

FNodePtr rangeNode(const std::string& json) {
  return FSnapshotUtilities::nodeFrom(os::JSON::parse(json));
}

os::Value exported(const FNodePtr& node) {
  return node->valForExport(true);
}

FRangeMerge rangeOf(const char* start, const char* end, const std::string& updates) {
  return FRangeMerge(start ? FPath::pathWithString(start) : nullptr,
                     end ? FPath::pathWithString(end) : nullptr, rangeNode(updates));
}

TEST(FRangeMergeTest, ReplacesTheRangeAndKeepsTheRest) {
  FNodePtr node = rangeNode(R"({"a":1,"b":2,"c":3,"d":4})");
  // No bounds: the whole node becomes the update.
  EXPECT_EQ(exported(rangeOf(nullptr, nullptr, R"({"z":9})").applyToNode(node)),
            os::JSON::parse(R"({"z":9})"));
  // Only an end: keys after it stay.
  EXPECT_EQ(exported(rangeOf(nullptr, "/b", R"({"a":10})").applyToNode(node)),
            os::JSON::parse(R"({"a":10,"c":3,"d":4})"));
  // Exclusive start, inclusive end.
  EXPECT_EQ(exported(rangeOf("/a", "/c", R"({"b":20})").applyToNode(node)),
            os::JSON::parse(R"({"a":1,"b":20,"d":4})"));
}

TEST(FRangeMergeTest, LeafAtTheRangeStartKeepsItsPriority) {
  FNodePtr node = rangeNode(R"({"a":{".value":1,".priority":5},"b":2,"c":3})");
  FNodePtr result = rangeOf("/a", "/c", R"({"b":20,"c":30})").applyToNode(node);
  EXPECT_EQ(exported(result), os::JSON::parse(R"({"a":{".value":1,".priority":5},"b":20,"c":30})"));
  // An update that brings a priority for a boundary node replaces it.
  FNodePtr parent = rangeNode(R"({"x":{".priority":1,"a":1,"b":2}})");
  FNodePtr replaced =
      rangeOf("/x/a", nullptr, R"({"x":{".priority":2,"b":3}})").applyToNode(parent);
  EXPECT_EQ(exported(replaced)["x"][".priority"], os::Value(2));
  EXPECT_EQ(exported(replaced)["x"]["a"], os::Value(1));
}

TEST(FRangeMergeTest, NodeEmptiedBetweenTwoRangesKeepsItsPriority) {
  FNodePtr node = rangeNode(R"({"x":{".priority":7,"a":1,"b":2},"y":1})");
  std::vector<FRangeMerge> ranges{rangeOf(nullptr, "/x/b", R"({})"),
                                  rangeOf("/x/b", nullptr, R"({"x":{"c":3},"y":2})")};
  FNodePtr result = FRangeMerge::applyRangesToNode(ranges, node);
  EXPECT_EQ(exported(result), os::JSON::parse(R"({"x":{".priority":7,"c":3},"y":2})"));
}

}  // namespace
