/*
 * Keeps one process-wide interception in a mutex-guarded slot; the getter returns a shared copy,
 * so a caller's interception stays alive even if another is installed while it is in use.
 */
#include "os/foundation/AppDelegateInterception.h"

#include <mutex>

namespace os {
namespace {

struct InterceptionSlot {
  std::mutex mu;
  std::shared_ptr<const AppDelegateInterception> value;
};

InterceptionSlot& interceptionSlot() {
  static auto* slot = new InterceptionSlot;
  return *slot;
}

}  // namespace

void installAppDelegateInterception(std::shared_ptr<const AppDelegateInterception> interception) {
  auto& slot = interceptionSlot();
  std::lock_guard lock(slot.mu);
  slot.value = std::move(interception);
}

std::shared_ptr<const AppDelegateInterception> appDelegateInterception() {
  auto& slot = interceptionSlot();
  std::lock_guard lock(slot.mu);
  return slot.value;
}

}  // namespace os
