/*
 * Checks how placeholders of the form {".sv": name} are replaced by server values, in plain values
 * and in whole node trees. A clock with a fixed time supplies the timestamp, so the results can be
 * compared with literals.
 */
#include <gtest/gtest.h>

#include "Rudivoze/Database/snapshot/FServerValues.h"
#include "SnapshotTestSupport.h"

namespace {

using snapshot_test::J;
using snapshot_test::N;

struct FixedClock : FClock {
  double t;
  explicit FixedClock(double t) : t(t) {}
  double currentTime() const override { return t; }
};

TEST(FServerValuesTest, GenerateAndResolve) {
  os::Dictionary values = FServerValues::generateServerValues(FixedClock(1.5));
  // The clock counts seconds and the timestamp milliseconds: 1.5 becomes 1500, stored as an
  // integer.
  EXPECT_EQ(os::Value(values), J(R"({"timestamp": 1500})"));
  EXPECT_TRUE(values["timestamp"].isInteger());

  EXPECT_EQ(FServerValues::resolveDeferredValue(J(R"({".sv": "timestamp"})"), values), J("1500"));
  // A name missing from the values leaves its placeholder as it was.
  EXPECT_EQ(FServerValues::resolveDeferredValue(J(R"({".sv": "other"})"), values),
            J(R"({".sv": "other"})"));
  EXPECT_EQ(FServerValues::resolveDeferredValue(J("3"), values), J("3"));

  auto plain = N(R"({"a": {"b": 1}, "c": "x"})");
  // With nothing to resolve, the same node comes back, not an equal copy.
  EXPECT_EQ(FServerValues::resolveDeferredValueSnapshot(plain, values), plain);

  auto node = N(R"({"a": {"t": {".sv": "timestamp"}, "u": 2}, "c": {".value": "x",
                ".priority": {".sv": "timestamp"}}, "o": {".sv": "other"}})");
  auto resolved = FServerValues::resolveDeferredValueSnapshot(node, values);
  EXPECT_EQ(resolved->valForExport(true),
            J(R"({"a": {"t": 1500, "u": 2}, "c": {".value": "x", ".priority": 1500},
                  "o": {".sv": "other"}})"));
  // Untouched subtrees are shared.
  EXPECT_EQ(resolved->getImmediateChild("o"), node->getImmediateChild("o"));

  // A placeholder in the root's own priority is resolved too.
  auto rootPriority = N(R"({"a": 1, ".priority": {".sv": "timestamp"}})");
  EXPECT_EQ(FServerValues::resolveDeferredValueSnapshot(rootPriority, values)->getPriority()->val(),
            J("1500"));
}

}  // namespace
