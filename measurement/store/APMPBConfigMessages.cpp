// The measurement engine's server configuration messages: the schemas through which
// the message classes reach the field-access runtime. The nanopb records
// and descriptors are generated at build time from proto/measurement_config.proto;
// a slot finds its record field by field number, and the records hold their
// fields in tag order, so the encoder writes them in that order whatever the
// slot order.
#include "measurement/store/APMPBAudience.h"
#include "measurement/store/APMPBEventConfig.h"
#include "measurement/store/APMPBEventFilter.h"
#include "measurement/store/APMPBFilter.h"
#include "measurement/store/APMPBMeasurementConfig.h"
#include "measurement/store/APMPBNumberFilter.h"
#include "measurement/store/APMPBPropertyFilter.h"
#include "measurement/store/APMPBSetting.h"
#include "measurement/store/APMPBStringFilter.h"
#include "measurement/store/proto/measurement_config.pb.h"
#include "platform/nano/NanoCodec.h"

// These expansions stand outside the unnamed namespace and ahead of the schemas they name, which
// works because the message headers already declare the schemas extern. The functions carry the
// class name as prefix, and each schema at the end of the file lists the three that belong to its
// record.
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

// The arrays of one message are parallel: index i in types, numbers, names and, where present,
// subs describes slot i of the class's Slot enum. A field that is added, removed or moved must
// change in all of them, in the enum and in the schema's count together. For Setting, slot 1 is
// "value" with field number 2.
const uint32_t kApmSettingTypes[] = {0x2002, 0x2002};
const uint32_t kApmSettingNumbers[] = {1, 2};
const char* const kApmSettingNames[] = {"name", "value"};
// The order must match APMPBEventConfig::Slot, since callers address fields by slot: kSamplingRate
// = 3 picks type 0x82, number 4 and "sampling_rate". Swapping two entries in only one array would
// pair a slot with another field's type or number.
const uint32_t kApmEventConfigTypes[] = {0x2002, 0x22, 0x22, 0x82};
// In every message of this file the field number is the slot plus one. That is no general rule, as
// APMPBMeasurementBundle keeps tag 26 in slot 6, so the number has to be read from this array and
// not computed from the slot.
const uint32_t kApmEventConfigNumbers[] = {1, 2, 3, 4};
const char* const kApmEventConfigNames[] = {"name", "blacklisted", "custom_conversion",
                                            "sampling_rate"};
// Slot 3, expression_list, has a code of its own, 0x2008, but holds no nested message, so this
// message needs no array of sub-schemas.
const uint32_t kApmStringFilterTypes[] = {0x42, 0x2002, 0x22, 0x2008};
const uint32_t kApmStringFilterNumbers[] = {1, 2, 3, 4};
const char* const kApmStringFilterNames[] = {"match_type", "expression", "case_sensitive",
                                             "expression_list"};
// The three comparison operands share the code 0x2002 with slots such as property_name and
// event_name, and not the 0x82 of sampling_rate. The codes must agree with the field types in the
// .proto file from which the record is generated.
const uint32_t kApmNumberFilterTypes[] = {0x42, 0x22, 0x2002, 0x2002, 0x2002};
const uint32_t kApmNumberFilterNumbers[] = {1, 2, 3, 4, 5};
const char* const kApmNumberFilterNames[] = {
    "comparison_type", "match_as_float", "comparison_value", "comparison_min", "comparison_max"};
const uint32_t kApmFilterTypes[] = {0x4002, 0x4002, 0x22, 0x2002};
const uint32_t kApmFilterNumbers[] = {1, 2, 3, 4};
const char* const kApmFilterNames[] = {"string_filter", "number_filter", "complement",
                                       "param_name"};
// A sub-schema stands exactly at the slots whose type code is 0x4002 or 0x4008, in this array and
// in the others below; the remaining slots hold null to keep the indexes aligned. Only addresses
// are stored, so the schemas may be defined further down.
const NanoSchema* const kApmFilterSubs[] = {&kAPMPBStringFilterSchema, &kAPMPBNumberFilterSchema,
                                            nullptr, nullptr};
const uint32_t kApmPropertyFilterTypes[] = {0x82, 0x2002, 0x4002, 0x22, 0x22, 0x22};
const uint32_t kApmPropertyFilterNumbers[] = {1, 2, 3, 4, 5, 6};
const char* const kApmPropertyFilterNames[] = {"filter_id", "property_name", "filter",
                                               "dynamic",   "sequence",      "session_scoped"};
