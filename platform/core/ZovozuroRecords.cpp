// The zovozuro and diagnostics records: the schemas through which the record
// classes reach the field-access runtime. The nanopb records and descriptors
// are generated at build time from proto/zovozuro_log.proto and
// proto/core_configuration.proto, whose field numbers and wire types are
// those of the endpoint's protocol; a slot finds its record field by field
// number.
#include "platform/core/CLRPBClientInfo.h"
#include "platform/core/CLRPBIosClientInfo.h"
#include "platform/core/CLRPBLogEvent.h"
#include "platform/core/CLRPBLogRequest.h"
#include "platform/core/FIRPBErrorInfo.h"
#include "platform/core/FIRPBICoreConfiguration.h"
#include "platform/core/proto/core_configuration.pb.h"
#include "platform/core/proto/zovozuro_log.pb.h"
#include "platform/nano/NanoCodec.h"

// Each line pairs a record class with its schema. The schemas are defined at the end of the file
// and take the addresses of the class's InitMessageInfo, DeallocField and CopyMessageInfo
// functions, so a new record class needs both a line here and a schema there.
NANO_DEFINE_RECORD_FUNCTIONS(FIRPBErrorInfo, kFIRPBErrorInfoSchema)
NANO_DEFINE_RECORD_FUNCTIONS(CLRPBIosClientInfo, kCLRPBIosClientInfoSchema)
NANO_DEFINE_RECORD_FUNCTIONS(CLRPBClientInfo, kCLRPBClientInfoSchema)
NANO_DEFINE_RECORD_FUNCTIONS(CLRPBLogEvent, kCLRPBLogEventSchema)
NANO_DEFINE_RECORD_FUNCTIONS(CLRPBLogRequest, kCLRPBLogRequestSchema)
NANO_DEFINE_RECORD_FUNCTIONS(FIRPBICoreConfiguration, kFIRPBICoreConfigurationSchema)

namespace {

// Each record is described by parallel tables: the type word, field number and name at one index
// belong to the same slot. Here slot 1 has type 0x82, number 2 and name "error_code". An entry
// added, dropped or moved in one table has to be matched in the others, and the slot count in the
// schema kept equal, or later slots pair with the wrong number or name.
const uint32_t kErrorInfoTypes[] = {0x22, 0x82, 0x2002};
// Slot index plus one happens to equal the field number here; it is no rule, and the client info,
// event and request tables below break it.
const uint32_t kErrorInfoNumbers[] = {1, 2, 3};
const char* const kErrorInfoNames[] = {"error_flag", "error_code", "error_domain"};
// All eight slots share one type word, so only the numbers and names tell them apart.
const uint32_t kIosClientInfoTypes[] = {0x2002, 0x2002, 0x2002, 0x2002,
                                        0x2002, 0x2002, 0x2002, 0x2002};
const uint32_t kIosClientInfoNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8};
// A name of the form "fieldN" repeats the slot's field number, here and in the tables below, which
// gives a quick check that names and numbers are still aligned.
const char* const kIosClientInfoNames[] = {
    "field1", "install_identifier", "field3", "os_version", "application_build", "field6", "field7",
    "field8"};
const uint32_t kClientInfoTypes[] = {0x102, 0x2002, 0x2002, 0x4002};
// Slot 3 is field 4, listed after fields 6 and 7. Since the lookup goes by number, the slots need
// not follow the order of the proto file, but each number has to be the right one there.
const uint32_t kClientInfoNumbers[] = {1, 6, 7, 4};
const char* const kClientInfoNames[] = {"client_type", "field6", "field7", "ios_client_info"};
// One entry per slot, null where the slot has no nested record. In these tables the slots with a
// sub schema are exactly those of type 0x4002 or 0x4008, here slot 3, "ios_client_info". Only the
// address is taken, so the schema itself can be defined further down.
const NanoSchema* const kClientInfoSubs[] = {nullptr, nullptr, nullptr, &kCLRPBIosClientInfoSchema};
// None of the eighteen types is 0x4002 or 0x4008, which agrees with the null sub schema table in
// this record's schema.
const uint32_t kLogEventTypes[] = {0x202, 0x202,  0x202,  0x2002, 0x82,   0x82,
                                   0x22,  0x8002, 0x8002, 0x2002, 0x2002, 0x2002,
                                   0x202, 0x8002, 0x2002, 0x102,  0x208,  0x202};
