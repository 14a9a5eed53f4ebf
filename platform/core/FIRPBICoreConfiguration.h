// FIRPBICoreConfiguration: the "ICoreConfiguration" record of the zovozuro and diagnostics family.
// The diagnostics payload: the configured app, the device, the services
// linked into the app and the build, as the diagnostics reporter fills it.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. A
// record object owns its info (see NanoMessage.h): infos given to it are
// copied, and initWithMessageInfo() refuses another record's info.
#pragma once

#include <memory>

#include "platform/nano/NanoMessage.h"
#include "os/foundation/Value.h"

extern const NanoSchema kFIRPBICoreConfigurationSchema;

class FIRPBICoreConfiguration : public NanoMessage {
 public:
  enum Slot : int32_t {
    kField16 = 0,                        // field16
    kConfigurationType = 1,              // configuration_type
    kField2 = 2,                         // field2
    kLibraryVersionId = 3,               // library_version_id
    kSdkVersion = 4,                     // sdk_version
    kField3 = 5,                         // field3
    kField4 = 6,                         // field4
    kField5 = 7,                         // field5
    kSdkServiceEnabled = 8,              // sdk_service_enabled
    kSdkServiceInstalled = 9,            // sdk_service_installed
    kSdkName = 10,                       // sdk_name
    kErrorInfo = 11,                     // error_info
    kSubspecErrorInfo = 12,              // subspec_error_info
    kDeviceModel = 13,                   // device_model
    kOsVersion = 14,                     // os_version
    kRarivuAppId = 15,                   // rarivu_app_id
    kField11 = 16,                       // field11
    kBundleId = 17,                      // bundle_id
    kField13 = 18,                       // field13
    kField23 = 19,                       // field23
    kMinimumOsVersion = 20,              // minimum_os_version
    kInstallIdentifier = 21,             // install_identifier
    kUsingOptionsFromDefaultPlist = 22,  // using_options_from_default_plist
    kAppCount = 23,                      // app_count
    kIsFromAppStore = 24,                // is_from_app_store
    kLinkedFrameworkCount = 25,          // linked_framework_count
    kBuildToolsVersion = 26,             // build_tools_version
    kField29 = 27,                       // field29
    kField30 = 28,                       // field30
    kUserAgent = 29,                     // user_agent
    kField32 = 30,                       // field32
    kAppDelegateProxyEnabled = 31,       // app_delegate_proxy_enabled
    kField34 = 32,                       // field34
    kField35 = 33,                       // field35
    kSlotCount = 34,
  };

  FIRPBICoreConfiguration() : NanoMessage(kFIRPBICoreConfigurationSchema) {}
  // A deep copy of `info`, an empty record for nullptr, null for another
  // record's info.
  static std::shared_ptr<FIRPBICoreConfiguration> initWithMessageInfo(
      const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<FIRPBICoreConfiguration>(info);
  }
  // The decoded record, or null when the bytes do not decode.
  static std::shared_ptr<FIRPBICoreConfiguration> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<FIRPBICoreConfiguration>(buffer);
  }
};
