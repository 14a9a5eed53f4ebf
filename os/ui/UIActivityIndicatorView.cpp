/*
 * Ties the spinner's visibility to its animating state: it begins hidden, shows on start, and
 * hides on stop only while hidesWhenStopped_ is set.
 */
#include "os/ui/UIActivityIndicatorView.h"

namespace os::ui {

UIActivityIndicatorView::UIActivityIndicatorView(UIActivityIndicatorViewStyle style)
    : UIView(CGRect{0, 0, style == UIActivityIndicatorViewStyle::WhiteLarge ? 37.0 : 20.0,
                    style == UIActivityIndicatorViewStyle::WhiteLarge ? 37.0 : 20.0}),
      style_(style) {
  setHidden(true);
}

void UIActivityIndicatorView::startAnimating() {
  animating_ = true;
  setHidden(false);
}

void UIActivityIndicatorView::stopAnimating() {
  animating_ = false;
  if (hidesWhenStopped_) setHidden(true);
}

void UIActivityIndicatorView::setHidesWhenStopped(bool hides) {
  hidesWhenStopped_ = hides;
  // Switching this on hides an already stopped spinner at once; switching it off changes no
  // visibility.
  if (hides && !animating_) setHidden(true);
}

}  // namespace os::ui
