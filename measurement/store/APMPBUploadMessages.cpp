// The measurement engine's upload batch messages: the schemas through which
// the message classes reach the field-access runtime. The nanopb records
// and descriptors are generated at build time from proto/measurement_upload.proto;
// a slot finds its record field by field number, and the records hold their
// fields in tag order, so the encoder writes them in that order whatever the
// slot order.
#include "measurement/store/APMPBAudienceLeafFilterResult.h"
#include "measurement/store/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/store/APMPBEvent.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMeasurementBatch.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "measurement/store/APMPBResultData.h"
#include "measurement/store/APMPBSequenceFilterResultTimestamp.h"
#include "measurement/store/APMPBUserAttribute.h"
#include "measurement/store/proto/measurement_upload.pb.h"
#include "platform/nano/NanoCodec.h"

// Builds one constant NanoSchema for each of the nine upload messages, out of parallel tables in
// which the same index describes the same slot: its type code, field number, name and, for a
// message field, the child's schema. The child pointers join the schemas into a tree: a batch
// holds bundles, a bundle holds events, user attributes and audience results, and these lead down
// to event parameters and filter timestamps. The macro lines stand ahead of the schemas, which
// take the addresses of each message's init, dealloc and copy functions. Tables and schemas are
// const and keep no changing state.
NANO_DEFINE_RECORD_FUNCTIONS(APMPBEventParam, kAPMPBEventParamSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBEvent, kAPMPBEventSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBUserAttribute, kAPMPBUserAttributeSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBDynamicFilterResultTimestamp,
                             kAPMPBDynamicFilterResultTimestampSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBSequenceFilterResultTimestamp,
                             kAPMPBSequenceFilterResultTimestampSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBResultData, kAPMPBResultDataSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBAudienceLeafFilterResult, kAPMPBAudienceLeafFilterResultSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBMeasurementBundle, kAPMPBMeasurementBundleSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBMeasurementBatch, kAPMPBMeasurementBatchSchema)

