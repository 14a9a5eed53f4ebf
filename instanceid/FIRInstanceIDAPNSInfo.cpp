/*
 * Turns an APNs device token and its sandbox flag into an archive and back, and builds the same
 * pair from token options. Both ways in check the type of the token and answer nullptr rather than
 * a half-filled object. Comparison uses the two values alone, so a pair read from an archive can
 * equal one made from options.
 */
#include "instanceid/FIRInstanceIDAPNSInfo.h"

#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/KeyedArchiver.h"

std::shared_ptr<FIRInstanceIDAPNSInfo> FIRInstanceIDAPNSInfo::initWithTokenOptionsDictionary(
    const os::Dictionary& options) {
  auto token = options.find(kFIRInstanceIDTokenOptionsAPNSKey);
  auto sandbox = options.find(kFIRInstanceIDTokenOptionsAPNSIsSandboxKey);
  if (token == options.end() || !token->second.isData()) return nullptr;
  // A missing or mistyped flag refuses the options here, whereas fromArchivedData() falls back to
  // a default.
  if (sandbox == options.end() || !(sandbox->second.isNumber() || sandbox->second.isBool())) {
    return nullptr;
  }
  return std::make_shared<FIRInstanceIDAPNSInfo>(*token->second.getData(),
                                                 sandbox->second.asBool(false));
}

os::Data FIRInstanceIDAPNSInfo::archivedData() const {
  return os::KeyedArchiver::archivedData(
      {"FIRInstanceIDAPNSInfo",
       {{"device_token", os::Value(deviceToken_)}, {"sandbox", os::Value(isSandbox_)}}});
}

std::shared_ptr<FIRInstanceIDAPNSInfo> FIRInstanceIDAPNSInfo::fromArchivedData(
    const os::Data& archive) {
  auto object = os::KeyedUnarchiver::unarchive(archive);
  if (!object) return nullptr;
  auto token = object->values.find("device_token");
  if (token == object->values.end() || !token->second.isData()) return nullptr;
  auto sandbox = object->values.find("sandbox");
  // An archive without the flag still loads, as not sandbox.
  bool isSandbox = sandbox != object->values.end() && sandbox->second.asBool(false);
  return std::make_shared<FIRInstanceIDAPNSInfo>(*token->second.getData(), isSandbox);
}

bool FIRInstanceIDAPNSInfo::isEqualToAPNSInfo(
    const std::shared_ptr<const FIRInstanceIDAPNSInfo>& other) const {
  if (!other) return false;
  if (other.get() == this) return true;
  return deviceToken_ == other->deviceToken_ && isSandbox_ == other->isSandbox_;
}
