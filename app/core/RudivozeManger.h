// RudivozeManger: the one holder of the operators' announcement (the
// notification record) for the alarm list and the settings screen.
//
// What a caller may rely on:
//  - shared() is made once, on first use, and kept for the process.
//  - rudivozeNotificationSubject gives each subscriber the latest record at
//    once, then every new record; it starts with the empty record (no image,
//    no link, no text, not marked, no store link).
//  - The manager observes the value of the default database's root for as
//    long as the process lives. The first value delivered after creation is
//    not published; every later one is, as the record at
//    "Messages"/"Notification" (the empty record when that part of the tree
//    is missing, not an object of strings, or malformed).
//  - Made before the platform core is configured (or without the database
//    client registered), it logs that and publishes nothing but the empty
//    record; tests may send records on the subject themselves.
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/api/FIRDatabaseReference.h"
#include "os/foundation/Value.h"
#include "os/rx/Rx.h"

namespace app {

struct NotificationRecord {
  std::optional<std::string> image;
  std::optional<std::string> url;
  std::optional<std::string> text;
  bool notificationMark = false;
  std::optional<std::string> appstore;
  bool operator==(const NotificationRecord&) const = default;
};

class RudivozeManger {
 public:
  static std::shared_ptr<RudivozeManger> shared();
  // Tests: the next shared() makes a new one.
  static void resetShared();

  RudivozeManger();

  // The record at "Messages"/"Notification" of a root value.
  static NotificationRecord recordFromRootValue(const os::Value& root);
  // One value event: the first is dropped, later ones are published.
  void handleSnapshotValue(const os::Value& root);

  std::optional<FIRDatabaseReference> ref;
  os::rx::DisposeBag disposeBag;
  bool firstCall = true;
  os::rx::BehaviorSubject<NotificationRecord> rudivozeNotificationSubject{NotificationRecord{}};

 private:
  // Observes the root of the default database, holding the manager weakly.
  static void startObserving(const std::shared_ptr<RudivozeManger>& manager);
};

}  // namespace app
