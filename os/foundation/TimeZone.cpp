#include "os/foundation/TimeZone.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace os {

namespace {

std::mutex& defaultMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::optional<TimeZone>& defaultZone() {
  static auto* zone = new std::optional<TimeZone>;
  return *zone;
}

}  // namespace

TimeZone TimeZone::forSecondsFromGMT(int seconds) {
  TimeZone z;
  z.fixedSeconds_ = seconds;
  return z;
}

TimeZone TimeZone::systemTimeZone() {
  return TimeZone();
}

TimeZone TimeZone::localTimeZone() {
  std::lock_guard lock(defaultMutex());
  return defaultZone().value_or(TimeZone());
}

void TimeZone::setDefaultTimeZone(std::optional<TimeZone> zone) {
  std::lock_guard lock(defaultMutex());
  defaultZone() = zone;
}

int TimeZone::secondsFromGMT(Date at) const {
  if (fixedSeconds_) return *fixedSeconds_;
  const time_t t = static_cast<time_t>(std::floor(at.secondsSince1970));
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace os
