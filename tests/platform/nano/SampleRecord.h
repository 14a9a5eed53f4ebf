// Two small records over the nano runtime, covering every slot kind, for the
// runtime's and the codec's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/nano/NanoMessage.h"

// What `f` printed to standard output.
inline std::string stdoutOf(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

extern const NanoSchema kSampleChildSchema;
extern const NanoSchema kSampleSchema;
extern const NanoSchema kSampleNoRepeatedSchema;

class SampleChild : public NanoMessage {
 public:
  enum Slot : int32_t { kNumber = 0, kLabel = 1, kCodes = 2, kSlotCount = 3 };
  SampleChild() : NanoMessage(kSampleChildSchema) {}
  static std::shared_ptr<NANOMessageBase> initWithMessageInfo(const NanoMessageInfo* info) {
    return NanoMessageWithInfo<SampleChild>(info);
  }
};

class Sample : public NanoMessage {
 public:
  enum Slot : int32_t {
    kTime = 0,       // int64, field 4
    kName = 1,       // string, field 2
    kFlag = 2,       // bool, field 10
    kSigned = 3,     // int32, field 3
    kUnsigned = 4,   // uint32, field 5
    kRatio = 5,      // double, field 11
    kBlob = 6,       // bytes, field 6
    kChild = 7,      // SampleChild, field 1
    kCodes = 8,      // repeated uint32, field 7
    kTags = 9,       // repeated string, field 8
    kBlobs = 10,     // repeated bytes, field 9
    kChildren = 11,  // repeated SampleChild, field 12
    kMode = 12,      // enum, field 13
    kBig = 13,       // uint64, field 14
    kScale = 14,     // float, field 15
    kStamps = 15,    // repeated int64, field 16
    kSlotCount = 16,
  };
  Sample() : NanoMessage(kSampleSchema) {}
  static std::shared_ptr<NANOMessageBase> initWithMessageInfo(const NanoMessageInfo* info) {
    return NanoMessageWithInfo<Sample>(info);
  }
};

// A record with no repeated field at any depth (decoded in one pass).
class SampleNoRepeated : public NanoMessage {
 public:
  enum Slot : int32_t { kValue = 0, kText = 1 };
  SampleNoRepeated() : NanoMessage(kSampleNoRepeatedSchema) {}
};
