// APMPBMeasurementBundle: the "MeasurementBundle" message of the measurement engine's upload batch.
// One stored or uploaded bundle: the app and device description, the
// bundle's events, the user properties at bundling time and the audience
// results. Slot order differs from tag order (tag 26 sits in slot 6, tag 27 in
// slot 20); fields go on the wire in tag order.
//
// Fields are read and written by slot through the field-access runtime
// (platform/nano/NanoRuntime.h); the slots are the enumerators below. Making,
// copying, decoding and encoding: see APMPBMessage.h.
#pragma once

#include "measurement/store/APMPBMessage.h"

extern const NanoSchema kAPMPBMeasurementBundleSchema;

class APMPBMeasurementBundle : public APMPBMessage<APMPBMeasurementBundle> {
 public:
  enum Slot : int32_t {
    kProtocolVersion = 0,                     // protocol_version, tag 1
    kEvents = 1,                              // events, tag 2, repeated
    kUserAttributes = 2,                      // user_attributes, tag 3, repeated
    kUploadTimestampMillis = 3,               // upload_timestamp_millis, tag 4
    kStartTimestampMillis = 4,                // start_timestamp_millis, tag 5
    kEndTimestampMillis = 5,                  // end_timestamp_millis, tag 6
    kPreviousBundleStartTimestampMillis = 6,  // previous_bundle_start_timestamp_millis, tag 26
    kPreviousBundleEndTimestampMillis = 7,    // previous_bundle_end_timestamp_millis, tag 7
    kPlatform = 8,                            // platform, tag 8
    kOsVersion = 9,                           // os_version, tag 9
    kDeviceModel = 10,                        // device_model, tag 10
    kUserDefaultLanguage = 11,                // user_default_language, tag 11
    kTimeZoneOffsetMinutes = 12,              // time_zone_offset_minutes, tag 12
    kInstallSource = 13,                      // install_source, tag 13
    kAppId = 14,                              // app_id, tag 14
    kField15 = 15,                            // field_15, tag 15
    kAppVersion = 16,                         // app_version, tag 16
    kLibraryVersion = 17,                     // library_version, tag 17
    kUploadLibraryVersion = 18,               // upload_library_version, tag 18
    kResettableDeviceId = 19,                 // resettable_device_id, tag 19
    kVendorDeviceId = 20,                     // vendor_device_id, tag 27
    kLimitedAdTracking = 21,                  // limited_ad_tracking, tag 20
    kAppInstanceId = 22,                      // app_instance_id, tag 21
    kField22 = 23,                            // field_22, tag 22
    kBundleIndex = 24,                        // bundle_index, tag 23
    kMonitoringData = 25,                     // monitoring_data, tag 24
    kVizAppId = 26,                           // viz_app_id, tag 25
    kField28 = 27,                            // field_28, tag 28
    kAudienceEvaluationResults = 28,          // audience_evaluation_results, tag 29, repeated
    kInstanceId = 29,                         // instance_id, tag 30
    kAppVersionMajor = 30,                    // app_version_major, tag 31
    kAppVersionMinor = 31,                    // app_version_minor, tag 32
    kAppVersionRelease = 32,                  // app_version_release, tag 33
    kField34 = 33,                            // field_34, tag 34
    kConfigVersion = 34,                      // config_version, tag 35
    kRetryCount = 35,                         // retry_count, tag 39
    kRudidAppId = 36,                         // rudid_app_id, tag 41
    kExperimentIds = 37,                      // experiment_ids, tag 45, repeated
    kChecksum = 38,                           // checksum, tag 47
    kSlotCount = 39,
  };

  APMPBMeasurementBundle() : APMPBMessage(kAPMPBMeasurementBundleSchema) {}
};
