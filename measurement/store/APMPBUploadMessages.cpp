// The measurement engine's upload batch messages: their nanopb record layouts and
// descriptors, and the schemas through which the message classes reach the
// field-access runtime. Records list their fields in tag order, so the
// encoder writes them in that order whatever the slot order.
#include <pb.h>

#include "measurement/store/APMPBAudienceLeafFilterResult.h"
#include "measurement/store/APMPBDynamicFilterResultTimestamp.h"
#include "measurement/store/APMPBEvent.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMeasurementBatch.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "measurement/store/APMPBResultData.h"
#include "measurement/store/APMPBSequenceFilterResultTimestamp.h"
#include "measurement/store/APMPBUserAttribute.h"
#include "platform/nano/NanoCodec.h"

namespace {

struct ApmEventParamRecord {
  pb_callback_t name;
  pb_callback_t string_value;
  bool has_int_value;
  int64_t int_value;
  bool has_float_value;
  float float_value;
  bool has_double_value;
  double double_value;
};
#define ApmEventParamRecord_FIELDLIST(X, a)         \
  X(a, CALLBACK, OPTIONAL, STRING, name, 1)         \
  X(a, CALLBACK, OPTIONAL, STRING, string_value, 2) \
  X(a, STATIC, OPTIONAL, INT64, int_value, 3)       \
  X(a, STATIC, OPTIONAL, FLOAT, float_value, 4)     \
  X(a, STATIC, OPTIONAL, DOUBLE, double_value, 5)
#define ApmEventParamRecord_CALLBACK pb_default_field_callback
#define ApmEventParamRecord_DEFAULT NULL
extern const pb_msgdesc_t ApmEventParamRecord_msg;
PB_BIND(ApmEventParamRecord, ApmEventParamRecord, 2)

struct ApmEventRecord {
  pb_callback_t params;
  pb_callback_t name;
  bool has_timestamp_millis;
  int64_t timestamp_millis;
  bool has_previous_timestamp_millis;
  int64_t previous_timestamp_millis;
  bool has_field_5;
  int32_t field_5;
};
#define ApmEventRecord_FIELDLIST(X, a)                        \
  X(a, CALLBACK, REPEATED, MESSAGE, params, 1)                \
  X(a, CALLBACK, OPTIONAL, STRING, name, 2)                   \
  X(a, STATIC, OPTIONAL, INT64, timestamp_millis, 3)          \
  X(a, STATIC, OPTIONAL, INT64, previous_timestamp_millis, 4) \
  X(a, STATIC, OPTIONAL, INT32, field_5, 5)
#define ApmEventRecord_CALLBACK pb_default_field_callback
#define ApmEventRecord_DEFAULT NULL
#define ApmEventRecord_params_MSGTYPE ApmEventParamRecord
extern const pb_msgdesc_t ApmEventRecord_msg;
PB_BIND(ApmEventRecord, ApmEventRecord, 2)

struct ApmUserAttributeRecord {
  bool has_set_timestamp_millis;
  int64_t set_timestamp_millis;
  pb_callback_t name;
  pb_callback_t string_value;
  bool has_int_value;
  int64_t int_value;
  bool has_float_value;
  float float_value;
  bool has_double_value;
  double double_value;
};
#define ApmUserAttributeRecord_FIELDLIST(X, a)           \
  X(a, STATIC, OPTIONAL, INT64, set_timestamp_millis, 1) \
  X(a, CALLBACK, OPTIONAL, STRING, name, 2)              \
  X(a, CALLBACK, OPTIONAL, STRING, string_value, 3)      \
  X(a, STATIC, OPTIONAL, INT64, int_value, 4)            \
  X(a, STATIC, OPTIONAL, FLOAT, float_value, 5)          \
  X(a, STATIC, OPTIONAL, DOUBLE, double_value, 6)
#define ApmUserAttributeRecord_CALLBACK pb_default_field_callback
#define ApmUserAttributeRecord_DEFAULT NULL
extern const pb_msgdesc_t ApmUserAttributeRecord_msg;
PB_BIND(ApmUserAttributeRecord, ApmUserAttributeRecord, 2)

struct ApmDynamicFilterResultTimestampRecord {
  bool has_filter_id;
  int32_t filter_id;
  bool has_timestamp;
  int64_t timestamp;
};
#define ApmDynamicFilterResultTimestampRecord_FIELDLIST(X, a) \
  X(a, STATIC, OPTIONAL, INT32, filter_id, 1)                 \
  X(a, STATIC, OPTIONAL, INT64, timestamp, 2)
#define ApmDynamicFilterResultTimestampRecord_CALLBACK pb_default_field_callback
#define ApmDynamicFilterResultTimestampRecord_DEFAULT NULL
extern const pb_msgdesc_t ApmDynamicFilterResultTimestampRecord_msg;
PB_BIND(ApmDynamicFilterResultTimestampRecord, ApmDynamicFilterResultTimestampRecord, 2)

struct ApmSequenceFilterResultTimestampRecord {
  bool has_filter_id;
  int32_t filter_id;
  pb_callback_t eval_timestamps;
};
#define ApmSequenceFilterResultTimestampRecord_FIELDLIST(X, a) \
  X(a, STATIC, OPTIONAL, INT32, filter_id, 1)                  \
  X(a, CALLBACK, REPEATED, INT64, eval_timestamps, 2)
#define ApmSequenceFilterResultTimestampRecord_CALLBACK pb_default_field_callback
#define ApmSequenceFilterResultTimestampRecord_DEFAULT NULL
extern const pb_msgdesc_t ApmSequenceFilterResultTimestampRecord_msg;
PB_BIND(ApmSequenceFilterResultTimestampRecord, ApmSequenceFilterResultTimestampRecord, 2)

struct ApmResultDataRecord {
  pb_callback_t status;
  pb_callback_t results;
  pb_callback_t dynamic_filter_timestamps;
  pb_callback_t sequence_filter_timestamps;
};
#define ApmResultDataRecord_FIELDLIST(X, a)                       \
  X(a, CALLBACK, REPEATED, UINT64, status, 1)                     \
  X(a, CALLBACK, REPEATED, UINT64, results, 2)                    \
  X(a, CALLBACK, REPEATED, MESSAGE, dynamic_filter_timestamps, 3) \
  X(a, CALLBACK, REPEATED, MESSAGE, sequence_filter_timestamps, 4)
#define ApmResultDataRecord_CALLBACK pb_default_field_callback
#define ApmResultDataRecord_DEFAULT NULL
#define ApmResultDataRecord_dynamic_filter_timestamps_MSGTYPE ApmDynamicFilterResultTimestampRecord
#define ApmResultDataRecord_sequence_filter_timestamps_MSGTYPE \
  ApmSequenceFilterResultTimestampRecord
extern const pb_msgdesc_t ApmResultDataRecord_msg;
PB_BIND(ApmResultDataRecord, ApmResultDataRecord, 2)

struct ApmAudienceLeafFilterResultRecord {
  bool has_audience_id;
  int32_t audience_id;
  bool has_current_data;
  ApmResultDataRecord current_data;
  bool has_previous_data;
  ApmResultDataRecord previous_data;
  bool has_new_audience;
  bool new_audience;
};
#define ApmAudienceLeafFilterResultRecord_FIELDLIST(X, a) \
  X(a, STATIC, OPTIONAL, INT32, audience_id, 1)           \
  X(a, STATIC, OPTIONAL, MESSAGE, current_data, 2)        \
  X(a, STATIC, OPTIONAL, MESSAGE, previous_data, 3)       \
  X(a, STATIC, OPTIONAL, BOOL, new_audience, 4)
#define ApmAudienceLeafFilterResultRecord_CALLBACK pb_default_field_callback
#define ApmAudienceLeafFilterResultRecord_DEFAULT NULL
#define ApmAudienceLeafFilterResultRecord_current_data_MSGTYPE ApmResultDataRecord
#define ApmAudienceLeafFilterResultRecord_previous_data_MSGTYPE ApmResultDataRecord
extern const pb_msgdesc_t ApmAudienceLeafFilterResultRecord_msg;
PB_BIND(ApmAudienceLeafFilterResultRecord, ApmAudienceLeafFilterResultRecord, 2)

struct ApmMeasurementBundleRecord {
  bool has_protocol_version;
  int32_t protocol_version;
  pb_callback_t events;
  pb_callback_t user_attributes;
  bool has_upload_timestamp_millis;
  int64_t upload_timestamp_millis;
  bool has_start_timestamp_millis;
  int64_t start_timestamp_millis;
  bool has_end_timestamp_millis;
  int64_t end_timestamp_millis;
  bool has_previous_bundle_end_timestamp_millis;
  int64_t previous_bundle_end_timestamp_millis;
  pb_callback_t platform;
  pb_callback_t os_version;
  pb_callback_t device_model;
  pb_callback_t user_default_language;
  bool has_time_zone_offset_minutes;
  int32_t time_zone_offset_minutes;
  pb_callback_t install_source;
  pb_callback_t app_id;
  bool has_field_15;
  int64_t field_15;
  pb_callback_t app_version;
  bool has_library_version;
  int64_t library_version;
  bool has_upload_library_version;
  int64_t upload_library_version;
  pb_callback_t resettable_device_id;
  bool has_limited_ad_tracking;
  bool limited_ad_tracking;
  pb_callback_t app_instance_id;
  bool has_field_22;
  int64_t field_22;
  bool has_bundle_index;
  int32_t bundle_index;
  pb_callback_t monitoring_data;
  pb_callback_t viz_app_id;
  bool has_previous_bundle_start_timestamp_millis;
  int64_t previous_bundle_start_timestamp_millis;
  pb_callback_t vendor_device_id;
  bool has_field_28;
  bool field_28;
  pb_callback_t audience_evaluation_results;
  pb_callback_t instance_id;
  bool has_app_version_major;
  int32_t app_version_major;
  bool has_app_version_minor;
  int32_t app_version_minor;
  bool has_app_version_release;
  int32_t app_version_release;
  pb_callback_t field_34;
  bool has_config_version;
  int64_t config_version;
  bool has_retry_count;
  int32_t retry_count;
  pb_callback_t rudid_app_id;
  pb_callback_t experiment_ids;
  bool has_checksum;
  int64_t checksum;
};
#define ApmMeasurementBundleRecord_FIELDLIST(X, a)                          \
  X(a, STATIC, OPTIONAL, INT32, protocol_version, 1)                        \
  X(a, CALLBACK, REPEATED, MESSAGE, events, 2)                              \
  X(a, CALLBACK, REPEATED, MESSAGE, user_attributes, 3)                     \
  X(a, STATIC, OPTIONAL, INT64, upload_timestamp_millis, 4)                 \
  X(a, STATIC, OPTIONAL, INT64, start_timestamp_millis, 5)                  \
  X(a, STATIC, OPTIONAL, INT64, end_timestamp_millis, 6)                    \
  X(a, STATIC, OPTIONAL, INT64, previous_bundle_end_timestamp_millis, 7)    \
  X(a, CALLBACK, OPTIONAL, STRING, platform, 8)                             \
  X(a, CALLBACK, OPTIONAL, STRING, os_version, 9)                           \
  X(a, CALLBACK, OPTIONAL, STRING, device_model, 10)                        \
  X(a, CALLBACK, OPTIONAL, STRING, user_default_language, 11)               \
  X(a, STATIC, OPTIONAL, INT32, time_zone_offset_minutes, 12)               \
  X(a, CALLBACK, OPTIONAL, STRING, install_source, 13)                      \
  X(a, CALLBACK, OPTIONAL, STRING, app_id, 14)                              \
  X(a, STATIC, OPTIONAL, INT64, field_15, 15)                               \
  X(a, CALLBACK, OPTIONAL, STRING, app_version, 16)                         \
  X(a, STATIC, OPTIONAL, INT64, library_version, 17)                        \
  X(a, STATIC, OPTIONAL, INT64, upload_library_version, 18)                 \
  X(a, CALLBACK, OPTIONAL, STRING, resettable_device_id, 19)                \
  X(a, STATIC, OPTIONAL, BOOL, limited_ad_tracking, 20)                     \
  X(a, CALLBACK, OPTIONAL, STRING, app_instance_id, 21)                     \
  X(a, STATIC, OPTIONAL, INT64, field_22, 22)                               \
  X(a, STATIC, OPTIONAL, INT32, bundle_index, 23)                           \
  X(a, CALLBACK, OPTIONAL, STRING, monitoring_data, 24)                     \
  X(a, CALLBACK, OPTIONAL, STRING, viz_app_id, 25)                          \
  X(a, STATIC, OPTIONAL, INT64, previous_bundle_start_timestamp_millis, 26) \
  X(a, CALLBACK, OPTIONAL, STRING, vendor_device_id, 27)                    \
  X(a, STATIC, OPTIONAL, BOOL, field_28, 28)                                \
  X(a, CALLBACK, REPEATED, MESSAGE, audience_evaluation_results, 29)        \
  X(a, CALLBACK, OPTIONAL, STRING, instance_id, 30)                         \
  X(a, STATIC, OPTIONAL, INT32, app_version_major, 31)                      \
  X(a, STATIC, OPTIONAL, INT32, app_version_minor, 32)                      \
  X(a, STATIC, OPTIONAL, INT32, app_version_release, 33)                    \
  X(a, CALLBACK, OPTIONAL, STRING, field_34, 34)                            \
  X(a, STATIC, OPTIONAL, INT64, config_version, 35)                         \
  X(a, STATIC, OPTIONAL, INT32, retry_count, 39)                            \
  X(a, CALLBACK, OPTIONAL, STRING, rudid_app_id, 41)                        \
  X(a, CALLBACK, REPEATED, UINT32, experiment_ids, 45)                      \
  X(a, STATIC, OPTIONAL, INT64, checksum, 47)
#define ApmMeasurementBundleRecord_CALLBACK pb_default_field_callback
#define ApmMeasurementBundleRecord_DEFAULT NULL
#define ApmMeasurementBundleRecord_events_MSGTYPE ApmEventRecord
#define ApmMeasurementBundleRecord_user_attributes_MSGTYPE ApmUserAttributeRecord
#define ApmMeasurementBundleRecord_audience_evaluation_results_MSGTYPE \
  ApmAudienceLeafFilterResultRecord
extern const pb_msgdesc_t ApmMeasurementBundleRecord_msg;
PB_BIND(ApmMeasurementBundleRecord, ApmMeasurementBundleRecord, 2)

struct ApmMeasurementBatchRecord {
  pb_callback_t bundles;
};
#define ApmMeasurementBatchRecord_FIELDLIST(X, a) X(a, CALLBACK, REPEATED, MESSAGE, bundles, 1)
#define ApmMeasurementBatchRecord_CALLBACK pb_default_field_callback
#define ApmMeasurementBatchRecord_DEFAULT NULL
#define ApmMeasurementBatchRecord_bundles_MSGTYPE ApmMeasurementBundleRecord
extern const pb_msgdesc_t ApmMeasurementBatchRecord_msg;
PB_BIND(ApmMeasurementBatchRecord, ApmMeasurementBatchRecord, 2)

}  // namespace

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

