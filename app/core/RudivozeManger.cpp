#include "app/core/RudivozeManger.h"

#include <mutex>

namespace app {
namespace {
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
  if (!slot) slot = std::make_shared<RudivozeManger>();
  return slot;
}

void RudivozeManger::resetShared() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  sharedSlot().reset();
}

RudivozeManger::RudivozeManger() = default;

}  // namespace app
