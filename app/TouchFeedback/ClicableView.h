// ClicableView: a view that darkens while a finger is on it. A touch that
// begins animates the background to pressedGray over 0.2 s; a touch that ends
// or is cancelled makes it clear at once. So the rest state is clear, whatever
// background the view had before its first touch. The view performs no action
// and keeps its touches (they do not travel up the responder chain); tap
// recognizers attached to it still get them. Main thread only.
#pragma once

#include "os/ui/UIView.h"

namespace app {

class ClicableView : public os::ui::UIView {
 public:
  explicit ClicableView(const os::ui::CGRect& frame = {});

  void touchesBegan(const os::ui::UITouchSet& touches, os::ui::UIEvent* event) override;
  void touchesEnded(const os::ui::UITouchSet& touches, os::ui::UIEvent* event) override;
  void touchesCancelled(const os::ui::UITouchSet& touches, os::ui::UIEvent* event) override;

 private:
  void restore();
};

}  // namespace app
