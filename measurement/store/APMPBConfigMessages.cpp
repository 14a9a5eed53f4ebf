// The measurement engine's server configuration messages: their nanopb record layouts and
// descriptors, and the schemas through which the message classes reach the
// field-access runtime. Records list their fields in tag order, so the
// encoder writes them in that order whatever the slot order.
#include <pb.h>

#include "measurement/store/APMPBAudience.h"
#include "measurement/store/APMPBEventConfig.h"
#include "measurement/store/APMPBEventFilter.h"
#include "measurement/store/APMPBFilter.h"
#include "measurement/store/APMPBMeasurementConfig.h"
#include "measurement/store/APMPBNumberFilter.h"
#include "measurement/store/APMPBPropertyFilter.h"
#include "measurement/store/APMPBSetting.h"
#include "measurement/store/APMPBStringFilter.h"
#include "platform/nano/NanoCodec.h"

namespace {

struct ApmSettingRecord {
  pb_callback_t name;
  pb_callback_t value;
};
#define ApmSettingRecord_FIELDLIST(X, a)    \
  X(a, CALLBACK, OPTIONAL, STRING, name, 1) \
  X(a, CALLBACK, OPTIONAL, STRING, value, 2)
#define ApmSettingRecord_CALLBACK pb_default_field_callback
#define ApmSettingRecord_DEFAULT NULL
extern const pb_msgdesc_t ApmSettingRecord_msg;
PB_BIND(ApmSettingRecord, ApmSettingRecord, 2)

struct ApmEventConfigRecord {
  pb_callback_t name;
  bool has_blacklisted;
  bool blacklisted;
  bool has_custom_conversion;
  bool custom_conversion;
  bool has_sampling_rate;
  int32_t sampling_rate;
};
#define ApmEventConfigRecord_FIELDLIST(X, a)         \
  X(a, CALLBACK, OPTIONAL, STRING, name, 1)          \
  X(a, STATIC, OPTIONAL, BOOL, blacklisted, 2)       \
  X(a, STATIC, OPTIONAL, BOOL, custom_conversion, 3) \
  X(a, STATIC, OPTIONAL, INT32, sampling_rate, 4)
#define ApmEventConfigRecord_CALLBACK pb_default_field_callback
#define ApmEventConfigRecord_DEFAULT NULL
extern const pb_msgdesc_t ApmEventConfigRecord_msg;
PB_BIND(ApmEventConfigRecord, ApmEventConfigRecord, 2)

struct ApmStringFilterRecord {
  bool has_match_type;
  uint32_t match_type;
  pb_callback_t expression;
  bool has_case_sensitive;
  bool case_sensitive;
  pb_callback_t expression_list;
};
#define ApmStringFilterRecord_FIELDLIST(X, a)     \
  X(a, STATIC, OPTIONAL, UENUM, match_type, 1)    \
  X(a, CALLBACK, OPTIONAL, STRING, expression, 2) \
  X(a, STATIC, OPTIONAL, BOOL, case_sensitive, 3) \
  X(a, CALLBACK, REPEATED, STRING, expression_list, 4)
#define ApmStringFilterRecord_CALLBACK pb_default_field_callback
#define ApmStringFilterRecord_DEFAULT NULL
extern const pb_msgdesc_t ApmStringFilterRecord_msg;
PB_BIND(ApmStringFilterRecord, ApmStringFilterRecord, 2)

struct ApmNumberFilterRecord {
  bool has_comparison_type;
  uint32_t comparison_type;
  bool has_match_as_float;
  bool match_as_float;
  pb_callback_t comparison_value;
  pb_callback_t comparison_min;
  pb_callback_t comparison_max;
};
#define ApmNumberFilterRecord_FIELDLIST(X, a)           \
  X(a, STATIC, OPTIONAL, UENUM, comparison_type, 1)     \
  X(a, STATIC, OPTIONAL, BOOL, match_as_float, 2)       \
  X(a, CALLBACK, OPTIONAL, STRING, comparison_value, 3) \
  X(a, CALLBACK, OPTIONAL, STRING, comparison_min, 4)   \
  X(a, CALLBACK, OPTIONAL, STRING, comparison_max, 5)
#define ApmNumberFilterRecord_CALLBACK pb_default_field_callback
#define ApmNumberFilterRecord_DEFAULT NULL
extern const pb_msgdesc_t ApmNumberFilterRecord_msg;
PB_BIND(ApmNumberFilterRecord, ApmNumberFilterRecord, 2)

struct ApmFilterRecord {
  bool has_string_filter;
  ApmStringFilterRecord string_filter;
  bool has_number_filter;
  ApmNumberFilterRecord number_filter;
  bool has_complement;
  bool complement;
  pb_callback_t param_name;
};
#define ApmFilterRecord_FIELDLIST(X, a)             \
  X(a, STATIC, OPTIONAL, MESSAGE, string_filter, 1) \
  X(a, STATIC, OPTIONAL, MESSAGE, number_filter, 2) \
  X(a, STATIC, OPTIONAL, BOOL, complement, 3)       \
  X(a, CALLBACK, OPTIONAL, STRING, param_name, 4)
#define ApmFilterRecord_CALLBACK pb_default_field_callback
#define ApmFilterRecord_DEFAULT NULL
#define ApmFilterRecord_string_filter_MSGTYPE ApmStringFilterRecord
#define ApmFilterRecord_number_filter_MSGTYPE ApmNumberFilterRecord
extern const pb_msgdesc_t ApmFilterRecord_msg;
PB_BIND(ApmFilterRecord, ApmFilterRecord, 2)

struct ApmPropertyFilterRecord {
  bool has_filter_id;
  int32_t filter_id;
  pb_callback_t property_name;
  bool has_filter;
  ApmFilterRecord filter;
  bool has_dynamic;
  bool dynamic;
  bool has_sequence;
  bool sequence;
  bool has_session_scoped;
  bool session_scoped;
};
#define ApmPropertyFilterRecord_FIELDLIST(X, a)      \
  X(a, STATIC, OPTIONAL, INT32, filter_id, 1)        \
  X(a, CALLBACK, OPTIONAL, STRING, property_name, 2) \
  X(a, STATIC, OPTIONAL, MESSAGE, filter, 3)         \
  X(a, STATIC, OPTIONAL, BOOL, dynamic, 4)           \
  X(a, STATIC, OPTIONAL, BOOL, sequence, 5)          \
  X(a, STATIC, OPTIONAL, BOOL, session_scoped, 6)
#define ApmPropertyFilterRecord_CALLBACK pb_default_field_callback
#define ApmPropertyFilterRecord_DEFAULT NULL
#define ApmPropertyFilterRecord_filter_MSGTYPE ApmFilterRecord
extern const pb_msgdesc_t ApmPropertyFilterRecord_msg;
PB_BIND(ApmPropertyFilterRecord, ApmPropertyFilterRecord, 2)

struct ApmEventFilterRecord {
  bool has_filter_id;
  int32_t filter_id;
  pb_callback_t event_name;
  pb_callback_t filters;
  bool has_field_4;
  bool field_4;
  bool has_event_count_filter;
  ApmNumberFilterRecord event_count_filter;
  bool has_dynamic;
  bool dynamic;
  bool has_sequence;
  bool sequence;
  bool has_session_scoped;
  bool session_scoped;
};
#define ApmEventFilterRecord_FIELDLIST(X, a)             \
  X(a, STATIC, OPTIONAL, INT32, filter_id, 1)            \
  X(a, CALLBACK, OPTIONAL, STRING, event_name, 2)        \
  X(a, CALLBACK, REPEATED, MESSAGE, filters, 3)          \
  X(a, STATIC, OPTIONAL, BOOL, field_4, 4)               \
  X(a, STATIC, OPTIONAL, MESSAGE, event_count_filter, 5) \
  X(a, STATIC, OPTIONAL, BOOL, dynamic, 6)               \
  X(a, STATIC, OPTIONAL, BOOL, sequence, 7)              \
  X(a, STATIC, OPTIONAL, BOOL, session_scoped, 8)
#define ApmEventFilterRecord_CALLBACK pb_default_field_callback
#define ApmEventFilterRecord_DEFAULT NULL
#define ApmEventFilterRecord_filters_MSGTYPE ApmFilterRecord
#define ApmEventFilterRecord_event_count_filter_MSGTYPE ApmNumberFilterRecord
extern const pb_msgdesc_t ApmEventFilterRecord_msg;
PB_BIND(ApmEventFilterRecord, ApmEventFilterRecord, 2)

struct ApmAudienceRecord {
  bool has_audience_id;
  int32_t audience_id;
  pb_callback_t property_filters;
  pb_callback_t event_filters;
  bool has_field_4;
  bool field_4;
  bool has_field_5;
  bool field_5;
};
#define ApmAudienceRecord_FIELDLIST(X, a)                \
  X(a, STATIC, OPTIONAL, INT32, audience_id, 1)          \
  X(a, CALLBACK, REPEATED, MESSAGE, property_filters, 2) \
  X(a, CALLBACK, REPEATED, MESSAGE, event_filters, 3)    \
  X(a, STATIC, OPTIONAL, BOOL, field_4, 4)               \
  X(a, STATIC, OPTIONAL, BOOL, field_5, 5)
#define ApmAudienceRecord_CALLBACK pb_default_field_callback
#define ApmAudienceRecord_DEFAULT NULL
#define ApmAudienceRecord_property_filters_MSGTYPE ApmPropertyFilterRecord
#define ApmAudienceRecord_event_filters_MSGTYPE ApmEventFilterRecord
extern const pb_msgdesc_t ApmAudienceRecord_msg;
PB_BIND(ApmAudienceRecord, ApmAudienceRecord, 2)

struct ApmMeasurementConfigRecord {
  bool has_config_version;
  int64_t config_version;
  pb_callback_t viz_app_id;
  bool has_field_3;
  int32_t field_3;
  pb_callback_t settings;
  pb_callback_t event_config;
  pb_callback_t audiences;
  pb_callback_t rudid_app_id;
  bool has_field_8;
  bool field_8;
};
#define ApmMeasurementConfigRecord_FIELDLIST(X, a)   \
  X(a, STATIC, OPTIONAL, INT64, config_version, 1)   \
  X(a, CALLBACK, OPTIONAL, STRING, viz_app_id, 2)    \
  X(a, STATIC, OPTIONAL, INT32, field_3, 3)          \
  X(a, CALLBACK, REPEATED, MESSAGE, settings, 4)     \
  X(a, CALLBACK, REPEATED, MESSAGE, event_config, 5) \
  X(a, CALLBACK, REPEATED, MESSAGE, audiences, 6)    \
  X(a, CALLBACK, OPTIONAL, STRING, rudid_app_id, 7)  \
  X(a, STATIC, OPTIONAL, BOOL, field_8, 8)
#define ApmMeasurementConfigRecord_CALLBACK pb_default_field_callback
#define ApmMeasurementConfigRecord_DEFAULT NULL
#define ApmMeasurementConfigRecord_settings_MSGTYPE ApmSettingRecord
#define ApmMeasurementConfigRecord_event_config_MSGTYPE ApmEventConfigRecord
#define ApmMeasurementConfigRecord_audiences_MSGTYPE ApmAudienceRecord
extern const pb_msgdesc_t ApmMeasurementConfigRecord_msg;
PB_BIND(ApmMeasurementConfigRecord, ApmMeasurementConfigRecord, 2)

}  // namespace

