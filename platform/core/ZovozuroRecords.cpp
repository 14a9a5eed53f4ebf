// The zovozuro and diagnostics records: their nanopb record layouts and
// descriptors, and the schemas through which the record classes reach the
// field-access runtime. Field numbers and wire types are those of the
// endpoint's protocol; the field names of fields this system never fills are
// our own.
#include <pb.h>

#include "platform/nano/NanoCodec.h"
#include "platform/core/CLRPBClientInfo.h"
#include "platform/core/CLRPBIosClientInfo.h"
#include "platform/core/CLRPBLogEvent.h"
#include "platform/core/CLRPBLogRequest.h"
#include "platform/core/FIRPBErrorInfo.h"
#include "platform/core/FIRPBICoreConfiguration.h"

namespace {

struct ErrorInfoRecord {
  bool has_error_flag;
  bool error_flag;
  bool has_error_code;
  int32_t error_code;
  pb_callback_t error_domain;
};
#define ErrorInfoRecord_FIELDLIST(X, a)        \
  X(a, STATIC, OPTIONAL, BOOL, error_flag, 1)  \
  X(a, STATIC, OPTIONAL, INT32, error_code, 2) \
  X(a, CALLBACK, OPTIONAL, STRING, error_domain, 3)
#define ErrorInfoRecord_CALLBACK pb_default_field_callback
#define ErrorInfoRecord_DEFAULT NULL
extern const pb_msgdesc_t ErrorInfoRecord_msg;
PB_BIND(ErrorInfoRecord, ErrorInfoRecord, 2)

struct IosClientInfoRecord {
  pb_callback_t field1;
  pb_callback_t install_identifier;
  pb_callback_t field3;
  pb_callback_t os_version;
  pb_callback_t application_build;
  pb_callback_t field6;
  pb_callback_t field7;
  pb_callback_t field8;
};
#define IosClientInfoRecord_FIELDLIST(X, a)               \
  X(a, CALLBACK, OPTIONAL, STRING, field1, 1)             \
  X(a, CALLBACK, OPTIONAL, STRING, install_identifier, 2) \
  X(a, CALLBACK, OPTIONAL, STRING, field3, 3)             \
  X(a, CALLBACK, OPTIONAL, STRING, os_version, 4)         \
  X(a, CALLBACK, OPTIONAL, STRING, application_build, 5)  \
  X(a, CALLBACK, OPTIONAL, STRING, field6, 6)             \
  X(a, CALLBACK, OPTIONAL, STRING, field7, 7)             \
  X(a, CALLBACK, OPTIONAL, STRING, field8, 8)
#define IosClientInfoRecord_CALLBACK pb_default_field_callback
#define IosClientInfoRecord_DEFAULT NULL
extern const pb_msgdesc_t IosClientInfoRecord_msg;
PB_BIND(IosClientInfoRecord, IosClientInfoRecord, 2)

struct ClientInfoRecord {
  bool has_client_type;
  uint32_t client_type;
  bool has_ios_client_info;
  IosClientInfoRecord ios_client_info;
  pb_callback_t field6;
  pb_callback_t field7;
};
#define ClientInfoRecord_FIELDLIST(X, a)              \
  X(a, STATIC, OPTIONAL, UINT32, client_type, 1)      \
  X(a, STATIC, OPTIONAL, MESSAGE, ios_client_info, 4) \
  X(a, CALLBACK, OPTIONAL, STRING, field6, 6)         \
  X(a, CALLBACK, OPTIONAL, STRING, field7, 7)
#define ClientInfoRecord_CALLBACK pb_default_field_callback
#define ClientInfoRecord_DEFAULT NULL
#define ClientInfoRecord_ios_client_info_MSGTYPE IosClientInfoRecord
extern const pb_msgdesc_t ClientInfoRecord_msg;
PB_BIND(ClientInfoRecord, ClientInfoRecord, 2)

struct LogEventRecord {
  bool has_event_time_ms;
  int64_t event_time_ms;
  pb_callback_t field2;
  pb_callback_t field4;
  pb_callback_t source_extension;
  pb_callback_t field8;
  bool has_field10;
  bool field10;
  bool has_field11;
  int32_t field11;
  bool has_field12;
  int32_t field12;
  pb_callback_t field13;
  pb_callback_t field14;
  bool has_field15;
  int64_t field15;
  bool has_event_uptime_ms;
  int64_t event_uptime_ms;
  pb_callback_t field18;
  bool has_field19;
  uint32_t field19;
  pb_callback_t test_code;
  bool has_field21;
  int64_t field21;
  bool has_field22;
  int64_t field22;
  pb_callback_t field24;
};
#define LogEventRecord_FIELDLIST(X, a)                 \
  X(a, STATIC, OPTIONAL, INT64, event_time_ms, 1)      \
  X(a, CALLBACK, OPTIONAL, STRING, field2, 2)          \
  X(a, CALLBACK, OPTIONAL, BYTES, field4, 4)           \
  X(a, CALLBACK, OPTIONAL, BYTES, source_extension, 6) \
  X(a, CALLBACK, OPTIONAL, STRING, field8, 8)          \
  X(a, STATIC, OPTIONAL, BOOL, field10, 10)            \
  X(a, STATIC, OPTIONAL, INT32, field11, 11)           \
  X(a, STATIC, OPTIONAL, INT32, field12, 12)           \
  X(a, CALLBACK, OPTIONAL, STRING, field13, 13)        \
  X(a, CALLBACK, OPTIONAL, STRING, field14, 14)        \
  X(a, STATIC, OPTIONAL, SINT64, field15, 15)          \
  X(a, STATIC, OPTIONAL, INT64, event_uptime_ms, 17)   \
  X(a, CALLBACK, OPTIONAL, BYTES, field18, 18)         \
  X(a, STATIC, OPTIONAL, UINT32, field19, 19)          \
  X(a, CALLBACK, REPEATED, INT64, test_code, 20)       \
  X(a, STATIC, OPTIONAL, INT64, field21, 21)           \
  X(a, STATIC, OPTIONAL, INT64, field22, 22)           \
  X(a, CALLBACK, OPTIONAL, STRING, field24, 24)
#define LogEventRecord_CALLBACK pb_default_field_callback
#define LogEventRecord_DEFAULT NULL
extern const pb_msgdesc_t LogEventRecord_msg;
PB_BIND(LogEventRecord, LogEventRecord, 2)

struct LogRequestRecord {
  bool has_client_info;
  ClientInfoRecord client_info;
  bool has_log_source;
  int32_t log_source;
  pb_callback_t log_event;
  bool has_request_time_ms;
  int64_t request_time_ms;
  pb_callback_t serialized_log_events;
  pb_callback_t field6;
  pb_callback_t session_cookie;
  bool has_request_uptime_ms;
  int64_t request_uptime_ms;
  bool has_field10;
  uint32_t field10;
};
#define LogRequestRecord_FIELDLIST(X, a)                    \
  X(a, STATIC, OPTIONAL, MESSAGE, client_info, 1)           \
  X(a, STATIC, OPTIONAL, INT32, log_source, 2)              \
  X(a, CALLBACK, REPEATED, MESSAGE, log_event, 3)           \
  X(a, STATIC, OPTIONAL, INT64, request_time_ms, 4)         \
  X(a, CALLBACK, REPEATED, BYTES, serialized_log_events, 5) \
  X(a, CALLBACK, OPTIONAL, STRING, field6, 6)               \
  X(a, CALLBACK, OPTIONAL, STRING, session_cookie, 7)       \
  X(a, STATIC, OPTIONAL, INT64, request_uptime_ms, 8)       \
  X(a, STATIC, OPTIONAL, UINT32, field10, 10)
#define LogRequestRecord_CALLBACK pb_default_field_callback
#define LogRequestRecord_DEFAULT NULL
#define LogRequestRecord_client_info_MSGTYPE ClientInfoRecord
#define LogRequestRecord_log_event_MSGTYPE LogEventRecord
extern const pb_msgdesc_t LogRequestRecord_msg;
PB_BIND(LogRequestRecord, LogRequestRecord, 2)

struct ICoreConfigurationRecord {
  bool has_configuration_type;
  uint32_t configuration_type;
  pb_callback_t field2;
  bool has_field3;
  int64_t field3;
  bool has_field4;
  uint32_t field4;
  pb_callback_t field5;
  pb_callback_t sdk_service_enabled;
  pb_callback_t sdk_service_installed;
  pb_callback_t device_model;
  pb_callback_t rarivu_app_id;
  bool has_field11;
  int64_t field11;
  pb_callback_t bundle_id;
  pb_callback_t field13;
  pb_callback_t install_identifier;
  bool has_error_info;
  ErrorInfoRecord error_info;
  bool has_field16;
  uint32_t field16;
  pb_callback_t subspec_error_info;
  pb_callback_t library_version_id;
  pb_callback_t sdk_version;
  bool has_sdk_name;
  uint32_t sdk_name;
  bool has_app_count;
  int32_t app_count;
  pb_callback_t os_version;
  pb_callback_t field23;
  pb_callback_t minimum_os_version;
  bool has_using_options_from_default_plist;
  bool using_options_from_default_plist;
  bool has_is_from_app_store;
  bool is_from_app_store;
  bool has_linked_framework_count;
  int32_t linked_framework_count;
  pb_callback_t build_tools_version;
  bool has_field29;
  bool field29;
  bool has_field30;
  uint32_t field30;
  pb_callback_t user_agent;
  bool has_field32;
  int64_t field32;
  bool has_app_delegate_proxy_enabled;
  bool app_delegate_proxy_enabled;
  bool has_field34;
  int32_t field34;
  bool has_field35;
  int32_t field35;
};
#define ICoreConfigurationRecord_FIELDLIST(X, a)                     \
  X(a, STATIC, OPTIONAL, UINT32, configuration_type, 1)              \
  X(a, CALLBACK, OPTIONAL, STRING, field2, 2)                        \
  X(a, STATIC, OPTIONAL, INT64, field3, 3)                           \
  X(a, STATIC, OPTIONAL, UINT32, field4, 4)                          \
  X(a, CALLBACK, OPTIONAL, STRING, field5, 5)                        \
  X(a, CALLBACK, REPEATED, UINT32, sdk_service_enabled, 6)           \
  X(a, CALLBACK, REPEATED, UINT32, sdk_service_installed, 7)         \
  X(a, CALLBACK, OPTIONAL, STRING, device_model, 9)                  \
  X(a, CALLBACK, OPTIONAL, STRING, rarivu_app_id, 10)                \
  X(a, STATIC, OPTIONAL, INT64, field11, 11)                         \
  X(a, CALLBACK, OPTIONAL, STRING, bundle_id, 12)                    \
  X(a, CALLBACK, OPTIONAL, STRING, field13, 13)                      \
  X(a, CALLBACK, OPTIONAL, STRING, install_identifier, 14)           \
  X(a, STATIC, OPTIONAL, MESSAGE, error_info, 15)                    \
  X(a, STATIC, OPTIONAL, UINT32, field16, 16)                        \
  X(a, CALLBACK, REPEATED, MESSAGE, subspec_error_info, 17)          \
  X(a, CALLBACK, OPTIONAL, STRING, library_version_id, 18)           \
  X(a, CALLBACK, OPTIONAL, STRING, sdk_version, 19)                  \
  X(a, STATIC, OPTIONAL, UINT32, sdk_name, 20)                       \
  X(a, STATIC, OPTIONAL, INT32, app_count, 21)                       \
  X(a, CALLBACK, OPTIONAL, STRING, os_version, 22)                   \
  X(a, CALLBACK, OPTIONAL, STRING, field23, 23)                      \
  X(a, CALLBACK, OPTIONAL, STRING, minimum_os_version, 24)           \
  X(a, STATIC, OPTIONAL, BOOL, using_options_from_default_plist, 25) \
  X(a, STATIC, OPTIONAL, BOOL, is_from_app_store, 26)                \
  X(a, STATIC, OPTIONAL, INT32, linked_framework_count, 27)          \
  X(a, CALLBACK, OPTIONAL, STRING, build_tools_version, 28)          \
  X(a, STATIC, OPTIONAL, BOOL, field29, 29)                          \
  X(a, STATIC, OPTIONAL, UINT32, field30, 30)                        \
  X(a, CALLBACK, OPTIONAL, STRING, user_agent, 31)                   \
  X(a, STATIC, OPTIONAL, INT64, field32, 32)                         \
  X(a, STATIC, OPTIONAL, BOOL, app_delegate_proxy_enabled, 33)       \
  X(a, STATIC, OPTIONAL, INT32, field34, 34)                         \
  X(a, STATIC, OPTIONAL, INT32, field35, 35)
#define ICoreConfigurationRecord_CALLBACK pb_default_field_callback
#define ICoreConfigurationRecord_DEFAULT NULL
#define ICoreConfigurationRecord_error_info_MSGTYPE ErrorInfoRecord
#define ICoreConfigurationRecord_subspec_error_info_MSGTYPE ErrorInfoRecord
extern const pb_msgdesc_t ICoreConfigurationRecord_msg;
PB_BIND(ICoreConfigurationRecord, ICoreConfigurationRecord, 2)

}  // namespace