// Nine entries to a row, while the types and names have six, so count positions instead of
// comparing columns. Slot 8, the last of the first row, is number 6, type 0x8002,
// "source_extension"; slot 16 is number 20, type 0x208, "test_code".
const uint32_t kLogEventNumbers[] = {1, 17, 21, 2,  11, 12, 10, 4,  6,
                                     8, 13, 14, 15, 18, 24, 19, 20, 22};
// Slots 0 and 1 put the two event times side by side although their field numbers are 1 and 17.
const char* const kLogEventNames[] = {
    "event_time_ms", "event_uptime_ms", "field21",          "field2",  "field11",   "field12",
    "field10",       "field4",          "source_extension", "field8",  "field13",   "field14",
    "field15",       "field18",         "field24",          "field19", "test_code", "field22"};
const uint32_t kLogRequestTypes[] = {0x202,  0x202,  0x4002, 0x82, 0x2002,
                                     0x2002, 0x4008, 0x8008, 0x102};
// The nine slots cover fields 1 to 8 and 10, in an order of their own: slot 2 is field 1 and slot
// 6 is field 3.
const uint32_t kLogRequestNumbers[] = {4, 8, 1, 2, 6, 7, 3, 5, 10};
const char* const kLogRequestNames[] = {
    "request_time_ms", "request_uptime_ms", "client_info",           "log_source", "field6",
    "session_cookie",  "log_event",         "serialized_log_events", "field10"};
// A request nests two records: slot 2, "client_info", whose own slot 3 leads on to IosClientInfo,
// and slot 6, "log_event". Slot 7, "serialized_log_events", has type 0x8008 and no schema, so
// nothing here describes its content as a record.
const NanoSchema* const kLogRequestSubs[] = {nullptr, nullptr, &kCLRPBClientInfoSchema, nullptr,
                                             nullptr, nullptr, &kCLRPBLogEventSchema,   nullptr,
                                             nullptr};
// Rows of twelve, twelve and ten, broken at the same places as the numbers table, so these two can
// be compared by column. The first entry of the second row is slot 12: type 0x4008, number 17,
// "subspec_error_info".
const uint32_t kICoreConfigurationTypes[] = {
    0x102,  0x102,  0x2002, 0x2002, 0x2002, 0x202,  0x102,  0x2002, 0x108,  0x108,  0x102, 0x4002,
    0x4008, 0x2002, 0x2002, 0x2002, 0x202,  0x2002, 0x2002, 0x2002, 0x2002, 0x2002, 0x22,  0x82,
    0x22,   0x82,   0x2002, 0x22,   0x102,  0x2002, 0x202,  0x22,   0x82,   0x82};
// The numbers run from 1 to 35 without 8, which makes 34 slots. From slot 24 on they are
// consecutive, slot n holding field n + 2, so slot 33 is field 35.
const uint32_t kICoreConfigurationNumbers[] = {16, 1,  2,  18, 19, 3,  4,  5,  6,  7,  20, 15,
                                               17, 9,  22, 10, 11, 12, 13, 23, 24, 14, 25, 21,
                                               26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
// One name to a line, starting with slot 0, in the slot order of the two tables above and not in
// field order: "configuration_type" is field 1 but slot 1, after "field16".
const char* const kICoreConfigurationNames[] = {"field16",
                                                "configuration_type",
                                                "field2",
                                                "library_version_id",
                                                "sdk_version",
                                                "field3",
                                                "field4",
                                                "field5",
                                                "sdk_service_enabled",
                                                "sdk_service_installed",
                                                "sdk_name",
                                                "error_info",
                                                "subspec_error_info",
                                                "device_model",
                                                "os_version",
                                                "rarivu_app_id",
                                                "field11",
                                                "bundle_id",
                                                "field13",
                                                "field23",
                                                "minimum_os_version",
                                                "install_identifier",
                                                "using_options_from_default_plist",
                                                "app_count",
                                                "is_from_app_store",
                                                "linked_framework_count",
                                                "build_tools_version",
                                                "field29",
                                                "field30",
                                                "user_agent",
                                                "field32",
                                                "app_delegate_proxy_enabled",
                                                "field34",
                                                "field35"};
// Slots 11 and 12, "error_info" and "subspec_error_info", share the ErrorInfo schema although
// their type words differ. The null entries have to stay, because position alone ties a schema to
// its slot.
const NanoSchema* const kICoreConfigurationSubs[] = {nullptr,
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
                                                     &kFIRPBErrorInfoSchema,
                                                     &kFIRPBErrorInfoSchema,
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
                                                     nullptr};

}  // namespace

