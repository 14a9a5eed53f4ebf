/*
 * Gathers device model, system version, language and time zone from the layers below. The model is
 * read once per process and kept, even when the read failed; the other three are asked for again
 * on each call, so they can follow a change in their source. A missing model or language is
 * logged.
 */
#include "measurement/runtime/APMEnvironmentInfo.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMMonitor.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/TimeZone.h"
#include "os/foundation/UserDefaults.h"

namespace {

// Only the first list entry is considered; if it is empty or not a string, the locale is used and
// later entries are not tried.
std::optional<std::string> firstPreferredLanguage() {
  if (auto languages = os::UserDefaults::standard()->arrayForKey("AppleLanguages")) {
    if (!languages->empty() && (*languages)[0].isString() &&
        !(*languages)[0].getString()->empty()) {
      return *(*languages)[0].getString();
    }
  }
  // Else the process's locale ("de_CH" gives "de-CH").
  auto code = os::ProcessInfo::localeIdentifier();
  if (!code) return std::nullopt;
  for (char& c : *code) {
    if (c == '_') c = '-';
  }
  return code;
}

}  // namespace

std::shared_ptr<APMEnvironmentInfo> APMEnvironmentInfo::sharedInstance() {
  static const std::shared_ptr<APMEnvironmentInfo>* shared =
      new std::shared_ptr<APMEnvironmentInfo>(std::make_shared<APMEnvironmentInfo>());
  return *shared;
}

std::optional<std::string> APMEnvironmentInfo::deviceModel() {
  static std::once_flag once;
  static std::optional<std::string>* model = new std::optional<std::string>;
  std::call_once(once, [] {
    // Cleared so that the logged reason cannot be left over from an earlier call.
    errno = 0;
    *model = APMAEU::deviceModel();
    if (!*model || (*model)->empty()) {
      // Saved before the logging calls, which may change errno.
      const int error = errno;
      APMMonitor::shared()->logWithLevel(1, 14000, "Failed to get device model",
                                         std::string(std::strerror(error)));
    }
  });
  return *model;
}

std::string APMEnvironmentInfo::deviceOSVersion() const {
  return APMAEU::systemVersion();
}

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguage() const {
  auto language = firstPreferredLanguage();
  if (!language) {
    APMMonitor::shared()->logWithLevel(1, 14001, "Failed to get preferred language");
    return std::nullopt;
  }
  // tolower is undefined for negative values, hence the unsigned cast. "de-CH" becomes "de-ch".
  for (char& c : *language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return language;
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes() const {
  const int seconds = os::TimeZone::localTimeZone().secondsFromGMT();
  // The cast drops the fraction towards zero: 19800 seconds give 330, and -90 give -1.
  return static_cast<int32_t>(seconds / 60.0);
}
