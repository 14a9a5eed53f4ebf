/*
 * Checks the slot accessors that record objects are read and written through, and below them the
 * raw store and free functions and the encode-to-buffer routine. Accessors look up a slot in the
 * record's info, check its kind, and on a mismatch report and leave the record alone; the tests
 * therefore compare the exact diagnostic and then the state left behind. Accessor refusals are
 * captured from stderr, while the store and free functions report on stdout. Values are copied on
 * the way in and on the way out, so much of the checking changes one side and looks for effects on
 * the other.
 */
#include <gtest/gtest.h>
#include <pb_encode.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "SampleRecord.h"
#include "platform/nano/NanoRuntime.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Runs f and returns what it wrote to stderr. GoogleTest allows one stderr capture at a time, so f
// must not call this function itself.
std::string stderrOf(const std::function<void()>& f) {
  CaptureStderr();
  f();
  return GetCapturedStderr();
}

// A record object whose info is missing, as an object that failed to set up.
class Uninitialised : public NANOMessageBase {
 public:
  // The name appears just in the HasField diagnostic; the other accessors report without naming
  // the message.
  const char* messageID() const override { return "Ghost"; }
  // The null info is what the accessors have to notice before they touch a slot.
  NanoMessageInfo* messageInfo() const override { return nullptr; }
  // This and the two functions below hand out null pointers, so an accessor has no init, dealloc
  // or copy function to fall back on.
  NanoInitMessageInfoFn initMessageInfoFn() const override { return nullptr; }
  NanoDeallocMessageFieldFn deallocMessageFieldFn() const override { return nullptr; }
  NanoCopyMessageInfoFn copyMessageInfoFn() const override { return nullptr; }
  std::optional<os::Data> protoBuffer() const override { return std::nullopt; }
};

// Without an info block, getters answer false, zero or nothing, setters do nothing, and both
// report the operation. The repeated accessors are reported as GetArray and SetArray, and HasField
// has a longer message of its own, so it is checked apart from the table.
TEST(NanoRuntimeTest, AccessorsOnAnUninitialisedMessageReportAndAnswerNothing) {
  Uninitialised ghost;
  SampleChild child;
  struct Case {
    // The operation's name as printed in the diagnostic, which need not match the function's name.
    const char* word;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"ClearField", [&] { NanoClearField(&ghost, 0); }},
      {"GetBool", [&] { EXPECT_FALSE(NanoGetBool(&ghost, 0)); }},
      {"SetBool", [&] { NanoSetBool(&ghost, 0, true); }},
      {"GetInt32", [&] { EXPECT_EQ(0, NanoGetInt32(&ghost, 0)); }},
      {"SetInt32", [&] { NanoSetInt32(&ghost, 0, 1); }},
      {"GetInt64", [&] { EXPECT_EQ(0, NanoGetInt64(&ghost, 0)); }},
      {"SetInt64", [&] { NanoSetInt64(&ghost, 0, 1); }},
      {"GetDouble", [&] { EXPECT_EQ(0.0, NanoGetDouble(&ghost, 0)); }},
      {"SetDouble", [&] { NanoSetDouble(&ghost, 0, 1.0); }},
      {"GetString", [&] { EXPECT_FALSE(NanoGetString(&ghost, 0)); }},
      {"SetString", [&] { NanoSetString(&ghost, 0, "x"); }},
      {"SetBytes", [&] { NanoSetBytes(&ghost, 0, os::Data{1}); }},
      {"GetMessage", [&] { EXPECT_EQ(nullptr, NanoGetMessage(&ghost, 0, {})); }},
      {"SetMessage", [&] { NanoSetMessage(&ghost, 0, &child); }},
      {"GetArray", [&] { EXPECT_FALSE(NanoGetRepeated(&ghost, 0)); }},
      {"SetArray", [&] { NanoSetRepeated(&ghost, 0, nullptr); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string("ProtocolBuffer message hasn't been initialized. ") + c.word +
                  " can't be performed\n",
              stderrOf(c.call))
        << c.word;
  }
  // Starts as true so that the later check proves the call really answered false.
  bool has = true;
  EXPECT_EQ(
      "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. "
      "Message name Ghost\n",
      stderrOf([&] { has = NanoHasField(&ghost, 0); }));
  EXPECT_FALSE(has);
}