const uint32_t kApmEventParamTypes[] = {0x2002, 0x2002, 0x202, 0x802, 0x1002};
const uint32_t kApmEventParamNumbers[] = {1, 2, 3, 4, 5};
const char* const kApmEventParamNames[] = {"name", "string_value", "int_value", "float_value",
                                           "double_value"};
const uint32_t kApmEventTypes[] = {0x4008, 0x2002, 0x202, 0x202, 0x82};
const uint32_t kApmEventNumbers[] = {1, 2, 3, 4, 5};
const char* const kApmEventNames[] = {"params", "name", "timestamp_millis",
                                      "previous_timestamp_millis", "field_5"};
const NanoSchema* const kApmEventSubs[] = {&kAPMPBEventParamSchema, nullptr, nullptr, nullptr,
                                           nullptr};
const uint32_t kApmUserAttributeTypes[] = {0x202, 0x2002, 0x2002, 0x202, 0x802, 0x1002};
const uint32_t kApmUserAttributeNumbers[] = {1, 2, 3, 4, 5, 6};
const char* const kApmUserAttributeNames[] = {
    "set_timestamp_millis", "name", "string_value", "int_value", "float_value", "double_value"};
const uint32_t kApmDynamicFilterResultTimestampTypes[] = {0x82, 0x202};
const uint32_t kApmDynamicFilterResultTimestampNumbers[] = {1, 2};
const char* const kApmDynamicFilterResultTimestampNames[] = {"filter_id", "timestamp"};
const uint32_t kApmSequenceFilterResultTimestampTypes[] = {0x82, 0x208};
const uint32_t kApmSequenceFilterResultTimestampNumbers[] = {1, 2};
const char* const kApmSequenceFilterResultTimestampNames[] = {"filter_id", "eval_timestamps"};
const uint32_t kApmResultDataTypes[] = {0x408, 0x408, 0x4008, 0x4008};
const uint32_t kApmResultDataNumbers[] = {1, 2, 3, 4};
const char* const kApmResultDataNames[] = {"status", "results", "dynamic_filter_timestamps",
                                           "sequence_filter_timestamps"};
