/*
 * Exercises the functions that turn an event whose parameters hold arrays of dictionaries into one
 * main event followed by "_ep" child events. The first test goes through the whole split; the next
 * two take the child builder, the count step and the key ordering by themselves. The later tests
 * follow error codes into a fake engine as "_err" events and check small predicates and lookups.
 * Warnings are gathered by MonitorLines, and reading them also empties the list, so each check
 * covers only what was logged since the last read.
 */
#include <gtest/gtest.h>

#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMErrorEvents.h"
#include "os/dispatch/Dispatch.h"
#include "tests/measurement/store/FakeEngineOperations.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

using measurement_test::MonitorLines;
using measurement_test::ScopedEngine;

os::Dictionary dict(std::initializer_list<std::pair<const std::string, os::Value>> entries) {
  return os::Dictionary(entries);
}

// Answers -1 for a missing key and for a null value, so an expected "_err" of -1 in the tables
// means that the event must carry no error code.
int64_t intParam(const APMEvent& event, const std::string& key) {
  auto it = event.parameters().find(key);
  return it == event.parameters().end() || !it->second ? -1 : it->second->int64Value();
}

// The two fallback texts differ so that a failed comparison shows whether the parameter was
// missing or held something other than a string.
std::string stringParam(const APMEvent& event, const std::string& key) {
  auto it = event.parameters().find(key);
  if (it == event.parameters().end() || !it->second) return "<none>";
  return it->second->stringValue().value_or("<not a string>");
}

