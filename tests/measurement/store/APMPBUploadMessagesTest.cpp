/*
 * Checks upload messages in both directions: objects to wire bytes to protoc's text form, and
 * protoc's bytes back to objects. One bundle built in code and one text constant describe the same
 * data and feed most of the tests, so a field added to one must be added to the other. Further
 * tests fix exact bytes for small messages, show how unusual input is decoded, and show that a
 * message made from another's info holds its own copy. The last one compares slot schemas with
 * generated records.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "measurement/store/APMPBAudienceLeafFilterResult.h"
#include "measurement/store/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/store/APMPBEvent.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMeasurementBatch.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "measurement/store/APMPBMessageClass.h"
#include "measurement/store/APMPBResultData.h"
#include "measurement/store/APMPBSequenceFilterResultTimestamp.h"
#include "measurement/store/APMPBUserAttribute.h"
#include "tests/measurement/store/MessageJudge.h"
#include "tests/platform/nano/NanoSchemaCheck.h"

namespace {

using measurement_test::encoded;
using measurement_test::judge;
using measurement_test::sameInfo;

// Builds an event parameter whose value slot is picked by the type of the value passed in: "app"
// fills the string slot, 3 the integer slot and 2.5 the double slot. A value of another type
// leaves only the name set.
std::shared_ptr<APMPBEventParam> param(const char* name, const os::Value& value) {
  auto p = std::make_shared<APMPBEventParam>();
  NanoSetString(p.get(), APMPBEventParam::kName, name);
  if (value.isString()) NanoSetString(p.get(), APMPBEventParam::kStringValue, *value.getString());
  if (value.isInteger()) NanoSetInt64(p.get(), APMPBEventParam::kIntValue, value.asInt64());
  // The type is compared exactly, so an integer does not also land in the double slot.
  if (value.type() == os::Value::Type::Double) {
    NanoSetDouble(p.get(), APMPBEventParam::kDoubleValue, value.asDouble());
  }
  return p;
}

// Builds one half of an audience result. The caller varies the first status word, the result word,
// the dynamic filter id and the evaluation times; the other numbers are fixed and appear unchanged
// in both halves of the expected text.
std::shared_ptr<APMPBResultData> results(uint64_t status, uint64_t result, int32_t dynamicId,
                                         std::vector<NanoObject> times) {
  auto r = std::make_shared<APMPBResultData>();
  // The second word is a zero on purpose. Elements of a repeated field have no absent state, so it
  // must still be written, and the expected text shows it as "status: 0".
  NanoSetRepeated(r.get(), APMPBResultData::kStatus, {status, uint64_t{0}});
  NanoSetRepeated(r.get(), APMPBResultData::kResults, {result});
  auto dynamic = std::make_shared<APMPBDynamicFilterResultTimestamp>();
  NanoSetInt32(dynamic.get(), APMPBDynamicFilterResultTimestamp::kFilterId, dynamicId);
  NanoSetInt64(dynamic.get(), APMPBDynamicFilterResultTimestamp::kTimestamp, 1700000000);
  NanoSetRepeated(r.get(), APMPBResultData::kDynamicFilterTimestamps, {dynamic});
  auto sequence = std::make_shared<APMPBSequenceFilterResultTimestamp>();
  NanoSetInt32(sequence.get(), APMPBSequenceFilterResultTimestamp::kFilterId, 4);
  // With an empty list the sequence entry is still added, but it carries only its filter id, as in
  // the previous_data block of the expected text.
  NanoSetRepeated(sequence.get(), APMPBSequenceFilterResultTimestamp::kEvalTimestamps, times);
  NanoSetRepeated(r.get(), APMPBResultData::kSequenceFilterTimestamps, {sequence});
  return r;
}

// A bundle with every field of the schema set, the four fields no part of the
// engine writes included.
std::shared_ptr<APMPBMeasurementBundle> fullBundle() {
  using B = APMPBMeasurementBundle;
  auto b = std::make_shared<B>();
  NanoSetInt32(b.get(), B::kProtocolVersion, 1);
  auto event = std::make_shared<APMPBEvent>();
  // One parameter for each kind of value, so the string, integer and double slots are all
  // exercised in a single event.
  NanoSetRepeated(event.get(), APMPBEvent::kParams,
                  {param("_o", "app"), param("count", 3), param("price", 2.5)});
  NanoSetString(event.get(), APMPBEvent::kName, "purchase");
  NanoSetInt64(event.get(), APMPBEvent::kTimestampMillis, 1700000000123);
  NanoSetInt64(event.get(), APMPBEvent::kPreviousTimestampMillis, 1699999999000);
  NanoSetInt32(event.get(), APMPBEvent::kField5, 5);
  // The second event has only a name, which shows that the unset fields of a message add nothing
  // to the output, even next to a full one.
  auto second = std::make_shared<APMPBEvent>();
  NanoSetString(second.get(), APMPBEvent::kName, "_s");
  NanoSetRepeated(b.get(), B::kEvents, {event, second});
  // The three attributes each use a different value slot, and only the first has a set time.
  auto user = std::make_shared<APMPBUserAttribute>();
  NanoSetInt64(user.get(), APMPBUserAttribute::kSetTimestampMillis, 1500);
  NanoSetString(user.get(), APMPBUserAttribute::kName, "_fot");
  NanoSetInt64(user.get(), APMPBUserAttribute::kIntValue, -7);
  auto user2 = std::make_shared<APMPBUserAttribute>();
  NanoSetString(user2.get(), APMPBUserAttribute::kName, "ratio");
  NanoSetDouble(user2.get(), APMPBUserAttribute::kDoubleValue, 0.25);
  auto user3 = std::make_shared<APMPBUserAttribute>();
  NanoSetString(user3.get(), APMPBUserAttribute::kName, "user_id");
  NanoSetString(user3.get(), APMPBUserAttribute::kStringValue, "u-1");
  NanoSetRepeated(b.get(), B::kUserAttributes, {user, user2, user3});
  NanoSetInt64(b.get(), B::kUploadTimestampMillis, 1700000005000);
  NanoSetInt64(b.get(), B::kStartTimestampMillis, 1700000000000);
  NanoSetInt64(b.get(), B::kEndTimestampMillis, 1700000001000);
  // Set here next to the other times, but written much later: the expected text has it after
  // viz_app_id, because output follows tag numbers and not the order of these calls or of the
  // slots.
  NanoSetInt64(b.get(), B::kPreviousBundleStartTimestampMillis, 1690000000000);
  NanoSetInt64(b.get(), B::kPreviousBundleEndTimestampMillis, 1690000001000);
  NanoSetString(b.get(), B::kPlatform, "ios");
  NanoSetString(b.get(), B::kOsVersion, "17.1");
  NanoSetString(b.get(), B::kDeviceModel, "phone1,1");
  NanoSetString(b.get(), B::kUserDefaultLanguage, "en-us");
  NanoSetInt32(b.get(), B::kTimeZoneOffsetMinutes, 60);
  NanoSetString(b.get(), B::kInstallSource, "manual_install");
  NanoSetString(b.get(), B::kAppId, "org.example.alarm");
  NanoSetInt64(b.get(), B::kField15, 15);
  NanoSetString(b.get(), B::kAppVersion, "1.2.3");
  NanoSetInt64(b.get(), B::kLibraryVersion, 60001);
  NanoSetInt64(b.get(), B::kUploadLibraryVersion, 60002);
  NanoSetString(b.get(), B::kResettableDeviceId, "AD-ID");
  NanoSetString(b.get(), B::kVendorDeviceId, "VENDOR-ID");
  NanoSetBool(b.get(), B::kLimitedAdTracking, true);
  NanoSetString(b.get(), B::kAppInstanceId, "instance-1");
  NanoSetInt64(b.get(), B::kField22, 22);
  NanoSetInt32(b.get(), B::kBundleIndex, 9);
  NanoSetString(b.get(), B::kMonitoringData, "3:abc");
  NanoSetString(b.get(), B::kVizAppId, "1:123:ios:abc");
  // False is set explicitly and must be written, as for new_audience below. A present false and an
  // absent field are different on the wire.
  NanoSetBool(b.get(), B::kField28, false);
  auto audience = std::make_shared<APMPBAudienceLeafFilterResult>();
  NanoSetInt32(audience.get(), APMPBAudienceLeafFilterResult::kAudienceId, 12);
  // The top bit is set to prove that status words are unsigned: the value must read as
  // 9223372036854775809, where a signed reading would give a negative number.
  auto current = results(uint64_t{0x8000000000000001}, 1, 2, {int64_t{10}, int64_t{20}});
  // The previous half passes no times and a zero result, which covers an empty repeated field and
  // a lone zero element.
  auto previous = results(3, 0, 1, {});
  NanoSetMessage(audience.get(), APMPBAudienceLeafFilterResult::kCurrentData, current.get());
  NanoSetMessage(audience.get(), APMPBAudienceLeafFilterResult::kPreviousData, previous.get());
  NanoSetBool(audience.get(), APMPBAudienceLeafFilterResult::kNewAudience, false);
  NanoSetRepeated(b.get(), B::kAudienceEvaluationResults, {audience});
  NanoSetString(b.get(), B::kInstanceId, "iid");
  NanoSetInt32(b.get(), B::kAppVersionMajor, 1);
  NanoSetInt32(b.get(), B::kAppVersionMinor, 2);
  NanoSetInt32(b.get(), B::kAppVersionRelease, 3);
  NanoSetString(b.get(), B::kField34, "f34");
  // Zero counts as a set value and must appear as "config_version: 0" in the text.
  NanoSetInt64(b.get(), B::kConfigVersion, 0);
  NanoSetInt32(b.get(), B::kRetryCount, 2);
  NanoSetString(b.get(), B::kRudidAppId, "rudid");
  // 4294967295 is the largest unsigned 32-bit number, and it would turn into -1 if the ids were
  // handled as signed.
  NanoSetRepeated(b.get(), B::kExperimentIds, {4294967295u, 7u});
  // The smallest signed 64-bit number, the edge at which a lost sign or a narrowed type would
  // show.
  NanoSetInt64(b.get(), B::kChecksum, std::numeric_limits<int64_t>::min());
  return b;
}

// Tags of the full bundle in protoc's order (field numbers), with the values set
// above: the judge reads every field by its schema name.
const char kFullBundleText[] = R"(protocol_version: 1
events {
  params {
    name: "_o"
    string_value: "app"
  }
  params {
    name: "count"
    int_value: 3
  }
  params {
    name: "price"
    double_value: 2.5
  }
  name: "purchase"
  timestamp_millis: 1700000000123
  previous_timestamp_millis: 1699999999000
  field_5: 5
}
events {
  name: "_s"
}
user_attributes {
  set_timestamp_millis: 1500
  name: "_fot"
  int_value: -7
}
user_attributes {
  name: "ratio"
  double_value: 0.25
}
user_attributes {
  name: "user_id"
  string_value: "u-1"
}
upload_timestamp_millis: 1700000005000
start_timestamp_millis: 1700000000000
end_timestamp_millis: 1700000001000
previous_bundle_end_timestamp_millis: 1690000001000
platform: "ios"
os_version: "17.1"
device_model: "phone1,1"
user_default_language: "en-us"
time_zone_offset_minutes: 60
install_source: "manual_install"
app_id: "org.example.alarm"
field_15: 15
app_version: "1.2.3"
library_version: 60001
upload_library_version: 60002
resettable_device_id: "AD-ID"
limited_ad_tracking: true
app_instance_id: "instance-1"
field_22: 22
bundle_index: 9
monitoring_data: "3:abc"
viz_app_id: "1:123:ios:abc"
previous_bundle_start_timestamp_millis: 1690000000000
vendor_device_id: "VENDOR-ID"
field_28: false
audience_evaluation_results {
  audience_id: 12
  current_data {
    status: 9223372036854775809
    status: 0
    results: 1
    dynamic_filter_timestamps {
      filter_id: 2
      timestamp: 1700000000
    }
    sequence_filter_timestamps {
      filter_id: 4
      eval_timestamps: 10
      eval_timestamps: 20
    }
  }
  previous_data {
    status: 3
    status: 0
    results: 0
    dynamic_filter_timestamps {
      filter_id: 1
      timestamp: 1700000000
    }
    sequence_filter_timestamps {
      filter_id: 4
    }
  }
  new_audience: false
}
instance_id: "iid"
app_version_major: 1
app_version_minor: 2
app_version_release: 3
field_34: "f34"
config_version: 0
retry_count: 2
rudid_app_id: "rudid"
experiment_ids: 4294967295
experiment_ids: 7
checksum: -9223372036854775808
)";

// Puts the pad in front of each line, so that the bundle text can be nested inside a batch. With a
// pad of two spaces, "a\nb\n" becomes "  a\n  b\n". The text must end in a newline, because the
// loop steps from one newline to the next and needs to find one for the last line too.
std::string indented(const std::string& text, const std::string& pad) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The + 1 takes the newline along with the line; for "a\n" at the start, end is 1 and two
    // characters are copied.
    out += pad + text.substr(start, end - start + 1);
    start = end + 1;
  }
  return out;
}

// Follows one batch through encoding, reading as text, decoding and encoding again. The second
// bundle holds a single field, so the boundary between a full message and a nearly empty one is
// tested as well.
TEST(APMPBUploadMessagesTest, BatchRoundTripsThroughTheSchemaJudge) {
  auto bundle = fullBundle();
  auto second = std::make_shared<APMPBMeasurementBundle>();
  NanoSetInt32(second.get(), APMPBMeasurementBundle::kProtocolVersion, 1);
  APMPBMeasurementBatch batch;
  NanoSetRepeated(&batch, APMPBMeasurementBatch::kBundles, {bundle, second});
  os::Data bytes = encoded(batch);

  // The expected text is assembled from the bundle constant, so batch and bundle checks cannot
  // drift apart.
  EXPECT_EQ(
      "bundles {\n" + indented(kFullBundleText, "  ") + "}\nbundles {\n  protocol_version: 1\n}\n",
      judge(bytes, "MeasurementBatch"));

  auto decoded = APMPBMeasurementBatch::initWithBuffer(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(sameInfo(batch.messageInfo(), decoded->messageInfo()));
  // Equal content does not by itself prove equal output, so the decoded batch is also encoded
  // again and compared byte for byte.
  EXPECT_EQ(bytes, encoded(*decoded));
  // And the bundle alone, as a queue row holds it.
  os::Data row = encoded(*bundle);
  EXPECT_EQ(kFullBundleText, judge(row, "MeasurementBundle"));
  auto back = APMPBMeasurementBundle::initWithBuffer(row);
  ASSERT_TRUE(back);
  EXPECT_TRUE(sameInfo(bundle->messageInfo(), back->messageInfo()));
}

// The upload body, byte for byte: what the objects write for a batch with
// every field set is what protoc writes for the same text with the schema
// fixture (both write fields in tag order, repeated integers unpacked).
TEST(APMPBUploadMessagesTest, TheUploadBodyIsProtocsEncodingOfTheSameText) {
  auto bundle = fullBundle();
  auto second = std::make_shared<APMPBMeasurementBundle>();
  NanoSetInt32(second.get(), APMPBMeasurementBundle::kProtocolVersion, 1);
  APMPBMeasurementBatch batch;
  NanoSetRepeated(&batch, APMPBMeasurementBatch::kBundles, {bundle, second});
  std::string text =
      "bundles {\n" + indented(kFullBundleText, "  ") + "}\nbundles {\n  protocol_version: 1\n}\n";
  // Text form does not show whether repeated integers were packed or in which order fields were
  // written. Only this comparison of bytes settles both.
  EXPECT_EQ(measurement_test::protocEncode(text, "MeasurementBatch"), encoded(batch));
  EXPECT_EQ(measurement_test::protocEncode(kFullBundleText, "MeasurementBundle"), encoded(*bundle));
}

// Covers the decoder on its own: the input comes from protoc, so an encoder and a decoder that
// share the same mistake cannot pass here as they could in a plain round trip.
TEST(APMPBUploadMessagesTest, BytesWrittenByProtocDecodeIntoTheObjects) {
  os::Data bytes = measurement_test::protocEncode(kFullBundleText, "MeasurementBundle");
  auto decoded = APMPBMeasurementBundle::initWithBuffer(bytes);
  ASSERT_TRUE(decoded);
  // A second bundle is built as the expected value, so nothing in the comparison comes from the
  // decoded object itself.
  EXPECT_TRUE(sameInfo(fullBundle()->messageInfo(), decoded->messageInfo()));
  // The previous-start time sits in slot 6 although its tag is 26.
  EXPECT_EQ(
      1690000000000,
      NanoGetInt64(decoded.get(), APMPBMeasurementBundle::kPreviousBundleStartTimestampMillis));
  // The end time sits next to the start time in the slots but far from it in the tags. Checking
  // both catches a swap between the two.
  EXPECT_EQ(1690000001000,
            NanoGetInt64(decoded.get(), APMPBMeasurementBundle::kPreviousBundleEndTimestampMillis));
  EXPECT_EQ("VENDOR-ID", NanoGetString(decoded.get(), APMPBMeasurementBundle::kVendorDeviceId));
}

TEST(APMPBUploadMessagesTest, WireEdgeCases) {
  using B = APMPBMeasurementBundle;
  // Slot 6 alone writes tag 26 and no tag 7.
  B bundle;
  NanoSetInt64(&bundle, B::kPreviousBundleStartTimestampMillis, 5);
  // Tag 26 with wire type 0 gives the key 26 * 8 = 208. That exceeds seven bits, so it takes two
  // bytes: the low bits 0x50 with the continuation bit make 0xD0, and then comes 0x01. The last
  // byte is the value 5.
  EXPECT_EQ((os::Data{0xD0, 0x01, 0x05}), encoded(bundle));
  // A negative time zone offset is a ten-byte varint.
  B zone;
  NanoSetInt32(&zone, B::kTimeZoneOffsetMinutes, -300);
  os::Data z = encoded(zone);
  // One byte for the key and ten for the value: a negative 32-bit number is extended to 64 bits
  // before it is written as a varint.
  EXPECT_EQ(11u, z.size());
  EXPECT_EQ("time_zone_offset_minutes: -300\n", judge(z, "MeasurementBundle"));
  // A new audience: new_audience true and no tag 3.
  APMPBAudienceLeafFilterResult fresh;
  NanoSetInt32(&fresh, APMPBAudienceLeafFilterResult::kAudienceId, 1);
  APMPBResultData empty;
  // The nested message is empty but set, so it must still be written, as a key with length zero.
  NanoSetMessage(&fresh, APMPBAudienceLeafFilterResult::kCurrentData, &empty);
  NanoSetBool(&fresh, APMPBAudienceLeafFilterResult::kNewAudience, true);
  // The pairs read as field 1 with value 1, field 2 with length 0, and field 4 with value 1.
  EXPECT_EQ((os::Data{0x08, 0x01, 0x12, 0x00, 0x20, 0x01}), encoded(fresh));
  // Empty arrays and nothing set encode to zero bytes.
  EXPECT_TRUE(encoded(empty).empty());
  EXPECT_TRUE(encoded(APMPBMeasurementBatch()).empty());
  EXPECT_TRUE(encoded(B()).empty());
}

TEST(APMPBUploadMessagesTest, DecodingKeepsWhatTheBytesSay) {
  // A parameter with an integer and a double keeps both slots.
  os::Data both =
      measurement_test::protocEncode("name: \"n\" int_value: 4 double_value: 1.5", "EventParam");
  // The decoder does not treat the value slots as alternatives: reading the double must not clear
  // the integer that came before it.
  auto p = APMPBEventParam::initWithBuffer(both);
  ASSERT_TRUE(p);
  EXPECT_EQ(4, NanoGetInt64(p.get(), APMPBEventParam::kIntValue));
  EXPECT_EQ(1.5, NanoGetDouble(p.get(), APMPBEventParam::kDoubleValue));
  EXPECT_FALSE(NanoHasField(p.get(), APMPBEventParam::kStringValue));
  // A string field twice: the first occurrence wins.
  os::Data twice = {0x12, 0x01, 'a', 0x12, 0x01, 'b'};
  auto e = APMPBEvent::initWithBuffer(twice);
  ASSERT_TRUE(e);
  EXPECT_EQ("a", NanoGetString(e.get(), APMPBEvent::kName));
  // Packed repeated integers are read as well as unpacked ones.
  os::Data packed = {0x0A, 0x03, 0x01, 0x02, 0x03};
  auto r = APMPBResultData::initWithBuffer(packed);
  ASSERT_TRUE(r);
  auto status = NanoGetRepeated(r.get(), APMPBResultData::kStatus);
  ASSERT_TRUE(status);
  // Three elements, and not one, prove that the block was split into its varints.
  ASSERT_EQ(3u, status->size());
  EXPECT_EQ(3u, (*status)[2].value.asUInt64());
  // An empty buffer is an empty message with empty arrays.
  auto none = APMPBMeasurementBundle::initWithBuffer(os::Data{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(NanoHasField(none.get(), APMPBMeasurementBundle::kAppId));
  EXPECT_TRUE(NanoHasField(none.get(), APMPBMeasurementBundle::kEvents));
  EXPECT_TRUE(NanoGetRepeated(none.get(), APMPBMeasurementBundle::kEvents)->empty());
}

// Makes a second message from the first one's info, changes the copy, and at the end checks that
// the source still has its events.
TEST(APMPBUploadMessagesTest, ObjectsOwnTheirInfo) {
  auto bundle = fullBundle();
  // Another message's info is refused.
  EXPECT_FALSE(APMPBEvent::initWithMessageInfo(bundle->messageInfo()));
  auto copy = APMPBMeasurementBundle::initWithMessageInfo(bundle->messageInfo());
  ASSERT_TRUE(copy);
  // A different info with the same content: the copy holds its own, which is what lets the slots
  // below be cleared without touching the source.
  EXPECT_NE(copy->messageInfo(), bundle->messageInfo());
  EXPECT_TRUE(sameInfo(copy->messageInfo(), bundle->messageInfo()));
  EXPECT_STREQ("MeasurementBundle", copy->messageID());
  // Clearing a repeated slot leaves an empty array that still encodes; clearing
  // a string empties it.
  NanoClearField(copy.get(), APMPBMeasurementBundle::kEvents);
  NanoClearField(copy.get(), APMPBMeasurementBundle::kAppId);
  EXPECT_TRUE(
      APMPBRepeatedMessages<APMPBEvent>(copy.get(), APMPBMeasurementBundle::kEvents).empty());
  // A cleared string reads as no value at all, unlike the cleared repeated slot above, which still
  // gives an empty array.
  EXPECT_FALSE(NanoGetString(copy.get(), APMPBMeasurementBundle::kAppId));
  os::Data bytes = encoded(*copy);
  EXPECT_EQ(std::string::npos, judge(bytes, "MeasurementBundle").find("events {"));
  // A slot number past the message is refused by name.
  testing::internal::CaptureStdout();
  // Slots count from 0, so kSlotCount, here 39, is the first number past the end. The call must
  // return false and print the message; the capture has to start before it, or the output would be
  // lost to the check.
  EXPECT_FALSE(
      copy->deallocMessageFieldFn()(copy->messageInfo(), APMPBMeasurementBundle::kSlotCount));
  EXPECT_EQ("<ERROR> MeasurementBundle: Cannot deallocate field 39: Unknown field\n",
            testing::internal::GetCapturedStdout());
  // The original kept its own events.
  auto events = APMPBRepeatedMessages<APMPBEvent>(bundle.get(), APMPBMeasurementBundle::kEvents);
  // The copy's events were cleared earlier, so finding both here shows that the two messages share
  // no array.
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("_s", NanoGetString(events[1].get(), APMPBEvent::kName));
}

// Every upload message's slots agree with the record generated from
// measurement/store/proto/measurement_upload.proto.
TEST(APMPBUploadMessagesTest, EverySchemaAgreesWithItsGeneratedRecord) {
  for (const NanoSchema* schema :
       {&kAPMPBMeasurementBatchSchema, &kAPMPBMeasurementBundleSchema, &kAPMPBEventSchema,
        &kAPMPBEventParamSchema, &kAPMPBUserAttributeSchema, &kAPMPBAudienceLeafFilterResultSchema,
        &kAPMPBResultDataSchema, &kAPMPBDynamicFilterResultTimestampSchema,
        &kAPMPBSequenceFilterResultTimestampSchema}) {
    // A mismatch lists the slots or types that differ under the schema's name, and the loop then
    // carries on, so one run covers all nine schemas.
    EXPECT_EQ(std::vector<std::string>{}, nano_test::schemaDisagreements(*schema)) << schema->name;
  }
}

}  // namespace
