// Renderer: draws view and layer trees with cairo and pango into images, at
// the screen's scale (2) unless told otherwise. Headless: nothing needs a
// display. The view tree is laid out first. renderWindow() adds the status
// bar (unless the application hides it) as the phone shows it.
//
// What is drawn is each layer's presentation state at the clock's current
// time: running animations and transitions appear as they are at that moment.
#pragma once

#include <cstdint>
#include <memory>

#include "os/ui/CALayer.h"
#include "os/ui/UIImage.h"
#include "os/ui/UIView.h"
#include "os/ui/UIWindow.h"

namespace os::ui {

class Renderer {
 public:
  static UIImagePtr renderView(const std::shared_ptr<UIView>& view, CGFloat scale = 2);
  static UIImagePtr renderLayer(const CALayer& layer, CGFloat scale = 2);
  static UIImagePtr renderWindow(const std::shared_ptr<UIWindow>& window, CGFloat scale = 2);
  // Draws the window into a caller's premultiplied ARGB buffer of
  // width x height pixels (the simulator's frame).
  static void renderWindowInto(const std::shared_ptr<UIWindow>& window, uint32_t* pixels, int width,
                               int height, int strideBytes, CGFloat scale);
  // Lets transitions capture the old content so they can be drawn (the
  // simulator turns this on; headless tests need not).
  static void enableTransitionSnapshots(bool enable);
};

}  // namespace os::ui