// The edge cases of extra-parameter events, one row each: the parameters of
// a public event "buy" (event ID 77), and what must come out.
TEST(APMErrorEventsTest, ExtraParameterEventsSplitArraysOfDictionaries) {
  os::dispatch::VirtualTime time(1'700'000'000.0);
  MonitorLines lines;
  struct Child {
    std::string group;
    int64_t index;
    int64_t groupSize;
    std::string marker;  // the child's own "id" parameter
  };
  struct Case {
    const char* name;
    APMObjectMap parameters;
    // Only the keys listed here are compared, so a row may leave out parameters it has no interest
    // in; what must be missing goes into the next field.
    std::map<std::string, int64_t> mainInts;  // expected integer parameters of the main event
    std::vector<std::string> absent;          // keys the main event must not have
    std::vector<Child> children;
    int64_t error;  // expected "_err" (-1 none)
    std::string errorKey;
    std::vector<int> codes;  // monitor codes of level 1 to 4
  };
  // One more than the 1000 dictionaries that the next test shows to be accepted, so the whole
  // array is refused and not cut down to size.
  os::Array thousandAndOne(1001, os::Value(dict({{"id", "x"}})));
  // On the main event an array is replaced by the number of children made from it, and "_epc" is
  // the sum: alpha gives 2 and zeta 1, so "_epc" is 3. The number is not always the array length.
  // In the mixed row the string at index 1 ends the work, so "first" becomes the only child,
  // "never" is not reached, and both the count and the group size are 1. Empty dictionaries yield
  // no child and no error, while one holding just a date yields error 4.
  std::vector<Case> cases = {
      {"one array and a number",
       {{"items", os::Array{dict({{"id", "a"}}), dict({{"id", "b"}})}}, {"price", int64_t{3}}},
       {{"items", 2}, {"_epc", 2}, {"_eid", 77}, {"price", 3}},
       {},
       {{"items", 0, 2, "a"}, {"items", 1, 2, "b"}},
       -1,
       "",
       {}},
      {"two arrays in key order",
       {{"zeta", os::Array{dict({{"id", "z"}})}},
        {"alpha", os::Array{dict({{"id", "a1"}}), dict({{"id", "a2"}})}}},
       {{"alpha", 2}, {"zeta", 1}, {"_epc", 3}, {"_eid", 77}},
       {},
       {{"alpha", 0, 2, "a1"}, {"alpha", 1, 2, "a2"}, {"zeta", 0, 1, "z"}},
       -1,
       "",
       {}},
      {"1001 dictionaries",
       {{"many", thousandAndOne}},
       {},
       {"many", "_epc", "_eid"},
       {},
       17,
       "many",
       {18008}},
      {"a string among the dictionaries",
       {{"mixed", os::Array{dict({{"id", "first"}}), "oops", dict({{"id", "never"}})}}},
       {{"mixed", 1}, {"_epc", 1}},
       {},
       {{"mixed", 0, 1, "first"}},
       4,
       "mixed",
       {18009}},
      {"only empty dictionaries",
       {{"empty", os::Array{dict({}), dict({})}}, {"n", int64_t{1}}},
       {{"n", 1}},
       {"empty", "_epc", "_eid", "_err"},
       {},
       -1,
       "",
       {}},
      {"a dictionary of dates only",
       {{"dated", os::Array{dict({{"when", os::Date{5}}})}}},
       {},
       {"dated", "_epc"},
       {},
       4,
       "dated",
       {18010}},
      {"a date parameter",
       {{"when", os::Date{5}}, {"n", int64_t{2}}},
       {{"n", 2}},
       {"when"},
       {},
       4,
       "when",
       {18005}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = APMEventsWithExtraParams(77, "buy", "app", c.parameters, true, 1'700'000'000.5);
    ASSERT_TRUE(events);
    // Has to be fatal, because the loop over the children below indexes the vector by the expected
    // count.
    ASSERT_EQ(1 + c.children.size(), events->size());
    const APMEvent& main = *events->front();
    EXPECT_EQ("buy", main.name());
    EXPECT_EQ("app", main.origin());
    for (const auto& [key, value] : c.mainInts) EXPECT_EQ(value, intParam(main, key)) << key;
    for (const auto& key : c.absent) EXPECT_EQ(0u, main.parameters().count(key)) << key;
    // Runs for every row, so the rows with -1 also prove that no error was recorded.
    EXPECT_EQ(c.error, intParam(main, "_err"));
    if (c.error != -1) {
      EXPECT_EQ(c.errorKey, stringParam(main, "_ev"));
    }
    for (size_t i = 0; i < c.children.size(); ++i) {
      SCOPED_TRACE(i);
      // The main event sits at index 0, so child i is found at i + 1. Children of all arrays share
      // this one list, which is why the rows give them in group order.
      const APMEvent& child = *(*events)[i + 1];
      EXPECT_EQ("_ep", child.name());
      EXPECT_EQ("app", child.origin());
      // A child takes the time passed to the call and has no previous time of its own.
      EXPECT_EQ(1'700'000'000.5, child.timestamp());
      EXPECT_EQ(0, child.previousTimestamp());
      EXPECT_EQ(77, intParam(child, "_eid"));
      EXPECT_EQ(c.children[i].group, stringParam(child, "_gn"));
      EXPECT_EQ("buy", stringParam(child, "_en"));
      EXPECT_EQ(c.children[i].index, intParam(child, "_i"));
      EXPECT_EQ(c.children[i].groupSize, intParam(child, "_ll"));
      EXPECT_EQ(c.children[i].marker, stringParam(child, "id"));
    }
    std::vector<int> codes;
    for (const auto& line : lines.take()) {
      // Skips the five characters before the digits: "I-ACS018009" leaves "018009", which
      // std::stoi reads in base ten as 18009. Codes outside 18000 to 18999 are ignored, so
      // warnings from other areas do not disturb a row.
      int code = std::stoi(line.code.substr(5));
      if (code >= 18000 && code < 19000) codes.push_back(code);
    }
    EXPECT_EQ(c.codes, codes);
  }
}

// Calls the two building steps directly, with input that the combined function would not easily
// produce.
TEST(APMErrorEventsTest, ChildEventChecksAndTheMainEventCounts) {
  MonitorLines lines;
  APMParameters errors;
  os::Array one{dict({{"id", "a"}})};
  EXPECT_FALSE(APMChildEventsForArrayParameter(one, "app", false, "", "g", 1, errors, 1));
  EXPECT_FALSE(
      APMChildEventsForArrayParameter(one, "app", false, "main", std::nullopt, 1, errors, 1));
  // An empty array is refused without a warning. The codes are read after all three calls, so
  // 18006 belongs to the empty event name, 18007 to the missing group name, and nothing to this
  // call.
  EXPECT_FALSE(APMChildEventsForArrayParameter({}, "app", false, "main", "g", 1, errors, 1));
  EXPECT_EQ((std::vector<int>{18006, 18007}), lines.codes());
  EXPECT_TRUE(errors.empty());
  auto thousand = APMChildEventsForArrayParameter(os::Array(1000, os::Value(dict({{"k", 1}}))),
                                                  "app", false, "main", "g", 1, errors, 1);
  ASSERT_TRUE(thousand);
  EXPECT_EQ(1000u, thousand->size()) << "1000 children are allowed";

  // A null main event is passed through as null, even with no counts to add.
  EXPECT_EQ(nullptr, APMMainEventWithChildCounts(nullptr, 1, {}, {}));
  auto event = APMEvent::initWithOrigin("app", false, "main", 1, 0, {{"a", int64_t{1}}});
  // The counts 2 and 3 add up to an "_epc" of 5, and the error parameters given last are merged
  // into the same event.
  auto counted = APMMainEventWithChildCounts(event, 9, {{"x", 2}, {"y", 3}},
                                             {{"_err", APMValue::initWithInt64(4)}});
  EXPECT_EQ(5, intParam(*counted, "_epc"));
  EXPECT_EQ(9, intParam(*counted, "_eid"));
  EXPECT_EQ(4, intParam(*counted, "_err"));
  // With a total of 0 there are no children to refer to, so neither the count nor the event ID is
  // added.
  auto none = APMMainEventWithChildCounts(event, 9, {{"x", 0}}, {});
  EXPECT_EQ(0u, none->parameters().count("_epc"));
  EXPECT_EQ(0u, none->parameters().count("_eid"));
}

TEST(APMErrorEventsTest, ValidKeysComeInCollationOrder) {
  APMParameters errors;
  APMObjectMap parameters{{"beta", 1}, {"Alpha", 1}, {"alpha", 1}, {"a1", 1},
                          {"a_b", 1},  {"_x", 1},    {"9no", 1}};
  // Plain byte order would give 9no, Alpha, _x, a1, a_b, alpha, beta. Here "a_b" precedes "a1"
  // because the underscore sorts before the digit, and "alpha" and "Alpha" differ only in case, so
  // the lower case one wins.
  auto keys = APMValidParameterKeys(parameters, false, errors);
  ASSERT_TRUE(keys);
  // Punctuation, then digits, then letters; lower case first on a tie.
  EXPECT_EQ((std::vector<std::string>{"_x", "9no", "a_b", "a1", "alpha", "Alpha", "beta"}), *keys);
  EXPECT_TRUE(errors.empty());
  // Public rules refuse "_x" and record why.
  auto publicKeys = APMValidParameterKeys({{"_x", 1}, {"ok", 1}}, true, errors);
  EXPECT_EQ((std::vector<std::string>{"ok"}), publicKeys.value());
  EXPECT_EQ(1u, errors.count("_err"));
  // No parameters gives an empty optional, not an empty list, so callers must test the result
  // before using it.
  EXPECT_FALSE(APMValidParameterKeys({}, false, errors));
}

TEST(APMErrorEventsTest, ErrorEventsReachTheEngineAsInternalEvents) {
  os::dispatch::VirtualTime time;
  auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
  ASSERT_TRUE(database);
  APMLogErrorEvent(2);  // no engine installed: dropped quietly
  // Must come after the call above, which needs the state with no engine. The empty log checked
  // below shows that the dropped error is not replayed once an engine exists, and that code 0 logs
  // nothing.
  ScopedEngine engine(database);
  APMLogErrorEvent(0);
  APMLogErrorEventWithValue(0, APMObject("x"), 40, APMObject("x"));
  EXPECT_TRUE(engine->takeLogged().empty());

  // The lengths lie on either side of the limit of 40 used below: 45 is cut to 40 characters plus
  // "...", while 30 stays whole.
  const std::string name45(45, 'n');
  const std::string name30(30, 'm');
  APMLogErrorEvent(8);
  APMLogErrorEventWithValue(13, APMObject(name45), 40, APMObject(name45));
  APMLogErrorEventWithValue(13, APMObject(name30), 40, APMObject(name30));
  APMLogErrorEventWithValue(7, APMObject("prop"), 36, APMObject("short"));
  APMLogErrorEventWithValue(7, APMObject("prop"), 36, APMObject());
  auto logged = engine->takeLogged();
  ASSERT_EQ(5u, logged.size());
  struct Expected {
    int64_t code;
    const char* ev;  // nullptr: none
    int64_t el;      // -1: none
  };
  // One row for each of the five calls above, in the same order. A null ev just skips the
  // comparison in the loop; the first three rows have their "_ev" checked after it.
  const Expected expected[] = {
      {8, nullptr, -1}, {13, nullptr, 45}, {13, nullptr, -1}, {7, "prop", 5}, {7, "prop", -1}};
  for (size_t i = 0; i < logged.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("auto", logged[i].origin);
    EXPECT_EQ("_err", logged[i].name);
    const auto& p = logged[i].parameters;
    ASSERT_TRUE(p.at("_err").apmValue);
    EXPECT_EQ(expected[i].code, p.at("_err").apmValue->int64Value());
    if (expected[i].ev) {
      EXPECT_EQ(expected[i].ev, p.at("_ev").apmValue->stringValue().value());
    }
    if (expected[i].el == -1) {
      EXPECT_EQ(0u, p.count("_el"));
    } else {
      EXPECT_EQ(expected[i].el, p.at("_el").apmValue->int64Value());
    }
  }
  EXPECT_EQ(0u, logged[0].parameters.count("_ev"));
  EXPECT_EQ(name45.substr(0, 40) + "...", logged[1].parameters.at("_ev").apmValue->stringValue());
  EXPECT_EQ(name30, logged[2].parameters.at("_ev").apmValue->stringValue());

  // The answer follows the flag of the installed engine, so it changes without any new event or
  // engine.
  EXPECT_FALSE(APMIsAppActive());
  engine->appActive = true;
  EXPECT_TRUE(APMIsAppActive());
}

TEST(APMErrorEventsTest, SmallTests) {
  MonitorLines lines;
  auto err = APMEvent::initWithOrigin("auto", false, "_err", 1, 0, {});
  auto other = APMEvent::initWithOrigin("app", false, "_e", 1, 0, {});
  EXPECT_TRUE(APMIsErrorEvent(*err));
  EXPECT_FALSE(APMIsErrorEvent(*other));
  // Built with the constructor, since the point is an event with an empty name. It counts as no
  // error event and logs 18004; the two named events before it log nothing.
  APMEvent unnamed("app", "", 1, 0, {});
  EXPECT_FALSE(APMIsErrorEvent(unnamed));
  EXPECT_EQ((std::vector<int>{18004}), lines.codes());

  // An array counts even when it is empty.
  EXPECT_TRUE(APMParametersContainArray({{"a", 1}, {"b", os::Array{}}}));
  EXPECT_FALSE(APMParametersContainArray({{"a", 1}, {"b", "x"}}));
  for (const char* key : {"_si", "_sc", "_sn"}) {
    EXPECT_TRUE(APMParametersHaveScreen({{key, 1}})) << key;
  }
  EXPECT_FALSE(APMParametersHaveScreen({{"_s", 1}}));
  // Copies just the screen keys that are present: "other" is left out, and the missing "_sc" is
  // not filled in.
  auto screen = APMParametersFromScreen({{"_sn", "Home"}, {"_si", 5}, {"other", 1}});
  EXPECT_EQ(2u, screen.size());
  EXPECT_EQ(1u, screen.count("_sn"));
  EXPECT_TRUE(APMParametersFromScreen({}).empty());

  const auto& names = APMErrorCodeNames();
  EXPECT_EQ(20u, names.size());
  EXPECT_EQ("NoError", names.at(0));
  EXPECT_EQ("InvalidEventName", names.at(2));
  EXPECT_EQ("CurrencyCodeIsMissingOrInvalid", names.at(19));
  // Equal addresses mean that one shared table is returned, not a new map for each call.
  EXPECT_EQ(&names, &APMErrorCodeNames());
}

}  // namespace
