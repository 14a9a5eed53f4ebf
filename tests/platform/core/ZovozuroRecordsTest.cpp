/*
 * Checks the wire form of the log and configuration records against field numbers, hand-computed
 * bytes and protoc's raw decoding, which knows no schema and so gives an independent reading.
 * Values are set by slot, an index into the record's info, and the schema maps that slot to a
 * field number; the two orders differ, so a mix-up shows in the output. Other tests damage a
 * record or its bytes and expect an empty result plus an error line on stdout naming the record.
 * Each stdout capture has to be ended before the next one starts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/core/CLRPBClientInfo.h"
#include "platform/core/CLRPBIosClientInfo.h"
#include "platform/core/CLRPBLogEvent.h"
#include "platform/core/CLRPBLogRequest.h"
#include "platform/core/FIRPBErrorInfo.h"
#include "platform/core/FIRPBICoreConfiguration.h"
#include "platform/nano/NanoRuntime.h"
#include "tests/platform/nano/NanoSchemaCheck.h"
#include "tests/support/ExternalTool.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Sets slot `slot` to a value of its kind (1, "s" or a sub-record).
void setSome(NanoMessage& m, int32_t slot) {
  // The type word packs the kind together with flags such as "repeated", so the kind has to be
  // masked out before it is compared.
  uint32_t flags = m.messageInfo()->fieldTypes[slot];
  uint32_t kind = flags & kNanoFieldKindMask;
  if (flags & kNanoFieldRepeated) {
    if (kind == kNanoFieldMessage) return;  // covered by the round trip
    if (kind == kNanoFieldBytes) {
      // One element is enough: on the wire it looks the same as a single field with that value.
      NanoSetRepeated(&m, slot, {os::Data{'s'}});
    } else {
      NanoSetRepeated(&m, slot, {1});
    }
    return;
  }
  switch (kind) {
    case kNanoFieldBool:
      NanoSetBool(&m, slot, true);
      break;
    case kNanoFieldInt32:
    case kNanoFieldUInt32:
      NanoSetInt32(&m, slot, 1);
      break;
    case kNanoFieldInt64:
      NanoSetInt64(&m, slot, 1);
      break;
    case kNanoFieldString:
      NanoSetString(&m, slot, "s");
      break;
    case kNanoFieldBytes:
      NanoSetBytes(&m, slot, os::Data{'s'});
      break;
    default:
      // A kind without a case leaves the slot unset, so the caller's comparison with the expected
      // field fails instead of passing unnoticed.
      break;
  }
}

// Every slot reaches the wire under its field number.
TEST(ZovozuroRecordsTest, EachSlotIsWrittenUnderItsFieldNumber) {
  struct Case {
    std::function<std::shared_ptr<NanoMessage>()> make;
    // The index is the slot and the value the field number: in the first row below slot 0 is field
    // 4 and slot 2 is field 1.
    std::vector<int> numbers;  // field number by slot
  };
  std::vector<Case> cases = {
      {[] { return std::make_shared<CLRPBLogRequest>(); }, {4, 8, 1, 2, 6, 7, 3, 5, 10}},
      {[] { return std::make_shared<CLRPBClientInfo>(); }, {1, 6, 7, 4}},
      {[] { return std::make_shared<CLRPBIosClientInfo>(); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {[] { return std::make_shared<CLRPBLogEvent>(); },
       {1, 17, 21, 2, 11, 12, 10, 4, 6, 8, 13, 14, 15, 18, 24, 19, 20, 22}},
      {[] { return std::make_shared<FIRPBICoreConfiguration>(); },
       {16, 1,  2,  18, 19, 3,  4,  5,  6,  7,  20, 15, 17, 9,  22, 10, 11,
        12, 13, 23, 24, 14, 25, 21, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35}},
      {[] { return std::make_shared<FIRPBErrorInfo>(); }, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto probe = c.make();
    // A slot added to a schema without a number in the table stops the test here, before the loop
    // could skip it.
    ASSERT_EQ(c.numbers.size(), probe->schema().fieldCount) << probe->messageID();
    for (size_t slot = 0; slot < c.numbers.size(); ++slot) {
      // A new record for each slot, so the decoded text holds that one field and nothing else.
      auto m = c.make();
      uint32_t flags = m->messageInfo()->fieldTypes[slot];
      if ((flags & kNanoFieldKindMask) == kNanoFieldMessage) {
        // Sub-records: an empty one still writes its tag.
        if (!(flags & kNanoFieldRepeated)) {
          std::shared_ptr<NanoMessage> sub;
          const NanoSchema* subSchema = m->schema().subSchemas[slot];
          // The sub-record's type is found by the address of its schema. A further sub-record type
          // needs its own line here, or the null check below ends the test.
          if (subSchema == &kCLRPBClientInfoSchema) sub = std::make_shared<CLRPBClientInfo>();
          if (subSchema == &kCLRPBIosClientInfoSchema) sub = std::make_shared<CLRPBIosClientInfo>();
          if (subSchema == &kFIRPBErrorInfoSchema) sub = std::make_shared<FIRPBErrorInfo>();
          ASSERT_NE(nullptr, sub);
          NanoSetMessage(m.get(), static_cast<int32_t>(slot), sub.get());
          // protoc shows an empty length-delimited field either way.
          std::string raw = morvi_test::protocDecodeRaw(*m->protoBuffer());
          std::string n = std::to_string(c.numbers[slot]);
          EXPECT_TRUE(raw == n + " {\n}\n" || raw == n + ": \"\"\n")
              << m->messageID() << " slot " << slot << ": " << raw;
        }
        continue;
      }
      setSome(*m, static_cast<int32_t>(slot));
      std::string raw = morvi_test::protocDecodeRaw(*m->protoBuffer());
      // 1 reads as 2 in the one sint64 slot (zigzag).
      std::string n = std::to_string(c.numbers[slot]);
      // Raw decoding shows a bool as 1, and strings and bytes alike in quotes. A repeated number
      // must come out as a plain varint too: in packed form it would be length-delimited and match
      // none of the three texts.
      EXPECT_TRUE(raw == n + ": 1\n" || raw == n + ": 2\n" || raw == n + ": \"s\"\n")
          << m->messageID() << " slot " << slot << ": " << raw;
    }
  }
}

TEST(ZovozuroRecordsTest, ALogRequestWithOnlyItsSourceIsThreeBytes) {
  CLRPBLogRequest request;
  NanoSetInt32(&request, CLRPBLogRequest::kLogSource, 137);
  // The tag is field 2 with wire type 0, 2 << 3 = 0x10. The value 137 is 128 + 9, so its low seven
  // bits give 0x09 | 0x80 = 0x89 and the rest 0x01. Unset fields add no bytes.
  EXPECT_EQ((os::Data{0x10, 0x89, 0x01}), request.protoBuffer());
}

TEST(ZovozuroRecordsTest, AWholeEventFileIsOneLengthDelimitedElement) {
  CLRPBLogRequest request;
  os::Data file(300, 0x5A);
  // The file goes in as one opaque element and is not split into its events, so its content need
  // not be valid records here.
  NanoSetRepeated(&request, CLRPBLogRequest::kSerializedLogEvents, {file});
  auto bytes = request.protoBuffer();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(303u, bytes->size());
  // Field 5 with wire type 2 gives 5 << 3 | 2 = 0x2A, and the length 300 takes the two bytes 0xAC
  // 0x02, hence 303 in total.
  EXPECT_EQ(0x2A, (*bytes)[0]);
  EXPECT_EQ(0xAC, (*bytes)[1]);
  EXPECT_EQ(0x02, (*bytes)[2]);
  EXPECT_EQ(file, os::Data(bytes->begin() + 3, bytes->end()));
}

TEST(ZovozuroRecordsTest, ARecordRefusesAnotherRecordsInfo) {
  CLRPBLogEvent event;
  FIRPBErrorInfo error;
  // A wrapper accepts only an info that belongs to its own record type and otherwise returns null,
  // so slots are never read under the wrong layout.
  EXPECT_EQ(nullptr, CLRPBLogRequest::initWithMessageInfo(event.messageInfo()));
  EXPECT_EQ(nullptr, FIRPBICoreConfiguration::initWithMessageInfo(error.messageInfo()));
  EXPECT_NE(nullptr, CLRPBLogEvent::initWithMessageInfo(event.messageInfo()));
  EXPECT_STREQ("LogEvent", event.messageID());
}

TEST(ZovozuroRecordsTest, AFreedRepeatedSlotFailsTheEncodeWithItsName) {
  struct Case {
    std::shared_ptr<NanoMessage> record;
    int32_t slot;
    std::string line;
  };
  std::vector<Case> cases = {
      {std::make_shared<CLRPBLogEvent>(), CLRPBLogEvent::kTestCode,
       "<ERROR> LogEvent Encoder: 'test_code' should have been allocated\n"},
      {std::make_shared<CLRPBLogRequest>(), CLRPBLogRequest::kLogEvent,
       "<ERROR> LogRequest Encoder: 'log_event' should have been allocated\n"},
      {std::make_shared<CLRPBLogRequest>(), CLRPBLogRequest::kSerializedLogEvents,
       "<ERROR> LogRequest Encoder: 'serialized_log_events' should have been allocated\n"},
      {std::make_shared<FIRPBICoreConfiguration>(), FIRPBICoreConfiguration::kSdkServiceEnabled,
       "<ERROR> ICoreConfiguration Encoder: 'sdk_service_enabled' should have been allocated\n"},
      {std::make_shared<FIRPBICoreConfiguration>(), FIRPBICoreConfiguration::kSdkServiceInstalled,
       "<ERROR> ICoreConfiguration Encoder: 'sdk_service_installed' should have been allocated\n"},
      {std::make_shared<FIRPBICoreConfiguration>(), FIRPBICoreConfiguration::kSubspecErrorInfo,
       "<ERROR> ICoreConfiguration Encoder: 'subspec_error_info' should have been allocated\n"},
  };
  for (auto& c : cases) {
    NanoMessageInfo* info = c.record->messageInfo();
    free(info->fields[c.slot]);
    // Set to null after the free so that the encoder meets a missing allocation, which it can
    // report, and not a pointer to released memory. A repeated slot needs its storage even while
    // it has no elements, so null here is an error and not an empty list.
    info->fields[c.slot] = nullptr;
    CaptureStdout();
    auto bytes = c.record->protoBuffer();
    EXPECT_EQ(c.line, GetCapturedStdout());
    EXPECT_FALSE(bytes);
  }
}

TEST(ZovozuroRecordsTest, ASlotOutsideTheRecordCannotBeFreed) {
  CLRPBLogEvent event;
  CaptureStdout();
  // Slots run from 0 to 17, which makes kSlotCount, 18, the first index out of range. The number
  // in the message is this slot index, not a wire field number.
  bool ok = event.deallocMessageFieldFn()(event.messageInfo(), CLRPBLogEvent::kSlotCount);
  EXPECT_EQ("<ERROR> LogEvent: Cannot deallocate field 18: Unknown field\n", GetCapturedStdout());
  EXPECT_FALSE(ok);
}

TEST(ZovozuroRecordsTest, ALogRequestRoundTripsWithItsSubRecords) {
  CLRPBLogRequest request;
  NanoSetInt64(&request, CLRPBLogRequest::kRequestTimeMs, 1700000000000);
  NanoSetInt64(&request, CLRPBLogRequest::kRequestUptimeMs, 42);
  NanoSetInt32(&request, CLRPBLogRequest::kLogSource, 137);
  NanoSetString(&request, CLRPBLogRequest::kSessionCookie, "cookie");
  CLRPBIosClientInfo ios;
  NanoSetString(&ios, CLRPBIosClientInfo::kApplicationBuild, "0");
  NanoSetString(&ios, CLRPBIosClientInfo::kOsVersion, "6.1.0");
  CLRPBClientInfo client;
  NanoSetInt32(&client, CLRPBClientInfo::kClientType, 3);
  // Records are filled from the inside out: the innermost is complete before it is attached to its
  // parent.
  NanoSetMessage(&client, CLRPBClientInfo::kIosClientInfo, &ios);
  NanoSetMessage(&request, CLRPBLogRequest::kClientInfo, &client);
  auto event = std::make_shared<CLRPBLogEvent>();
  NanoSetInt64(event.get(), CLRPBLogEvent::kEventTimeMs, 5);
  NanoSetRepeated(&request, CLRPBLogRequest::kLogEvent, {event});
  NanoSetRepeated(&request, CLRPBLogRequest::kSerializedLogEvents, {os::Data{1, 2}});

  auto bytes = request.protoBuffer();
  ASSERT_TRUE(bytes);
  // Fields come out by ascending number, not in the order they were set: the request time was set
  // first but is field 4, and the build, set before the OS version, follows it as field 5.
  EXPECT_EQ(
      "1 {\n  1: 3\n  4 {\n    4: \"6.1.0\"\n    5: \"0\"\n  }\n}\n"
      "2: 137\n"
      "3 {\n  1: 5\n}\n"
      "4: 1700000000000\n"
      "5: \"\\001\\002\"\n"
      "7: \"cookie\"\n"
      "8: 42\n",
      morvi_test::protocDecodeRaw(*bytes));

  auto back = CLRPBLogRequest::initWithBuffer(*bytes);
  ASSERT_NE(nullptr, back);
  // Encoding the decoded record again must give the same bytes, which covers the fields not read
  // back one by one below.
  EXPECT_EQ(*bytes, back->protoBuffer());
  // The last argument wraps the sub-record's info in its typed class.
  auto backClient = NanoGetMessage(back.get(), CLRPBLogRequest::kClientInfo,
                                   CLRPBClientInfo::initWithMessageInfo);
  auto backIos = NanoGetMessage(backClient.get(), CLRPBClientInfo::kIosClientInfo,
                                CLRPBIosClientInfo::initWithMessageInfo);
  EXPECT_EQ("6.1.0", NanoGetString(backIos.get(), CLRPBIosClientInfo::kOsVersion));
  auto events =
      NanoGetRepeated(back.get(), CLRPBLogRequest::kLogEvent, CLRPBLogEvent::initWithMessageInfo);
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(1u, events->size());
  EXPECT_EQ(5, NanoGetInt64((*events)[0].message.get(), CLRPBLogEvent::kEventTimeMs));
}

TEST(ZovozuroRecordsTest, BrokenRecordsDecodeToNothingWithTheRecordsName) {
  CaptureStdout();
  // 0x08 is the tag of field 1 as a varint, and the stream ends before its value.
  EXPECT_EQ(nullptr, CLRPBLogEvent::initWithBuffer(os::Data{0x08}));
  EXPECT_EQ("<ERROR> LogEvent decoder failed: end-of-stream\n", GetCapturedStdout());
  // A broken ErrorInfo among the repeated sub-records of a configuration.
  CaptureStdout();
  // 0x8A 0x01 is 138 = 17 << 3 | 2, so field 17 holds a sub-record of 2 bytes. Inside it 0x10
  // opens field 2 as a varint, and 0x80 announces a further byte that lies beyond the sub-record's
  // end.
  EXPECT_EQ(nullptr,
            FIRPBICoreConfiguration::initWithBuffer(os::Data{0x8A, 0x01, 0x02, 0x10, 0x80}));
  std::string out = GetCapturedStdout();
  // Only this part is searched for, so other lines printed around it do not matter.
  EXPECT_NE(std::string::npos,
            out.find("<ERROR> ErrorInfo decoder failed: Unable to decode repeated ErrorInfo"))
      << out;
}

// Every record's slots agree with the record generated from its schema in
// platform/core/proto.
TEST(ZovozuroRecordsTest, EverySchemaAgreesWithItsGeneratedRecord) {
  for (const NanoSchema* schema :
       {&kFIRPBErrorInfoSchema, &kCLRPBIosClientInfoSchema, &kCLRPBClientInfoSchema,
        &kCLRPBLogEventSchema, &kCLRPBLogRequestSchema, &kFIRPBICoreConfigurationSchema}) {
    // Comparing with an empty list, rather than asking whether the result is empty, makes a
    // failure print the disagreements themselves.
    EXPECT_EQ(std::vector<std::string>{}, nano_test::schemaDisagreements(*schema)) << schema->name;
  }
}

}  // namespace