NANO_DEFINE_RECORD_FUNCTIONS(FIRPBErrorInfo, kFIRPBErrorInfoSchema)
NANO_DEFINE_RECORD_FUNCTIONS(CLRPBIosClientInfo, kCLRPBIosClientInfoSchema)
NANO_DEFINE_RECORD_FUNCTIONS(CLRPBClientInfo, kCLRPBClientInfoSchema)
NANO_DEFINE_RECORD_FUNCTIONS(CLRPBLogEvent, kCLRPBLogEventSchema)
NANO_DEFINE_RECORD_FUNCTIONS(CLRPBLogRequest, kCLRPBLogRequestSchema)
NANO_DEFINE_RECORD_FUNCTIONS(FIRPBICoreConfiguration, kFIRPBICoreConfigurationSchema)

namespace {

const uint32_t kErrorInfoTypes[] = {0x22, 0x82, 0x2002};
const uint32_t kErrorInfoNumbers[] = {1, 2, 3};
const char* const kErrorInfoNames[] = {"error_flag", "error_code", "error_domain"};
const uint32_t kIosClientInfoTypes[] = {0x2002, 0x2002, 0x2002, 0x2002,
                                        0x2002, 0x2002, 0x2002, 0x2002};
const uint32_t kIosClientInfoNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8};
const char* const kIosClientInfoNames[] = {
    "field1", "install_identifier", "field3", "os_version", "application_build", "field6", "field7",
    "field8"};