// The single nested filter sits in slot 2, so two nulls come before it. Leaving one out would
// shift the schema to property_name and leave the filter slot without one.
const NanoSchema* const kApmPropertyFilterSubs[] = {nullptr, nullptr, &kAPMPBFilterSchema,
                                                    nullptr, nullptr, nullptr};
// Both nested kinds occur here: filters in slot 2 is repeated and has 0x4008, while
// event_count_filter in slot 4 is a single message and has 0x4002.
const uint32_t kApmEventFilterTypes[] = {0x82, 0x2002, 0x4008, 0x22, 0x4002, 0x22, 0x22, 0x22};
const uint32_t kApmEventFilterNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8};
// field_4 keeps its place although its name tells nothing, because dropping it would move
// event_count_filter from slot 4 to slot 3 and break the match with the enum.
const char* const kApmEventFilterNames[] = {"filter_id", "event_name",         "filters",
                                            "field_4",   "event_count_filter", "dynamic",
                                            "sequence",  "session_scoped"};
// The count filter refers straight to the NumberFilter schema, whereas the entries of filters go
// through Filter, which can hold a string or a number filter.
const NanoSchema* const kApmEventFilterSubs[] = {
    nullptr, nullptr, &kAPMPBFilterSchema, nullptr, &kAPMPBNumberFilterSchema, nullptr,
    nullptr, nullptr};
const uint32_t kApmAudienceTypes[] = {0x82, 0x4008, 0x4008, 0x22, 0x22};
const uint32_t kApmAudienceNumbers[] = {1, 2, 3, 4, 5};
const char* const kApmAudienceNames[] = {"audience_id", "property_filters", "event_filters",
                                         "field_4", "field_5"};
// Property filters and event filters have different schemas, so the order of slots 1 and 2
// matters. Both entries have the same pointer type, and the compiler would accept them swapped.
const NanoSchema* const kApmAudienceSubs[] = {nullptr, &kAPMPBPropertyFilterSchema,
                                              &kAPMPBEventFilterSchema, nullptr, nullptr};
// config_version is the one slot in this file with the code 0x202; field_3 and the audience and
// filter identifiers use 0x82. The two are not interchangeable.
const uint32_t kApmMeasurementConfigTypes[] = {0x202,  0x2002, 0x82,   0x4008,
                                               0x4008, 0x4008, 0x2002, 0x22};
const uint32_t kApmMeasurementConfigNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8};
const char* const kApmMeasurementConfigNames[] = {"config_version", "viz_app_id",   "field_3",
                                                  "settings",       "event_config", "audiences",
                                                  "rudid_app_id",   "field_8"};
// This is the root of the schema tree: slots 3, 4 and 5 lead to Setting, EventConfig and Audience.
// From Audience the path goes on through the property and event filters to Filter and ends at
// StringFilter or NumberFilter. No schema refers back to one above it.
const NanoSchema* const kApmMeasurementConfigSubs[] = {nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       &kAPMPBSettingSchema,
                                                       &kAPMPBEventConfigSchema,
                                                       &kAPMPBAudienceSchema,
                                                       nullptr,
                                                       nullptr};

}  // namespace

// The count is written by hand because the arrays decay to pointers and lose their length; it must
// equal the length of each array, here 2. The null after the names says that no slot holds a
// nested message. The extern declaration in the header gives this const object external linkage,
// without which other source files could not link to it.
const NanoSchema kAPMPBSettingSchema = {"Setting",
                                        2,
                                        kApmSettingTypes,
                                        kApmSettingNumbers,
                                        kApmSettingNames,
                                        nullptr,
                                        &measurement_Setting_msg,
                                        sizeof(measurement_Setting),
                                        &APMPBSettingInitMessageInfo,
                                        &APMPBSettingDeallocField,
                                        &APMPBSettingCopyMessageInfo};

// The descriptor, the record size and the three functions must all belong to the same record.
// nanopb descriptors share one type, so naming another message's descriptor would still compile
// and then describe the wrong memory layout.
const NanoSchema kAPMPBEventConfigSchema = {"EventConfig",
                                            4,
                                            kApmEventConfigTypes,
                                            kApmEventConfigNumbers,
                                            kApmEventConfigNames,
                                            nullptr,
                                            &measurement_EventConfig_msg,
                                            sizeof(measurement_EventConfig),
                                            &APMPBEventConfigInitMessageInfo,
                                            &APMPBEventConfigDeallocField,
                                            &APMPBEventConfigCopyMessageInfo};

