#include "SampleRecord.h"

#include <pb.h>

namespace {

struct SampleChildRecord {
  bool has_number;
  int32_t number;
  pb_callback_t label;
  pb_callback_t codes;
};
#define SampleChildRecord_FIELDLIST(X, a)    \
  X(a, STATIC, OPTIONAL, INT32, number, 1)   \
  X(a, CALLBACK, OPTIONAL, STRING, label, 2) \
  X(a, CALLBACK, REPEATED, UINT32, codes, 3)
#define SampleChildRecord_CALLBACK pb_default_field_callback
#define SampleChildRecord_DEFAULT NULL

struct SampleRecord {
  bool has_child;
  SampleChildRecord child;
  pb_callback_t name;
  bool has_sign;
  int32_t sign;
  bool has_time;
  int64_t time;
  bool has_unsign;
  uint32_t unsign;
  pb_callback_t blob;
  pb_callback_t codes;
  pb_callback_t tags;
  pb_callback_t blobs;
  bool has_flag;
  bool flag;
  bool has_ratio;
  double ratio;
  pb_callback_t children;
  bool has_mode;
  uint32_t mode;
  bool has_big;
  uint64_t big;
  bool has_scale;
  float scale;
  pb_callback_t stamps;
};
#define SampleRecord_FIELDLIST(X, a)              \
  X(a, STATIC, OPTIONAL, MESSAGE, child, 1)       \
  X(a, CALLBACK, OPTIONAL, STRING, name, 2)       \
  X(a, STATIC, OPTIONAL, INT32, sign, 3)          \
  X(a, STATIC, OPTIONAL, INT64, time, 4)          \
  X(a, STATIC, OPTIONAL, UINT32, unsign, 5)       \
  X(a, CALLBACK, OPTIONAL, BYTES, blob, 6)        \
  X(a, CALLBACK, REPEATED, UINT32, codes, 7)      \
  X(a, CALLBACK, REPEATED, STRING, tags, 8)       \
  X(a, CALLBACK, REPEATED, BYTES, blobs, 9)       \
  X(a, STATIC, OPTIONAL, BOOL, flag, 10)          \
  X(a, STATIC, OPTIONAL, DOUBLE, ratio, 11)       \
  X(a, CALLBACK, REPEATED, MESSAGE, children, 12) \
  X(a, STATIC, OPTIONAL, UINT32, mode, 13)        \
  X(a, STATIC, OPTIONAL, UINT64, big, 14)         \
  X(a, STATIC, OPTIONAL, FLOAT, scale, 15)        \
  X(a, CALLBACK, REPEATED, INT64, stamps, 16)
#define SampleRecord_CALLBACK pb_default_field_callback
#define SampleRecord_DEFAULT NULL
#define SampleRecord_child_MSGTYPE SampleChildRecord
#define SampleRecord_children_MSGTYPE SampleChildRecord

struct SampleNoRepeatedRecord {
  bool has_value;
  int64_t value;
  pb_callback_t text;
};
#define SampleNoRepeatedRecord_FIELDLIST(X, a) \
  X(a, STATIC, OPTIONAL, INT64, value, 1)      \
  X(a, CALLBACK, OPTIONAL, STRING, text, 2)
#define SampleNoRepeatedRecord_CALLBACK pb_default_field_callback
#define SampleNoRepeatedRecord_DEFAULT NULL

extern const pb_msgdesc_t SampleChildRecord_msg;
extern const pb_msgdesc_t SampleRecord_msg;
extern const pb_msgdesc_t SampleNoRepeatedRecord_msg;

}  // namespace

namespace {
PB_BIND(SampleChildRecord, SampleChildRecord, AUTO)
PB_BIND(SampleRecord, SampleRecord, AUTO)
PB_BIND(SampleNoRepeatedRecord, SampleNoRepeatedRecord, AUTO)
}  // namespace

NANO_DEFINE_RECORD_FUNCTIONS(SampleChild, kSampleChildSchema)
NANO_DEFINE_RECORD_FUNCTIONS(Sample, kSampleSchema)
NANO_DEFINE_RECORD_FUNCTIONS(SampleNoRepeated, kSampleNoRepeatedSchema)

namespace {
const uint32_t kChildTypes[] = {0x82, 0x2002, 0x108};
const uint32_t kChildNumbers[] = {1, 2, 3};
const char* const kChildNames[] = {"number", "label", "codes"};

const uint32_t kSampleTypes[] = {0x202, 0x2002, 0x22,   0x82,   0x102, 0x1002, 0x8002, 0x4002,
                                 0x108, 0x2008, 0x8008, 0x4008, 0x42,  0x402,  0x802,  0x208};
const uint32_t kSampleNumbers[] = {4, 2, 10, 3, 5, 11, 6, 1, 7, 8, 9, 12, 13, 14, 15, 16};
const char* const kSampleNames[] = {"time", "name",  "flag",  "sign",  "unsign", "ratio",
                                    "blob", "child", "codes", "tags",  "blobs",  "children",
                                    "mode", "big",   "scale", "stamps"};
const NanoSchema* const kSampleSubs[] = {nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, &kSampleChildSchema,
                                         nullptr, nullptr, nullptr, &kSampleChildSchema,
                                         nullptr, nullptr, nullptr, nullptr};

const uint32_t kNoRepeatedTypes[] = {0x202, 0x2002};
const uint32_t kNoRepeatedNumbers[] = {1, 2};
const char* const kNoRepeatedNames[] = {"value", "text"};
}  // namespace

const NanoSchema kSampleChildSchema = {"SampleChild",
                                       3,
                                       kChildTypes,
                                       kChildNumbers,
                                       kChildNames,
                                       nullptr,
                                       &SampleChildRecord_msg,
                                       sizeof(SampleChildRecord),
                                       &SampleChildInitMessageInfo,
                                       &SampleChildDeallocField,
                                       &SampleChildCopyMessageInfo};

const NanoSchema kSampleSchema = {"Sample",
                                  16,
                                  kSampleTypes,
                                  kSampleNumbers,
                                  kSampleNames,
                                  kSampleSubs,
                                  &SampleRecord_msg,
                                  sizeof(SampleRecord),
                                  &SampleInitMessageInfo,
                                  &SampleDeallocField,
                                  &SampleCopyMessageInfo};

const NanoSchema kSampleNoRepeatedSchema = {"SampleNoRepeated",
                                            2,
                                            kNoRepeatedTypes,
                                            kNoRepeatedNumbers,
                                            kNoRepeatedNames,
                                            nullptr,
                                            &SampleNoRepeatedRecord_msg,
                                            sizeof(SampleNoRepeatedRecord),
                                            &SampleNoRepeatedInitMessageInfo,
                                            &SampleNoRepeatedDeallocField,
                                            &SampleNoRepeatedCopyMessageInfo};
