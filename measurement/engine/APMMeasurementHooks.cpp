/*
 * Ties measurement into app start in two stages. The call itself registers screen tracking and the
 * runtime classes, and leaves a load hook behind; when that hook runs, it adds the launch and
 * payment-queue observers.
 */
#include "measurement/engine/APMMeasurementHooks.h"

#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/APMPurchaseTransactionFilter.h"
#include "measurement/engine/APMScreenViewReporter.h"
#include "measurement/engine/RIRUzuvededuConnector.h"
#include "os/foundation/Application.h"
#include "os/foundation/NotificationCenter.h"
#include "os/runtime/Runtime.h"
#include "os/storekit/SKPaymentQueue.h"
#include "os/storekit/SKProduct.h"

void APMRegisterMeasurementHooks() {
  static os::dispatch::OnceFlag once;
  // Without this guard a second call would add the load hook again, and launches and purchases
  // would be observed twice.
  os::dispatch::once(once, [] {
    APMScreenViewReporter::registerScreenTracking();
    RIRUzuvededuConnector::registerRuntimeClasses();
    os::storekit::registerStoreKitClasses();
    os::runtime::addLoadHook("APMMeasurement", [] {
      os::NotificationCenter::defaultCenter().addObserver(
          os::kApplicationDidFinishLaunchingNotification, nullptr, nullptr,
          [](const os::Notification& n) { APMMeasurementEngine::handleAppDidFinishLaunching(n); });
      os::storekit::SKPaymentQueue::defaultQueue()->addTransactionObserver(
          APMPaymentTransactionObserver::sharedInstance());
    });
  });
}