namespace {

// The index is the slot, so an entry's position is part of its meaning: slot 2 takes 0x202, number
// 3 and "int_value" from the three tables. Moving an entry in one table alone would pair a slot
// with another field's type or number. The four value slots, 1 to 4, each have their own code.
const uint32_t kApmEventParamTypes[] = {0x2002, 0x2002, 0x202, 0x802, 0x1002};
// Slots count from 0 and field numbers from 1, so here the number is the slot plus one. That is no
// general rule, as the bundle's table shows, so a number has to be looked up and not computed.
const uint32_t kApmEventParamNumbers[] = {1, 2, 3, 4, 5};
const char* const kApmEventParamNames[] = {"name", "string_value", "int_value", "float_value",
                                           "double_value"};
// Slot 0 alone has the 0x4000 bit set, and it alone has a schema in kApmEventSubs. The tables of
// each message here keep this agreement: a child schema where the bit is set, null elsewhere.
const uint32_t kApmEventTypes[] = {0x4008, 0x2002, 0x202, 0x202, 0x82};
const uint32_t kApmEventNumbers[] = {1, 2, 3, 4, 5};
const char* const kApmEventNames[] = {"params", "name", "timestamp_millis",
                                      "previous_timestamp_millis", "field_5"};
// Taking an address needs only a declaration, so this table can name a schema that is defined
// further down. The nulls keep the child pointer at its slot's index, which is why the table is as
// long as the others.
const NanoSchema* const kApmEventSubs[] = {&kAPMPBEventParamSchema, nullptr, nullptr, nullptr,
                                           nullptr};
// Same order as APMPBUserAttribute::Slot: kIntValue is 3, which selects 0x202, field number 4 and
// "int_value". A change to the enumerators needs the same change in all three tables.
const uint32_t kApmUserAttributeTypes[] = {0x202, 0x2002, 0x2002, 0x202, 0x802, 0x1002};
const uint32_t kApmUserAttributeNumbers[] = {1, 2, 3, 4, 5, 6};
const char* const kApmUserAttributeNames[] = {
    "set_timestamp_millis", "name", "string_value", "int_value", "float_value", "double_value"};
const uint32_t kApmDynamicFilterResultTimestampTypes[] = {0x82, 0x202};
const uint32_t kApmDynamicFilterResultTimestampNumbers[] = {1, 2};
const char* const kApmDynamicFilterResultTimestampNames[] = {"filter_id", "timestamp"};
// eval_timestamps has 0x208 where the dynamic message's timestamp has 0x202: only the last digit
// differs. In this message and in ResultData, the slots marked repeated in the headers are the
// ones whose code ends in 8, so one sequence filter can report several match times.
const uint32_t kApmSequenceFilterResultTimestampTypes[] = {0x82, 0x208};
const uint32_t kApmSequenceFilterResultTimestampNumbers[] = {1, 2};
const char* const kApmSequenceFilterResultTimestampNames[] = {"filter_id", "eval_timestamps"};
// Slots 0 and 1 hold their bit words directly and need no child schema. Slots 2 and 3 are lists of
// messages.
const uint32_t kApmResultDataTypes[] = {0x408, 0x408, 0x4008, 0x4008};
const uint32_t kApmResultDataNumbers[] = {1, 2, 3, 4};
const char* const kApmResultDataNames[] = {"status", "results", "dynamic_filter_timestamps",
                                           "sequence_filter_timestamps"};
// Slots 2 and 3 share the code 0x4008, so the type does not tell the two timestamp messages apart;
// this table does. Swapping the pointers would describe dynamic filter elements by the sequence
// schema, whose second field is a list and not a single value.
const NanoSchema* const kApmResultDataSubs[] = {nullptr, nullptr,
                                                &kAPMPBDynamicFilterResultTimestampSchema,
                                                &kAPMPBSequenceFilterResultTimestampSchema};
// current_data and previous_data have 0x4002 and not 0x4008: a message field with the ending of a
// single one, so each slot holds one ResultData and not a list.
const uint32_t kApmAudienceLeafFilterResultTypes[] = {0x82, 0x4002, 0x4002, 0x22};
const uint32_t kApmAudienceLeafFilterResultNumbers[] = {1, 2, 3, 4};
const char* const kApmAudienceLeafFilterResultNames[] = {"audience_id", "current_data",
                                                         "previous_data", "new_audience"};
// Both result slots use one schema, so current and previous data have the same layout and differ
// only by slot, with field numbers 2 and 3.
const NanoSchema* const kApmAudienceLeafFilterResultSubs[] = {nullptr, &kAPMPBResultDataSchema,
                                                              &kAPMPBResultDataSchema, nullptr};
// Each row holds ten codes, the last one nine, which helps to find a slot: the third row starts at
// slot 20, so its ninth code, 0x4008, is slot 28, audience_evaluation_results. The experiment_ids
// code at slot 37, 0x108, ends in 8 but lacks the 0x4000 bit, so that slot has no child schema.
const uint32_t kApmMeasurementBundleTypes[] = {
    0x82,   0x4008, 0x4008, 0x202,  0x202,  0x202,  0x202,  0x202, 0x2002, 0x2002,
    0x2002, 0x2002, 0x82,   0x2002, 0x2002, 0x202,  0x2002, 0x202, 0x202,  0x2002,
    0x2002, 0x22,   0x2002, 0x202,  0x82,   0x2002, 0x2002, 0x22,  0x4008, 0x2002,
    0x82,   0x82,   0x82,   0x2002, 0x202,  0x82,   0x2002, 0x108, 0x202};
// Numbers do not follow slots here: 26 sits at slot 6 among the bundle timestamps, and 27 at slot
// 20 after the other device ID. Slots 0 to 5 are therefore one below their number, 7 to 19 equal
// it, 21 to 26 are one above it, and 27 to 34 one below it again. For example, app_version_major
// is slot 30 with number 31. The last four slots jump to 39, 41, 45 and 47.
const uint32_t kApmMeasurementBundleNumbers[] = {
    1,  2,  3,  4,  5,  6,  26, 7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
    27, 20, 21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 34, 35, 39, 41, 45, 47};
// The digits in a "field_" name are the field number and not the slot: field_22 is slot 23 and
// field_28 is slot 27. Only for field_15 do the two agree.
const char* const kApmMeasurementBundleNames[] = {"protocol_version",
                                                  "events",
                                                  "user_attributes",
                                                  "upload_timestamp_millis",
                                                  "start_timestamp_millis",
                                                  "end_timestamp_millis",
                                                  "previous_bundle_start_timestamp_millis",
                                                  "previous_bundle_end_timestamp_millis",
                                                  "platform",
                                                  "os_version",
                                                  "device_model",
                                                  "user_default_language",
                                                  "time_zone_offset_minutes",
                                                  "install_source",
                                                  "app_id",
                                                  "field_15",
                                                  "app_version",
                                                  "library_version",
                                                  "upload_library_version",
                                                  "resettable_device_id",
                                                  "vendor_device_id",
                                                  "limited_ad_tracking",
                                                  "app_instance_id",
                                                  "field_22",
                                                  "bundle_index",
                                                  "monitoring_data",
                                                  "viz_app_id",
                                                  "field_28",
                                                  "audience_evaluation_results",
                                                  "instance_id",
                                                  "app_version_major",
                                                  "app_version_minor",
                                                  "app_version_release",
                                                  "field_34",
                                                  "config_version",
                                                  "retry_count",
                                                  "rudid_app_id",
                                                  "experiment_ids",
                                                  "checksum"};
// Three entries are not null, at slots 1, 2 and 28, matching the 0x4008 codes in the types table.
// A slot inserted before 28 needs its own entry here too, or the audience schema would land on the
// wrong field.
const NanoSchema* const kApmMeasurementBundleSubs[] = {nullptr,
                                                       &kAPMPBEventSchema,
                                                       &kAPMPBUserAttributeSchema,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       &kAPMPBAudienceLeafFilterResultSchema,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr};
// The root of the tree, with one repeated field. Going down from here, a parameter's int_value is
// reached through batch slot 0, bundle slot 1, event slot 0 and parameter slot 2.
const uint32_t kApmMeasurementBatchTypes[] = {0x4008};
const uint32_t kApmMeasurementBatchNumbers[] = {1};
const char* const kApmMeasurementBatchNames[] = {"bundles"};
const NanoSchema* const kApmMeasurementBatchSubs[] = {&kAPMPBMeasurementBundleSchema};

}  // namespace

