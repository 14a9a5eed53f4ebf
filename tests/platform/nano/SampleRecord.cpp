// The sample records' schemas, over the nanopb records generated from
// proto/sample_record.proto.
#include "SampleRecord.h"

#include "tests/platform/nano/proto/sample_record.pb.h"

// These stand before the schemas because each schema below takes the addresses of its record's
// InitMessageInfo, DeallocField and CopyMessageInfo functions. SampleRecord.h has already declared
// the schemas they name.
NANO_DEFINE_RECORD_FUNCTIONS(SampleChild, kSampleChildSchema)
NANO_DEFINE_RECORD_FUNCTIONS(Sample, kSampleSchema)
NANO_DEFINE_RECORD_FUNCTIONS(SampleNoRepeated, kSampleNoRepeatedSchema)

namespace {
// Types, numbers and names are parallel arrays indexed by slot, so an entry added or moved in one
// must be in the others and in the Slot enum. In these type words a last digit of 2 marks a single
// field and 8 a repeated one: codes, at slot 2, is 0x108, a repeated uint32.
const uint32_t kChildTypes[] = {0x82, 0x2002, 0x108};
const uint32_t kChildNumbers[] = {1, 2, 3};
const char* const kChildNames[] = {"number", "label", "codes"};

const uint32_t kSampleTypes[] = {0x202, 0x2002, 0x22,   0x82,   0x102, 0x1002, 0x8002, 0x4002,
                                 0x108, 0x2008, 0x8008, 0x4008, 0x42,  0x402,  0x802,  0x208};
// Slot order is not field number order: slot 0 is field 4 and slot 7 is field 1, so a slot is
// found by searching for its number. Each number may stand here once, since two slots with one
// number could not both be matched.
const uint32_t kSampleNumbers[] = {4, 2, 10, 3, 5, 11, 6, 1, 7, 8, 9, 12, 13, 14, 15, 16};
const char* const kSampleNames[] = {"time", "name",  "flag",  "sign",  "unsign", "ratio",
                                    "blob", "child", "codes", "tags",  "blobs",  "children",
                                    "mode", "big",   "scale", "stamps"};
// Only the two slots of message kind, 7 (child) and 11 (children), name a schema. The array still
// needs all 16 entries because it is indexed by slot.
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
                                       &nano_test_SampleChild_msg,
                                       sizeof(nano_test_SampleChild),
                                       &SampleChildInitMessageInfo,
                                       &SampleChildDeallocField,
                                       &SampleChildCopyMessageInfo};

// The count must equal Sample::kSlotCount and the length of all four arrays, as loops over the
// slots run up to it and would read past a shorter array.
const NanoSchema kSampleSchema = {"Sample",
                                  16,
                                  kSampleTypes,
                                  kSampleNumbers,
                                  kSampleNames,
                                  kSampleSubs,
                                  &nano_test_Sample_msg,
                                  sizeof(nano_test_Sample),
                                  &SampleInitMessageInfo,
                                  &SampleDeallocField,
                                  &SampleCopyMessageInfo};

const NanoSchema kSampleNoRepeatedSchema = {"SampleNoRepeated",
                                            2,
                                            kNoRepeatedTypes,
                                            kNoRepeatedNumbers,
                                            kNoRepeatedNames,
                                            nullptr,
                                            &nano_test_SampleNoRepeated_msg,
                                            sizeof(nano_test_SampleNoRepeated),
                                            &SampleNoRepeatedInitMessageInfo,
                                            &SampleNoRepeatedDeallocField,
                                            &SampleNoRepeatedCopyMessageInfo};
