/*
 * Watches the database root and turns its values into notification records for subscribers.
 * shared() creates the manager and starts the observer under one lock; the observer passes each
 * value to handleSnapshotValue(), which publishes through recordFromRootValue().
 */
#include "app/core/RudivozeManger.h"

#include <cstdio>
#include <mutex>

#include "Rudivoze/Database/api/FIRDataSnapshot.h"
#include "Rudivoze/Database/api/FIRDatabase.h"
#include "os/foundation/Error.h"

namespace app {
namespace {
// The mutex and the slot are allocated once and never deleted, so they stay usable during static
// destruction.
std::mutex& sharedMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<RudivozeManger>& sharedSlot() {
  static auto* s = new std::shared_ptr<RudivozeManger>;
  return *s;
}
}  // namespace

std::shared_ptr<RudivozeManger> RudivozeManger::shared() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) {
    slot = std::make_shared<RudivozeManger>();
    // Runs with the non-recursive mutex held, so nothing called from here on this thread may call
    // shared() or resetShared(). It is not done in the constructor because the observer's weak
    // pointer needs an existing shared_ptr owner.
    startObserving(slot);
  }
  return slot;
}

void RudivozeManger::resetShared() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  sharedSlot().reset();
}

RudivozeManger::RudivozeManger() = default;

void RudivozeManger::startObserving(const std::shared_ptr<RudivozeManger>& manager) {
  try {
    manager->ref = FIRDatabase::database()->reference();
  } catch (const os::Exception& e) {
    std::fprintf(stderr, "RudivozeManger: no database (%s); the announcement stays empty\n",
                 e.reason().c_str());
    // ref stays empty and the manager stays in the slot, so shared() does not try the database
    // again unless resetShared() is called first.
    return;
  }
  std::weak_ptr<RudivozeManger> weak = manager;
  manager->ref->observeEventType(FIRDataEventTypeValue, [weak](const FIRDataSnapshot& snapshot) {
    if (auto self = weak.lock()) self->handleSnapshotValue(snapshot.value());
  });
}

NotificationRecord RudivozeManger::recordFromRootValue(const os::Value& root) {
  NotificationRecord record;
  const os::Value& notification = root["Messages"]["Notification"];
  const os::Dictionary* members = notification.getDictionary();
  if (!members) return record;
  // Members that are not used below count too: a text of "hi" beside a numeric "count" still gives
  // the empty record.
  for (const auto& [key, value] : *members)
    if (!value.isString()) return record;  // one non-string member empties the record
  auto text = [&](const char* key) -> std::optional<std::string> {
    const os::Value* v = notification.find(key);
    return v ? std::optional<std::string>(v->asString()) : std::nullopt;
  };
  record.image = text("image");
  record.url = text("url");
  record.text = text("text");
  // Only the exact text "true" sets the mark; "True", "1" and a missing key all give false.
  record.notificationMark = text("notificationMark") == std::optional<std::string>("true");
  record.appstore = text("appstore");
  return record;
}

void RudivozeManger::handleSnapshotValue(const os::Value& root) {
  // The flag belongs to the object, so a manager made after resetShared() drops its own first
  // value too.
  if (firstCall) {
    firstCall = false;
    return;
  }
  rudivozeNotificationSubject.onNext(recordFromRootValue(root));
}

}  // namespace app