// The schemas stand outside the unnamed namespace because the message classes refer to them from
// their headers. A const at namespace scope is private to its file unless an extern declaration
// comes first, so the includes above are needed for linking. The 5 is the slot count and must
// match the table lengths. The null says that there are no child messages.
const NanoSchema kAPMPBEventParamSchema = {"EventParam",
                                           5,
                                           kApmEventParamTypes,
                                           kApmEventParamNumbers,
                                           kApmEventParamNames,
                                           nullptr,
                                           &measurement_EventParam_msg,
                                           sizeof(measurement_EventParam),
                                           &APMPBEventParamInitMessageInfo,
                                           &APMPBEventParamDeallocField,
                                           &APMPBEventParamCopyMessageInfo};

// The descriptor, the size and the three functions must all belong to the same record, since the
// descriptor describes the layout of the struct that the size measures. A descriptor taken from
// another message would still compile, as nanopb gives all descriptors one type.
const NanoSchema kAPMPBEventSchema = {"Event",
                                      5,
                                      kApmEventTypes,
                                      kApmEventNumbers,
                                      kApmEventNames,
                                      kApmEventSubs,
                                      &measurement_Event_msg,
                                      sizeof(measurement_Event),
                                      &APMPBEventInitMessageInfo,
                                      &APMPBEventDeallocField,
                                      &APMPBEventCopyMessageInfo};

// The 6 has to stay equal to APMPBUserAttribute::kSlotCount. Strings need no child table; only
// message fields do.
const NanoSchema kAPMPBUserAttributeSchema = {"UserAttribute",
                                              6,
                                              kApmUserAttributeTypes,
                                              kApmUserAttributeNumbers,
                                              kApmUserAttributeNames,
                                              nullptr,
                                              &measurement_UserAttribute_msg,
                                              sizeof(measurement_UserAttribute),
                                              &APMPBUserAttributeInitMessageInfo,
                                              &APMPBUserAttributeDeallocField,
                                              &APMPBUserAttributeCopyMessageInfo};