// The accessors don't convert between kinds: an int64 call on an int32 slot, a double call on a
// float slot, or a single-value call on a repeated slot is refused. SetBytes reports its refusal
// as STRING. Slots 99 and -1 get the same message as a wrong kind, so an index outside the record
// must be caught before it is used.
TEST(NanoRuntimeTest, WrongSlotKindIsRefusedWithItsMessageAndChangesNothing) {
  Sample m;
  struct Case {
    const char* word;
    int32_t slot;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"BOOL", Sample::kName, [&] { NanoSetBool(&m, Sample::kName, true); }},
      {"BOOL", Sample::kSigned, [&] { NanoGetBool(&m, Sample::kSigned); }},
      {"INT32", Sample::kTime, [&] { NanoSetInt32(&m, Sample::kTime, 5); }},
      {"INT32", Sample::kCodes, [&] { NanoSetInt32(&m, Sample::kCodes, 5); }},
      {"INT64", Sample::kSigned, [&] { NanoSetInt64(&m, Sample::kSigned, 5); }},
      {"INT64", Sample::kRatio, [&] { NanoGetInt64(&m, Sample::kRatio); }},
      {"DOUBLE", Sample::kScale, [&] { NanoSetDouble(&m, Sample::kScale, 1.5); }},
      {"STRING", Sample::kBlob, [&] { NanoSetString(&m, Sample::kBlob, "x"); }},
      {"STRING", Sample::kTags, [&] { NanoGetString(&m, Sample::kTags); }},
      {"STRING", Sample::kTime, [&] { NanoSetBytes(&m, Sample::kTime, os::Data{1}); }},
      {"MESSAGE", Sample::kName,
       [&] { NanoGetMessage(&m, Sample::kName, Sample::initWithMessageInfo); }},
      {"MESSAGE", Sample::kChildren,
       [&] {
         // A valid record is passed so that the refusal can come only from the slot being
         // repeated.
         SampleChild c;
         NanoSetMessage(&m, Sample::kChildren, &c);
       }},
      {"BOOL", 99, [&] { NanoSetBool(&m, 99, true); }},
      {"INT32", -1, [&] { NanoSetInt32(&m, -1, 1); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string("<Nano/Failure> Field type isn't a scalar ") + c.word +
                  ". Message: Sample, field ID: " + std::to_string(c.slot) + "\n",
              stderrOf(c.call))
        << c.word << " " << c.slot;
  }
  // The reverse direction: repeated accessors refuse a single string slot and a single record
  // slot, and the getter answers with no list at all rather than an empty one.
  for (int32_t slot : {Sample::kName, Sample::kChild}) {
    EXPECT_EQ("<Nano/Failure> Field type isn't REPEATED. Message: Sample, field ID: " +
                  std::to_string(slot) + "\n",
              stderrOf([&] { NanoSetRepeated(&m, slot, std::vector<NanoObject>{1}); }));
    EXPECT_EQ("<Nano/Failure> Field type isn't REPEATED. Message: Sample, field ID: " +
                  std::to_string(slot) + "\n",
              stderrOf([&] { EXPECT_FALSE(NanoGetRepeated(&m, slot)); }));
  }
  // The refused calls above share one record, so a value that slipped through would show up as a
  // present field here. The five repeated slots are skipped because they count as present even
  // when empty.
  for (int32_t slot = 0; slot < Sample::kSlotCount; ++slot) {
    if (slot == Sample::kCodes || slot == Sample::kTags || slot == Sample::kBlobs ||
        slot == Sample::kChildren || slot == Sample::kStamps) {
      continue;
    }
    EXPECT_FALSE(NanoHasField(&m, slot)) << slot;
  }
}

