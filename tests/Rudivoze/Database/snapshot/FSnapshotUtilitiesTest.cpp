/*
 * Checks the conversion of plain values into nodes and back, the errors raised for data that
 * cannot be stored, and the holder that keeps a snapshot tree. The tests go from single cases with
 * literal results, through a table of refused values with their exact messages, to a large
 * generated document. That document is exported to a file and compared with its input by a Python
 * script, so the comparison does not rest on the code under test. Expected messages start with
 * "(setValue:)" because the helper raised() passes that name to the conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotHolder.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/snapshot/FValueValidation.h"
#include "SnapshotTestSupport.h"
#include "os/foundation/Error.h"

namespace {

using snapshot_test::J;
using snapshot_test::N;

// The exception a conversion raises, or a failure when it raises none.
os::Exception raised(const os::Value& value, const os::Value& priority = {}) {
  try {
    FSnapshotUtilities::nodeFrom(value, priority, "setValue:");
  } catch (const os::Exception& e) {
    return e;
  }
  // ADD_FAILURE does not leave the function, so an exception that matches no expected name is
  // returned and the caller's comparisons still run.
  ADD_FAILURE() << "no exception for " << value.description();
  return os::Exception("none", "");
}

TEST(FSnapshotUtilitiesTest, ConversionCases) {
  // Null and empty children are dropped, and a node left without children becomes the shared empty
  // node itself.
  EXPECT_EQ(N(R"({"a": null, "b": {}})"), FEmptyNode::emptyNode());
  // A priority without any data does not keep a node alive.
  EXPECT_EQ(N(R"({".priority": 1})"), FEmptyNode::emptyNode());
  EXPECT_EQ(N(R"({".value": null, ".priority": 1})"), FEmptyNode::emptyNode());
  EXPECT_EQ(N("[]"), FEmptyNode::emptyNode());

  auto leaf = N(R"({".value": 5, ".priority": 1})");
  ASSERT_TRUE(leaf->isLeafNode());
  EXPECT_EQ(leaf->val(), J("5"));
  EXPECT_EQ(leaf->getPriority()->val(), J("1"));

  // The hole at index 1 makes no child, so the keys are "0" and "2", yet val() gives the array
  // back with its null.
  auto sparse = N(R"(["x", null, "z"])");
  EXPECT_EQ(sparse->numChildren(), 2);
  EXPECT_TRUE(sparse->hasChild("0"));
  EXPECT_TRUE(sparse->hasChild("2"));
  EXPECT_EQ(sparse->val(), J(R"(["x", null, "z"])"));

  auto withPriority = FSnapshotUtilities::nodeFrom(J(R"({"a": 1})"), J(R"("p")"));
  EXPECT_EQ(withPriority->getPriority()->val(), J(R"("p")"));
  // The dictionary's own ".priority" wins over the given one.
  auto overridden = FSnapshotUtilities::nodeFrom(J(R"({"a": 1, ".priority": 2})"), J("1"));
  EXPECT_EQ(overridden->getPriority()->val(), J("2"));

  auto placeholder = N(R"({"t": {".sv": "timestamp"}})");
  EXPECT_TRUE(placeholder->getImmediateChild("t")->isLeafNode());

  // Booleans stay booleans; integers keep their exact value.
  auto mixed = N(R"({"b": true, "i": 9007199254740993, "u": 18446744073709551615, "d": 0.5})");
  EXPECT_TRUE(mixed->getImmediateChild("b")->val().isBool());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through double would
  // change it. The next value is the largest unsigned 64-bit integer and does not fit a signed
  // one.
  EXPECT_EQ(mixed->getImmediateChild("i")->val().asInt64(), 9007199254740993);
  EXPECT_EQ(mixed->getImmediateChild("u")->val().asUInt64(), 18446744073709551615ull);
}

TEST(FSnapshotUtilitiesTest, DepthLimit) {
  auto nested = [](int depth) {
    os::Value v(1);
    for (int i = 0; i < depth; ++i) {
      os::Dictionary d;
      // The value is wrapped from the inside out, so the keys count down: with depth 3 the wraps
      // are k2, k1, k0, and the path from the root reads k0.k1.k2.
      d["k" + std::to_string(depth - 1 - i)] = std::move(v);
      v = os::Value(std::move(d));
    }
    return v;
  };
  // The limit is inclusive: 1000 levels pass and 1001 are refused.
  EXPECT_NO_THROW(FSnapshotUtilities::nodeFrom(nested(1000)));
  os::Exception e = raised(nested(1001));
  EXPECT_EQ(e.name(), "InvalidRudivozeData");
  // The message shows the first 100 keys of the path and then an ellipsis.
  std::string first100 = "k0";
  for (int i = 1; i < 100; ++i) first100 += ".k" + std::to_string(i);
  EXPECT_EQ(e.reason(), "(setValue:) Max object depth exceeded: " + first100 + "...");
}

TEST(FSnapshotUtilitiesTest, InvalidDataIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  {
    // 60 levels, a date at the bottom: the message shows 50 keys.
    os::Value v(os::Date{1.0});
    // Counting down puts k59 next to the date and k0 at the root.
    for (int i = 59; i >= 0; --i) {
      os::Dictionary d;
      d["k" + std::to_string(i)] = std::move(v);
      v = os::Value(std::move(d));
    }
    os::Exception e = raised(v);
    std::string first50 = "k0";
    for (int i = 1; i < 50; ++i) first50 += ".k" + std::to_string(i);
    EXPECT_EQ(e.name(), "InvalidRudivozeData");
    EXPECT_EQ(e.reason(), "(setValue:) Cannot store object of type NSDate at " + first50 +
                              ". Can only store objects of type NSNumber, NSString, NSDictionary, "
                              "and NSArray.");
  }

  // One refused value with its expected error. A priority of {} is null, which means that none is
  // given apart from the value.
  struct Case {
    os::Value value;
    os::Value priority;
    const char* name;
    const char* reason;
  } cases[] = {
      {os::Value(os::Dictionary{{"a", os::Value(nan)}}),
       {},
       "InvalidRudivozeData",
       "(setValue:) Cannot store NaN at path: a."},
      {os::Value(os::Dictionary{{"a", os::Value(inf)}}),
       {},
       "InvalidRudivozeData",
       "(setValue:) Cannot store an infinite number at path: a."},
      {os::Value(os::Array{os::Value(-inf)}),
       {},
       "InvalidRudivozeData",
       "(setValue:) Cannot store an infinite number at path: 0."},
      {os::Value(1), os::Value(inf), "InvalidRudivozeData",
       "(setValue:) Cannot store an infinite number as priority at path: ."},
      {os::Value(1), os::Value(nan), "InvalidRudivozeData",
       "(setValue:) Cannot store NaN as priority at path: ."},
      {os::Value(1), os::Value(true), "InvalidRudivozeData",
       "(setValue:) Cannot store true/false as priority at path: ."},
      {J(R"({"a": {"b": 1, ".priority": [1]}})"),
       {},
       "InvalidRudivozeData",
       "(setValue:) Cannot store an NSArray as priority at path: a."},
      {J(R"({"a": {".value": {"x": 1}}})"),
       {},
       "InvalidLeafValueType",
       "(setValue:) Invalid data type used with .value. Can only use NSString and NSNumber or be "
       "null. Found NSDictionary instead."},
      {J(R"({"a": {"b.c": 1}})"),
       {},
       "InvalidRudivozeData",
       "(setValue:) Invalid key in object at path: a. Keys must be non-empty and cannot contain "
       "'/' '.' '#' '$' '[' or ']'"},
      {J(R"({"": 1})"),
       {},
       "InvalidRudivozeData",
       "(setValue:) Invalid key in object at path: . Keys must be non-empty and cannot contain "
       "'/' '.' '#' '$' '[' or ']'"},
      {J(R"({"t": {".sv": "timestamp", "x": 1}})"),
       {},
       "InvalidRudivozeData",
       "(setValue:) Cannot store other keys with server value keys.t."},
      {os::Value(os::Data{1, 2}),
       {},
       "InvalidRudivozeData",
       "(setValue:) Cannot store object of type NSData at . Can only store objects of type "
       "NSNumber, NSString, NSDictionary, and NSArray."},
  };
  // The path in a message is the dotted key path and is empty at the root. That is why a bad root
  // priority ends in "path: .", where the dot closes the sentence.
  for (const auto& c : cases) {
    os::Exception e = raised(c.value, c.priority);
    EXPECT_EQ(e.name(), c.name) << c.value.description();
    EXPECT_EQ(e.reason(), c.reason) << c.value.description();
  }

  // Strings are limited by their UTF-8 size.
  std::string limit(FValueValidation::kMaxLeafStringBytes, 'x');
  EXPECT_NO_THROW(FSnapshotUtilities::nodeFrom(os::Value(limit)));
  // One byte over the limit is refused, while the string of exactly kMaxLeafStringBytes above is
  // accepted.
  os::Exception e = raised(os::Value(os::Dictionary{{"s", os::Value(limit + "y")}}));
  EXPECT_EQ(e.reason(), "(setValue:) String exceeds max size of 10485760 utf8 bytes: s");
}

TEST(FSnapshotUtilitiesTest, UpdateDictionaryKeys) {
  // ".priority" may be the last part of an update path, and then the value must be valid as a
  // priority: 1 passes and true does not.
  EXPECT_NO_THROW(FValueValidation::validateFromValidUpdateDictionaryKey(
      "updateChildValues:", "a/b/.priority", J("1")));
  EXPECT_THROW(FValueValidation::validateFromValidUpdateDictionaryKey(
                   "updateChildValues:", "a/b/.priority", J("true")),
               os::Exception);
  try {
    // With a further key after it, ".priority" is an invalid key, even though the value 1 would be
    // a valid priority.
    FValueValidation::validateFromValidUpdateDictionaryKey("updateChildValues:", "a/.priority/b",
                                                           J("1"));
    FAIL();
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.reason(),
              "(updateChildValues:) Invalid key in object. Keys must be non-empty and cannot "
              "contain '.' '#' '$' '[' or ']'");
  }
  // A server value placeholder counts as a priority although it is a dictionary; other
  // dictionaries do not.
  EXPECT_TRUE(FValueValidation::validatePriorityValue(J(R"({".sv": "timestamp"})")));
  EXPECT_FALSE(FValueValidation::validatePriorityValue(J(R"({"a": 1})")));
}

TEST(FSnapshotUtilitiesTest, SnapshotHolder) {
  FSnapshotHolder holder;
  EXPECT_EQ(holder.rootNode(), FEmptyNode::emptyNode());
  // Writing at /a/b in an empty holder creates the parent "a" on the way.
  holder.updateSnapshot(*FPath::pathWithString("/a/b"), N("1"));
  EXPECT_EQ(holder.getNode(*FPath::pathWithString("/a"))->val(), J(R"({"b": 1})"));
}

// A large plain value through nodes and back, judged by python's json.
TEST(FSnapshotUtilitiesTest, LargeDocumentRoundTrip) {
  // The generator is written out here with a fixed seed, so its sequence of numbers does not
  // depend on the standard library. The unsigned arithmetic wraps around by design.
  uint64_t seed = 12345;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // the remainder is taken.
    return (seed >> 33) % n;
  };
  const char* words[] = {"alpha", "b\"eta", "gam\\ma", "δέλτα", "😀 emoji", "", "0", "true"};
  // A std::function is needed because the lambda calls itself by name.
  std::function<os::Value(int)> make = [&](int depth) -> os::Value {
    // Kinds 0 to 5 do not recurse. Below depth 5 only these are drawn, which bounds the nesting
    // and ends the recursion.
    uint64_t kind = depth > 5 ? next(6) : next(12);
    switch (kind) {
      case 0:
        return os::Value();
      case 1:
        return os::Value(next(2) == 0);
      case 2:
        return os::Value(static_cast<int64_t>(next(2000000)) - 1000000);
      case 3:
        return os::Value(static_cast<double>(next(100000)) / 7.0);
      case 4:
        return os::Value(std::string(words[next(8)]) + std::to_string(next(100)));
      case 5: {
        os::Dictionary d{{".value", os::Value(static_cast<int64_t>(next(50)))},
                         {".priority", os::Value(static_cast<int64_t>(next(5)))}};
        return os::Value(std::move(d));
      }
      case 6:
      case 7: {  // a dictionary with mixed keys
        os::Dictionary d;
        size_t n = next(12);
        for (size_t i = 0; i < n; ++i) {
          std::string key =
              next(3) == 0 ? std::to_string(next(20)) : "key" + std::to_string(next(50));
          // Now and then a key gets a leading zero, such as "07", which looks like an array index
          // but is not written like one.
          if (next(20) == 0) key = "0" + std::to_string(next(9));
          d[key] = make(depth + 1);
        }
        if (next(5) == 0) d[".priority"] = os::Value("p" + std::to_string(next(9)));
        return os::Value(std::move(d));
      }
      case 8:
      case 9: {  // an array, sometimes with holes
        os::Array a;
        size_t n = next(10);
        for (size_t i = 0; i < n; ++i) a.push_back(next(6) == 0 ? os::Value() : make(depth + 1));
        return os::Value(std::move(a));
      }
      case 10: {  // a dictionary of integer keys, dense or sparse
        os::Dictionary d;
        // Keys are multiples of the spread: n = 3 with spread 2 gives 0, 2, 4, and spread 1 gives
        // a dense run that could be read as an array.
        size_t n = 1 + next(6), spread = 1 + next(4);
        for (size_t i = 0; i < n; ++i) d[std::to_string(i * spread)] = make(depth + 1);
        return os::Value(std::move(d));
      }
      default:
        return os::Value(os::Dictionary{});
    }
  };
  os::Dictionary root;
  for (int i = 0; i < 1000; ++i) root["item" + std::to_string(i)] = make(0);
  os::Value document(std::move(root));

  std::string input = os::JSON::write(document);
  // Guards the test itself: a change to the generator that shrank the document would make the
  // round trip prove little.
  ASSERT_GT(input.size(), 100000u);
  std::string inputPath = snapshot_test::tempFile("roundtrip_input.json", input);
  FNodePtr node = FSnapshotUtilities::nodeFrom(document);

  // Both forms are judged: the plain value, which leaves priorities out, and the export form,
  // which keeps them.
  for (bool exp : {false, true}) {
    os::ErrorPtr error;
    std::string output = os::JSON::write(node->valForExport(exp), {}, &error);
    ASSERT_EQ(error, nullptr);
    std::string outputPath = snapshot_test::tempFile("roundtrip_output.json", output);
    int status = 0;
    std::string verdict = snapshot_test::runPython({snapshot_test::fixture("roundtrip_judge.py"),
                                                    inputPath, outputPath, exp ? "export" : "val"},
                                                   &status);
    // A mismatch is recorded without leaving the test, so the output file is still removed and the
    // other form is still judged.
    EXPECT_EQ(status, 0) << (exp ? "export: " : "val: ") << verdict;
    std::remove(outputPath.c_str());
  }
  std::remove(inputPath.c_str());
  // Converting the exported value again gives an equal node.
  EXPECT_TRUE(FSnapshotUtilities::nodeFrom(node->valForExport(true))->isEqual(*node));
  // The hash must follow from the content alone, so a node rebuilt from the export has the same
  // one.
  EXPECT_EQ(FSnapshotUtilities::nodeFrom(node->valForExport(true))->dataHash(), node->dataHash());
}

}  // namespace
