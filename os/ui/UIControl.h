// UIControl: a view that tracks a touch and sends actions for control events
// (touch down, touch up inside/outside, drag, value changed, editing).
//
// Tracking: a touch that begins on the control makes it highlighted; moving
// more than 70 points outside its bounds leaves "inside"; lifting the finger
// sends TouchUpInside or TouchUpOutside; a cancelled touch sends TouchCancel.
// A disabled control takes no touches (they go to what lies below). Controls
// do not pass their touches up the responder chain.
//
// Actions are called in the order they were added; an action added with a
// target runs only while the target is alive. sendActionsForControlEvents()
// calls them directly (value changes made by code send nothing by
// themselves, as on the phone).
//
// Target-action pairs named by a selector: adding the same target, selector
// and events again adds nothing (as on the phone), so code that adds itself
// each time a control appears is called once per event.
//
// Arrival in a view hierarchy: didMoveToSuperview() calls through the
// swizzle point "UIControl" / "didMoveToSuperview" (instance side,
// signature void(UIControl&)), defined at start, so another component can
// hook every control's move to a new (or no) superview. The original does
// nothing. A subclass that overrides didMoveToSuperview() calls this one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/ui/UIView.h"

namespace os::ui {

enum UIControlState : unsigned {
  UIControlStateNormal = 0,
  UIControlStateHighlighted = 1,
  UIControlStateDisabled = 2,
  UIControlStateSelected = 4,
  UIControlStateFocused = 8
};

enum UIControlEvents : unsigned {
  UIControlEventTouchDown = 1u << 0,
  UIControlEventTouchDownRepeat = 1u << 1,
  UIControlEventTouchDragInside = 1u << 2,
  UIControlEventTouchDragOutside = 1u << 3,
  UIControlEventTouchDragEnter = 1u << 4,
  UIControlEventTouchDragExit = 1u << 5,
  UIControlEventTouchUpInside = 1u << 6,
  UIControlEventTouchUpOutside = 1u << 7,
  UIControlEventTouchCancel = 1u << 8,
  UIControlEventValueChanged = 1u << 12,
  UIControlEventPrimaryActionTriggered = 1u << 13,
  UIControlEventEditingDidBegin = 1u << 16,
  UIControlEventEditingChanged = 1u << 17,
  UIControlEventEditingDidEnd = 1u << 18,
  UIControlEventEditingDidEndOnExit = 1u << 19,
  UIControlEventAllTouchEvents = 0x00000FFFu,
  UIControlEventAllEditingEvents = 0x000F0000u,
  UIControlEventAllEvents = 0xFFFFFFFFu
};

class UIControl : public UIView {
 public:
  using Action = std::function<void(const std::shared_ptr<UIControl>& sender)>;

  explicit UIControl(const CGRect& frame = {});

  // Returns an identifier for removeTarget().
  uint64_t addTarget(std::weak_ptr<const void> target, Action action, unsigned events);
  // A target-action pair named by `selector`; when the control already holds
  // the same target (same object), selector and events, answers that pair's
  // identifier and adds nothing.
  uint64_t addTarget(std::weak_ptr<const void> target, std::string selector, Action action,
                     unsigned events);
  uint64_t addAction(Action action, unsigned events);
  // Selectors of the pairs added for `target` whose events include any of
  // `events`, in the order they were added.
  std::vector<std::string> actionsForTarget(const std::weak_ptr<const void>& target,
                                            unsigned events) const;
  void removeTarget(uint64_t id);
  void removeAllTargets() { actions_.clear(); }
  size_t actionCount(unsigned events) const;
  void sendActionsForControlEvents(unsigned events);

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool e);
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool s);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool h);
  unsigned state() const;
  bool isTracking() const { return tracking_; }
  bool isTouchInside() const { return touchInside_; }

  // Subclasses refine tracking through these.
  virtual bool beginTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent* event) {
    return true;
  }
  virtual bool continueTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent* event) {
    return true;
  }
  virtual void endTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent* event) {}
  virtual void cancelTrackingWithEvent(UIEvent* event) {}

  std::shared_ptr<UIView> hitTest(CGPoint point, UIEvent* event) override;
  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;

  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;
  void didMoveToSuperview() override;

  // The swizzle point's class name and selector.
  static constexpr const char* kSwizzleClassName = "UIControl";
  static constexpr const char* kDidMoveToSuperviewSelector = "didMoveToSuperview";

 protected:
  virtual void stateDidChange() {}

 private:
  struct Entry {
    uint64_t id;
    bool hasTarget;
    std::weak_ptr<const void> target;
    std::string selector;
    Action action;
    unsigned events;
  };
  std::vector<Entry> actions_;
  uint64_t nextId_ = 1;
  bool enabled_ = true, selected_ = false, highlighted_ = false;
  bool tracking_ = false, touchInside_ = false;
};
using UIControlPtr = std::shared_ptr<UIControl>;

// The event bits of a name used by interface files ("touchUpInside",
// "valueChanged", "editingChanged", ...); 0 for an unknown name.
unsigned controlEventsNamed(const std::string& name);

}  // namespace os::ui