NANO_DEFINE_RECORD_FUNCTIONS(APMPBSetting, kAPMPBSettingSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBEventConfig, kAPMPBEventConfigSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBStringFilter, kAPMPBStringFilterSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBNumberFilter, kAPMPBNumberFilterSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBFilter, kAPMPBFilterSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBPropertyFilter, kAPMPBPropertyFilterSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBEventFilter, kAPMPBEventFilterSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBAudience, kAPMPBAudienceSchema)
NANO_DEFINE_RECORD_FUNCTIONS(APMPBMeasurementConfig, kAPMPBMeasurementConfigSchema)

namespace {

const uint32_t kApmSettingTypes[] = {0x2002, 0x2002};
const uint32_t kApmSettingNumbers[] = {1, 2};
const char* const kApmSettingNames[] = {"name", "value"};
const uint32_t kApmEventConfigTypes[] = {0x2002, 0x22, 0x22, 0x82};
const uint32_t kApmEventConfigNumbers[] = {1, 2, 3, 4};
const char* const kApmEventConfigNames[] = {"name", "blacklisted", "custom_conversion",
                                            "sampling_rate"};
const uint32_t kApmStringFilterTypes[] = {0x42, 0x2002, 0x22, 0x2008};
const uint32_t kApmStringFilterNumbers[] = {1, 2, 3, 4};
const char* const kApmStringFilterNames[] = {"match_type", "expression", "case_sensitive",
                                             "expression_list"};
const uint32_t kApmNumberFilterTypes[] = {0x42, 0x22, 0x2002, 0x2002, 0x2002};
const uint32_t kApmNumberFilterNumbers[] = {1, 2, 3, 4, 5};
const char* const kApmNumberFilterNames[] = {
    "comparison_type", "match_as_float", "comparison_value", "comparison_min", "comparison_max"};
const uint32_t kApmFilterTypes[] = {0x4002, 0x4002, 0x22, 0x2002};
const uint32_t kApmFilterNumbers[] = {1, 2, 3, 4};
const char* const kApmFilterNames[] = {"string_filter", "number_filter", "complement",
                                       "param_name"};
const NanoSchema* const kApmFilterSubs[] = {&kAPMPBStringFilterSchema, &kAPMPBNumberFilterSchema,
                                            nullptr, nullptr};
const uint32_t kApmPropertyFilterTypes[] = {0x82, 0x2002, 0x4002, 0x22, 0x22, 0x22};
const uint32_t kApmPropertyFilterNumbers[] = {1, 2, 3, 4, 5, 6};
const char* const kApmPropertyFilterNames[] = {"filter_id", "property_name", "filter",
                                               "dynamic",   "sequence",      "session_scoped"};
const NanoSchema* const kApmPropertyFilterSubs[] = {nullptr, nullptr, &kAPMPBFilterSchema,
                                                    nullptr, nullptr, nullptr};
const uint32_t kApmEventFilterTypes[] = {0x82, 0x2002, 0x4008, 0x22, 0x4002, 0x22, 0x22, 0x22};
const uint32_t kApmEventFilterNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8};
const char* const kApmEventFilterNames[] = {"filter_id", "event_name",         "filters",
                                            "field_4",   "event_count_filter", "dynamic",
                                            "sequence",  "session_scoped"};
