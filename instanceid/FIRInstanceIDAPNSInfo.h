// FIRInstanceIDAPNSInfo: the APNs device token and push environment a
// registration token was made with. Archivable (keys "device_token",
// "sandbox"); immutable.
#pragma once

#include <memory>
#include <optional>

#include "os/foundation/Value.h"

class FIRInstanceIDAPNSInfo {
 public:
  FIRInstanceIDAPNSInfo(os::Data deviceToken, bool isSandbox)
      : deviceToken_(std::move(deviceToken)), isSandbox_(isSandbox) {}
  // From token options: "apns_token" bytes and "apns_sandbox" a number or
  // boolean; nullptr otherwise.
  static std::shared_ptr<FIRInstanceIDAPNSInfo> initWithTokenOptionsDictionary(
      const os::Dictionary& options);

  os::Data archivedData() const;
  // nullptr for a damaged archive or a "device_token" that is not bytes.
  static std::shared_ptr<FIRInstanceIDAPNSInfo> fromArchivedData(const os::Data& archive);

  bool isEqualToAPNSInfo(const std::shared_ptr<const FIRInstanceIDAPNSInfo>& other) const;
  const os::Data& deviceToken() const { return deviceToken_; }
  bool isSandbox() const { return isSandbox_; }

 private:
  os::Data deviceToken_;
  bool isSandbox_ = false;
};
using FIRInstanceIDAPNSInfoPtr = std::shared_ptr<FIRInstanceIDAPNSInfo>;
