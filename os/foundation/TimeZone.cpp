/*
 * Answers offsets from GMT, either from a fixed number of seconds or, when a zone holds none, from
 * the C library's local time. One process-wide default sits behind a mutex; while it is empty, the
 * system's zone stands in.
 */
#include "os/foundation/TimeZone.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "os/foundation/Strings.h"

namespace os {

namespace {

std::mutex& defaultMutex() {
  // Never freed, so code that runs during static destruction can still lock it.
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

std::string TimeZone::systemTimeZoneName() {
  const char* tz = std::getenv("TZ");
  if (tz && *tz) return Strings::textFromBytes(tz[0] == ':' ? tz + 1 : tz);
  char buffer[512];
  const ssize_t n = ::readlink("/etc/localtime", buffer, sizeof buffer - 1);
  if (n > 0) {
    // readlink() writes no terminating zero, so the count it returned bounds the text.
    const std::string_view target(buffer, static_cast<size_t>(n));
    const size_t at = target.find("zoneinfo/");
    if (at != std::string_view::npos) return Strings::textFromBytes(target.substr(at + 9));
  }
  return "UTC";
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
  // Rounds down before 1970 too: -0.5 becomes -1, where a plain cast would give 0.
  const time_t t = static_cast<time_t>(std::floor(at.secondsSince1970));
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace os