const NanoSchema* const kApmEventFilterSubs[] = {
    nullptr, nullptr, &kAPMPBFilterSchema, nullptr, &kAPMPBNumberFilterSchema, nullptr,
    nullptr, nullptr};
const uint32_t kApmAudienceTypes[] = {0x82, 0x4008, 0x4008, 0x22, 0x22};
const uint32_t kApmAudienceNumbers[] = {1, 2, 3, 4, 5};
const char* const kApmAudienceNames[] = {"audience_id", "property_filters", "event_filters",
                                         "field_4", "field_5"};
const NanoSchema* const kApmAudienceSubs[] = {nullptr, &kAPMPBPropertyFilterSchema,
                                              &kAPMPBEventFilterSchema, nullptr, nullptr};
const uint32_t kApmMeasurementConfigTypes[] = {0x202,  0x2002, 0x82,   0x4008,
                                               0x4008, 0x4008, 0x2002, 0x22};
const uint32_t kApmMeasurementConfigNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8};
const char* const kApmMeasurementConfigNames[] = {"config_version", "viz_app_id",   "field_3",
                                                  "settings",       "event_config", "audiences",
                                                  "rudid_app_id",   "field_8"};
const NanoSchema* const kApmMeasurementConfigSubs[] = {nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       &kAPMPBSettingSchema,
                                                       &kAPMPBEventConfigSchema,
                                                       &kAPMPBAudienceSchema,
                                                       nullptr,
                                                       nullptr};

}  // namespace

