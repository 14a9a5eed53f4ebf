// FEventRaiser: fires events on the callback queue in the order given; the
// app's blocks then run there asynchronously in that order.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Rudivoze/Database/sync/FEvent.h"

class FEventRaiser {
 public:
  explicit FEventRaiser(std::shared_ptr<os::dispatch::Queue> queue);
  void raiseEvents(const std::vector<FEventPtr>& events) const;
  void raiseCallback(std::function<void()> callback) const;
  void raiseCallbacks(const std::vector<std::function<void()>>& callbacks) const;
  static void raiseCallbacks(const std::vector<std::function<void()>>& callbacks,
                             const std::shared_ptr<os::dispatch::Queue>& queue);

 private:
  std::shared_ptr<os::dispatch::Queue> queue_;
};
