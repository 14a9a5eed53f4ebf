/*
 * Gives broken bytes and broken objects to the protobuf codec and checks that the result is no
 * object or no bytes, never a partial one. The codec reports errors on standard output, so a call
 * whose message matters stands between CaptureStdout() and GetCapturedStdout(), which have to come
 * in pairs. Hand-made cases cover decoding and encoding; one test calls the decode callbacks
 * directly. The last test damages a complete configuration at random and puts what still decodes
 * through wellFormed() and a round trip.
 */
#include <gtest/gtest.h>
#include <pb_decode.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "measurement/store/APMPBAudience.h"
#include "measurement/store/APMPBEvent.h"
#include "measurement/store/APMPBEventFilter.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMeasurementBatch.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "measurement/store/APMPBMeasurementConfig.h"
#include "measurement/store/APMPBPropertyFilter.h"
#include "measurement/store/APMPBResultData.h"
#include "measurement/store/APMPBSequenceFilterResultTimestamp.h"
#include "measurement/store/APMPBSetting.h"
#include "measurement/store/APMPBStringFilter.h"
#include "measurement/store/APMPBUserAttribute.h"
#include "tests/measurement/store/MessageJudge.h"
#include "tests/support/ProtoBytes.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using morvi_test::lengthDelimited;

os::Data configBytes() {
  std::ifstream in(std::string(MORVI_SOURCE_DIR) +
                   "/tests/measurement/fixtures/measurement_config.txtpb");
  std::stringstream text;
  text << in.rdbuf();
  return measurement_test::protocEncode(text.str(), "MeasurementConfig");
}

// Gives the decoders of different message classes one common type, so that they fit in one table.
// The decoded object is dropped at once; only whether there was one is kept.
template <class T>
std::function<bool(const os::Data&)> decoderOf() {
  return [](const os::Data& bytes) { return T::initWithBuffer(bytes) != nullptr; };
}

TEST(APMPBCodecFailureTest, BadBytesGiveNoObjectAndOneLineNamingTheMessage) {
  os::Data config = configBytes();
  // The last byte of an encoded message belongs to some field, so without it the decoder runs out
  // of data in the middle of that field. The configuration must not be empty for this.
  os::Data truncatedConfig(config.begin(), config.end() - 1);
  // 0x12 is field 2 with a length; the length says 5 and only two bytes follow.
  os::Data truncatedEvent = {0x12, 0x05, 'a', 'b'};
  // The length matches the data here, so nothing but the cap on decoded strings can refuse it.
  os::Data oversized = lengthDelimited(2, os::Data(kNanoMaxDecodedStringLength + 1, 'x'));
  os::Data atCap = lengthDelimited(2, os::Data(kNanoMaxDecodedStringLength, 'x'));
  // An event whose one parameter has a name over the cap: the element fails and
  // so does its parent.
  os::Data nested =
      lengthDelimited(1, lengthDelimited(1, os::Data(kNanoMaxDecodedStringLength + 1, 'y')));
  // A key byte is the field number times 8 plus the wire type: 0 varint, 1 fixed64, 2
  // length-delimited, 5 fixed32. So 0x10 is field 2 as a varint, 0x09 is field 1 as fixed64, and
  // 0x25 = 4 * 8 + 5 is field 4 as fixed32. In {0x08, 0xFF} the last byte announces another one
  // that never comes. In the batch, 0x0A 0x03 promises three bytes and two are there.
  struct Case {
    const char* what;
    std::function<bool(const os::Data&)> decode;
    os::Data bytes;
    // Text to be found in the output. Where it ends in a colon and a space, the reason that
    // follows is left open.
    const char* line;
  } cases[] = {
      {"truncated configuration", decoderOf<APMPBMeasurementConfig>(), truncatedConfig,
       "<ERROR> MeasurementConfig decoder failed: "},
      {"truncated string", decoderOf<APMPBEvent>(), truncatedEvent,
       "<ERROR> Event decoder failed: "},
      {"truncated varint",
       decoderOf<APMPBUserAttribute>(),
       {0x08, 0xFF},
       "<ERROR> UserAttribute decoder failed: "},
      {"params as a varint",
       decoderOf<APMPBEvent>(),
       {0x08, 0x01},
       "<ERROR> Event decoder failed: wrong wire type"},
      {"string as a varint",
       decoderOf<APMPBEventFilter>(),
       {0x10, 0x01},
       "<ERROR> EventFilter decoder failed: wrong wire type"},
      {"string of a flat message as a varint",
       decoderOf<APMPBEventParam>(),
       {0x0A, 0x01, 'n', 0x10, 0x05},
       "<ERROR> EventParam decoder failed: wrong wire type"},
      {"string of a flat message as fixed64",
       decoderOf<APMPBSetting>(),
       {0x09, 1, 2, 3, 4, 5, 6, 7, 8},
       "<ERROR> Setting decoder failed: wrong wire type"},
      {"string of a single sub-message as a varint", decoderOf<APMPBPropertyFilter>(),
       lengthDelimited(3, {0x20, 0x01}), "<ERROR> PropertyFilter decoder failed: wrong wire type"},
      {"repeated integer as fixed64",
       decoderOf<APMPBResultData>(),
       {0x09, 1, 2, 3, 4, 5, 6, 7, 8},
       "<ERROR> ResultData decoder failed: wrong wire type"},
      {"int64 as fixed32",
       decoderOf<APMPBMeasurementBundle>(),
       {0x25, 1, 2, 3, 4},
       "<ERROR> MeasurementBundle decoder failed: wrong wire type"},
      {"string over the cap", decoderOf<APMPBEvent>(), oversized, "Buffer is too big"},
      {"element string over the cap", decoderOf<APMPBEvent>(), nested,
       "<ERROR> EventParam decoder failed"},
      {"repeated string over the cap", decoderOf<APMPBStringFilter>(),
       lengthDelimited(4, os::Data(kNanoMaxDecodedStringLength + 1, 'z')),
       "<ERROR> StringFilter decoder failed"},
      {"sub-message in a batch cut short",
       decoderOf<APMPBMeasurementBatch>(),
       {0x0A, 0x03, 0x08, 0x01},
       "<ERROR> MeasurementBatch decoder failed: "},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    bool decoded = c.decode(c.bytes);
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(decoded) << c.what;
    // A search and not a comparison, since the reason may follow the text and a failing element
    // may be reported together with its parent.
    EXPECT_NE(std::string::npos, out.find(c.line)) << c.what << ": " << out;
  }
  // The cap itself is allowed.
  auto event = APMPBEvent::initWithBuffer(atCap);
  ASSERT_TRUE(event);
  // The size shows that a string of exactly the cap arrives whole and is not cut.
  EXPECT_EQ(kNanoMaxDecodedStringLength, NanoGetString(event.get(), APMPBEvent::kName)->size());
}