const NanoSchema* const kApmResultDataSubs[] = {nullptr, nullptr,
                                                &kAPMPBDynamicFilterResultTimestampSchema,
                                                &kAPMPBSequenceFilterResultTimestampSchema};
const uint32_t kApmAudienceLeafFilterResultTypes[] = {0x82, 0x4002, 0x4002, 0x22};
const uint32_t kApmAudienceLeafFilterResultNumbers[] = {1, 2, 3, 4};
const char* const kApmAudienceLeafFilterResultNames[] = {"audience_id", "current_data",
                                                         "previous_data", "new_audience"};
const NanoSchema* const kApmAudienceLeafFilterResultSubs[] = {nullptr, &kAPMPBResultDataSchema,
                                                              &kAPMPBResultDataSchema, nullptr};
const uint32_t kApmMeasurementBundleTypes[] = {
    0x82,   0x4008, 0x4008, 0x202,  0x202,  0x202,  0x202,  0x202, 0x2002, 0x2002,
    0x2002, 0x2002, 0x82,   0x2002, 0x2002, 0x202,  0x2002, 0x202, 0x202,  0x2002,
    0x2002, 0x22,   0x2002, 0x202,  0x82,   0x2002, 0x2002, 0x22,  0x4008, 0x2002,
    0x82,   0x82,   0x82,   0x2002, 0x202,  0x82,   0x2002, 0x108, 0x202};