const NanoSchema kAPMPBDynamicFilterResultTimestampSchema = {
    "DynamicFilterResultTimestamp",
    2,
    kApmDynamicFilterResultTimestampTypes,
    kApmDynamicFilterResultTimestampNumbers,
    kApmDynamicFilterResultTimestampNames,
    nullptr,
    &measurement_DynamicFilterResultTimestamp_msg,
    sizeof(measurement_DynamicFilterResultTimestamp),
    &APMPBDynamicFilterResultTimestampInitMessageInfo,
    &APMPBDynamicFilterResultTimestampDeallocField,
    &APMPBDynamicFilterResultTimestampCopyMessageInfo};

const NanoSchema kAPMPBSequenceFilterResultTimestampSchema = {
    "SequenceFilterResultTimestamp",
    2,
    kApmSequenceFilterResultTimestampTypes,
    kApmSequenceFilterResultTimestampNumbers,
    kApmSequenceFilterResultTimestampNames,
    nullptr,
    &measurement_SequenceFilterResultTimestamp_msg,
    sizeof(measurement_SequenceFilterResultTimestamp),
    &APMPBSequenceFilterResultTimestampInitMessageInfo,
    &APMPBSequenceFilterResultTimestampDeallocField,
    &APMPBSequenceFilterResultTimestampCopyMessageInfo};

// A bundle does not point here directly; it gets here through the audience result's two data
// slots, so a change to this layout affects both current and previous results.
const NanoSchema kAPMPBResultDataSchema = {"ResultData",
                                           4,
                                           kApmResultDataTypes,
                                           kApmResultDataNumbers,
                                           kApmResultDataNames,
                                           kApmResultDataSubs,
                                           &measurement_ResultData_msg,
                                           sizeof(measurement_ResultData),
                                           &APMPBResultDataInitMessageInfo,
                                           &APMPBResultDataDeallocField,
                                           &APMPBResultDataCopyMessageInfo};

const NanoSchema kAPMPBAudienceLeafFilterResultSchema = {
    "AudienceLeafFilterResult",
    4,
    kApmAudienceLeafFilterResultTypes,
    kApmAudienceLeafFilterResultNumbers,
    kApmAudienceLeafFilterResultNames,
    kApmAudienceLeafFilterResultSubs,
    &measurement_AudienceLeafFilterResult_msg,
    sizeof(measurement_AudienceLeafFilterResult),
    &APMPBAudienceLeafFilterResultInitMessageInfo,
    &APMPBAudienceLeafFilterResultDeallocField,
    &APMPBAudienceLeafFilterResultCopyMessageInfo};

// The 39 counts slots and is not the highest field number, which is 47: the numbers 36 to 38, 40,
// 42 to 44 and 46 have no slot. One more field means one more entry in each of the four tables and
// 40 here.
const NanoSchema kAPMPBMeasurementBundleSchema = {"MeasurementBundle",
                                                  39,
                                                  kApmMeasurementBundleTypes,
                                                  kApmMeasurementBundleNumbers,
                                                  kApmMeasurementBundleNames,
                                                  kApmMeasurementBundleSubs,
                                                  &measurement_MeasurementBundle_msg,
                                                  sizeof(measurement_MeasurementBundle),
                                                  &APMPBMeasurementBundleInitMessageInfo,
                                                  &APMPBMeasurementBundleDeallocField,
                                                  &APMPBMeasurementBundleCopyMessageInfo};

// Standing last has no effect, since schemas are linked by address and not by order.
const NanoSchema kAPMPBMeasurementBatchSchema = {"MeasurementBatch",
                                                 1,
                                                 kApmMeasurementBatchTypes,
                                                 kApmMeasurementBatchNumbers,
                                                 kApmMeasurementBatchNames,
                                                 kApmMeasurementBatchSubs,
                                                 &measurement_MeasurementBatch_msg,
                                                 sizeof(measurement_MeasurementBatch),
                                                 &APMPBMeasurementBatchInitMessageInfo,
                                                 &APMPBMeasurementBatchDeallocField,
                                                 &APMPBMeasurementBatchCopyMessageInfo};