// Removes the array record of a repeated slot, as nothing in the store does.
void dropArrayRecord(NANOMessageBase* message, int32_t slot) {
  // The order matters: the field is cleared while its record still exists, then the record itself
  // is freed, and the null keeps the message from reaching freed memory later.
  NanoClearField(message, slot);
  free(message->messageInfo()->fields[slot]);
  message->messageInfo()->fields[slot] = nullptr;
}

TEST(APMPBCodecFailureTest, ARepeatedSlotWithoutItsArrayFailsTheEncode) {
  // The messages are new and have no elements. A repeated slot has its array record even then, so
  // a missing record is an error and not another form of the empty list.
  struct Case {
    std::shared_ptr<NanoMessage> message;
    int32_t slot;
    const char* line;
  } cases[] = {
      {std::make_shared<APMPBMeasurementBatch>(), APMPBMeasurementBatch::kBundles,
       "<ERROR> MeasurementBatch Encoder: 'bundles' should have been allocated"},
      {std::make_shared<APMPBMeasurementBundle>(), APMPBMeasurementBundle::kEvents,
       "<ERROR> MeasurementBundle Encoder: 'events' should have been allocated"},
      {std::make_shared<APMPBMeasurementBundle>(), APMPBMeasurementBundle::kUserAttributes,
       "<ERROR> MeasurementBundle Encoder: 'user_attributes' should have been allocated"},
      {std::make_shared<APMPBMeasurementBundle>(),
       APMPBMeasurementBundle::kAudienceEvaluationResults,
       "<ERROR> MeasurementBundle Encoder: 'audience_evaluation_results' should have been "
       "allocated"},
      {std::make_shared<APMPBMeasurementBundle>(), APMPBMeasurementBundle::kExperimentIds,
       "<ERROR> MeasurementBundle Encoder: 'experiment_ids' should have been allocated"},
      {std::make_shared<APMPBEvent>(), APMPBEvent::kParams,
       "<ERROR> Event Encoder: 'params' should have been allocated"},
      {std::make_shared<APMPBResultData>(), APMPBResultData::kStatus,
       "<ERROR> ResultData Encoder: 'status' should have been allocated"},
      {std::make_shared<APMPBResultData>(), APMPBResultData::kResults,
       "<ERROR> ResultData Encoder: 'results' should have been allocated"},
      {std::make_shared<APMPBResultData>(), APMPBResultData::kDynamicFilterTimestamps,
       "<ERROR> ResultData Encoder: 'dynamic_filter_timestamps' should have been allocated"},
      {std::make_shared<APMPBResultData>(), APMPBResultData::kSequenceFilterTimestamps,
       "<ERROR> ResultData Encoder: 'sequence_filter_timestamps' should have been allocated"},
      {std::make_shared<APMPBSequenceFilterResultTimestamp>(),
       APMPBSequenceFilterResultTimestamp::kEvalTimestamps,
       "<ERROR> SequenceFilterResultTimestamp Encoder: 'eval_timestamps' should have been "
       "allocated"},
      {std::make_shared<APMPBMeasurementConfig>(), APMPBMeasurementConfig::kSettings,
       "<ERROR> MeasurementConfig Encoder: 'settings' should have been allocated"},
      {std::make_shared<APMPBMeasurementConfig>(), APMPBMeasurementConfig::kEventConfig,
       "<ERROR> MeasurementConfig Encoder: 'event_config' should have been allocated"},
      {std::make_shared<APMPBMeasurementConfig>(), APMPBMeasurementConfig::kAudiences,
       "<ERROR> MeasurementConfig Encoder: 'audiences' should have been allocated"},
      {std::make_shared<APMPBAudience>(), APMPBAudience::kPropertyFilters,
       "<ERROR> Audience Encoder: 'property_filters' should have been allocated"},
      {std::make_shared<APMPBAudience>(), APMPBAudience::kEventFilters,
       "<ERROR> Audience Encoder: 'event_filters' should have been allocated"},
      {std::make_shared<APMPBEventFilter>(), APMPBEventFilter::kFilters,
       "<ERROR> EventFilter Encoder: 'filters' should have been allocated"},
      {std::make_shared<APMPBStringFilter>(), APMPBStringFilter::kExpressionList,
       "<ERROR> StringFilter Encoder: 'expression_list' should have been allocated"},
  };
  for (auto& c : cases) {
    dropArrayRecord(c.message.get(), c.slot);
    CaptureStdout();
    auto bytes = c.message->protoBuffer();
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(bytes) << c.line;
    // The whole output is compared, so the encoder has to stop at the first missing array and
    // print nothing further.
    EXPECT_EQ(std::string(c.line) + "\n", out);
  }
  // Inside a parent: a bundle holding such an event fails as a whole.
  auto event = std::make_shared<APMPBEvent>();
  APMPBMeasurementBundle bundle;
  NanoSetRepeated(&bundle, APMPBMeasurementBundle::kEvents, {event});
  // The bundle holds its own copy; break that one.
  auto* array =
      static_cast<NanoArray*>(bundle.messageInfo()->fields[APMPBMeasurementBundle::kEvents]);
  // Elements are stored as untyped pointers. The cast is right because the slot holds messages,
  // whose elements are NanoMessageInfo records.
  auto* copy = static_cast<NanoMessageInfo*>(array->elements[0]);
  // The event was added without parameters, so the record has no elements to release before it.
  // The null is what the encoder has to notice, and it also prevents a second free when the bundle
  // goes away.
  free(copy->fields[APMPBEvent::kParams]);
  copy->fields[APMPBEvent::kParams] = nullptr;
  CaptureStdout();
  EXPECT_FALSE(bundle.protoBuffer());
  // The line names the event and its slot, not the bundle, so the error is reported where the
  // array is missing.
  EXPECT_NE(std::string::npos,
            GetCapturedStdout().find("<ERROR> Event Encoder: 'params' should have been allocated"));
}