const NanoSchema kAPMPBSettingSchema = {"Setting",
                                        2,
                                        kApmSettingTypes,
                                        kApmSettingNumbers,
                                        kApmSettingNames,
                                        nullptr,
                                        &ApmSettingRecord_msg,
                                        sizeof(ApmSettingRecord),
                                        &APMPBSettingInitMessageInfo,
                                        &APMPBSettingDeallocField,
                                        &APMPBSettingCopyMessageInfo};

const NanoSchema kAPMPBEventConfigSchema = {"EventConfig",
                                            4,
                                            kApmEventConfigTypes,
                                            kApmEventConfigNumbers,
                                            kApmEventConfigNames,
                                            nullptr,
                                            &ApmEventConfigRecord_msg,
                                            sizeof(ApmEventConfigRecord),
                                            &APMPBEventConfigInitMessageInfo,
                                            &APMPBEventConfigDeallocField,
                                            &APMPBEventConfigCopyMessageInfo};

const NanoSchema kAPMPBStringFilterSchema = {"StringFilter",
                                             4,
                                             kApmStringFilterTypes,
                                             kApmStringFilterNumbers,
                                             kApmStringFilterNames,
                                             nullptr,
                                             &ApmStringFilterRecord_msg,
                                             sizeof(ApmStringFilterRecord),
                                             &APMPBStringFilterInitMessageInfo,
                                             &APMPBStringFilterDeallocField,
                                             &APMPBStringFilterCopyMessageInfo};