const uint32_t kClientInfoTypes[] = {0x102, 0x2002, 0x2002, 0x4002};
const uint32_t kClientInfoNumbers[] = {1, 6, 7, 4};
const char* const kClientInfoNames[] = {"client_type", "field6", "field7", "ios_client_info"};
const NanoSchema* const kClientInfoSubs[] = {nullptr, nullptr, nullptr, &kCLRPBIosClientInfoSchema};
const uint32_t kLogEventTypes[] = {0x202, 0x202,  0x202,  0x2002, 0x82,   0x82,
                                   0x22,  0x8002, 0x8002, 0x2002, 0x2002, 0x2002,
                                   0x202, 0x8002, 0x2002, 0x102,  0x208,  0x202};
const uint32_t kLogEventNumbers[] = {1, 17, 21, 2,  11, 12, 10, 4,  6,
                                     8, 13, 14, 15, 18, 24, 19, 20, 22};
const char* const kLogEventNames[] = {
    "event_time_ms", "event_uptime_ms", "field21",          "field2",  "field11",   "field12",
    "field10",       "field4",          "source_extension", "field8",  "field13",   "field14",
    "field15",       "field18",         "field24",          "field19", "test_code", "field22"};
const uint32_t kLogRequestTypes[] = {0x202,  0x202,  0x4002, 0x82, 0x2002,
                                     0x2002, 0x4008, 0x8008, 0x102};