TEST(APMPBCodecFailureTest, SecondPassMeetingMoreElementsThanCountedFails) {
  // The filling pass stores at the fill position; one more element than the
  // counting pass saw must fail instead of writing past the array.
  NanoArray array{};
  array.count = 1;
  array.elements = static_cast<void**>(calloc(1, sizeof(void*)));
  array.fillPosition = 1;
  // nanopb calls a field callback with the key already read, and for a string with the length read
  // too. So 0x05 is a complete value and 'a' below a complete string.
  const uint8_t varint[] = {0x05};
  pb_istream_t stream = pb_istream_from_buffer(varint, sizeof varint);
  void* arg = &array;
  EXPECT_FALSE(NanoDecodeRepeatedVarint(&stream, nullptr, &arg));
  const uint8_t text[] = {'a'};
  // A new stream, because the first callback may have used up the old one. The array is kept as it
  // is: the first refusal must leave it full for the second to mean anything.
  stream = pb_istream_from_buffer(text, sizeof text);
  EXPECT_FALSE(NanoDecodeRepeatedString(&stream, nullptr, &arg));
  // The one slot was left null on purpose, so a callback that stored its element at the start of
  // the array would show here.
  EXPECT_EQ(nullptr, array.elements[0]);
  free(array.elements);
}

