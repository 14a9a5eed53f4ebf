// The facade's entry for links the app is opened with while it runs.
#include <mutex>

#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/runtime/APMAEU.h"

namespace {

// Read and written on the facade's serial queue only.
std::function<void(const std::string&)>& openURLListener() {
  // Allocated once and never freed, so a block still running on the serial queue while the process
  // exits finds a live object.
  static std::function<void(const std::string&)>& listener =
      *new std::function<void(const std::string&)>();
  return listener;
}

}  // namespace

void APMAnalytics::handleOpenURL(const std::string& url) {
  if (!APMAEU::isOSSupported()) return;
  const double now = os::dispatch::now();
  dispatchAsyncOnSerialQueue([url, now] {
    if (auto engine = APMMeasurementEngine::engine()) engine->handleNonFirstOpenEventURL(url, now);
    // The listener runs after the engine's part and does not depend on it: with no engine the link
    // still reaches the listener.
    if (auto& listener = openURLListener()) listener(url);
  });
}

void APMAnalytics::handleUserActivity(const GULUserActivity& activity) {
  if (!APMAEU::isOSSupported()) return;
  const double now = os::dispatch::now();
  dispatchAsyncOnSerialQueue([activity, now] {
    auto url = APMMeasurementEngine::deepLinkFromUserActivity(activity);
    if (!url || url->empty()) return;
    if (auto engine = APMMeasurementEngine::engine()) engine->handleNonFirstOpenEventURL(*url, now);
  });
}

void APMAnalytics::setOpenURLListener(std::function<void(const std::string&)> listener) {
  // Since the replacement is queued too, a listener that sets another one from inside its own call
  // is not overwritten while it runs. An empty function turns listening off.
  dispatchAsyncOnSerialQueue(
      [listener = std::move(listener)]() mutable { openURLListener() = std::move(listener); });
}
