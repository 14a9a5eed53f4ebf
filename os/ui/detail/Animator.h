// Internal: the clock side of animations and the open UIView animation block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/ui/CAAnimation.h"

namespace os::ui {
class CALayer;
class UIImage;
}

namespace os::ui::detail {

inline constexpr uint64_t kFrameNanos = 16666667;  // one frame at 60 Hz

uint64_t nowNanos();
// Runs `fn` on the main run loop `delayNanos` from now (a one-shot timer on
// the os/dispatch clock). Invalidate the timer to cancel.
std::shared_ptr<os::dispatch::Timer> scheduleAfter(uint64_t delayNanos, std::function<void()> fn);
// Runs `fn` on the next pass of the main run loop.
void performSoon(std::function<void()> fn);

struct AnimationRecord {
  std::weak_ptr<CALayer> layer;
  std::string keyPath;
  AnimValue from;
};

struct AnimationTransaction {
  double duration = 0.25;
  double delay = 0;
  CAMediaTimingFunctionPtr timing;
  bool disabled = false;  // performWithoutAnimation
  std::vector<AnimationRecord> records;
};

// The innermost open UIView animation block, or nullptr.
AnimationTransaction* currentTransaction();
void pushTransaction(AnimationTransaction t);
// Closes the innermost block, turning its records into layer animations; the
// completion runs when they end (on the next run-loop pass when none).
void commitTransaction(std::function<void(bool)> completion);

// Set by the renderer: draws a layer's current content into an image.
using SnapshotRenderer = std::shared_ptr<UIImage> (*)(const CALayer& layer);
void setSnapshotRenderer(SnapshotRenderer fn);
SnapshotRenderer snapshotRenderer();

}  // namespace os::ui::detail