const uint32_t kApmMeasurementBundleNumbers[] = {
    1,  2,  3,  4,  5,  6,  26, 7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
    27, 20, 21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 34, 35, 39, 41, 45, 47};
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
const uint32_t kApmMeasurementBatchTypes[] = {0x4008};
const uint32_t kApmMeasurementBatchNumbers[] = {1};
const char* const kApmMeasurementBatchNames[] = {"bundles"};
const NanoSchema* const kApmMeasurementBatchSubs[] = {&kAPMPBMeasurementBundleSchema};

}  // namespace

const NanoSchema kAPMPBEventParamSchema = {"EventParam",
                                           5,
                                           kApmEventParamTypes,
                                           kApmEventParamNumbers,
                                           kApmEventParamNames,
                                           nullptr,
                                           &ApmEventParamRecord_msg,
                                           sizeof(ApmEventParamRecord),
                                           &APMPBEventParamInitMessageInfo,
                                           &APMPBEventParamDeallocField,
                                           &APMPBEventParamCopyMessageInfo};

const NanoSchema kAPMPBEventSchema = {"Event",
                                      5,
                                      kApmEventTypes,
                                      kApmEventNumbers,
                                      kApmEventNames,
                                      kApmEventSubs,
                                      &ApmEventRecord_msg,
                                      sizeof(ApmEventRecord),
                                      &APMPBEventInitMessageInfo,
                                      &APMPBEventDeallocField,
                                      &APMPBEventCopyMessageInfo};

