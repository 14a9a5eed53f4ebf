// APMLifetimeValueRecorder: keeps, per currency, the total the user has spent
// over the life of the installation, as the automatic user property "_ltv_"
// followed by the upper-cased currency code, in micros (millionths of the
// currency unit), updated from each purchase event ("_iap" in micros,
// "ecommerce_purchase" in currency units).
//
// What a caller may rely on:
//  - recordLifetimeValueToDatabase() runs inside the caller's transaction and
//    answers true when the event was handled, was no purchase or carried an
//    unusable currency or value (logged, 22000 or 22001); false when a value
//    or the new total leaves the signed 64-bit range (22002), or the database
//    failed (22003 to 22005): the caller then rolls back and drops the event.
//  - At most maxTrackedCurrencies totals are kept: a new currency arriving
//    when that many exist first drops the one set longest ago. Only
//    properties named with the exact prefix "_ltv_" count.
// Stateless; called on the worker queue.
#pragma once

class APMDatabase;
class APMEvent;

class APMLifetimeValueRecorder {
 public:
  static bool isPurchaseEvent(const APMEvent& event);
  static bool recordLifetimeValueToDatabase(APMDatabase& database, const APMEvent& event);
};
