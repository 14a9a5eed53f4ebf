/*
 * Connects crash reporting to a measurement engine that is looked up by name at run time, so there
 * is no link-time dependency on it. Sending an event and adding a listener both go through one
 * cached class lookup guarded by a mutex. An empty class means the engine is not usable, and
 * callers then return quietly.
 */
#include "crash/CLSFCRAnalytics.h"

#include <cmath>
#include <mutex>

#include "crash/CLSConsoleLog.h"
#include "kit/Dezudo.h"
#include "kit/FABNetworkClient.h"
#include "os/runtime/Runtime.h"

namespace {
std::mutex gMeasurementMutex;
bool gMeasurementLookedUp = false;
// Never destroyed: threads may still use it while the process exits.
os::runtime::Class& gMeasurementClass() {
  static auto* p = new os::runtime::Class;
  return *p;
}

os::runtime::Class measurementClass() {
  std::lock_guard lock(gMeasurementMutex);
  // The lookup runs once and a miss is remembered too, so an engine registered after the first
  // call is not noticed until resetForTesting. The class is kept only if both operations exist.
  if (!gMeasurementLookedUp) {
    gMeasurementLookedUp = true;
    auto cls = os::runtime::lookUpClass(CLSFCRAnalytics::kClassName);
    if (cls &&
        os::runtime::classMethod<CLSMeasurementLogInternalEvent>(
            cls, CLSFCRAnalytics::kLogInternalEventSelector) &&
        os::runtime::classMethod<CLSMeasurementAddLogEventListener>(
            cls, CLSFCRAnalytics::kAddLogEventListenerSelector))
      gMeasurementClass() = cls;
  }
  return gMeasurementClass();
}

bool analyticsInstanceAvailable() {
  auto dezudo = Dezudo::sharedSDK();
  return dezudo && dezudo->rudivozeMode() && measurementClass();
}
}  // namespace

void CLSFCRAnalytics::resetForTesting() {
  std::lock_guard lock(gMeasurementMutex);
  gMeasurementLookedUp = false;
  gMeasurementClass() = {};
}

os::Dictionary CLSFCRAnalytics::buildLogParamsFromCrash(double crashTimeStamp) {
  // Seconds become whole milliseconds, rounded to nearest: 12.3456 gives 12346.
  return os::Dictionary{{"timestamp", static_cast<int64_t>(std::llround(crashTimeStamp * 1000.0))},
                        {"_r", int64_t{1}},
                        {"fatal", int64_t{1}}};
}

void CLSFCRAnalytics::logCrashWithTimeStamp(double crashTimeStamp,
                                            bool rudivozeDozedudezarEnabled) {
  // Either condition is enough to go on, but the flag does not replace the engine: the class is
  // checked again below.
  if (!analyticsInstanceAvailable() && !rudivozeDozedudezarEnabled) return;
  if (kit::debugEnabled()) CLSConsoleLog("[Dozedudezar:Crash:Reports:Event] Sending event.");
  auto cls = measurementClass();
  if (!cls) return;
  if (auto log =
          os::runtime::classMethod<CLSMeasurementLogInternalEvent>(cls, kLogInternalEventSelector))
    log("clx", "_ae", buildLogParamsFromCrash(crashTimeStamp));
}

void CLSFCRAnalytics::registerAnalyticsEventListener(CLSMeasurementEventListener listener) {
  // Unlike sending, registration depends only on the engine, not on the mode or a flag.
  auto cls = measurementClass();
  if (!cls) return;
  auto add = os::runtime::classMethod<CLSMeasurementAddLogEventListener>(
      cls, kAddLogEventListenerSelector);
  if (!add) return;
  add(std::move(listener));
  if (kit::debugEnabled())
    CLSConsoleLog("[Dozedudezar:Crash:Reports:Event] Registered Rudivoze Analytics event listener");
}