const NanoSchema kAPMPBNumberFilterSchema = {"NumberFilter",
                                             5,
                                             kApmNumberFilterTypes,
                                             kApmNumberFilterNumbers,
                                             kApmNumberFilterNames,
                                             nullptr,
                                             &ApmNumberFilterRecord_msg,
                                             sizeof(ApmNumberFilterRecord),
                                             &APMPBNumberFilterInitMessageInfo,
                                             &APMPBNumberFilterDeallocField,
                                             &APMPBNumberFilterCopyMessageInfo};

const NanoSchema kAPMPBFilterSchema = {"Filter",
                                       4,
                                       kApmFilterTypes,
                                       kApmFilterNumbers,
                                       kApmFilterNames,
                                       kApmFilterSubs,
                                       &ApmFilterRecord_msg,
                                       sizeof(ApmFilterRecord),
                                       &APMPBFilterInitMessageInfo,
                                       &APMPBFilterDeallocField,
                                       &APMPBFilterCopyMessageInfo};

const NanoSchema kAPMPBPropertyFilterSchema = {"PropertyFilter",
                                               6,
                                               kApmPropertyFilterTypes,
                                               kApmPropertyFilterNumbers,
                                               kApmPropertyFilterNames,
                                               kApmPropertyFilterSubs,
                                               &ApmPropertyFilterRecord_msg,
                                               sizeof(ApmPropertyFilterRecord),
                                               &APMPBPropertyFilterInitMessageInfo,
                                               &APMPBPropertyFilterDeallocField,
                                               &APMPBPropertyFilterCopyMessageInfo};

const NanoSchema kAPMPBEventFilterSchema = {"EventFilter",
                                            8,
                                            kApmEventFilterTypes,
                                            kApmEventFilterNumbers,
                                            kApmEventFilterNames,
                                            kApmEventFilterSubs,
                                            &ApmEventFilterRecord_msg,
                                            sizeof(ApmEventFilterRecord),
                                            &APMPBEventFilterInitMessageInfo,
                                            &APMPBEventFilterDeallocField,
                                            &APMPBEventFilterCopyMessageInfo};

const NanoSchema kAPMPBAudienceSchema = {"Audience",
                                         5,
                                         kApmAudienceTypes,
                                         kApmAudienceNumbers,
                                         kApmAudienceNames,
                                         kApmAudienceSubs,
                                         &ApmAudienceRecord_msg,
                                         sizeof(ApmAudienceRecord),
                                         &APMPBAudienceInitMessageInfo,
                                         &APMPBAudienceDeallocField,
                                         &APMPBAudienceCopyMessageInfo};

const NanoSchema kAPMPBMeasurementConfigSchema = {"MeasurementConfig",
                                                  8,
                                                  kApmMeasurementConfigTypes,
                                                  kApmMeasurementConfigNumbers,
                                                  kApmMeasurementConfigNames,
                                                  kApmMeasurementConfigSubs,
                                                  &ApmMeasurementConfigRecord_msg,
                                                  sizeof(ApmMeasurementConfigRecord),
                                                  &APMPBMeasurementConfigInitMessageInfo,
                                                  &APMPBMeasurementConfigDeallocField,
                                                  &APMPBMeasurementConfigCopyMessageInfo};