TEST(NanoRuntimeTest, ScalarsRoundTripThroughTheirSlots) {
  Sample m;
  NanoSetBool(&m, Sample::kFlag, true);
  NanoSetInt32(&m, Sample::kSigned, -7);
  // Unsigned fields go through the signed accessor as a bit pattern: 0xFFFFFFF0 is passed in and
  // read back as -16.
  NanoSetInt32(&m, Sample::kUnsigned, static_cast<int32_t>(0xFFFFFFF0u));
  NanoSetInt32(&m, Sample::kMode, 3);
  NanoSetInt64(&m, Sample::kTime, -1234567890123LL);
  NanoSetInt64(&m, Sample::kBig, static_cast<int64_t>(0xFFFFFFFFFFFFFFFEull));
  NanoSetDouble(&m, Sample::kRatio, 2.5);
  EXPECT_TRUE(NanoGetBool(&m, Sample::kFlag));
  EXPECT_EQ(-7, NanoGetInt32(&m, Sample::kSigned));
  EXPECT_EQ(static_cast<int32_t>(0xFFFFFFF0u), NanoGetInt32(&m, Sample::kUnsigned));
  EXPECT_EQ(3, NanoGetInt32(&m, Sample::kMode));
  EXPECT_EQ(-1234567890123LL, NanoGetInt64(&m, Sample::kTime));
  EXPECT_EQ(2.5, NanoGetDouble(&m, Sample::kRatio));
  EXPECT_TRUE(NanoHasField(&m, Sample::kFlag));

  // Presence is tracked separately from the value, so storing false keeps the field present until
  // it is cleared.
  NanoSetBool(&m, Sample::kFlag, false);
  EXPECT_TRUE(NanoHasField(&m, Sample::kFlag)) << "false is a set value";
  NanoClearField(&m, Sample::kFlag);
  EXPECT_FALSE(NanoHasField(&m, Sample::kFlag));
}

TEST(NanoRuntimeTest, StringsAndBytesAreCopiedAndNilClears) {
  Sample m;
  std::string text = "caf\xC3\xA9";
  NanoSetString(&m, Sample::kName, text);
  // Changing the caller's string after the call shows that the record holds its own copy.
  text[0] = 'X';
  EXPECT_EQ("caf\xC3\xA9", NanoGetString(&m, Sample::kName));
  // An empty string is a set value, while std::nullopt clears the field. The getter keeps the
  // difference, returning "" in the first case and no value in the second.
  NanoSetString(&m, Sample::kName, "");
  EXPECT_EQ("", NanoGetString(&m, Sample::kName));
  EXPECT_TRUE(NanoHasField(&m, Sample::kName));
  NanoSetString(&m, Sample::kName, std::nullopt);
  EXPECT_FALSE(NanoHasField(&m, Sample::kName));
  EXPECT_FALSE(NanoGetString(&m, Sample::kName));

  NanoSetBytes(&m, Sample::kBlob, os::Data{0, 1, 2});
  EXPECT_TRUE(NanoHasField(&m, Sample::kBlob));
  NanoSetBytes(&m, Sample::kName, os::Data{'h', 'i'});  // bytes into a string slot
  EXPECT_EQ("hi", NanoGetString(&m, Sample::kName));
  // Bytes follow the same rule as strings: no value clears the slot.
  NanoSetBytes(&m, Sample::kBlob, std::nullopt);
  EXPECT_FALSE(NanoHasField(&m, Sample::kBlob));
}

