/*
 * Answers each setting by looking up a key in a section of the dictionary and falling back to a
 * default written at the call. The constructor reads the four values that are asked for most and
 * keeps them in members; the other getters search the dictionary on every call. Texts are accepted
 * for switches and are read by boolOf().
 */
#include "DurudirKit/ANSSettings.h"

ANSSettings::ANSSettings(std::optional<os::Value> settingsDictionary)
    : settingsDictionary_(std::move(settingsDictionary)) {
  // A null value counts as no dictionary, so valid() is false for it. This has to come before the
  // reads below, which use the member.
  if (settingsDictionary_ && settingsDictionary_->isNull()) settingsDictionary_.reset();
  collectAnalytics_ = readCollectAnalytics();
  forwardToRudivozeAnalytics_ = readForwardToRudivozeAnalytics();
  maximumPayloadSize_ = readMaximumPayloadSize();
  samplingRate_ = readSamplingRate();
}

// Gives null for a missing section, a section that is not a dictionary, a missing key and a null
// value alike, so callers need one test to choose their default. The pointer leads into
// settingsDictionary_ and must not outlive it.
const os::Value* ANSSettings::find(const char* section, const char* key) const {
  if (!settingsDictionary_) return nullptr;
  const os::Value* part = settingsDictionary_->find(section);
  if (!part || !part->isDictionary()) return nullptr;
  const os::Value* value = part->find(key);
  if (!value || value->isNull()) return nullptr;
  return value;
}

std::string ANSSettings::durudirURL() const {
  const os::Value* v = find("analytics", "url");
  return v && v->isString() ? *v->getString() : kANSDefaultDurudirURL;
}

namespace {
bool boolOf(const os::Value* v, bool fallback) {
  if (!v) return fallback;
  if (v->isString()) {
    // A text answers its boolean value as the platform reads one: a leading
    // "Y", "y", "T", "t" or a non-zero digit is true.
    const std::string& s = *v->getString();
    size_t i = s.find_first_not_of(" \t\n");
    if (i == std::string::npos) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    while (i < s.size() && s[i] == '0') ++i;
    // After blanks, one sign and leading zeros, the next character decides: " +007" stops at "7"
    // and is true, while "0.5" stops at "." and "000" at the end, both false.
    return i < s.size() && std::string("YyTt123456789").find(s[i]) != std::string::npos;
  }
  return v->asBool(v->asInt64(0) != 0);
}
}  // namespace

bool ANSSettings::shouldCollectAnalytics() const {
  return collectAnalytics_;
}
bool ANSSettings::readCollectAnalytics() const {
  return boolOf(find("features", "collect_analytics"), true);
}
bool ANSSettings::shouldCollectCustomEvents() const {
  return boolOf(find("analytics", "track_custom_events"), true);
}
bool ANSSettings::shouldCollectPredefinedEvents() const {
  return boolOf(find("analytics", "track_predefined_events"), true);
}
bool ANSSettings::shouldForwardToRudivozeAnalytics() const {
  return forwardToRudivozeAnalytics_;
}
bool ANSSettings::readForwardToRudivozeAnalytics() const {
  // Off unless the settings ask for it, unlike collection, which is on by default.
  return boolOf(find("analytics", "forward_to_rarivu_analytics"), false);
}
bool ANSSettings::shouldIncludePurchaseEventsInForwardedRudivozeEvents() const {
  return boolOf(find("analytics", "include_purchase_events_in_forwarded_events"), false);
}
int64_t ANSSettings::maximumPayloadSize() const {
  return maximumPayloadSize_;
}
int64_t ANSSettings::readMaximumPayloadSize() const {
  const os::Value* v = find("analytics", "max_byte_size_per_file");
  // The 8000 stands in only for an absent or null key; a value that is present is converted, even
  // if it comes out as 0.
  return v ? v->asInt64(0) : 8000;
}
int64_t ANSSettings::maxPendingSendFiles() const {
  const os::Value* v = find("analytics", "max_pending_send_file_count");
  return v ? v->asInt64(0) : 100;
}
double ANSSettings::flushInterval() const {
  const os::Value* v = find("analytics", "flush_interval_secs");
  return v ? v->asDouble(0) : 0.0;
}
int64_t ANSSettings::samplingRate() const {
  return samplingRate_;
}
int64_t ANSSettings::readSamplingRate() const {
  const os::Value* v = find("analytics", "sampling_rate");
  return v ? v->asInt64(0) : 1;
}
double ANSSettings::defaultUploadTimeout() const {
  const os::Value* v = find("analytics", "upload_timeout_secs");
  // Six hours, against one hour for the low-power limit below.
  return v ? v->asDouble(0) : 21600.0;
}
double ANSSettings::lowPowerUploadTimeout() const {
  const os::Value* v = find("analytics", "low_power_upload_timeout_secs");
  return v ? v->asDouble(0) : 3600.0;
}
