/*
 * Implements a control that turns touches into actions. Registered actions sit in one ordered
 * list, each with an event mask; the touch handlers update the highlight and the tracking and
 * inside flags, then send events, and sending walks the list and runs the entries whose mask
 * overlaps. Began, moved, ended and cancelled share those flags, so a touch is expected to arrive
 * in that order. The state setters report real changes through stateDidChange(). A swizzle point
 * lets other code hook moves between superviews, and a name table maps interface-file event names
 * to bits.
 */
#include "os/ui/UIControl.h"

#include <algorithm>

#include "os/runtime/Runtime.h"
#include "os/ui/UINib.h"

namespace os::ui {
namespace {

using DidMoveSig = void(UIControl&);

// Built on first use, so it does not depend on the order in which globals start. The object is
// allocated and not freed, which keeps it usable while other statics are being destroyed.
const os::runtime::SwizzlePoint<DidMoveSig>& didMoveToSuperviewPoint() {
  static const os::runtime::SwizzlePoint<DidMoveSig>& point =
      *new os::runtime::SwizzlePoint<DidMoveSig>(UIControl::kSwizzleClassName,
                                                 UIControl::kDidMoveToSuperviewSelector, false,
                                                 [](UIControl&) {});
  return point;
}
// Defined at start, so a hook can be installed before any control moves.
[[maybe_unused]] const auto& kDidMoveToSuperviewDefined = didMoveToSuperviewPoint();

// Compares ownership rather than addresses, so the answer stays the same after the target has
// died. Two empty pointers count as the same target.
bool sameTarget(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

UIControl::UIControl(const CGRect& frame) : UIView(frame) {}

uint64_t UIControl::addTarget(std::weak_ptr<const void> target, Action action, unsigned events) {
  uint64_t id = nextId_++;
  // Must be read before the move below empties `target`. The flag tells "no target was given" from
  // "the target has died", since expired() is true for both.
  bool has = !isEmptyWeak(target);
  actions_.push_back({id, has, std::move(target), {}, std::move(action), events});
  return id;
}

uint64_t UIControl::addTarget(std::weak_ptr<const void> target, std::string selector, Action action,
                              unsigned events) {
  // The event mask must match exactly: a pair held for TouchDown is not a duplicate of one for
  // TouchDown | TouchUpInside. On a match the action already stored stays and the new one is
  // dropped. An empty selector matches nothing, so it adds an entry on each call.
  for (const auto& e : actions_)
    if (!e.selector.empty() && e.selector == selector && e.events == events &&
        sameTarget(e.target, target))
      return e.id;
  uint64_t id = nextId_++;
  bool has = !isEmptyWeak(target);
  actions_.push_back({id, has, std::move(target), std::move(selector), std::move(action), events});
  return id;
}

uint64_t UIControl::addAction(Action action, unsigned events) {
  uint64_t id = nextId_++;
  // With hasTarget false the entry has no lifetime check and runs until it is removed.
  actions_.push_back({id, false, {}, {}, std::move(action), events});
  return id;
}

std::vector<std::string> UIControl::actionsForTarget(const std::weak_ptr<const void>& target,
                                                     unsigned events) const {
  std::vector<std::string> out;
  // Any shared event bit is enough here, unlike the exact match in addTarget(). Entries without a
  // selector are left out.
  for (const auto& e : actions_)
    if ((e.events & events) && !e.selector.empty() && sameTarget(e.target, target))
      out.push_back(e.selector);
  return out;
}

void UIControl::didMoveToSuperview() {
  didMoveToSuperviewPoint()(*this);
}

// An unknown identifier changes nothing, and the rest keep their order. Identifiers count up from
// 1 and are not reused, so a stale one cannot remove a later entry. Callers who got the same
// identifier from a repeated addTarget() share one entry, so one removal ends it for both.
void UIControl::removeTarget(uint64_t id) {
  actions_.erase(
      std::remove_if(actions_.begin(), actions_.end(), [id](auto& e) { return e.id == id; }),
      actions_.end());
}

size_t UIControl::actionCount(unsigned events) const {
  // Counts entries, not bits, and includes those whose target has died, since dead entries stay in
  // the list.
  return size_t(std::count_if(actions_.begin(), actions_.end(),
                              [events](auto& e) { return e.events & events; }));
}

void UIControl::sendActionsForControlEvents(unsigned events) {
  // Holds the control alive until the loop ends, even if an action drops the last outside
  // reference.
  auto self = sharedAs<UIControl>();
  // Because of the copy, an entry removed by an earlier action still runs in this send, and one
  // added now waits for the next.
  auto list = actions_;  // actions may add or remove others
  for (auto& e : list) {
    if (!(e.events & events)) continue;
    // Checked just before each call, so a target destroyed by an earlier action in the same send
    // is skipped.
    if (e.hasTarget && e.target.expired()) continue;
    e.action(self);
  }
}

void UIControl::setEnabled(bool e) {
  // Setting the same value again is silent, so stateDidChange() runs once per real change. The
  // setters below follow the same rule.
  if (e == enabled_) return;
  enabled_ = e;
  stateDidChange();
}
void UIControl::setSelected(bool s) {
  if (s == selected_) return;
  selected_ = s;
  stateDidChange();
}
void UIControl::setHighlighted(bool h) {
  if (h == highlighted_) return;
  highlighted_ = h;
  stateDidChange();
}

// Combines the flags as bits: highlighted and selected gives 1 | 4 = 5, disabled and selected
// gives 2 | 4 = 6.
unsigned UIControl::state() const {
  unsigned s = UIControlStateNormal;
  if (highlighted_) s |= UIControlStateHighlighted;
  if (!enabled_) s |= UIControlStateDisabled;
  if (selected_) s |= UIControlStateSelected;
  return s;
}

std::shared_ptr<UIView> UIControl::hitTest(CGPoint point, UIEvent* event) {
  // Refuses before the base search, so subviews of a disabled control are not found either.
  if (!enabled_) return nullptr;
  return UIView::hitTest(point, event);
}

void UIControl::touchesBegan(const UITouchSet& touches, UIEvent* event) {
  if (touches.empty()) return;
  auto touch = touches.front();
  touchInside_ = true;
  // A false answer turns off the later tracking hooks for this touch, but the highlight and the
  // events go on as usual.
  tracking_ = beginTrackingWithTouch(touch, event);
  setHighlighted(true);
  sendActionsForControlEvents(UIControlEventTouchDown);
}

void UIControl::touchesMoved(const UITouchSet& touches, UIEvent* event) {
  if (touches.empty()) return;
  auto touch = touches.front();
  CGPoint p = touch->locationInView(sharedAs<UIView>());
  // A negative inset grows the rectangle: bounds of 100 by 40 at the origin accept x from -70 to
  // 170 and y from -70 to 110.
  bool inside = bounds().insetBy(-70, -70).contains(p);
  bool was = touchInside_;
  touchInside_ = inside;
  // Once a subclass answers false, the hook is not asked again during this touch and
  // endTrackingWithTouch() is not called.
  if (tracking_) tracking_ = continueTrackingWithTouch(touch, event);
  setHighlighted(inside);
  // A crossing is sent before the ordinary drag event, so a move that leaves sends DragExit and
  // then DragOutside.
  if (inside != was)
    sendActionsForControlEvents(inside ? UIControlEventTouchDragEnter
                                       : UIControlEventTouchDragExit);
  sendActionsForControlEvents(inside ? UIControlEventTouchDragInside
                                     : UIControlEventTouchDragOutside);
}

void UIControl::touchesEnded(const UITouchSet& touches, UIEvent* event) {
  if (touches.empty()) return;
  auto touch = touches.front();
  CGPoint p = touch->locationInView(sharedAs<UIView>());
  touchInside_ = bounds().insetBy(-70, -70).contains(p);
  if (tracking_) endTrackingWithTouch(touch, event);
  // Cleared before the events go out, so actions already see isTracking() as false.
  tracking_ = false;
  setHighlighted(false);
  sendActionsForControlEvents(touchInside_ ? UIControlEventTouchUpInside
                                           : UIControlEventTouchUpOutside);
  // This is a second send, after TouchUpInside, so an entry registered for both bits runs twice.
  if (touchInside_) sendActionsForControlEvents(UIControlEventPrimaryActionTriggered);
}

void UIControl::touchesCancelled(const UITouchSet&, UIEvent* event) {
  if (tracking_) cancelTrackingWithEvent(event);
  tracking_ = false;
  setHighlighted(false);
  sendActionsForControlEvents(UIControlEventTouchCancel);
}

void UIControl::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIView::applyInterfaceAttributes(a, ctx);
  // Goes through the virtual setters, so subclass overrides take part. An absent attribute leaves
  // the current value.
  if (auto* v = attr(a, "enabled")) setEnabled(v->asBool(true));
  if (auto* v = attr(a, "selected")) setSelected(v->asBool());
}

std::string UIControl::debugDescription() const {
  std::string s = UIView::debugDescription();
  if (!enabled_) s += " disabled";
  if (selected_) s += " selected";
  return s;
}

unsigned controlEventsNamed(const std::string& n) {
  static const std::pair<const char*, unsigned> table[] = {
      {"touchDown", UIControlEventTouchDown},
      {"touchDownRepeat", UIControlEventTouchDownRepeat},
      {"touchDragInside", UIControlEventTouchDragInside},
      {"touchDragOutside", UIControlEventTouchDragOutside},
      {"touchDragEnter", UIControlEventTouchDragEnter},
      {"touchDragExit", UIControlEventTouchDragExit},
      {"touchUpInside", UIControlEventTouchUpInside},
      {"touchUpOutside", UIControlEventTouchUpOutside},
      {"touchCancel", UIControlEventTouchCancel},
      {"valueChanged", UIControlEventValueChanged},
      {"primaryActionTriggered", UIControlEventPrimaryActionTriggered},
      {"editingDidBegin", UIControlEventEditingDidBegin},
      {"editingChanged", UIControlEventEditingChanged},
      {"editingDidEnd", UIControlEventEditingDidEnd},
      {"editingDidEndOnExit", UIControlEventEditingDidEndOnExit},
  };
  // Names must match exactly, including case. The 0 for an unknown name overlaps no event, so an
  // action registered with it would not run.
  for (auto& [name, bits] : table)
    if (n == name) return bits;
  return 0;
}

}  // namespace os::ui
