/*
 * Checks that configuration messages survive the moves between objects in memory, wire bytes and
 * protoc's text form. One test decodes bytes that protoc makes from a text fixture, walks the tree
 * from the configuration down to its nested filters, and encodes it again. Another builds a
 * similar tree by hand and compares its bytes with protoc's. The remaining tests cover absent
 * fields and the agreement between slot schemas and generated records. Pointers are checked with
 * ASSERT, so a failed decode ends the test before they are used, while values are checked with
 * EXPECT, so one run can report several mismatches.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "measurement/store/APMPBAudience.h"
#include "measurement/store/APMPBEventConfig.h"
#include "measurement/store/APMPBEventFilter.h"
#include "measurement/store/APMPBFilter.h"
#include "measurement/store/APMPBMeasurementConfig.h"
#include "measurement/store/APMPBMessageClass.h"
#include "measurement/store/APMPBNumberFilter.h"
#include "measurement/store/APMPBPropertyFilter.h"
#include "measurement/store/APMPBSetting.h"
#include "measurement/store/APMPBStringFilter.h"
#include "tests/measurement/store/MessageJudge.h"
#include "tests/platform/nano/NanoSchemaCheck.h"

namespace {

using measurement_test::encoded;
using measurement_test::judge;
using measurement_test::sameInfo;

// Reads the whole text fixture into memory. An unreadable file raises no error here: the stream
// copies nothing and the result is an empty string, so the failure first shows in the value checks
// of the test that asked for it.
std::string fixtureText() {
  // The path starts from the source directory fixed at build time, so the test does not depend on
  // the directory it is run from.
  std::ifstream in(std::string(MORVI_SOURCE_DIR) +
                   "/tests/measurement/fixtures/measurement_config.txtpb");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fetches a nested message as its concrete type. The message class for T tells the getter what to
// build or expect, and the dynamic cast yields null if the object is not a T, so callers must
// check the result before they use it.
template <class T>
std::shared_ptr<T> sub(const NANOMessageBase* m, int32_t slot) {
  return std::dynamic_pointer_cast<T>(NanoGetMessage(m, slot, APMPBMessageClass<T>()));
}

// Flattens a repeated string slot into plain strings, in order, so that a test can compare the
// whole list at once. A slot without an array gives an empty list, so this helper cannot tell a
// missing array from an empty one.
std::vector<std::string> strings(const NANOMessageBase* m, int32_t slot) {
  std::vector<std::string> out;
  // value_or returns the vector by value, which the range-for keeps alive for the whole loop
  // although the optional it came from is already gone.
  for (auto& e : NanoGetRepeated(m, slot).value_or(std::vector<NanoObject>{})) {
    out.push_back(e.value.asString());
  }
  return out;
}

// The literals below mirror the text fixture, including the order of its repeated entries. A
// change to that file therefore needs a matching change here.
TEST(APMPBConfigMessagesTest, ConfigurationWrittenByProtocDecodesIntoTheObjects) {
  os::Data bytes = measurement_test::protocEncode(fixtureText(), "MeasurementConfig");
  // The original bytes are kept in their own variable because the last check compares them with
  // the re-encoded tree.
  auto config = APMPBMeasurementConfig::initWithBuffer(bytes);
  ASSERT_TRUE(config);
  using C = APMPBMeasurementConfig;
  EXPECT_EQ(42, NanoGetInt64(config.get(), C::kConfigVersion));
  EXPECT_EQ("1:123:ios:abc", NanoGetString(config.get(), C::kVizAppId));
  EXPECT_EQ(7, NanoGetInt32(config.get(), C::kField3));
  EXPECT_EQ("rudid-1", NanoGetString(config.get(), C::kRudidAppId));
  // Presence and value are separate questions. This field is written as false in the input, so it
  // must count as present and also read as false; the value check alone would not prove that the
  // slot was filled.
  ASSERT_TRUE(NanoHasField(config.get(), C::kField8));
  EXPECT_FALSE(NanoGetBool(config.get(), C::kField8));

  // Repeated messages come back as a vector of typed pointers in wire order. The size is asserted
  // first because the indexing that follows has no bounds check.
  auto settings = APMPBRepeatedMessages<APMPBSetting>(config.get(), C::kSettings);
  ASSERT_EQ(2u, settings.size());
  EXPECT_EQ("measurement.upload.max_bundles",
            NanoGetString(settings[0].get(), APMPBSetting::kName));
  EXPECT_EQ("100", NanoGetString(settings[0].get(), APMPBSetting::kValue));
  EXPECT_EQ("https://example.test/a", NanoGetString(settings[1].get(), APMPBSetting::kValue));

  auto events = APMPBRepeatedMessages<APMPBEventConfig>(config.get(), C::kEventConfig);
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("purchase", NanoGetString(events[0].get(), APMPBEventConfig::kName));
  EXPECT_TRUE(NanoGetBool(events[0].get(), APMPBEventConfig::kCustomConversion));
  // The opposite case to field 8 above: a flag that the input leaves out must stay absent instead
  // of turning into a stored false.
  EXPECT_FALSE(NanoHasField(events[0].get(), APMPBEventConfig::kBlacklisted));
  EXPECT_EQ(10, NanoGetInt32(events[0].get(), APMPBEventConfig::kSamplingRate));
  // The second event reverses the pattern of the first, with the flag present and the sampling
  // rate absent, so a decoder that filled or skipped both slots alike would fail on one of the two
  // events.
  EXPECT_TRUE(NanoGetBool(events[1].get(), APMPBEventConfig::kBlacklisted));
  EXPECT_FALSE(NanoHasField(events[1].get(), APMPBEventConfig::kSamplingRate));
  EXPECT_EQ("", NanoGetString(events[2].get(), APMPBEventConfig::kName));

  auto audiences = APMPBRepeatedMessages<APMPBAudience>(config.get(), C::kAudiences);
  ASSERT_EQ(1u, audiences.size());
  // A borrowed pointer: the audiences vector owns the object and has to stay in scope for as long
  // as this is used.
  auto* audience = audiences[0].get();
  EXPECT_EQ(5, NanoGetInt32(audience, APMPBAudience::kAudienceId));
  EXPECT_TRUE(NanoGetBool(audience, APMPBAudience::kField4));
  EXPECT_FALSE(NanoHasField(audience, APMPBAudience::kField5));

  auto properties =
      APMPBRepeatedMessages<APMPBPropertyFilter>(audience, APMPBAudience::kPropertyFilters);
  ASSERT_EQ(2u, properties.size());
  using P = APMPBPropertyFilter;
  EXPECT_EQ(1, NanoGetInt32(properties[0].get(), P::kFilterId));
  EXPECT_EQ("plan", NanoGetString(properties[0].get(), P::kPropertyName));
  EXPECT_TRUE(NanoGetBool(properties[0].get(), P::kDynamic));
  auto planFilter = sub<APMPBFilter>(properties[0].get(), P::kFilter);
  ASSERT_TRUE(planFilter);
  // This filter carries only a string part. Checking that the number slot is empty shows that
  // decoding one sub-filter does not create the other.
  EXPECT_FALSE(NanoHasField(planFilter.get(), APMPBFilter::kNumberFilter));
  auto list = sub<APMPBStringFilter>(planFilter.get(), APMPBFilter::kStringFilter);
  ASSERT_TRUE(list);
  EXPECT_EQ(6, NanoGetInt32(list.get(), APMPBStringFilter::kMatchType));
  // The inner parentheses keep the commas of the braced list from being read as separate macro
  // arguments.
  EXPECT_EQ((std::vector<std::string>{"gold", "silver"}),
            strings(list.get(), APMPBStringFilter::kExpressionList));
  auto ageFilter = sub<APMPBFilter>(properties[1].get(), P::kFilter);
  ASSERT_TRUE(ageFilter);
  EXPECT_TRUE(NanoGetBool(ageFilter.get(), APMPBFilter::kComplement));
  auto between = sub<APMPBNumberFilter>(ageFilter.get(), APMPBFilter::kNumberFilter);
  ASSERT_TRUE(between);
  // Enum values are held as plain integers. Type 4 is what the text form calls BETWEEN, which is
  // why the lower and upper bounds are set here and the single comparison value is absent.
  EXPECT_EQ(4, NanoGetInt32(between.get(), APMPBNumberFilter::kComparisonType));
  EXPECT_EQ("18", NanoGetString(between.get(), APMPBNumberFilter::kComparisonMin));
  // Bounds are stored as strings, so 65.5 is compared exactly as it was written, with no
  // floating-point rounding.
  EXPECT_EQ("65.5", NanoGetString(between.get(), APMPBNumberFilter::kComparisonMax));
  EXPECT_FALSE(NanoHasField(between.get(), APMPBNumberFilter::kComparisonValue));

  auto eventFilters =
      APMPBRepeatedMessages<APMPBEventFilter>(audience, APMPBAudience::kEventFilters);
  ASSERT_EQ(2u, eventFilters.size());
  using E = APMPBEventFilter;
  // Borrowed from eventFilters in the same way as the audience pointer above.
  auto* purchase = eventFilters[0].get();
  EXPECT_EQ(3, NanoGetInt32(purchase, E::kFilterId));
  EXPECT_EQ("purchase", NanoGetString(purchase, E::kEventName));
  EXPECT_TRUE(NanoGetBool(purchase, E::kSequence));
  EXPECT_TRUE(NanoGetBool(purchase, E::kSessionScoped));
  EXPECT_FALSE(NanoHasField(purchase, E::kDynamic));
  // The count filter hangs directly off the event filter, whereas the number filters on parameters
  // sit one level deeper, inside an APMPBFilter. Both use the same message type.
  auto count = sub<APMPBNumberFilter>(purchase, E::kEventCountFilter);
  ASSERT_TRUE(count);
  EXPECT_EQ(1, NanoGetInt32(count.get(), APMPBNumberFilter::kComparisonType));
  EXPECT_EQ("3", NanoGetString(count.get(), APMPBNumberFilter::kComparisonValue));
  auto params = APMPBRepeatedMessages<APMPBFilter>(purchase, E::kFilters);
  ASSERT_EQ(2u, params.size());
  EXPECT_EQ("item", NanoGetString(params[0].get(), APMPBFilter::kParamName));
  auto regexp = sub<APMPBStringFilter>(params[0].get(), APMPBFilter::kStringFilter);
  ASSERT_TRUE(regexp);
  EXPECT_EQ(1, NanoGetInt32(regexp.get(), APMPBStringFilter::kMatchType));
  EXPECT_EQ("^a.*", NanoGetString(regexp.get(), APMPBStringFilter::kExpression));
  EXPECT_TRUE(NanoGetBool(regexp.get(), APMPBStringFilter::kCaseSensitive));
  // The second parameter filter holds a number part where the first holds a string part, so both
  // kinds are reached through the same repeated slot.
  auto greater = sub<APMPBNumberFilter>(params[1].get(), APMPBFilter::kNumberFilter);
  ASSERT_TRUE(greater);
  EXPECT_TRUE(NanoGetBool(greater.get(), APMPBNumberFilter::kMatchAsFloat));
  EXPECT_EQ("9.99", NanoGetString(greater.get(), APMPBNumberFilter::kComparisonValue));
  // The second event filter: no count filter (the slot stays empty, not an
  // empty message), and a parameter filter with neither sub-filter.
  EXPECT_FALSE(NanoHasField(eventFilters[1].get(), E::kEventCountFilter));
  auto bare = APMPBRepeatedMessages<APMPBFilter>(eventFilters[1].get(), E::kFilters);
  ASSERT_EQ(1u, bare.size());
  EXPECT_FALSE(NanoHasField(bare[0].get(), APMPBFilter::kStringFilter));
  EXPECT_FALSE(NanoHasField(bare[0].get(), APMPBFilter::kNumberFilter));

  // Re-encoding gives protoc's bytes exactly (both write in tag order).
  EXPECT_EQ(bytes, encoded(*config));
}

// Goes the other way from the test above, from objects to bytes to text and back. Each child is
// filled completely before it is attached to its parent, so the result does not depend on whether
// attaching copies the child. Keep that order when adding fields.
TEST(APMPBConfigMessagesTest, ConfigurationBuiltThroughTheObjectsRoundTrips) {
  APMPBMeasurementConfig config;
  // A negative version checks that the sign survives encoding, since the expected text below must
  // read -1 and not a large unsigned number.
  NanoSetInt64(&config, APMPBMeasurementConfig::kConfigVersion, -1);
  NanoSetString(&config, APMPBMeasurementConfig::kVizAppId, "app");
  auto setting = std::make_shared<APMPBSetting>();
  NanoSetString(setting.get(), APMPBSetting::kName, "k");
  NanoSetString(setting.get(), APMPBSetting::kValue, "v");
  NanoSetRepeated(&config, APMPBMeasurementConfig::kSettings, {setting});
  auto stringFilter = std::make_shared<APMPBStringFilter>();
  // Set as the bare number 5, which must come out as EXACT in the text below. This ties the
  // integer used in code to the name in the schema.
  NanoSetInt32(stringFilter.get(), APMPBStringFilter::kMatchType, 5);
  NanoSetString(stringFilter.get(), APMPBStringFilter::kExpression, "x");
  NanoSetRepeated(stringFilter.get(), APMPBStringFilter::kExpressionList, {"a", ""});
  APMPBFilter filter;
  // The nesting is built from the inside out: string filter into filter, filter into property
  // filter, and later the property filter into the audience.
  NanoSetMessage(&filter, APMPBFilter::kStringFilter, stringFilter.get());
  auto property = std::make_shared<APMPBPropertyFilter>();
  NanoSetInt32(property.get(), APMPBPropertyFilter::kFilterId, 9);
  NanoSetMessage(property.get(), APMPBPropertyFilter::kFilter, &filter);
  auto eventConfig = std::make_shared<APMPBEventConfig>();
  NanoSetString(eventConfig.get(), APMPBEventConfig::kName, "shop");
  // An explicit false must be written out, so the expected text contains a line for it. Dropping
  // false values during encoding would break this test.
  NanoSetBool(eventConfig.get(), APMPBEventConfig::kBlacklisted, false);
  NanoSetBool(eventConfig.get(), APMPBEventConfig::kCustomConversion, true);
  NanoSetInt32(eventConfig.get(), APMPBEventConfig::kSamplingRate, 4);
  NanoSetRepeated(&config, APMPBMeasurementConfig::kEventConfig, {eventConfig});
  // This one object is attached in two places, as the number part of the parameter filter and as
  // the event count filter, so the same four lines appear twice in the expected text.
  APMPBNumberFilter count;
  NanoSetInt32(&count, APMPBNumberFilter::kComparisonType, 4);
  NanoSetBool(&count, APMPBNumberFilter::kMatchAsFloat, true);
  NanoSetString(&count, APMPBNumberFilter::kComparisonMin, "1");
  NanoSetString(&count, APMPBNumberFilter::kComparisonMax, "2.5");
  auto paramFilter = std::make_shared<APMPBFilter>();
  NanoSetMessage(paramFilter.get(), APMPBFilter::kNumberFilter, &count);
  NanoSetBool(paramFilter.get(), APMPBFilter::kComplement, true);
  NanoSetString(paramFilter.get(), APMPBFilter::kParamName, "value");
  auto eventFilter = std::make_shared<APMPBEventFilter>();
  NanoSetInt32(eventFilter.get(), APMPBEventFilter::kFilterId, 3);
  NanoSetString(eventFilter.get(), APMPBEventFilter::kEventName, "shop");
  NanoSetRepeated(eventFilter.get(), APMPBEventFilter::kFilters, {paramFilter});
  NanoSetMessage(eventFilter.get(), APMPBEventFilter::kEventCountFilter, &count);
  NanoSetBool(eventFilter.get(), APMPBEventFilter::kDynamic, true);
  NanoSetBool(eventFilter.get(), APMPBEventFilter::kSessionScoped, false);
  auto audience = std::make_shared<APMPBAudience>();
  NanoSetInt32(audience.get(), APMPBAudience::kAudienceId, 2);
  NanoSetRepeated(audience.get(), APMPBAudience::kPropertyFilters, {property});
  NanoSetRepeated(audience.get(), APMPBAudience::kEventFilters, {eventFilter});
  NanoSetBool(audience.get(), APMPBAudience::kField5, true);
  NanoSetRepeated(&config, APMPBMeasurementConfig::kAudiences, {audience});
  NanoSetString(&config, APMPBMeasurementConfig::kRudidAppId, "rudid");
  NanoSetBool(&config, APMPBMeasurementConfig::kField8, true);

  // Encoded once, and then used for the text comparison, the byte comparison and the decode, so
  // all three judge the same bytes.
  os::Data bytes = encoded(config);
  const std::string text = R"(config_version: -1
viz_app_id: "app"
settings {
  name: "k"
  value: "v"
}
event_config {
  name: "shop"
  blacklisted: false
  custom_conversion: true
  sampling_rate: 4
}
audiences {
  audience_id: 2
  property_filters {
    filter_id: 9
    filter {
      string_filter {
        match_type: EXACT
        expression: "x"
        expression_list: "a"
        expression_list: ""
      }
    }
  }
  event_filters {
    filter_id: 3
    event_name: "shop"
    filters {
      number_filter {
        comparison_type: BETWEEN
        match_as_float: true
        comparison_min: "1"
        comparison_max: "2.5"
      }
      complement: true
      param_name: "value"
    }
    event_count_filter {
      comparison_type: BETWEEN
      match_as_float: true
      comparison_min: "1"
      comparison_max: "2.5"
    }
    dynamic: true
    session_scoped: false
  }
  field_5: true
}
rudid_app_id: "rudid"
field_8: true
)";
  // The text comparison comes first because a mismatch there names the wrong field, while a
  // mismatch in the bytes below only says that something differs.
  EXPECT_EQ(text, judge(bytes, "MeasurementConfig"));
  // Byte for byte what protoc writes for the same text.
  EXPECT_EQ(measurement_test::protocEncode(text, "MeasurementConfig"), bytes);
  auto back = APMPBMeasurementConfig::initWithBuffer(bytes);
  ASSERT_TRUE(back);
  // Compares the two trees by content, so a slot that the decoder filled, lost or changed shows up
  // even if no single check above names it.
  EXPECT_TRUE(sameInfo(config.messageInfo(), back->messageInfo()));

  // A stored configuration carries no audiences: clearing them leaves an empty
  // array, and the rest still encodes.
  NanoClearField(back.get(), APMPBMeasurementConfig::kAudiences);
  // The search for event_config guards against a false success: if clearing had wiped the whole
  // message, the absence of audiences alone would still pass.
  std::string cleared = judge(encoded(*back), "MeasurementConfig");
  EXPECT_EQ(std::string::npos, cleared.find("audiences"));
  EXPECT_NE(std::string::npos, cleared.find("event_config"));

  // Filters travel alone as the rows of audience evaluation.
  os::Data row = encoded(*property);
  auto stored = APMPBPropertyFilter::initWithBuffer(row);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(sameInfo(property->messageInfo(), stored->messageInfo()));
  os::Data eventRow = encoded(*eventFilter);
  // A find result of 0 means that the text begins with these two lines, so the check fixes the
  // start of the row without repeating the rest.
  EXPECT_EQ(0u, judge(eventRow, "EventFilter").find("filter_id: 3\nevent_name: \"shop\"\n"));
  auto storedEvent = APMPBEventFilter::initWithBuffer(eventRow);
  ASSERT_TRUE(storedEvent);
  EXPECT_TRUE(sameInfo(eventFilter->messageInfo(), storedEvent->messageInfo()));
}

TEST(APMPBConfigMessagesTest, AbsentFieldsLeaveSlotsEmpty) {
  auto config = APMPBMeasurementConfig::initWithBuffer(
      measurement_test::protocEncode("config_version: 1", "MeasurementConfig"));
  ASSERT_TRUE(config);
  // No audiences: an empty array, never a missing one.
  EXPECT_TRUE(NanoHasField(config.get(), APMPBMeasurementConfig::kAudiences));
  EXPECT_TRUE(APMPBRepeatedMessages<APMPBAudience>(config.get(), APMPBMeasurementConfig::kAudiences)
                  .empty());
  // The declared default of field_8 never fills its slot.
  EXPECT_FALSE(NanoHasField(config.get(), APMPBMeasurementConfig::kField8));
  // The counterpart to the check above: the same slot is filled once the bytes really carry the
  // field.
  auto on = APMPBMeasurementConfig::initWithBuffer(
      measurement_test::protocEncode("field_8: true", "MeasurementConfig"));
  ASSERT_TRUE(on);
  EXPECT_TRUE(NanoGetBool(on.get(), APMPBMeasurementConfig::kField8));
}

// Every configuration message's slots agree with the record generated from
// measurement/store/proto/measurement_config.proto.
TEST(APMPBConfigMessagesTest, EverySchemaAgreesWithItsGeneratedRecord) {
  for (const NanoSchema* schema :
       {&kAPMPBMeasurementConfigSchema, &kAPMPBSettingSchema, &kAPMPBEventConfigSchema,
        &kAPMPBAudienceSchema, &kAPMPBEventFilterSchema, &kAPMPBPropertyFilterSchema,
        &kAPMPBFilterSchema, &kAPMPBStringFilterSchema, &kAPMPBNumberFilterSchema}) {
    // Comparing with an empty list makes a failure print the disagreements themselves, and the
    // schema name tells which loop pass failed. EXPECT lets the loop go on to the other schemas.
    EXPECT_EQ(std::vector<std::string>{}, nano_test::schemaDisagreements(*schema)) << schema->name;
  }
}

}  // namespace
