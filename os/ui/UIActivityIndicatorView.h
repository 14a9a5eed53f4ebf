// UIActivityIndicatorView: the spinner. It shows while animating (and, with
// hidesWhenStopped, which is on by default, hides when stopped); the
// renderer draws nothing of its own for it beyond its layer.
#pragma once

#include "os/ui/UIView.h"

namespace os::ui {

enum class UIActivityIndicatorViewStyle { WhiteLarge = 0, White = 1, Gray = 2 };

class UIActivityIndicatorView : public UIView {
 public:
  explicit UIActivityIndicatorView(
      UIActivityIndicatorViewStyle style = UIActivityIndicatorViewStyle::White);
  UIActivityIndicatorViewStyle activityIndicatorViewStyle() const { return style_; }
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool hides);

 private:
  UIActivityIndicatorViewStyle style_;
  bool animating_ = false;
  bool hidesWhenStopped_ = true;
};

}  // namespace os::ui