// The slot never shares storage with a caller's record object. Storing copies the child in and
// reading copies it out, so neither a later change to the child nor a change to the returned
// object reaches the stored record.
TEST(NanoRuntimeTest, SubRecordsAreDeepCopiedInAndOut) {
  Sample m;
  SampleChild child;
  NanoSetInt32(&child, SampleChild::kNumber, 41);
  NanoSetString(&child, SampleChild::kLabel, "first");
  NanoSetMessage(&m, Sample::kChild, &child);
  NanoSetInt32(&child, SampleChild::kNumber, 99);  // the stored copy does not follow

  auto out = NanoGetMessage(&m, Sample::kChild, SampleChild::initWithMessageInfo);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(41, NanoGetInt32(out.get(), SampleChild::kNumber));
  EXPECT_EQ("first", NanoGetString(out.get(), SampleChild::kLabel));
  // Alters the returned copy; the second read below must still give "first".
  NanoSetString(out.get(), SampleChild::kLabel, "changed");
  auto again = NanoGetMessage(&m, Sample::kChild, SampleChild::initWithMessageInfo);
  EXPECT_EQ("first", NanoGetString(again.get(), SampleChild::kLabel));

  // A record of another type never enters the slot.
  Sample other;
  EXPECT_EQ("<ERROR> Invalid object type. Message fields expect SampleChild. Type: Sample\n",
            stderrOf([&] { NanoSetMessage(&m, Sample::kChild, &other); }));
  // The refused record must not have cleared the slot on its way out, so the earlier number 41 is
  // still there.
  EXPECT_EQ(41,
            NanoGetInt32(NanoGetMessage(&m, Sample::kChild, SampleChild::initWithMessageInfo).get(),
                         SampleChild::kNumber));

  // A null record clears the field, after which reading it gives null instead of an empty record.
  NanoSetMessage(&m, Sample::kChild, nullptr);
  EXPECT_FALSE(NanoHasField(&m, Sample::kChild));
  EXPECT_EQ(nullptr, NanoGetMessage(&m, Sample::kChild, SampleChild::initWithMessageInfo));
}

TEST(NanoRuntimeTest, RepeatedFieldsConvertByKind) {
  Sample m;
  EXPECT_TRUE(NanoHasField(&m, Sample::kCodes)) << "an empty repeated field counts as present";
  EXPECT_EQ(0u, NanoGetRepeated(&m, Sample::kCodes)->size());

  // Numbers of mixed types are converted to the slot's kind: 3.9 is truncated to 3 and true
  // becomes 1. They come back as unsigned values, whereas kStamps below gives signed ones.
  NanoSetRepeated(&m, Sample::kCodes, {1, 2u, 3.9, true});
  auto codes = NanoGetRepeated(&m, Sample::kCodes);
  ASSERT_TRUE(codes);
  std::vector<os::Value> values;
  for (auto& c : *codes) values.push_back(c.value);
  EXPECT_EQ((std::vector<os::Value>{1u, 2u, 3u, 1u}), values);

  NanoSetRepeated(&m, Sample::kStamps, {-1, 5});
  auto stamps = NanoGetRepeated(&m, Sample::kStamps);
  ASSERT_EQ(2u, stamps->size());
  EXPECT_EQ(os::Value(-1), (*stamps)[0].value);

  // The explicit length 3 keeps the embedded zero byte; built from the literal alone, the string
  // would end at "b". The stored element must therefore rely on its length, not on a terminator.
  NanoSetRepeated(&m, Sample::kTags, {"a", std::string("b\0c", 3)});
  auto tags = NanoGetRepeated(&m, Sample::kTags);
  ASSERT_EQ(2u, tags->size());
  EXPECT_EQ(os::Value(std::string("b\0c", 3)), (*tags)[1].value);

  NanoSetRepeated(&m, Sample::kBlobs, {os::Data{1, 2}, os::Data{}});
  auto blobs = NanoGetRepeated(&m, Sample::kBlobs);
  ASSERT_EQ(2u, blobs->size());
  EXPECT_EQ(os::Value(os::Data{1, 2}), (*blobs)[0].value);
  // An empty element still takes its place in the list and is not dropped.
  EXPECT_EQ(os::Value(os::Data{}), (*blobs)[1].value);

  auto c1 = std::make_shared<SampleChild>();
  NanoSetInt32(c1.get(), SampleChild::kNumber, 7);
  NanoSetRepeated(&m, Sample::kChildren, {c1, std::make_shared<SampleChild>()});
  auto children = NanoGetRepeated(&m, Sample::kChildren, SampleChild::initWithMessageInfo);
  ASSERT_EQ(2u, children->size());
  EXPECT_EQ(7, NanoGetInt32((*children)[0].message.get(), SampleChild::kNumber));
  // The second child was stored without any field set, and it must come back that way, with
  // nothing carried over from the first.
  EXPECT_FALSE(NanoHasField((*children)[1].message.get(), SampleChild::kNumber));

  // The slot holds two records, but without a factory they can't be wrapped. The getter reports
  // that and returns an empty list, not a missing one.
  std::string out =
      stdoutOf([&] { EXPECT_EQ(0u, NanoGetRepeated(&m, Sample::kChildren, {})->size()); });
  EXPECT_NE(std::string::npos,
            out.find("<ERROR> Provided class doesn't implement initWithMessageInfo: method."));

  // Setting null empties the list yet leaves the field readable, so the result can still be
  // dereferenced.
  NanoSetRepeated(&m, Sample::kCodes, nullptr);
  EXPECT_EQ(0u, NanoGetRepeated(&m, Sample::kCodes)->size());
}