const uint32_t kLogRequestNumbers[] = {4, 8, 1, 2, 6, 7, 3, 5, 10};
const char* const kLogRequestNames[] = {
    "request_time_ms", "request_uptime_ms", "client_info",           "log_source", "field6",
    "session_cookie",  "log_event",         "serialized_log_events", "field10"};
const NanoSchema* const kLogRequestSubs[] = {nullptr, nullptr, &kCLRPBClientInfoSchema, nullptr,
                                             nullptr, nullptr, &kCLRPBLogEventSchema,   nullptr,
                                             nullptr};
const uint32_t kICoreConfigurationTypes[] = {
    0x102,  0x102,  0x2002, 0x2002, 0x2002, 0x202,  0x102,  0x2002, 0x108,  0x108,  0x102, 0x4002,
    0x4008, 0x2002, 0x2002, 0x2002, 0x202,  0x2002, 0x2002, 0x2002, 0x2002, 0x2002, 0x22,  0x82,
    0x22,   0x82,   0x2002, 0x22,   0x102,  0x2002, 0x202,  0x22,   0x82,   0x82};
const uint32_t kICoreConfigurationNumbers[] = {16, 1,  2,  18, 19, 3,  4,  5,  6,  7,  20, 15,
                                               17, 9,  22, 10, 11, 12, 13, 23, 24, 14, 25, 21,
                                               26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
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

const NanoSchema kFIRPBErrorInfoSchema = {"ErrorInfo",
                                          3,
                                          kErrorInfoTypes,
                                          kErrorInfoNumbers,
                                          kErrorInfoNames,
                                          nullptr,
                                          &ErrorInfoRecord_msg,
                                          sizeof(ErrorInfoRecord),
                                          &FIRPBErrorInfoInitMessageInfo,
                                          &FIRPBErrorInfoDeallocField,
                                          &FIRPBErrorInfoCopyMessageInfo};

const NanoSchema kCLRPBIosClientInfoSchema = {"IosClientInfo",
                                              8,
                                              kIosClientInfoTypes,
                                              kIosClientInfoNumbers,
                                              kIosClientInfoNames,
                                              nullptr,
                                              &IosClientInfoRecord_msg,
                                              sizeof(IosClientInfoRecord),
                                              &CLRPBIosClientInfoInitMessageInfo,
                                              &CLRPBIosClientInfoDeallocField,
                                              &CLRPBIosClientInfoCopyMessageInfo};

const NanoSchema kCLRPBClientInfoSchema = {"ClientInfo",
                                           4,
                                           kClientInfoTypes,
                                           kClientInfoNumbers,
                                           kClientInfoNames,
                                           kClientInfoSubs,
                                           &ClientInfoRecord_msg,
                                           sizeof(ClientInfoRecord),
                                           &CLRPBClientInfoInitMessageInfo,
                                           &CLRPBClientInfoDeallocField,
                                           &CLRPBClientInfoCopyMessageInfo};

const NanoSchema kCLRPBLogEventSchema = {"LogEvent",
                                         18,
                                         kLogEventTypes,
                                         kLogEventNumbers,
                                         kLogEventNames,
                                         nullptr,
                                         &LogEventRecord_msg,
                                         sizeof(LogEventRecord),
                                         &CLRPBLogEventInitMessageInfo,
                                         &CLRPBLogEventDeallocField,
                                         &CLRPBLogEventCopyMessageInfo};

const NanoSchema kCLRPBLogRequestSchema = {"LogRequest",
                                           9,
                                           kLogRequestTypes,
                                           kLogRequestNumbers,
                                           kLogRequestNames,
                                           kLogRequestSubs,
                                           &LogRequestRecord_msg,
                                           sizeof(LogRequestRecord),
                                           &CLRPBLogRequestInitMessageInfo,
                                           &CLRPBLogRequestDeallocField,
                                           &CLRPBLogRequestCopyMessageInfo};

const NanoSchema kFIRPBICoreConfigurationSchema = {"ICoreConfiguration",
                                                   34,
                                                   kICoreConfigurationTypes,
                                                   kICoreConfigurationNumbers,
                                                   kICoreConfigurationNames,
                                                   kICoreConfigurationSubs,
                                                   &ICoreConfigurationRecord_msg,
                                                   sizeof(ICoreConfigurationRecord),
                                                   &FIRPBICoreConfigurationInitMessageInfo,
                                                   &FIRPBICoreConfigurationDeallocField,
                                                   &FIRPBICoreConfigurationCopyMessageInfo};