// A decoded object is whole: every counted element is there, every sub-message
// is of its slot's schema, and it encodes back to bytes that decode to it.
bool wellFormed(const NanoMessageInfo* info) {
  // Checked before the schema is used below, and again for each nested message, since the function
  // calls itself on them.
  if (info == nullptr || info->schema == nullptr || info->fields == nullptr) return false;
  const NanoSchema& schema = *info->schema;
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    bool message = NanoFieldKind(flags) == kNanoFieldMessage;
    if (NanoFieldIsRepeated(flags)) {
      auto* array = static_cast<const NanoArray*>(info->fields[slot]);
      // A repeated slot needs its record even with a count of 0; the elements pointer may be null
      // only then.
      if (array == nullptr || (array->count > 0 && array->elements == nullptr)) return false;
      for (uint32_t i = 0; i < array->count; ++i) {
        // Holds for strings and numbers as well as messages: a null here is an element that was
        // counted in the first pass and not filled in the second.
        if (array->elements[i] == nullptr) return false;
        if (message) {
          auto* element = static_cast<const NanoMessageInfo*>(array->elements[i]);
          // Schemas are compared by address, so a message type has to use one and the same schema
          // object wherever it appears.
          if (element->schema != schema.subSchemas[slot] || !wellFormed(element)) return false;
        }
      }
    } else if (message && info->fields[slot] != nullptr) {
      // A single sub-message may be absent, so a null slot is passed over above; one that is
      // present has to be whole. Single strings and numbers are not examined.
      auto* sub = static_cast<const NanoMessageInfo*>(info->fields[slot]);
      if (sub->schema != schema.subSchemas[slot] || !wellFormed(sub)) return false;
    }
  }
  return true;
}

TEST(APMPBCodecFailureTest, MutatedConfigurationsNeverYieldAHalfFilledObject) {
  const os::Data original = configBytes();
  // The standard fixes the output of mt19937 for a given seed. As the numbers are used through
  // plain remainders and not through library distributions, a round named in a failure can be
  // repeated anywhere.
  std::mt19937 random(20261213);
  int decoded = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    os::Data bytes = original;
    int edits = 1 + static_cast<int>(random() % 4);
    // Dropping bytes or cutting the tail can leave nothing, and an empty buffer has no position to
    // choose: the remainder below would divide by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      size_t at = random() % bytes.size();
      switch (random() % 5) {
        case 0:  // flip a bit
          bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 1:  // a random byte
          bytes[at] = static_cast<uint8_t>(random());
          break;
        case 2:  // drop a byte
          bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at));
          break;
        case 3:  // insert a byte
          bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(random()));
          break;
        default:  // cut the tail
          // The position lies below the size, so at least one byte goes; position 0 empties the
          // buffer.
          bytes.resize(at);
          break;
      }
    }
    CaptureStdout();
    auto config = APMPBMeasurementConfig::initWithBuffer(bytes);
    std::string out = GetCapturedStdout();
    // Either outcome is allowed for damaged bytes, as many edits still give a valid message. A
    // refusal has to be reported, and an accepted object has to pass the checks below.
    if (!config) {
      ++refused;
      EXPECT_NE(std::string::npos, out.find("<ERROR> ")) << "round " << round;
      continue;
    }
    ++decoded;
    // Has to hold before the object is encoded or compared, since both walk the same tree; a
    // failure therefore ends the test.
    ASSERT_TRUE(wellFormed(config->messageInfo())) << "round " << round;
    auto again = config->protoBuffer();
    ASSERT_TRUE(again) << "round " << round;
    auto back = APMPBMeasurementConfig::initWithBuffer(*again);
    ASSERT_TRUE(back) << "round " << round;
    // The objects are compared, not the bytes. Damaged input may carry unknown fields, fields in
    // another order or varints longer than needed, so encoding the object need not give the same
    // bytes again.
    ASSERT_TRUE(measurement_test::sameInfo(config->messageInfo(), back->messageInfo()))
        << "round " << round;
  }
  // Both roads were taken.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