// One element of the wrong type rejects the whole list. Valid elements come before the bad one in
// these cases, so a setter that stored as it went would leave a partial list behind, such as {1,
// 2} from {1, 2, "three", 4}.
TEST(NanoRuntimeTest, SetRepeatedIsAllOrNothing) {
  Sample m;
  struct Case {
    int32_t slot;
    std::vector<NanoObject> elements;
    // The last case passes a real record of the wrong type, and the message then names that
    // record's type, Sample, in place of a value class.
    std::string line;
  };
  std::vector<Case> cases = {
      {Sample::kCodes,
       {1, 2, "three", 4},
       "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSString\n"},
      {Sample::kStamps,
       {1, os::Data{1}},
       "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: NSData\n"},
      {Sample::kTags,
       {"a", 2},
       "<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber\n"},
      {Sample::kBlobs,
       {os::Data{1}, "text"},
       "<ERROR> Invalid object type. Bytes fields expect NSData. Type: NSString\n"},
      {Sample::kChildren,
       {std::make_shared<SampleChild>(), 5},
       "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: NSNumber\n"},
      {Sample::kChildren,
       {std::make_shared<SampleChild>(), std::make_shared<Sample>()},
       "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: Sample\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, stderrOf([&] { NanoSetRepeated(&m, c.slot, c.elements); })) << c.slot;
    // The factory matters just for the record slot, but passing it throughout lets one loop read
    // back the different kinds.
    auto now = NanoGetRepeated(&m, c.slot, SampleChild::initWithMessageInfo);
    ASSERT_TRUE(now);
    EXPECT_EQ(0u, now->size()) << "field " << c.slot << " must be left empty";
  }
}

// A null destination makes these functions print a reason and return false instead of writing
// through it. Their messages go to stdout, unlike the accessors' messages.
TEST(NanoRuntimeTest, StoreAndFreeFunctionsReportANullDestination) {
  struct Case {
    std::function<bool()> call;
    std::string line;
  };
  std::vector<Case> cases = {
      {[] { return NanoStoreBool(nullptr, true); },
       "<ERROR> Unable to set bool. Destination pointer is NULL\n"},
      {[] { return NanoStoreUInt32(nullptr, 1); },
       "<ERROR> Unable to set uint32. Destination pointer is NULL\n"},
      {[] { return NanoStoreUInt64(nullptr, 1); },
       "<ERROR> Unable to set uint64. Destination pointer is NULL\n"},
      {[] { return NanoStoreFloat(nullptr, 1); },
       "<ERROR> Unable to set float. Destination pointer is NULL\n"},
      {[] { return NanoStoreDouble(nullptr, 1); },
       "<ERROR> Unable to set double. Destination pointer is NULL\n"},
      {[] { return NanoStoreString(nullptr, nullptr, 0); },
       "<ERROR> Unable to set string. Destination array is NULL\n"},
      {[] { return NanoFreeString(nullptr); },
       "<ERROR> Unable to dealloc string field. String struct is NULL\n"},
      {[] { return NanoFreeArray(nullptr); },
       "<ERROR> Unable to initialize the array. Array pointer is NULL\n"},
  };
  for (const auto& c : cases) {
    bool ok = true;
    EXPECT_EQ(c.line, stdoutOf([&] { ok = c.call(); }));
    EXPECT_FALSE(ok);
  }
}

// A store into a null slot allocates a cell, and later stores reuse it, so pointers to the cell
// stay valid across updates.
TEST(NanoRuntimeTest, StoreFunctionsAllocateOnceAndKeepTheLowBits) {
  void* slot = nullptr;
  ASSERT_TRUE(NanoStoreUInt32(&slot, 0xABCD1234u));
  void* first = slot;
  ASSERT_TRUE(NanoStoreUInt32(&slot, 7));
  EXPECT_EQ(first, slot);
  // Reads the full eight bytes, not four, so leftovers would show. Had the second store replaced
  // just the lowest byte, the cell would read 0xABCD1207 instead of 7.
  uint64_t cell;
  memcpy(&cell, slot, 8);
  EXPECT_EQ(7u, cell);
  free(slot);

  void* text = nullptr;
  const uint8_t bytes[] = {'a', 'b', 'c'};
  ASSERT_TRUE(NanoStoreString(&text, bytes, 3));
  // Overwrites "abc" with the shorter "ab" in the same slot. The byte at index 2 was 'c' and must
  // now be the terminating zero, which lies outside the stored length of 2.
  ASSERT_TRUE(NanoStoreStringAlias(&text, bytes, 2));
  auto* record = static_cast<NanoBytes*>(text);
  EXPECT_EQ(2u, record->length);
  EXPECT_EQ(0, record->data[2]) << "stored strings carry a terminating zero";
  // Frees the character data and resets the pointer and length, but not the structure holding
  // them, which is why the test frees the record itself afterwards.
  NanoFreeString(record);
  EXPECT_EQ(nullptr, record->data);
  EXPECT_EQ(0u, record->length);
  free(record);
}

// nanopb record used to check the encode-to-buffer routine on its own.
struct PlainRecord {
  // nanopb finds the presence flag of an optional field by the has_ prefix, and writes the field
  // only when the flag is true.
  bool has_a;
  uint32_t a;
  bool has_b;
  int64_t b;
};
// The field list that nanopb's macros expand; the last two arguments are the member's name and its
// field number, so the names must match the struct above.
#define PlainRecord_FIELDLIST(X, a_)    \
  X(a_, STATIC, OPTIONAL, UINT32, a, 1) \
  X(a_, STATIC, OPTIONAL, INT64, b, 2)
#define PlainRecord_CALLBACK NULL
#define PlainRecord_DEFAULT NULL
extern const pb_msgdesc_t PlainRecord_msg;
// Defines PlainRecord_msg, the descriptor passed to the encoder, from the field list and the
// struct layout.
PB_BIND(PlainRecord, PlainRecord, AUTO)

TEST(NanoRuntimeTest, EncodeToBufferAllocatesExactlyTheEncodedLength) {
  PlainRecord record{true, 300, true, -1};
  uint8_t* buffer = nullptr;
  // Field 1 takes a tag and two bytes for 300, field 2 a tag and ten bytes for -1, so 3 + 11 = 14.
  // The buffer is allocated by the callee and belongs to the caller.
  int32_t n = NanoEncodeToBuffer(&PlainRecord_msg, &record, &buffer);
  ASSERT_NE(nullptr, buffer);
  // 08 AC 02 | 10 FF FF FF FF FF FF FF FF FF 01
  ASSERT_EQ(14, n);
  EXPECT_EQ(0x08, buffer[0]);
  EXPECT_EQ(0xAC, buffer[1]);
  EXPECT_EQ(0x02, buffer[2]);
  EXPECT_EQ(0x10, buffer[3]);
  EXPECT_EQ(0x01, buffer[13]);
  free(buffer);

  // Both presence flags are false, so nothing is written. The result is length 0 with a buffer
  // that is not null, which keeps an empty record distinct from a failure and still has to be
  // freed.
  PlainRecord empty{};
  n = NanoEncodeToBuffer(&PlainRecord_msg, &empty, &buffer);
  EXPECT_EQ(0, n);
  EXPECT_NE(nullptr, buffer);
  free(buffer);

  // Starts from a junk pointer to prove that a failed call resets it to null. Otherwise a caller
  // that frees the buffer after an error would free an address it doesn't own.
  buffer = reinterpret_cast<uint8_t*>(0x1);
  EXPECT_EQ(-1, NanoEncodeToBuffer(nullptr, &record, &buffer));
  EXPECT_EQ(nullptr, buffer);
}

}  // namespace