const NanoSchema kAPMPBUserAttributeSchema = {"UserAttribute",
                                              6,
                                              kApmUserAttributeTypes,
                                              kApmUserAttributeNumbers,
                                              kApmUserAttributeNames,
                                              nullptr,
                                              &ApmUserAttributeRecord_msg,
                                              sizeof(ApmUserAttributeRecord),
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
    &ApmDynamicFilterResultTimestampRecord_msg,
    sizeof(ApmDynamicFilterResultTimestampRecord),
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
    &ApmSequenceFilterResultTimestampRecord_msg,
    sizeof(ApmSequenceFilterResultTimestampRecord),
    &APMPBSequenceFilterResultTimestampInitMessageInfo,
    &APMPBSequenceFilterResultTimestampDeallocField,
    &APMPBSequenceFilterResultTimestampCopyMessageInfo};

const NanoSchema kAPMPBResultDataSchema = {"ResultData",
                                           4,
                                           kApmResultDataTypes,
                                           kApmResultDataNumbers,
                                           kApmResultDataNames,
                                           kApmResultDataSubs,
                                           &ApmResultDataRecord_msg,
                                           sizeof(ApmResultDataRecord),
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
    &ApmAudienceLeafFilterResultRecord_msg,
    sizeof(ApmAudienceLeafFilterResultRecord),
    &APMPBAudienceLeafFilterResultInitMessageInfo,
    &APMPBAudienceLeafFilterResultDeallocField,
    &APMPBAudienceLeafFilterResultCopyMessageInfo};

const NanoSchema kAPMPBMeasurementBundleSchema = {"MeasurementBundle",
                                                  39,
                                                  kApmMeasurementBundleTypes,
                                                  kApmMeasurementBundleNumbers,
                                                  kApmMeasurementBundleNames,
                                                  kApmMeasurementBundleSubs,
                                                  &ApmMeasurementBundleRecord_msg,
                                                  sizeof(ApmMeasurementBundleRecord),
                                                  &APMPBMeasurementBundleInitMessageInfo,
                                                  &APMPBMeasurementBundleDeallocField,
                                                  &APMPBMeasurementBundleCopyMessageInfo};

const NanoSchema kAPMPBMeasurementBatchSchema = {"MeasurementBatch",
                                                 1,
                                                 kApmMeasurementBatchTypes,
                                                 kApmMeasurementBatchNumbers,
                                                 kApmMeasurementBatchNames,
                                                 kApmMeasurementBatchSubs,
                                                 &ApmMeasurementBatchRecord_msg,
                                                 sizeof(ApmMeasurementBatchRecord),
                                                 &APMPBMeasurementBatchInitMessageInfo,
                                                 &APMPBMeasurementBatchDeallocField,
                                                 &APMPBMeasurementBatchCopyMessageInfo};
