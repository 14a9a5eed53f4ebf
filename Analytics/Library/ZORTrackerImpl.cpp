#include "Analytics/Library/ZORTrackerImpl.h"

#include <optional>

#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORUsageTracker.h"
#include "Analytics/Library/ZORUtil.h"

std::shared_ptr<ZORTrackerImpl> ZORTrackerImpl::trackerWithDispatcher(
    std::shared_ptr<ZORDispatchSender> dispatcher, const std::string& name) {
  if (!dispatcher) {
    ZOR_ERROR("initialization failed: dispatcher is required.");
    return nullptr;
  }
  return std::make_shared<ZORTrackerImpl>(std::move(dispatcher), name);
}

ZORTrackerImpl::ZORTrackerImpl(std::shared_ptr<ZORDispatchSender> dispatcher, std::string name)
    : dispatcher_(std::move(dispatcher)),
      name_(std::move(name)),
      model_(std::make_shared<ZORTrackerModel>(dispatcher_->dataStore())) {}

bool ZORTrackerImpl::allowIDFACollection() const {
  std::lock_guard<std::mutex> lock(mu_);
  return allowIDFACollection_;
}

void ZORTrackerImpl::setAllowIDFACollection(bool allow) {
  std::lock_guard<std::mutex> lock(mu_);
  allowIDFACollection_ = allow;
  model_->setAllowIDFACollection(allow);
}

double ZORTrackerImpl::trackingCredits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trackingCredits_;
}
void ZORTrackerImpl::setTrackingCredits(double credits) {
  std::lock_guard<std::mutex> lock(mu_);
  trackingCredits_ = credits;
}
double ZORTrackerImpl::lastTrackTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastTrackTime_;
}
void ZORTrackerImpl::setLastTrackTime(double secondsSinceReferenceDate) {
  std::lock_guard<std::mutex> lock(mu_);
  lastTrackTime_ = secondsSinceReferenceDate;
}
std::shared_ptr<ZORTrackerModel> ZORTrackerImpl::model() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_;
}

void ZORTrackerImpl::zor_set(const std::string& key, const os::Value& value) {
  // A value with no text on the wire is said here, at the call, and kept as
  // the explicit null.
  os::Value accepted = ZORUtil::acceptParameterValue(key, value);
  std::lock_guard<std::mutex> lock(mu_);
  model_->setObject(accepted, key);
}

void ZORTrackerImpl::zor_set(const os::Dictionary& values) {
  for (const auto& [key, value] : values) zor_set(key, value);
}

std::optional<std::string> ZORTrackerImpl::zor_get(const std::string& key) {
  // A value the model works out may wait for the hit store (on the tracker
  // thread): it is asked of a copy, without the lock.
  std::shared_ptr<ZORTrackerModel> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot = model_->copy();
  }
  os::Value v = snapshot->objectForKeyedSubscript(key);
  if (!v.isString()) return std::nullopt;
  return *v.getString();
}

void ZORTrackerImpl::set(const std::string& key, const os::Value& value) {
  ZORUsageTracker::trackAction("set:value:");
  zor_set(key, value);
}

std::optional<std::string> ZORTrackerImpl::get(const std::string& key) {
  ZORUsageTracker::trackAction("get:");
  return zor_get(key);
}

void ZORTrackerImpl::send(const os::Dictionary& parameters) {
  ZORUsageTracker::trackAction("send:");
  zor_send(parameters);
}

bool ZORTrackerImpl::shouldRateLimit() {
  std::lock_guard<std::mutex> lock(mu_);
  return shouldRateLimitLocked();
}

bool ZORTrackerImpl::shouldRateLimitLocked() {
  const double now = os::Date::now().secondsSince1970 - os::kReferenceDateSince1970;
  if (lastTrackTime_ != 0.0 && trackingCredits_ < 60.0) {
    const double elapsed = now - lastTrackTime_;
    if (elapsed > 0.0) {
      trackingCredits_ += elapsed * 0.5;
      if (trackingCredits_ > 60.0) trackingCredits_ = 60.0;
    }
  }
  lastTrackTime_ = now;
  if (trackingCredits_ >= 1.0) {
    trackingCredits_ -= 1.0;
    return false;
  }
  return true;
}

void ZORTrackerImpl::zor_send(const os::Dictionary& parameters) {
  auto t = parameters.find("&t");
  const os::Value* given = t != parameters.end() && !t->second.isNull() ? &t->second : nullptr;
  const bool hasType = given && given->isString() && !given->getString()->empty();
  // A hit type that is there but is no string is the hit's own: it is not
  // missing, and it names no screen.
  const bool ownType = hasType || (given && !given->isString());
  if (!ownType) ZOR_WARNING("Bad or missing hit type.");
  // Values with no text on the wire are said here, at the call, and go on
  // as the explicit null (a hit type among them too: it stays the hit's own,
  // so the tracker's permanent type does not stand in for it).
  std::optional<os::Dictionary> accepted;
  for (const auto& [key, value] : parameters) {
    if (ZORUtil::isSendableParameterValue(value)) continue;
    accepted = parameters;
    ZORUtil::acceptParameterValues(*accepted);
    break;
  }
  const std::string type = hasType ? *given->getString() : std::string();
  bool throttled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    throttled = type != "transaction" && type != "item" && shouldRateLimitLocked();
  }
  if (throttled) {
    ZOR_INFO("Excessive tracking detected and throttled.");
    return;
  }
  const std::string usage = ZORUsageTracker::getUsageSequence();
  std::shared_ptr<ZORTrackerModel> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    os::Value hitType = ownType ? *given : model_->objectForKeyedSubscript("&t");
    if (hitType.isNull() || (hitType.isString() && (*hitType.getString() == "appview" ||
                                                    *hitType.getString() == "screenview"))) {
      model_->willSendScreenView();
    }
    model_->setObject(os::Value(usage), "&_u");
    copy = model_->copyWithOverride(accepted ? *accepted : parameters);
  }
  dispatcher_->queueModel(copy);  // which drops it while opted out
}
