/*
 * Exercises the record codec by taking sample records through encoding and decoding, and comparing
 * the results with hand-written bytes, with protoc's view of them, and with exact diagnostic text.
 * filledSample supplies the common input and encode turns a record into bytes; tests then decode
 * those bytes through NanoMessageWithBuffer and read fields back by slot constant. Slot constants
 * index a record's storage and are separate from the protobuf field numbers that appear in the raw
 * bytes. Several tests reach into messageInfo()->fields to remove a repeated slot's storage by
 * hand, since the ordinary clear leaves that storage in place.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "SampleRecord.h"
#include "platform/nano/NanoCodec.h"
#include "platform/nano/NanoMessage.h"
#include "platform/nano/NanoRuntime.h"
#include "tests/platform/nano/NanoSchemaCheck.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/ProtoBytes.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A failed encode is recorded with EXPECT, which unlike ASSERT may be used in a function that
// returns a value. The caller then gets empty bytes, the same as an empty record gives, so the
// recorded failure is what tells the two apart.
os::Data encode(const NanoMessage& m) {
  auto bytes = m.protoBuffer();
  EXPECT_TRUE(bytes);
  return bytes.value_or(os::Data{});
}

using morvi_test::lengthDelimited;

// Builds a record that covers single and repeated fields of the different kinds. kScale is
// deliberately left unset so the decoding test can check that absence survives. Tests compare
// exact output against these values, so a change here must be carried into the expected text and
// the element counts.
std::shared_ptr<Sample> filledSample() {
  auto m = std::make_shared<Sample>();
  NanoSetInt64(m.get(), Sample::kTime, 1700000000123);
  NanoSetString(m.get(), Sample::kName, "name");
  NanoSetBool(m.get(), Sample::kFlag, true);
  // A negative int32 is sign-extended to 64 bits on the wire, so -2 shows up in the raw dump as
  // 2^64 - 2, or 18446744073709551614.
  NanoSetInt32(m.get(), Sample::kSigned, -2);
  NanoSetInt32(m.get(), Sample::kUnsigned, 300);
  NanoSetDouble(m.get(), Sample::kRatio, 0.5);
  NanoSetBytes(m.get(), Sample::kBlob, os::Data{0xFF, 0x00});
  SampleChild child;
  NanoSetInt32(&child, SampleChild::kNumber, 5);
  NanoSetString(&child, SampleChild::kLabel, "kid");
  NanoSetRepeated(&child, SampleChild::kCodes, {9, 8});
  // The setter stores a deep copy, so the stack-allocated child may go out of scope when this
  // function returns.
  NanoSetMessage(m.get(), Sample::kChild, &child);
  NanoSetRepeated(m.get(), Sample::kCodes, {1, 2, 3});
  NanoSetRepeated(m.get(), Sample::kTags, {"x", "yy"});
  NanoSetRepeated(m.get(), Sample::kBlobs, {os::Data{7}});
  auto e1 = std::make_shared<SampleChild>();
  NanoSetInt32(e1.get(), SampleChild::kNumber, 11);
  NanoSetRepeated(e1.get(), SampleChild::kCodes, {4});
  auto e2 = std::make_shared<SampleChild>();
  NanoSetString(e2.get(), SampleChild::kLabel, "second");
  // The two elements set different fields: the first has a number and a code, the second just a
  // label. A decoder that let values leak from one element into the next would show it here.
  NanoSetRepeated(m.get(), Sample::kChildren, {e1, e2});
  NanoSetInt32(m.get(), Sample::kMode, 2);
  // Sets just the top bit, which is negative as an int64_t but must come out as the unsigned value
  // 9223372036854775808.
  NanoSetInt64(m.get(), Sample::kBig, static_cast<int64_t>(1ull << 63));
  NanoSetRepeated(m.get(), Sample::kStamps, {-1});
  return m;
}

// Decoding without a schema gives a check that doesn't depend on this codec's own decoder: the
// dump shows bare field numbers and wire values. Fields come out in ascending number order,
// although filledSample sets them in another order. The ratio 0.5 appears as its fixed64 bit
// pattern, 0x3fe0000000000000, and repeated values appear as one line per element.
TEST(NanoCodecTest, EncodingIsReadByProtocAsTheFieldsThatWereSet) {
  os::Data bytes = encode(*filledSample());
  std::string raw = morvi_test::protocDecodeRaw(bytes);
  const char* expected =
      "1 {\n  1: 5\n  2: \"kid\"\n  3: 9\n  3: 8\n}\n"
      "2: \"name\"\n"
      "3: 18446744073709551614\n"
      "4: 1700000000123\n"
      "5: 300\n"
      "6: \"\\377\\000\"\n"
      "7: 1\n7: 2\n7: 3\n"
      "8: \"x\"\n8: \"yy\"\n"
      "9: \"\\007\"\n"
      "10: 1\n"
      "11: 0x3fe0000000000000\n"
      "12 {\n  1: 11\n  3: 4\n}\n"
      "12 {\n  2: \"second\"\n}\n"
      "13: 2\n"
      "14: 9223372036854775808\n"
      "16: 18446744073709551615\n";
  EXPECT_EQ(expected, raw);
}

TEST(NanoCodecTest, DecodingRestoresEveryField) {
  os::Data bytes = encode(*filledSample());
  auto m = NanoMessageWithBuffer<Sample>(bytes);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(1700000000123, NanoGetInt64(m.get(), Sample::kTime));
  EXPECT_EQ("name", NanoGetString(m.get(), Sample::kName));
  EXPECT_TRUE(NanoGetBool(m.get(), Sample::kFlag));
  EXPECT_EQ(-2, NanoGetInt32(m.get(), Sample::kSigned));
  EXPECT_EQ(0.5, NanoGetDouble(m.get(), Sample::kRatio));
  EXPECT_FALSE(NanoHasField(m.get(), Sample::kScale));
  // Reading a sub-record needs the factory of its type, which wraps the stored info in a
  // SampleChild object.
  auto child = NanoGetMessage(m.get(), Sample::kChild, SampleChild::initWithMessageInfo);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ("kid", NanoGetString(child.get(), SampleChild::kLabel));
  EXPECT_EQ(2u, NanoGetRepeated(child.get(), SampleChild::kCodes)->size());
  EXPECT_EQ(3u, NanoGetRepeated(m.get(), Sample::kCodes)->size());
  auto children = NanoGetRepeated(m.get(), Sample::kChildren, SampleChild::initWithMessageInfo);
  ASSERT_EQ(2u, children->size());
  EXPECT_EQ(11, NanoGetInt32((*children)[0].message.get(), SampleChild::kNumber));
  EXPECT_EQ("second", NanoGetString((*children)[1].message.get(), SampleChild::kLabel));
  // Decoding what was decoded gives the same bytes back.
  EXPECT_EQ(bytes, encode(*m));
}

// An unset record encodes to zero bytes, and zero bytes are a valid record rather than a decode
// failure. Single fields then read as absent, while a repeated field reads as a present list of
// length zero, which is why its result can be dereferenced directly.
TEST(NanoCodecTest, EmptyRecordsEncodeToNothingAndDecodeFromNothing) {
  Sample empty;
  EXPECT_EQ(os::Data{}, encode(empty));
  auto decoded = NanoMessageWithBuffer<Sample>(os::Data{});
  ASSERT_NE(nullptr, decoded);
  EXPECT_FALSE(NanoHasField(decoded.get(), Sample::kName));
  EXPECT_FALSE(NanoHasField(decoded.get(), Sample::kChild));
  EXPECT_EQ(0u, NanoGetRepeated(decoded.get(), Sample::kChildren)->size());
}

TEST(NanoCodecTest, RepeatedIntegersAreWrittenOneTagPerElement) {
  Sample m;
  NanoSetRepeated(&m, Sample::kCodes, {1, 2, 150});
  // The tag byte is (7 << 3) | 0 = 0x38, repeated before each of the three elements. 150 needs two
  // varint bytes: its low seven bits, 0x16, with the continuation bit give 0x96, then 0x01
  // follows.
  EXPECT_EQ((os::Data{0x38, 0x01, 0x38, 0x02, 0x38, 0x96, 0x01}), encode(m));
  // A packed encoding of the same field reads the same.
  auto packed = NanoMessageWithBuffer<Sample>(os::Data{0x3A, 0x04, 0x01, 0x02, 0x96, 0x01});
  // In the packed input the tag is (7 << 3) | 2 = 0x3A, and the length 4 covers the varints 01, 02
  // and 96 01, which must yield three elements.
  ASSERT_NE(nullptr, packed);
  auto codes = NanoGetRepeated(packed.get(), Sample::kCodes);
  ASSERT_EQ(3u, codes->size());
  EXPECT_EQ(os::Value(150u), (*codes)[2].value);
}

// Protobuf parsers ordinarily let the last occurrence of a single field win; this codec keeps the
// first, so "one" followed by "two" reads as "one". Both schemas are tried because a schema with
// repeated fields and one without take different routes through the decoder, and the rule must
// hold on both.
TEST(NanoCodecTest, AStringFieldThatOccursTwiceKeepsItsFirstValue) {
  os::Data bytes = lengthDelimited(2, {'o', 'n', 'e'});
  os::Data second = lengthDelimited(2, {'t', 'w', 'o'});
  bytes.insert(bytes.end(), second.begin(), second.end());
  for (auto schemaCase : {0, 1}) {
    if (schemaCase == 0) {
      auto m = NanoMessageWithBuffer<Sample>(bytes);  // two passes
      ASSERT_NE(nullptr, m);
      EXPECT_EQ("one", NanoGetString(m.get(), Sample::kName));
    } else {
      auto m = NanoMessageWithBuffer<SampleNoRepeated>(bytes);  // one pass
      ASSERT_NE(nullptr, m);
      EXPECT_EQ("one", NanoGetString(m.get(), SampleNoRepeated::kText));
    }
  }
}

// The limit is inclusive: 1048576 bytes decode and 1048577 do not. The accepted string is sent as
// the single field 2 and the refused one as an element of the repeated field 8, so the limit is
// seen to work in both places.
TEST(NanoCodecTest, StringsUpToOneMebibyteDecodeAndLongerOnesFailTheDecode) {
  os::Data limit(kNanoMaxDecodedStringLength, 'a');
  auto ok = NanoMessageWithBuffer<Sample>(lengthDelimited(2, limit));
  ASSERT_NE(nullptr, ok);
  EXPECT_EQ(kNanoMaxDecodedStringLength, NanoGetString(ok.get(), Sample::kName)->size());

  os::Data tooBig(kNanoMaxDecodedStringLength + 1, 'a');
  std::shared_ptr<Sample> failed;
  std::string out =
      stdoutOf([&] { failed = NanoMessageWithBuffer<Sample>(lengthDelimited(8, tooBig)); });
  // An oversized string fails the whole record instead of being cut short or skipped. The output
  // carries two lines, first the reason with the two sizes, then the decoder's general failure.
  EXPECT_EQ(nullptr, failed);
  EXPECT_EQ(
      "Unable to process proto stream. Buffer is too big. 1048577 > 1048576\n"
      "<ERROR> Sample decoder failed: callback failed\n",
      out);
}

TEST(NanoCodecTest, MalformedBytesFailWithNanopbsReason) {
  std::shared_ptr<Sample> m;
  // 0x12 is field 2 with a length prefix, which promises five bytes while one follows.
  std::string out = stdoutOf([&] { m = NanoMessageWithBuffer<Sample>(os::Data{0x12, 0x05, 'a'}); });
  EXPECT_EQ(nullptr, m);
  EXPECT_EQ("<ERROR> Sample decoder failed: parent stream too short\n", out);

  // A broken element of a repeated record names the element record.
  os::Data broken = lengthDelimited(12, {0x12, 0x09, 'x'});
  // The outer length is correct here; it is the element's own label that claims nine bytes and
  // holds one. The failure is reported at the element level first and must still make the outer
  // decode return null.
  out = stdoutOf([&] { m = NanoMessageWithBuffer<Sample>(broken); });
  EXPECT_EQ(nullptr, m);
  EXPECT_NE(std::string::npos,
            out.find("<ERROR> SampleChild decoder failed: parent stream too short\n"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("<ERROR> SampleChild decoder failed: Unable to decode repeated SampleChild\n"))
      << out;
}

TEST(NanoCodecTest, CallbackFieldsWithAWrongWireTypeFailTheDecode) {
  // nanopb hands callback fields any value after their tag; a string, a
  // repeated record or a string of a single sub-record sent as a varint, or a
  // repeated integer sent as fixed64, must not decode.
  struct Case {
    // Input bytes, where tag 0x10 is field 2 as a varint, 0x60 is field 12 as a varint, and 0x39
    // is field 7 as fixed64. The third case puts a varint in field 2 of the sub-record.
    os::Data bytes;
    // The complete output expected. A bad single sub-record is reported under the outer name
    // Sample, whereas a broken repeated element is reported under SampleChild.
    const char* line;
  } cases[] = {
      {{0x10, 0x01}, "<ERROR> Sample decoder failed: wrong wire type\n"},
      {{0x60, 0x01}, "<ERROR> Sample decoder failed: wrong wire type\n"},
      {lengthDelimited(1, {0x10, 0x01}), "<ERROR> Sample decoder failed: wrong wire type\n"},
      {{0x39, 1, 2, 3, 4, 5, 6, 7, 8}, "<ERROR> Sample decoder failed: wrong wire type\n"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Sample> m;
    std::string out = stdoutOf([&] { m = NanoMessageWithBuffer<Sample>(c.bytes); });
    EXPECT_EQ(nullptr, m);
    EXPECT_EQ(c.line, out);
  }
  // Packed repeated integers keep decoding.
  auto packed = NanoMessageWithBuffer<Sample>(lengthDelimited(7, {0x01, 0x02}));
  ASSERT_NE(nullptr, packed);
  EXPECT_EQ(2u, NanoGetRepeated(packed.get(), Sample::kCodes)->size());
}

// An info block carries its record type, and both ways of wrapping one return null when the type
// differs. On a match the new object gets its own deep copy, so changing or emptying fields in the
// source afterwards leaves the copy's strings and lists as they were.
TEST(NanoCodecTest, RecordObjectsRefuseAnotherRecordsInfoAndCopyTheirOwn) {
  Sample sample;
  SampleChild child;
  EXPECT_EQ(nullptr, NanoMessageWithInfo<Sample>(child.messageInfo()));
  EXPECT_EQ(nullptr, Sample::initWithMessageInfo(child.messageInfo()));

  auto source = filledSample();
  auto copy = NanoMessageWithInfo<Sample>(source->messageInfo());
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(source->messageInfo(), copy->messageInfo());
  NanoSetString(source.get(), Sample::kName, "changed");
  NanoSetRepeated(source.get(), Sample::kTags, nullptr);
  EXPECT_EQ("name", NanoGetString(copy.get(), Sample::kName));
  EXPECT_EQ(2u, NanoGetRepeated(copy.get(), Sample::kTags)->size());
  EXPECT_EQ("Sample", std::string(copy->messageID()));
  EXPECT_EQ(copy->messageID(), copy->messageInfo()->messageName);
}

// encodedSize must agree with the byte count of a real encoding, for an empty record, a full one,
// one with a cleared field, and then for single fields at their size boundaries.
TEST(NanoCodecTest, EncodedSizeIsTheLengthOfTheEncoding) {
  auto cleared = filledSample();
  NanoClearField(cleared.get(), Sample::kName);
  for (const auto& m : {std::make_shared<Sample>(), filledSample(), cleared}) {
    EXPECT_EQ(m->encodedSize(), static_cast<int64_t>(encode(*m).size()));
  }
  // Each kind alone, at the lengths where its encoding grows or changes form.
  const std::vector<std::function<void(Sample*)>> single = {
      [](Sample* m) { NanoSetInt32(m, Sample::kSigned, 0); },
      [](Sample* m) { NanoSetInt32(m, Sample::kSigned, 127); },
      [](Sample* m) { NanoSetInt32(m, Sample::kSigned, 128); },
      [](Sample* m) { NanoSetInt32(m, Sample::kSigned, -1); },
      [](Sample* m) { NanoSetInt32(m, Sample::kSigned, INT32_MIN); },
      [](Sample* m) { NanoSetInt32(m, Sample::kUnsigned, -1); },
      [](Sample* m) { NanoSetInt32(m, Sample::kMode, 1 << 21); },
      [](Sample* m) { NanoSetInt64(m, Sample::kTime, INT64_MAX); },
      [](Sample* m) { NanoSetInt64(m, Sample::kTime, -1); },
      [](Sample* m) { NanoSetInt64(m, Sample::kBig, 1LL << 35); },
      [](Sample* m) { NanoSetBool(m, Sample::kFlag, false); },
      [](Sample* m) { NanoSetDouble(m, Sample::kRatio, 0.0); },
      [](Sample* m) { NanoStoreFloat(&m->messageInfo()->fields[Sample::kScale], 1.5f); },
      [](Sample* m) { NanoSetString(m, Sample::kName, ""); },
      [](Sample* m) { NanoSetString(m, Sample::kName, std::string(128, 'n')); },
      [](Sample* m) { NanoSetBytes(m, Sample::kBlob, os::Data(20000, 0x01)); },
      [](Sample* m) {
        // A sub-record that is set but empty still costs two bytes, its tag and a zero length, so
        // it must not be counted as absent.
        SampleChild empty;
        NanoSetMessage(m, Sample::kChild, &empty);
      },
      [](Sample* m) {
        // Field 16 is the first number whose tag takes two bytes, and the values -1, 0 and 300
        // take ten, one and two varint bytes.
        NanoSetRepeated(m, Sample::kStamps, {-1, 0, 300});
      },
      [](Sample* m) {
        NanoSetRepeated(m, Sample::kTags, {"", std::string(200, 't')});
      },
      [](Sample* m) {
        // A 130-byte label takes 133 bytes with its tag and two-byte length, so the enclosing
        // element needs a two-byte length as well. The second element is empty and checks that it
        // is still counted.
        auto child = std::make_shared<SampleChild>();
        NanoSetString(child.get(), SampleChild::kLabel, std::string(130, 'c'));
        NanoSetRepeated(m, Sample::kChildren, {child, std::make_shared<SampleChild>()});
      },
  };
  // A fresh record per case keeps sizes from adding up. The cases sit on varint steps: 127 fits
  // one byte and 128 needs two, 1 << 21 is the first value to need four, 1 << 35 the first to need
  // six, and a length of 20000 needs three.
  for (size_t i = 0; i < single.size(); ++i) {
    Sample m;
    single[i](&m);
    EXPECT_EQ(m.encodedSize(), static_cast<int64_t>(encode(m).size())) << "case " << i;
  }
  // A record that cannot be encoded has no size.
  auto broken = filledSample();
  NanoMessageInfo* info = broken->messageInfo();
  // The order matters: first release the elements the list holds, then the list structure itself,
  // then null the slot so that nothing reaches freed memory later.
  NanoSchemaDeallocField(kSampleSchema, info, Sample::kTags);
  free(info->fields[Sample::kTags]);
  info->fields[Sample::kTags] = nullptr;
  int64_t size = 0;
  // The captured text is dropped on purpose; capturing just keeps the expected diagnostic out of
  // the test log.
  stdoutOf([&] { size = broken->encodedSize(); });
  EXPECT_EQ(size, -1);
}

// Clearing a repeated field empties its list but keeps the list structure in the slot, because the
// encoder treats a null repeated slot as an error. So kChildren still counts as present after
// clearing, while the string field becomes absent.
TEST(NanoCodecTest, ClearingKeepsRepeatedRecordsSoTheMessageStillEncodes) {
  auto m = filledSample();
  NanoClearField(m.get(), Sample::kChildren);
  NanoClearField(m.get(), Sample::kName);
  EXPECT_TRUE(NanoHasField(m.get(), Sample::kChildren));
  EXPECT_FALSE(NanoHasField(m.get(), Sample::kName));
  auto bytes = m->protoBuffer();
  ASSERT_TRUE(bytes);
  auto back = NanoMessageWithBuffer<Sample>(*bytes);
  EXPECT_EQ(0u, NanoGetRepeated(back.get(), Sample::kChildren)->size());
  EXPECT_FALSE(NanoHasField(back.get(), Sample::kName));
}

TEST(NanoCodecTest, ADeallocOutsideTheRecordIsAnUnknownField) {
  Sample m;
  bool ok = true;
  // kSlotCount is 16, one past the last valid slot, so this checks the upper bound exactly.
  EXPECT_EQ("<ERROR> Sample: Cannot deallocate field 16: Unknown field\n",
            stdoutOf([&] { ok = m.deallocMessageFieldFn()(m.messageInfo(), Sample::kSlotCount); }));
  EXPECT_FALSE(ok);
}

// A repeated slot must hold a list structure even when it has no elements. A null there makes both
// encoding and decoding fail with a message naming the field, instead of being taken as an empty
// list.
TEST(NanoCodecTest, AMissingRepeatedRecordFailsEncodingAndDecoding) {
  auto m = filledSample();
  // Remove the record of a repeated slot by other means than clearing.
  NanoMessageInfo* info = m->messageInfo();
  NanoSchemaDeallocField(kSampleSchema, info, Sample::kTags);
  free(info->fields[Sample::kTags]);
  info->fields[Sample::kTags] = nullptr;
  std::optional<os::Data> bytes;
  EXPECT_EQ("<ERROR> Sample Encoder: 'tags' should have been allocated\n",
            stdoutOf([&] { bytes = m->protoBuffer(); }));
  EXPECT_FALSE(bytes);

  // The same hole in a sub-record fails the whole encode, not half of it.
  auto outer = std::make_shared<Sample>();
  SampleChild child;
  NanoSetMessage(outer.get(), Sample::kChild, &child);
  // SetMessage copied the child, so the slot to damage is the one inside the outer record's own
  // info, not the one in the local child object.
  auto* childInfo = static_cast<NanoMessageInfo*>(outer->messageInfo()->fields[Sample::kChild]);
  // The copied list has no elements, so freeing the structure alone is enough here.
  free(childInfo->fields[SampleChild::kCodes]);
  childInfo->fields[SampleChild::kCodes] = nullptr;
  EXPECT_EQ("<ERROR> SampleChild Encoder: 'codes' should have been allocated\n",
            stdoutOf([&] { bytes = outer->protoBuffer(); }));
  EXPECT_FALSE(bytes);

  NanoMessageInfo* fresh = NanoSchemaNewMessageInfo(kSampleSchema);
  free(fresh->fields[Sample::kBlobs]);
  fresh->fields[Sample::kBlobs] = nullptr;
  bool decoded = true;
  // Even zero bytes of input fail, since the repeated slots are checked before the input can
  // matter.
  std::string out = stdoutOf([&] { decoded = NanoSchemaDecode(kSampleSchema, nullptr, 0, fresh); });
  EXPECT_FALSE(decoded);
  EXPECT_EQ(
      "<ERROR> Cannot allocate Sample arrays. Missing params field (blobs)\n"
      "<ERROR> Sample decoder failed: Unable to allocate arrays\n",
      out);
  // This info was created directly from the schema and no record object owns it, so the test must
  // free it.
  NanoSchemaFreeMessageInfo(fresh);

  EXPECT_EQ("<ERROR> Sample decoder failed: message_info is NULL\n",
            stdoutOf([&] { NanoSchemaDecode(kSampleSchema, nullptr, 0, nullptr); }));
}

// Set but empty is different from unset: each field is written as its tag and a zero length, 12 00
// for field 2 and 32 00 for field 6. After decoding, the name is an empty string rather than no
// value.
TEST(NanoCodecTest, AStringSetFromAnEmptyValueStillEncodes) {
  Sample m;
  NanoSetString(&m, Sample::kName, "");
  NanoSetBytes(&m, Sample::kBlob, os::Data{});
  EXPECT_EQ((os::Data{0x12, 0x00, 0x32, 0x00}), encode(m));
  auto back = NanoMessageWithBuffer<Sample>(encode(m));
  EXPECT_EQ("", NanoGetString(back.get(), Sample::kName));
}

// The sample schemas' slots agree with the records generated from
// proto/sample_record.proto, and the check finds a slot that does not.
TEST(NanoCodecTest, TheSampleSchemasAgreeWithTheirGeneratedRecords) {
  for (const NanoSchema* schema : {&kSampleChildSchema, &kSampleSchema, &kSampleNoRepeatedSchema}) {
    EXPECT_EQ(std::vector<std::string>{}, nano_test::schemaDisagreements(*schema)) << schema->name;
  }
  // A slot table with the numbers of two slots swapped, and one with a kind
  // the field does not carry.
  uint32_t numbers[] = {1, 3, 2};
  // Works on a copy so the shared schema stays intact. The copy points at the local array, which
  // must outlive its use.
  NanoSchema swapped = kSampleChildSchema;
  swapped.fieldNumbers = numbers;
  EXPECT_EQ((std::vector<std::string>{"SampleChild field 2: of another kind",
                                      "SampleChild field 2: single, its slot repeated",
                                      "SampleChild field 3: of another kind",
                                      "SampleChild field 3: repeated, its slot single"}),
            nano_test::schemaDisagreements(swapped));
  // Only the first slot's kind differs from what the generated record carries, so exactly one
  // disagreement is expected and the other two slots must stay silent.
  uint32_t kinds[] = {0x102, 0x2002, 0x108};
  NanoSchema unsigned32 = kSampleChildSchema;
  unsigned32.fieldTypes = kinds;
  EXPECT_EQ(std::vector<std::string>{"SampleChild field 1: of another kind"},
            nano_test::schemaDisagreements(unsigned32));
}

}  // namespace
