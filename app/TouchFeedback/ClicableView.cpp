/*
 * Turns touch events into background changes, animated on the way in and immediate on the way out.
 */
#include "app/TouchFeedback/ClicableView.h"

#include "app/Common/Look.h"

namespace app {

namespace {
constexpr double kPressDuration = 0.2;
}

ClicableView::ClicableView(const os::ui::CGRect& frame) : UIView(frame) {}

void ClicableView::touchesBegan(const os::ui::UITouchSet&, os::ui::UIEvent*) {
  std::weak_ptr<UIView> weak = sharedAs<UIView>();
  os::ui::UIView::animateWithDuration(kPressDuration, [weak] {
    if (auto self = weak.lock()) self->setBackgroundColor(pressedGray());
  });
}

void ClicableView::touchesEnded(const os::ui::UITouchSet&, os::ui::UIEvent*) {
  restore();
}

void ClicableView::touchesCancelled(const os::ui::UITouchSet&, os::ui::UIEvent*) {
  restore();
}

// Cancelled touches come through here as well as ended ones; otherwise a touch taken over by a
// gesture would leave the view grey.
void ClicableView::restore() {
  setBackgroundColor(os::ui::UIColor::clearColor());
}

}  // namespace app