// The initializer is positional: record name, slot count, types, numbers, names, sub schemas,
// nanopb descriptor, struct size and three functions. The tables are passed as bare pointers
// without a length, so the count has to equal the number of entries in each. They have static
// storage, so the pointers stay valid for the life of the program.
const NanoSchema kFIRPBErrorInfoSchema = {"ErrorInfo",
                                          3,
                                          kErrorInfoTypes,
                                          kErrorInfoNumbers,
                                          kErrorInfoNames,
                                          nullptr,
                                          &core_ErrorInfo_msg,
                                          sizeof(core_ErrorInfo),
                                          &FIRPBErrorInfoInitMessageInfo,
                                          &FIRPBErrorInfoDeallocField,
                                          &FIRPBErrorInfoCopyMessageInfo};

// The descriptor and the sizeof have to name the same generated struct. Using sizeof lets the size
// follow a regenerated record without an edit here.
const NanoSchema kCLRPBIosClientInfoSchema = {"IosClientInfo",
                                              8,
                                              kIosClientInfoTypes,
                                              kIosClientInfoNumbers,
                                              kIosClientInfoNames,
                                              nullptr,
                                              &zovozuro_IosClientInfo_msg,
                                              sizeof(zovozuro_IosClientInfo),
                                              &CLRPBIosClientInfoInitMessageInfo,
                                              &CLRPBIosClientInfoDeallocField,
                                              &CLRPBIosClientInfoCopyMessageInfo};

// Unlike the two schemas above, this one passes a sub schema table; with null in its place, slot 3
// would have no link to the IosClientInfo schema.
const NanoSchema kCLRPBClientInfoSchema = {"ClientInfo",
                                           4,
                                           kClientInfoTypes,
                                           kClientInfoNumbers,
                                           kClientInfoNames,
                                           kClientInfoSubs,
                                           &zovozuro_ClientInfo_msg,
                                           sizeof(zovozuro_ClientInfo),
                                           &CLRPBClientInfoInitMessageInfo,
                                           &CLRPBClientInfoDeallocField,
                                           &CLRPBClientInfoCopyMessageInfo};

// The count is the number of slots, 18, and not the highest field number, which is 24.
const NanoSchema kCLRPBLogEventSchema = {"LogEvent",
                                         18,
                                         kLogEventTypes,
                                         kLogEventNumbers,
                                         kLogEventNames,
                                         nullptr,
                                         &zovozuro_LogEvent_msg,
                                         sizeof(zovozuro_LogEvent),
                                         &CLRPBLogEventInitMessageInfo,
                                         &CLRPBLogEventDeallocField,
                                         &CLRPBLogEventCopyMessageInfo};

// The root of the upload's records: its sub schemas reach ClientInfo, IosClientInfo and LogEvent,
// so a change to one of those also changes what a request can hold.
const NanoSchema kCLRPBLogRequestSchema = {"LogRequest",
                                           9,
                                           kLogRequestTypes,
                                           kLogRequestNumbers,
                                           kLogRequestNames,
                                           kLogRequestSubs,
                                           &zovozuro_LogRequest_msg,
                                           sizeof(zovozuro_LogRequest),
                                           &CLRPBLogRequestInitMessageInfo,
                                           &CLRPBLogRequestDeallocField,
                                           &CLRPBLogRequestCopyMessageInfo};

// All four tables of this record have 34 entries and have to grow together with this count. Its
// one nested record is ErrorInfo, so it shares no schema with the upload request.
const NanoSchema kFIRPBICoreConfigurationSchema = {"ICoreConfiguration",
                                                   34,
                                                   kICoreConfigurationTypes,
                                                   kICoreConfigurationNumbers,
                                                   kICoreConfigurationNames,
                                                   kICoreConfigurationSubs,
                                                   &core_ICoreConfiguration_msg,
                                                   sizeof(core_ICoreConfiguration),
                                                   &FIRPBICoreConfigurationInitMessageInfo,
                                                   &FIRPBICoreConfigurationDeallocField,
                                                   &FIRPBICoreConfigurationCopyMessageInfo};
