// services::CheckinServer: the local stand-in of the device-provisioning
// check-in endpoint. Clients POST a JSON check-in to "<baseURL>/checkin"; the
// stand-in records it and answers JSON:
//  - a first check-in ("id" 0) gets a new device: "android_id" and
//    "security_token" are signed 64-bit integers above 2^53 (written
//    exactly);
//  - a check-in naming a known device with its right token keeps that
//    device's credentials; a wrong or unknown pair is answered 403 with
//    {"error": "bad credentials"} and no device;
//  - "time_msec" is the stand-in's clock (setTimeMsec, else real time), and
//    the answer carries "digest", "version_info", "device_data_version_info"
//    and a "setting" list.
// Scripted replies (errors, delays, dropped connections, raw bodies) queued
// with enqueueCheckinReply() come first (see HttpStandIn).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "services/http/HttpStandIn.h"

namespace services {

class CheckinServer : public HttpStandIn {
 public:
  static constexpr const char* kCheckinPath = "/checkin";

  CheckinServer() : CheckinServer(Options{}) {}
  explicit CheckinServer(Options options);

  std::string checkinURL() const { return baseURL() + kCheckinPath; }
  void enqueueCheckinReply(ScriptedReply reply) { enqueueReply(kCheckinPath, std::move(reply)); }
  // The "time_msec" of later answers (nullopt: the real clock).
  void setTimeMsec(std::optional<int64_t> msec);
  // Whether the stand-in issued this device ID with this security token.
  bool knowsDevice(const std::string& deviceID, const std::string& securityToken) const;
  size_t deviceCount() const;

 private:
  ScriptedReply answer(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::map<uint64_t, uint64_t> devices_;  // device ID -> security token
  uint64_t nextDevice_ = (uint64_t(1) << 53) + 1;
  uint64_t tokenState_ = 0x9E3779B97F4A7C15ull;
  std::optional<int64_t> timeMsec_;
  uint64_t digestCounter_ = 0;
};

}  // namespace services
