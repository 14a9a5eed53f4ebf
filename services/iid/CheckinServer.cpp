/*
 * Answers JSON check-ins by issuing device credentials or verifying the pair a client sends back.
 * The constructor routes the check-in path to answer(), which validates the body, then works on
 * the device map, clock override and counters under one mutex, the same one the setter and queries
 * take.
 */
#include "services/iid/CheckinServer.h"

#include <chrono>

#include "os/foundation/JSON.h"

namespace services {

CheckinServer::CheckinServer(Options options) : HttpStandIn(std::move(options)) {
  setResponder(kCheckinPath, [this](const RecordedRequest& r) { return answer(r); });
}

void CheckinServer::setTimeMsec(std::optional<int64_t> msec) {
  std::lock_guard lock(mu_);
  timeMsec_ = msec;
}

// Compares decimal text, so "007" does not match device 7, and text that is no number gives false
// instead of a parse error.
bool CheckinServer::knowsDevice(const std::string& deviceID,
                                const std::string& securityToken) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, token] : devices_) {
    if (std::to_string(id) == deviceID && std::to_string(token) == securityToken) return true;
  }
  return false;
}

size_t CheckinServer::deviceCount() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

ScriptedReply CheckinServer::answer(const RecordedRequest& request) {
  os::ErrorPtr error;
  os::Value body = os::JSON::parse(request.body, {}, &error);
  if (error || !body.isDictionary() || request.method != "POST") {
    return ScriptedReply::withStatus(400, R"({"error":"bad request"})")
        .header("Content-Type", "application/json");
  }
  // A negative Integer is refused because it would turn into a huge unsigned number. A string such
  // as "0" is refused too, which ends in a 400.
  auto asU64 = [](const os::Value& v) -> std::optional<uint64_t> {
    if (!v.isInteger()) return std::nullopt;
    if (v.type() == os::Value::Type::Integer && v.asInt64() < 0) return std::nullopt;
    return v.asUInt64();
  };
  auto id = asU64(body["id"]);
  auto token = asU64(body["security_token"]);
  if (!id || !token) {
    return ScriptedReply::withStatus(400, R"({"error":"bad request"})")
        .header("Content-Type", "application/json");
  }
  std::lock_guard lock(mu_);
  uint64_t device = *id, secret = *token;
  // For id 0 the sent token must be an integer, but its value is ignored.
  if (device == 0) {
    device = nextDevice_;
    // The first two devices are 9007199254740993 and 9007199254741000. A double cannot hold the
    // first, so a client that rounds it comes back with an unknown ID and gets 403.
    nextDevice_ += 7;
    // A splitmix step: distinct, large (above 2^53) secrets per device,
    // inside the signed 64-bit range the client sends them back in.
    tokenState_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = tokenState_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // Clearing bit 63 and setting bit 62 keeps the secret between 2^62 and 2^63 - 1.
    secret = ((z ^ (z >> 31)) & uint64_t(INT64_MAX)) | (uint64_t(1) << 62);
    devices_[device] = secret;
  } else {
    auto known = devices_.find(device);
    if (known == devices_.end() || known->second != secret) {
      return ScriptedReply::withStatus(403, R"({"error":"bad credentials"})")
          .header("Content-Type", "application/json");
    }
  }
  int64_t now = timeMsec_ ? *timeMsec_
                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // Refused check-ins return earlier, so only successful ones advance the digest number.
  ++digestCounter_;
  os::Dictionary reply{
      {"stats_ok", os::Value(true)},
      {"android_id", os::Value(device)},
      {"security_token", os::Value(secret)},
      {"time_msec", os::Value(now)},
      {"digest", os::Value("digest-" + std::to_string(digestCounter_))},
      {"version_info", os::Value("vi-" + std::to_string(device % 1000))},
      {"device_data_version_info", os::Value("ddv-1")},
      {"setting", os::Value(os::Array{os::Value(os::Dictionary{
                      {"name", os::Value("gms_max_tokens")}, {"value", os::Value("100")}})})}};
  return ScriptedReply::withStatus(200, os::JSON::write(os::Value(reply)))
      .header("Content-Type", "application/json");
}

}  // namespace services