const NanoSchema kAPMPBStringFilterSchema = {"StringFilter",
                                             4,
                                             kApmStringFilterTypes,
                                             kApmStringFilterNumbers,
                                             kApmStringFilterNames,
                                             nullptr,
                                             &measurement_StringFilter_msg,
                                             sizeof(measurement_StringFilter),
                                             &APMPBStringFilterInitMessageInfo,
                                             &APMPBStringFilterDeallocField,
                                             &APMPBStringFilterCopyMessageInfo};

const NanoSchema kAPMPBNumberFilterSchema = {"NumberFilter",
                                             5,
                                             kApmNumberFilterTypes,
                                             kApmNumberFilterNumbers,
                                             kApmNumberFilterNames,
                                             nullptr,
                                             &measurement_NumberFilter_msg,
                                             sizeof(measurement_NumberFilter),
                                             &APMPBNumberFilterInitMessageInfo,
                                             &APMPBNumberFilterDeallocField,
                                             &APMPBNumberFilterCopyMessageInfo};

// From here on the sixth entry is a real array, since this message and those after it contain
// nested messages. It needs as many entries as the count, here 4, nulls included.
const NanoSchema kAPMPBFilterSchema = {"Filter",
                                       4,
                                       kApmFilterTypes,
                                       kApmFilterNumbers,
                                       kApmFilterNames,
                                       kApmFilterSubs,
                                       &measurement_Filter_msg,
                                       sizeof(measurement_Filter),
                                       &APMPBFilterInitMessageInfo,
                                       &APMPBFilterDeallocField,
                                       &APMPBFilterCopyMessageInfo};

const NanoSchema kAPMPBPropertyFilterSchema = {"PropertyFilter",
                                               6,
                                               kApmPropertyFilterTypes,
                                               kApmPropertyFilterNumbers,
                                               kApmPropertyFilterNames,
                                               kApmPropertyFilterSubs,
                                               &measurement_PropertyFilter_msg,
                                               sizeof(measurement_PropertyFilter),
                                               &APMPBPropertyFilterInitMessageInfo,
                                               &APMPBPropertyFilterDeallocField,
                                               &APMPBPropertyFilterCopyMessageInfo};

// The count 8 equals APMPBEventFilter::kSlotCount. A smaller count would leave the last slots,
// such as kSessionScoped = 7, outside the described range, and a larger one would let reads run
// past the ends of the arrays.
const NanoSchema kAPMPBEventFilterSchema = {"EventFilter",
                                            8,
                                            kApmEventFilterTypes,
                                            kApmEventFilterNumbers,
                                            kApmEventFilterNames,
                                            kApmEventFilterSubs,
                                            &measurement_EventFilter_msg,
                                            sizeof(measurement_EventFilter),
                                            &APMPBEventFilterInitMessageInfo,
                                            &APMPBEventFilterDeallocField,
                                            &APMPBEventFilterCopyMessageInfo};

const NanoSchema kAPMPBAudienceSchema = {"Audience",
                                         5,
                                         kApmAudienceTypes,
                                         kApmAudienceNumbers,
                                         kApmAudienceNames,
                                         kApmAudienceSubs,
                                         &measurement_Audience_msg,
                                         sizeof(measurement_Audience),
                                         &APMPBAudienceInitMessageInfo,
                                         &APMPBAudienceDeallocField,
                                         &APMPBAudienceCopyMessageInfo};

const NanoSchema kAPMPBMeasurementConfigSchema = {"MeasurementConfig",
                                                  8,
                                                  kApmMeasurementConfigTypes,
                                                  kApmMeasurementConfigNumbers,
                                                  kApmMeasurementConfigNames,
                                                  kApmMeasurementConfigSubs,
                                                  &measurement_MeasurementConfig_msg,
                                                  sizeof(measurement_MeasurementConfig),
                                                  &APMPBMeasurementConfigInitMessageInfo,
                                                  &APMPBMeasurementConfigDeallocField,
                                                  &APMPBMeasurementConfigCopyMessageInfo};
