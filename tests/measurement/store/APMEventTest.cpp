/*
 * Follows an event from creation to its stored bytes. The factory refuses bad origins, names and
 * times outright, but drops bad parameters and notes the first failure in "_err", "_ev" and
 * sometimes "_el" on the event itself. Flags, origin and screen data are parameters too, so they
 * travel with the event through copies and through the protobuf message. The last test compares
 * two encoders byte by byte. Reading the captured warnings empties them, so the order of the
 * checks matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "measurement/store/APMEvent.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMessageClass.h"
#include "tests/measurement/store/MessageJudge.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

// Returns the keys in the order in which the map iterates, which the expected lists below rely on.
std::vector<std::string> keysOf(const APMParameters& parameters) {
  std::vector<std::string> keys;
  for (const auto& entry : parameters) keys.push_back(entry.first);
  return keys;
}

// A result of -1 means missing or null, which is how the tests assert that an error parameter was
// not added.
int64_t integerAt(const APMEvent& event, const std::string& key) {
  auto found = event.parameters().find(key);
  return found != event.parameters().end() && found->second ? found->second->int64Value() : -1;
}

std::string stringAt(const APMEvent& event, const std::string& key) {
  auto found = event.parameters().find(key);
  if (found == event.parameters().end() || !found->second) return "(absent)";
  return found->second->stringValue().value_or("(not a string)");
}

// Counts pieces, not bytes, so a piece of several bytes gives a text with exactly count
// characters.
std::string times(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Fixes the origin, the time of 10 seconds and the unset previous time, leaving the choice between
// public and internal rules to the caller.
std::shared_ptr<APMEvent> event(bool isPublic, const APMObjectMap& parameters,
                                const std::string& name = "shop") {
  return APMEvent::initWithOrigin("app", isPublic, name, 10, 0, parameters);
}

TEST(APMEventTest, AtMostTwentyFivePublicParameters) {
  measurement_test::MonitorLines lines;
  APMObjectMap thirty;
  // Keys sort as text, not by number: a1, a10 to a19, a2, a20 to a29, a3, a30, a4 makes 25, so a5
  // to a9 are the ones dropped although they were added early.
  for (int i = 1; i <= 30; ++i) thirty["a" + std::to_string(i)] = APMObject(os::Value(i));
  auto e = event(true, thirty);
  ASSERT_TRUE(e);
  std::vector<std::string> kept;
  for (const auto& key : keysOf(e->parameters())) {
    // Leaves out the origin and error parameters, whose names begin with an underscore.
    if (key.front() == 'a') kept.push_back(key);
  }
  EXPECT_EQ((std::vector<std::string>{"a1",  "a10", "a11", "a12", "a13", "a14", "a15", "a16", "a17",
                                      "a18", "a19", "a2",  "a20", "a21", "a22", "a23", "a24", "a25",
                                      "a26", "a27", "a28", "a29", "a3",  "a30", "a4"}),
            kept);
  EXPECT_EQ(5, integerAt(*e, "_err"));
  auto taken = lines.take();
  // Five parameters are dropped but the limit is reported once per event.
  ASSERT_EQ(1u, taken.size());
  EXPECT_EQ("I-ACS016001", taken[0].code);
  EXPECT_EQ("Event cannot contain more than 25 parameters", taken[0].message);

  // Internal parameters are never counted or dropped.
  APMObjectMap mixed;
  // The 25 public names p100 to p124 just fill the limit; with 10 internal ones and the origin the
  // event holds 36 parameters.
  for (int i = 0; i < 25; ++i) mixed["p" + std::to_string(100 + i)] = APMObject(os::Value(i));
  for (int i = 0; i < 10; ++i) mixed["_i" + std::to_string(i)] = APMObject(os::Value(i));
  auto internal = event(false, mixed);
  ASSERT_TRUE(internal);
  EXPECT_EQ(36u, internal->parameters().size());  // and "_o"
  // Sorts after p124 and so is the one over the limit. The size rises by just one because this
  // error brings a code but no "_ev".
  mixed["p125"] = APMObject(os::Value(1));
  internal = event(false, mixed);
  EXPECT_EQ(36u + 1, internal->parameters().size());  // p125 dropped, "_err" added
  EXPECT_FALSE(internal->parameters().count("p125"));
  EXPECT_EQ(5, integerAt(*internal, "_err"));
}

TEST(APMEventTest, DroppedParametersRecordTheFirstReason) {
  measurement_test::MonitorLines lines;
  struct Case {
    const char* what;
    bool isPublic;
    APMObjectMap parameters;
    // Lists what is left after the checks, including the error parameters but not the dropped
    // originals.
    std::vector<std::string> keys;  // besides "_o"
    int64_t error;                  // -1: none
    std::string errorValue;
    int64_t errorLength;  // -1: none
  } cases[] = {
      {"value of 101 code points",
       true,
       {{"long", APMObject(APMValue::initWithString(APMObject(times("v", 101))))},
        {"longer", APMObject(times("w", 150))}},
       {"_el", "_err", "_ev"},
       4,
       "long",
       101},
      {"underscore on a public event", true, {{"_x", APMObject(1)}}, {"_err", "_ev"}, 3, "_x", -1},
      {"reserved prefix on a public event",
       true,
       {{"rudivoze_x", APMObject(1)}},
       {"_err", "_ev"},
       14,
       "rudivoze_x",
       -1},
      {"underscore and prefix on an internal event",
       false,
       {{"_x", APMObject(1)}, {"rudivoze_x", APMObject(2)}},
       {"_x", "rudivoze_x"},
       -1,
       "",
       -1},
      {"name of 45 characters",
       true,
       {{times("n", 45), APMObject(1)}},
       {"_el", "_err", "_ev"},
       3,
       times("n", 40) + "...",
       45},
      {"array and date values",
       false,
       {{"list", APMObject(os::Value(os::Array{}))},
        {"when", APMObject(os::Value(os::Date{}))},
        {"ok", APMObject(1)}},
       {"ok"},
       -1,
       "",
       -1},
      {"everything dropped",
       true,
       {{"_a", APMObject(1)}, {"b", APMObject(os::Value(os::Array{}))}},
       {"_err", "_ev"},
       3,
       "_a",
       -1},
  };
  // Where several parameters fail, the first in key order is the one recorded. "long" comes before
  // "longer", so "_ev" is "long" and "_el" is 101, not 150. A name that is itself too long is cut
  // in "_ev" to 40 characters plus "...", and "_el" keeps the full 45.
  for (const auto& c : cases) {
    auto e = event(c.isPublic, c.parameters);
    ASSERT_TRUE(e) << c.what;
    auto keys = keysOf(e->parameters());
    // The origin is present in every row, so it is taken out here and checked separately at the
    // end of the loop.
    std::erase(keys, "_o");
    EXPECT_EQ(c.keys, keys) << c.what;
    EXPECT_EQ(c.error, integerAt(*e, "_err")) << c.what;
    if (c.error >= 0) {
      EXPECT_EQ(c.errorValue, stringAt(*e, "_ev")) << c.what;
    }
    EXPECT_EQ(c.errorLength, integerAt(*e, "_el")) << c.what;
    EXPECT_EQ("app", stringAt(*e, "_o")) << c.what;
  }
  // Values that are neither strings nor numbers are logged, with no error
  // parameter.
  auto codes = lines.codes();
  // The codes are read once for the whole table: "list" and "when" give two of them and "b" in the
  // last row gives the third.
  EXPECT_EQ(3, std::count(codes.begin(), codes.end(), 16000));
}

TEST(APMEventTest, ErrorValueIsTrimmedToTwoHundredFiftySixCodePoints) {
  // One code point of four bytes, so 300 of them are 1200 bytes. Cutting by bytes or by UTF-16
  // units would leave a different text than the 256 expected here.
  const std::string kAstral = "\xF0\x9F\x98\x80";
  auto e = event(false, {{"_ev", APMObject(times(kAstral, 300))}});
  ASSERT_TRUE(e);
  EXPECT_EQ(times(kAstral, 256) + "...", stringAt(*e, "_ev"));
  EXPECT_EQ(300, integerAt(*e, "_el"));
  EXPECT_EQ(-1, integerAt(*e, "_err"));
  // Has 259 characters with its dots, yet must come through unchanged and without "_el". Otherwise
  // an already trimmed value would be trimmed again, and its length recorded wrongly, whenever an
  // event is rebuilt.
  std::string trimmed = times("t", 256) + "...";
  e = event(false, {{"_ev", APMObject(trimmed)}});
  EXPECT_EQ(trimmed, stringAt(*e, "_ev"));
  EXPECT_EQ(-1, integerAt(*e, "_el"));

  // The error helpers leave the first recorded failure alone.
  APMParameters parameters;
  APMAddErrorParameters(parameters, 7, APMObject("first"), 40, nullptr);
  APMAddErrorParameters(parameters, 8, APMObject("second"), 40, nullptr);
  APMSetErrorCodeIfAbsent(parameters, 9);
  EXPECT_EQ(7, parameters["_err"]->int64Value());
  EXPECT_EQ("first", parameters["_ev"]->stringValue());
  APMParameters named;
  APMObject number(os::Value(5));
  // A null value is written as "(nil)", and a number given as the source of the length yields 0,
  // not a missing "_el".
  APMAddErrorValueParameters(named, APMObject(), 10, &number);
  EXPECT_EQ("(nil)", named["_ev"]->stringValue());
  EXPECT_EQ(0, named["_el"]->int64Value());
}

TEST(APMEventTest, OriginsNamesAndTimes) {
  measurement_test::MonitorLines lines;
  // A suffix after the plus sign is allowed and kept in the origin. The part before it is still
  // checked: "a b+gtm" further down fails with 13002 because of the space.
  auto forwarded = APMEvent::initWithOrigin("app+gtm", true, "shop", 1, 0, {});
  ASSERT_TRUE(forwarded);
  EXPECT_EQ("app+gtm", forwarded->origin());
  EXPECT_EQ("app+gtm", stringAt(*forwarded, "_o"));
  // An empty origin is refused without a warning, which the next line confirms.
  EXPECT_FALSE(APMEvent::initWithOrigin("", true, "shop", 1, 0, {}));
  EXPECT_TRUE(lines.codes().empty());
  EXPECT_FALSE(APMEvent::initWithOrigin("a b+gtm", true, "shop", 1, 0, {}));
  // A reserved name is refused on a public event, whereas the internal "_s" below is accepted and
  // adds no code.
  EXPECT_FALSE(APMEvent::initWithOrigin("app", true, "first_open", 1, 0, {}));
  EXPECT_TRUE(APMEvent::initWithOrigin("auto", false, "_s", 1, 0, {}));
  EXPECT_EQ((std::vector<int>{13002, 13006}), lines.codes());
  // A previous time after the time is logged; the event is still made.
  EXPECT_TRUE(APMEvent::initWithOrigin("app", true, "shop", 1, 2, {}));
  EXPECT_EQ((std::vector<int>{16002}), lines.codes());
  // A time with no 64-bit millisecond value is refused.
  double inf = std::numeric_limits<double>::infinity();
  // Either time can cause the refusal. The finite ones fail on range: 1e19 seconds is 1e22
  // milliseconds and -1e17 seconds is -1e20, both beyond the roughly 9.2e18 that 64 bits can hold.
  for (auto [t, p] : std::vector<std::pair<double, double>>{
           {std::nan(""), 0}, {inf, 0}, {-inf, 0}, {1, std::nan("")}, {1e19, 0}, {1, -1e17}}) {
    EXPECT_FALSE(APMEvent::initWithOrigin("app", true, "shop", t, p, {})) << t << " " << p;
  }
  // One code for each of the six pairs, so none was refused for another reason.
  EXPECT_EQ(std::vector<int>(6, 16007), lines.codes());
}

TEST(APMEventTest, FlagsAreParameters) {
  auto e = event(true, {{"value", APMObject(9.99)}});
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->isConversion());
  // A value without a currency: conversion refused, "value" removed.
  e->setConversion(true);
  EXPECT_FALSE(e->isConversion());
  EXPECT_FALSE(e->parameters().count("value"));
  EXPECT_EQ(19, integerAt(*e, "_err"));
  EXPECT_EQ("currency", stringAt(*e, "_ev"));

  auto sale = event(true, {{"value", APMObject(9.99)}, {"currency", APMObject("EUR")}});
  sale->setConversion(true);
  EXPECT_TRUE(sale->isConversion());
  EXPECT_EQ(1, integerAt(*sale, "_c"));
  // Turning the flag off on a conversion event records code 10. Turning it on again succeeds and
  // takes the code away, so this error does not block later changes as a first recorded failure
  // would elsewhere.
  sale->setConversion(false);
  EXPECT_FALSE(sale->isConversion());
  EXPECT_EQ(10, integerAt(*sale, "_err"));
  sale->setConversion(true);
  EXPECT_TRUE(sale->isConversion());
  EXPECT_EQ(-1, integerAt(*sale, "_err"));

  // A non-numeric value: error 18.
  auto text = event(false, {{"value", APMObject("cheap")}, {"_c", APMObject(1)}});
  EXPECT_FALSE(text->isConversion());
  EXPECT_EQ(18, integerAt(*text, "_err"));

  e->setRealtime(true);
  e->setDebug(true);
  EXPECT_TRUE(e->isRealtime());
  EXPECT_TRUE(e->isDebug());
  // The flags are stored as integer parameters with the value 1, which is what makes them survive
  // encoding.
  EXPECT_EQ(1, integerAt(*e, "_r"));
  EXPECT_EQ(1, integerAt(*e, "_dbg"));
  e->setRealtime(false);
  e->setDebug(false);
  EXPECT_FALSE(e->isRealtime());
  EXPECT_FALSE(e->isDebug());
  measurement_test::MonitorLines lines;
  // A flag parameter that holds text reads as false and logs 16006.
  auto odd = event(false, {{"_r", APMObject("yes")}});
  EXPECT_FALSE(odd->isRealtime());
  EXPECT_EQ((std::vector<int>{16006}), lines.codes());
}

TEST(APMEventTest, ScreenParameters) {
  measurement_test::MonitorLines lines;
  struct Case {
    const char* what;
    APMObjectMap screen;
    bool added;
    // Codes expected from the first call, in the order logged. A bad class or name gives two: one
    // from the general check and one about the screen parameter.
    std::vector<int> logs;
  } cases[] = {
      {"class, id and name",
       {{"_sc", APMObject("MainVC")},
        {"_si", APMObject(os::Value(42))},
        {"_sn", APMObject("Main")}},
       true,
       {}},
      {"values",
       {{"_sc", APMObject(APMValue::initWithString(APMObject("VC")))},
        {"_si", APMObject(APMValue::initWithInt64(1))}},
       true,
       {}},
      {"empty", {}, false, {}},
      {"no id", {{"_sc", APMObject("MainVC")}}, false, {}},
      {"empty class", {{"_sc", APMObject("")}, {"_si", APMObject(1)}}, false, {13001, 16003}},
      {"string id", {{"_sc", APMObject("VC")}, {"_si", APMObject("1")}}, false, {}},
      {"long name",
       {{"_sc", APMObject("VC")}, {"_si", APMObject(1)}, {"_sn", APMObject(times("n", 101))}},
       false,
       {13000, 16004}},
  };
  for (const auto& c : cases) {
    auto e = event(false, {});
    // The class and a numeric ID are both required, while the name is optional but must be valid
    // if given. Plain objects and ready-made values are both accepted.
    EXPECT_EQ(c.added, e->addScreenParameters(c.screen)) << c.what;
    // Read before the second call below, so a warning from that repeated call would turn up in the
    // next row. The rows after the two successes expect none, which shows that the repeat is
    // refused silently.
    EXPECT_EQ(c.logs, lines.codes()) << c.what;
    if (c.added) {
      EXPECT_EQ(c.screen.count("_sn") ? "Main" : "(absent)", stringAt(*e, "_sn")) << c.what;
      EXPECT_TRUE(e->parameters().count("_sc") && e->parameters().count("_si")) << c.what;
      // Once an event has screen parameters it keeps them.
      EXPECT_FALSE(e->addScreenParameters(c.screen)) << c.what;
    } else {
      // A refusal must leave nothing behind, not even a class that was valid when the ID or name
      // failed.
      EXPECT_FALSE(e->parameters().count("_sc")) << c.what;
    }
  }
}

TEST(APMEventTest, ConvertsToAndFromTheEventMessage) {
  // The time of 1.5 seconds becomes 1500 milliseconds in the message. The parameters come out in
  // key order, with "_o" first because an underscore sorts before lower case letters.
  auto e = APMEvent::initWithOrigin(
      "app", true, "shop", 1.5, 0,
      {{"count", APMObject(3)}, {"price", APMObject(2.5)}, {"item", APMObject("hat")}});
  ASSERT_TRUE(e);
  os::Data bytes = measurement_test::encoded(*e->protoEvent());
  EXPECT_EQ(R"(params {
  name: "_o"
  string_value: "app"
}
params {
  name: "count"
  int_value: 3
}
params {
  name: "item"
  string_value: "hat"
}
params {
  name: "price"
  double_value: 2.5
}
name: "shop"
timestamp_millis: 1500
)",
            measurement_test::judge(bytes, "Event"));
  // The message has no field for the origin, so it is recovered from the "_o" parameter.
  auto back = APMEvent::initWithEventProto(*APMPBEvent::initWithBuffer(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ("app", back->origin());
  EXPECT_EQ("shop", back->name());
  EXPECT_EQ(1.5, back->timestamp());
  EXPECT_EQ(0, back->previousTimestamp());
  ASSERT_EQ(keysOf(e->parameters()), keysOf(back->parameters()));
  // Compares values and not just keys, so an integer that came back as a double would be noticed.
  for (const auto& [key, value] : e->parameters()) {
    EXPECT_TRUE(value->isEqual(*back->parameters().at(key))) << key;
  }
  // A previous time of 1.5 seconds is 1500 milliseconds; 0 leaves it unset.
  auto withPrevious = e->copyWithPreviousTimestamp(1.25);
  EXPECT_EQ(1250,
            NanoGetInt64(withPrevious->protoEvent().get(), APMPBEvent::kPreviousTimestampMillis));

  // Bytes written by protoc: a string beats an integer, a float-only
  // parameter and one without a name are skipped, and no origin gives nil.
  measurement_test::MonitorLines lines;
  // Builds an event from message text through real encoded bytes, which allows shapes that the
  // event's own encoder would not write.
  auto read = [](const std::string& text) {
    return APMEvent::initWithEventProto(
        *APMPBEvent::initWithBuffer(measurement_test::protocEncode(text, "Event")));
  };
  auto mixed = read(
      "name: \"e\" timestamp_millis: 2000 previous_timestamp_millis: 1000 "
      "params { name: \"_o\" string_value: \"auto\" } "
      "params { name: \"both\" string_value: \"s\" int_value: 4 } "
      "params { name: \"f\" float_value: 1.5 } params { int_value: 1 }");
  ASSERT_TRUE(mixed);
  EXPECT_EQ("auto", mixed->origin());
  EXPECT_EQ(2.0, mixed->timestamp());
  EXPECT_EQ(1.0, mixed->previousTimestamp());
  EXPECT_EQ("s", stringAt(*mixed, "both"));
  EXPECT_FALSE(mixed->parameters().count("f"));
  EXPECT_EQ((std::vector<int>{15002, 15000}), lines.codes());
  // An "_o" that is not a string cannot serve as an origin. This refusal and the next leave a
  // single code between them.
  EXPECT_FALSE(read("name: \"e\" params { name: \"_o\" int_value: 1 }"));
  EXPECT_FALSE(read("name: \"e\""));
  EXPECT_EQ((std::vector<int>{15001}), lines.codes());
}

TEST(APMEventTest, CopiesUseTheInternalRules) {
  auto e = event(true, {{"a", APMObject(1)}});
  // The new parameters replace the old set, so "a" is gone afterwards. The reserved prefix is
  // accepted although the source event was made under the public rules; under those it would have
  // been dropped with error 14.
  auto copy =
      e->copyWithParameters({{"rudivoze_x", APMObject(2)}, {"n", APMObject(os::Value(3.5))}});
  ASSERT_TRUE(copy);
  EXPECT_EQ(2, integerAt(*copy, "rudivoze_x"));
  EXPECT_TRUE(copy->parameters().at("n")->isDouble());
  EXPECT_FALSE(copy->parameters().count("a"));
  auto same = e->copy();
  EXPECT_EQ(keysOf(e->parameters()), keysOf(same->parameters()));
  EXPECT_EQ(7.0, e->copyWithPreviousTimestamp(7)->previousTimestamp());
}

}  // namespace

namespace {

// The stored form written directly is byte for byte the event message
// without its name, as the message encoder writes it.
TEST(APMEventTest, StoredEncodingIsTheMessageWithoutItsName) {
  // More than 127 bytes, so the length prefix of this string, and of the parameter around it,
  // takes more than one byte in the protobuf format.
  const std::string longText(300, 'x');
  struct Case {
    const char* what;
    double timestamp;
    double previous;
    APMParameters parameters;
  };
  // The numbers include both ends of the 64-bit range. Negative zero compares equal to zero and
  // NaN is unequal even to itself, so a shortcut based on comparing values would go wrong there;
  // comparing encoded bytes is exact. The fractional times make both encoders round to
  // milliseconds in the same way.
  const std::vector<Case> cases = {
      {"no parameters", 1700000000.123, 0, {}},
      {"a previous time",
       1700000000.5,
       1699999999.25,
       {{"_o", APMValue::initWithString(APMObject("app"))}}},
      {"every kind of value",
       1700000000,
       0,
       {{"_o", APMValue::initWithString(APMObject("auto"))},
        {"count", APMValue::initWithInt64(7)},
        {"negative", APMValue::initWithInt64(-5)},
        {"smallest", APMValue::initWithInt64(std::numeric_limits<int64_t>::min())},
        {"largest", APMValue::initWithInt64(std::numeric_limits<int64_t>::max())},
        {"price", APMValue::initWithDouble(9.99)},
        {"negative_zero", APMValue::initWithDouble(-0.0)},
        {"not_a_number", APMValue::initWithDouble(std::nan(""))},
        {"empty", APMValue::initWithString(APMObject(""))},
        {"long", APMValue::initWithString(APMObject(longText))},
        {"unicode", APMValue::initWithString(APMObject("\xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x9e"))}}},
      {"a value that is none of the kinds",
       1700000000,
       0,
       {{"_o", APMValue::initWithString(APMObject("app"))}, {"missing", nullptr}}},
      {"an empty name", 0.001, 0, {{"", APMValue::initWithInt64(1)}}},
  };
  for (const auto& c : cases) {
    // Uses the constructor because the rows include a null value, an empty parameter name and a
    // missing "_o", which have to reach the encoders as they are.
    APMEvent event("app", "purchase", c.timestamp, c.previous, c.parameters);
    auto proto = event.protoEvent();
    ASSERT_NE(proto, nullptr) << c.what;
    // Has to happen before the message is encoded, since the stored form leaves the name out and
    // the bytes would differ otherwise.
    NanoClearField(proto.get(), APMPBEvent::kName);
    auto expected = proto->protoBuffer();
    ASSERT_TRUE(expected) << c.what;
    EXPECT_EQ(event.storedEncoding(), *expected) << c.what;
  }
}

}  // namespace
