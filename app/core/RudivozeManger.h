// RudivozeManger: the one holder of the operators' announcement (the
// notification record) for the alarm list and the settings screen.
//
// What a caller may rely on:
//  - shared() is made once, on first use, and kept for the process.
//  - rudivozeNotificationSubject gives each subscriber the latest record at
//    once, then every new record; it starts with the empty record (no image,
//    no link, no text, not marked, no store link).
//  - Nothing fills it from the database yet: until the database client is
//    connected, subscribers only ever see the empty record (tests may send
//    records on the subject themselves).
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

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

  os::rx::DisposeBag disposeBag;
  bool firstCall = true;
  os::rx::BehaviorSubject<NotificationRecord> rudivozeNotificationSubject{NotificationRecord{}};
};

}  // namespace app
