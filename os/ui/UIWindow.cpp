/*
 * Keeps the root controller's view at the bottom of the window and stacks presented controllers
 * above it, each in a container view, running the appearance callbacks around every change. For
 * input, touchDown() picks the hit view and collects the recognizers from it up to the window;
 * deliver() then sends each phase to the recognizers first and to the view after them. The first
 * recognizer to begin or end wins the touch, which silences the others and may cancel the view's
 * share. endTouch() clears this state before another touch starts.
 */
#include "os/ui/UIWindow.h"

#include <algorithm>

#include "os/foundation/NotificationCenter.h"
#include "os/ui/UIControl.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UISlider.h"
#include "os/ui/detail/Animator.h"

namespace os::ui {

namespace {
// Allocated once and not destroyed, so it stays usable while other statics are torn down at exit.
// Being weak, it does not keep the key window alive: once that window is gone, keyWindow() answers
// null.
std::weak_ptr<UIWindow>& keySlot() {
  static std::weak_ptr<UIWindow>& w = *new std::weak_ptr<UIWindow>();
  return w;
}
}  // namespace

UIWindow::UIWindow(const CGRect& frame) : UIView(frame) {
  layer()->setWindowRoot(true);
}
UIWindow::UIWindow() : UIWindow(UIScreen::mainScreen()->bounds()) {}

std::shared_ptr<UIWindow> UIWindow::window() const {
  return std::const_pointer_cast<UIWindow>(sharedAs<UIWindow>());
}

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> vc) {
  // Keeps the previous controller alive until its did-disappear below, after root_ has let go of
  // it.
  auto old = root_;
  if (old == vc) return;
  layer()->attachView(sharedAs<UIView>());
  // Callbacks run only in a visible window. Before that, makeKeyAndVisible() gives the root its
  // appearance later.
  if (old && visible_) old->beginAppearanceTransition(false, false);
  if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
  root_ = std::move(vc);
  if (root_) {
    if (visible_) root_->beginAppearanceTransition(true, false);
    auto v = root_->view();
    v->setFrame(bounds());
    v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    // Index 0 puts the new root view beneath the containers of controllers that are already
    // presented.
    insertSubview(v, 0);
  }
  if (old && visible_) old->endAppearanceTransition();
  if (root_ && visible_) root_->endAppearanceTransition();
}

void UIWindow::makeKeyAndVisible() {
  makeKeyWindow();
  layer()->attachView(sharedAs<UIView>());
  // A repeated call may change the key window but must not run the root's appearance callbacks
  // again.
  if (visible_) return;
  visible_ = true;
  if (root_) {
    root_->beginAppearanceTransition(true, false);
    root_->endAppearanceTransition();
  }
}

void UIWindow::makeKeyWindow() {
  auto previous = keySlot().lock();
  auto self = sharedAs<UIWindow>();
  if (previous == self) return;
  // The slot changes before the notification goes out, so an observer that asks for keyWindow()
  // already gets the new one.
  keySlot() = self;
  if (previous) {
    os::NotificationCenter::defaultCenter().post(kWindowDidResignKeyNotification, previous.get());
  }
}
bool UIWindow::isKeyWindow() const {
  return keySlot().lock().get() == this;
}
std::shared_ptr<UIWindow> UIWindow::keyWindow() {
  return keySlot().lock();
}

void UIWindow::layoutSubviews() {
  for (auto& s : subviews()) {
    // isViewLoaded() is tested first because view() would load the view as a side effect of
    // layout.
    if (root_ && root_->isViewLoaded() && s == root_->view()) s->setFrame(bounds());
  }
  for (auto& p : presented_)
    if (p->presentationContainer_) p->presentationContainer_->setFrame(bounds());
}

std::shared_ptr<UIViewController> UIWindow::topController() const {
  return presented_.empty() ? root_ : presented_.back();
}

// ---- Presentation ----------------------------------------------------------------

namespace {

// Dims the screen and keeps the presented view centred at its own size.
class PresentationContainer : public UIView {
 public:
  PresentationContainer(const CGRect& frame, bool centred) : UIView(frame), centred_(centred) {}
  void layoutSubviews() override {
    for (auto& s : subviews()) {
      if (!centred_) {
        s->setFrame(bounds());
        continue;
      }
      CGSize size = s->sizeThatFits(bounds().size);
      // In bounds of 400 by 800 at the origin, a view that fits in 300 by 200 lands at x = 200 -
      // 150 = 50 and y = 400 - 100 = 300.
      s->setFrame({bounds().midX() - size.width / 2, bounds().midY() - size.height / 2, size.width,
                   size.height});
    }
  }

 private:
  bool centred_;
};

}  // namespace

void UIWindow::present(const std::shared_ptr<UIViewController>& presenting,
                       const std::shared_ptr<UIViewController>& vc, bool animated,
                       std::function<void()> completion) {
  bool alert = vc->modalPresentationStyle() == UIModalPresentationStyle::Alert;
  bool over = alert || vc->modalPresentationStyle() == UIModalPresentationStyle::OverFullScreen;
  auto container = std::make_shared<PresentationContainer>(bounds(), alert);
  if (alert) container->setBackgroundColor(UIColor(0, 0, 0, 0.4));
  vc->presentationContainer_ = container;
  // The links and the stack entry are set before any callback, so viewWillAppear() can already see
  // its presenting controller and the window's new top.
  vc->presenting_ = presenting;
  presenting->presented_ = vc;
  presented_.push_back(vc);
  auto under = topController();
  vc->beingPresented_ = true;
  vc->beginAppearanceTransition(true, animated);
  // vc is already on the stack, so a size of 1 means it is the first one presented. The root
  // disappears only under a first FullScreen controller; beneath an alert or OverFullScreen it
  // stays on screen and gets no callbacks.
  if (!over && presented_.size() == 1 && root_) root_->beginAppearanceTransition(false, animated);
  container->addSubview(vc->view());
  addSubview(container);
  container->setNeedsLayout();
  if (!over && presented_.size() == 1 && root_) root_->endAppearanceTransition();
  vc->endAppearanceTransition();
  vc->beingPresented_ = false;
  if (completion) {
    if (animated)
      detail::performSoon(std::move(completion));
    else
      completion();
  }
}

// Undoes present() for the controller that presenting shows, along with everything stacked on it.
// With nothing presented it returns without running the completion.
void UIWindow::dismiss(const std::shared_ptr<UIViewController>& presenting, bool animated,
                       std::function<void()> completion) {
  // This local reference keeps the controller alive through its did-disappear, after the stack and
  // the presenting controller have dropped it.
  auto vc = presenting->presented_;
  if (!vc) return;
  bool over = vc->modalPresentationStyle() != UIModalPresentationStyle::FullScreen;
  // Whatever it presented goes too.
  if (vc->presented_) dismiss(vc, false, nullptr);
  vc->beginAppearanceTransition(false, animated);
  // Must follow the nested dismissal. If the root presented A and A presented B, removing B takes
  // the stack from 2 to 1, and only then does A count as the last one covering the root.
  bool rootBack = !over && presented_.size() == 1 && root_;
  if (rootBack) root_->beginAppearanceTransition(true, animated);
  if (vc->presentationContainer_) vc->presentationContainer_->removeFromSuperview();
  if (vc->isViewLoaded()) vc->view()->removeFromSuperview();
  vc->presentationContainer_.reset();
  presented_.erase(std::remove(presented_.begin(), presented_.end(), vc), presented_.end());
  presenting->presented_.reset();
  vc->presenting_.reset();
  if (rootBack) root_->endAppearanceTransition();
  vc->endAppearanceTransition();
  if (completion) {
    if (animated)
      detail::performSoon(std::move(completion));
    else
      completion();
  }
}

// ---- Touches ----------------------------------------------------------------

namespace {

// Decides whether a control under the finger keeps an ancestor's recognizer out of the touch. The
// nearest control blocks taps, and a slider also blocks pans and swipes; other kinds pass, so a
// pan on a container can still start on a button. A recognizer attached to the hit view itself is
// not blocked, as the walk stops at once.
bool suppressed(const std::shared_ptr<UIGestureRecognizer>& g, UIView* attachedTo,
                const std::shared_ptr<UIView>& hit) {
  // Is there a control between the hit view (inclusive) and the view the
  // recognizer is attached to (exclusive)?
  std::shared_ptr<UIControl> control;
  for (auto v = hit; v && v.get() != attachedTo; v = v->superview())
    if (auto c = std::dynamic_pointer_cast<UIControl>(v)) {
      control = c;
      break;
    }
  if (!control) return false;
  if (std::dynamic_pointer_cast<UITapGestureRecognizer>(g)) return true;
  if (std::dynamic_pointer_cast<UISlider>(control) &&
      (std::dynamic_pointer_cast<UIPanGestureRecognizer>(g) ||
       std::dynamic_pointer_cast<UISwipeGestureRecognizer>(g)))
    return true;
  return false;
}

}  // namespace

void UIWindow::touchDown(CGPoint p) {
  // A touch still in progress is cancelled first, so its recognizers are reset before they are
  // collected again.
  if (touch_) touchCancel();
  layoutIfNeeded();
  auto hit = hitTest(p, nullptr);
  // With nothing hit, touch_ stays null and the following move and up calls are ignored.
  if (!hit) return;
  touch_ = std::make_shared<UITouch>();
  touch_->setWindow(sharedAs<UIWindow>());
  touch_->setView(hit);
  touch_->setWindowLocation(p, UITouchPhase::Began, os::dispatch::uptime());
  touchView_ = hit;
  viewCancelled_ = false;
  winner_.reset();
  recognizers_.clear();
  // Runs from the hit view outwards, so inner recognizers receive each phase first and have the
  // first chance to win.
  for (auto v = hit; v; v = v->superview()) {
    for (auto& g : v->gestureRecognizers())
      if (g->isEnabled() && !suppressed(g, v.get(), hit)) recognizers_.push_back(g);
  }
  for (auto& g : recognizers_)
    g->setStateObserver([this](UIGestureRecognizer& r) { recognizerChanged(r); });
  deliver(UITouchPhase::Began, p);
}

void UIWindow::touchMove(CGPoint p) {
  if (!touch_) return;
  touch_->setWindowLocation(p, UITouchPhase::Moved, os::dispatch::uptime());
  deliver(UITouchPhase::Moved, p);
}

void UIWindow::touchUp(CGPoint p) {
  if (!touch_) return;
  touch_->setWindowLocation(p, UITouchPhase::Ended, os::dispatch::uptime());
  deliver(UITouchPhase::Ended, p);
  endTouch();
}

void UIWindow::touchCancel() {
  if (!touch_) return;
  touch_->setWindowLocation(touch_->windowLocation(), UITouchPhase::Cancelled,
                            os::dispatch::uptime());
  deliver(UITouchPhase::Cancelled, touch_->windowLocation());
  endTouch();
}

// Observes state changes during a touch. Only the first Began or Ended sets winner_. If that
// recognizer cancels touches in the view, the view gets one touchesCancelled(), and viewCancelled_
// keeps later phases from it.
void UIWindow::recognizerChanged(UIGestureRecognizer& g) {
  auto s = g.state();
  bool wins = s == UIGestureRecognizerState::Began || s == UIGestureRecognizerState::Ended;
  if (!wins || winner_) return;
  for (auto& r : recognizers_)
    if (r.get() == &g) winner_ = r;
  if (g.cancelsTouchesInView() && !viewCancelled_) {
    viewCancelled_ = true;
    if (auto v = touchView_.lock()) {
      UIEvent ev({touch_}, touch_->timestamp());
      v->touchesCancelled({touch_}, &ev);
    }
  }
}

// Callers update touch_ first, since the event takes its time, and receivers their location and
// phase, from there.
void UIWindow::deliver(UITouchPhase phase, CGPoint) {
  auto touch = touch_;
  UITouchSet set{touch};
  UIEvent ev(set, touch->timestamp());
  // Iterates over a copy because a callback may end the touch, which clears recognizers_.
  auto list = recognizers_;
  for (auto& g : list) {
    // Once one recognizer has won, the others of this touch are done.
    if (winner_ && g != winner_) continue;
    auto st = g->state();
    if (st == UIGestureRecognizerState::Failed || st == UIGestureRecognizerState::Cancelled ||
        (st == UIGestureRecognizerState::Ended && g != winner_))
      continue;
    if (st == UIGestureRecognizerState::Ended) continue;  // discrete winner already done
    if (!g->isEnabled()) continue;
    switch (phase) {
      case UITouchPhase::Began:
        g->touchesBegan(set, &ev);
        break;
      case UITouchPhase::Moved:
        g->touchesMoved(set, &ev);
        break;
      case UITouchPhase::Ended:
        g->touchesEnded(set, &ev);
        break;
      default:
        g->touchesCancelled(set, &ev);
        break;
    }
  }
  // Checked after the recognizers have run, so a win in this very phase counts: when a tap ends on
  // touch up and cancels touches, the view has received touchesCancelled() and gets no
  // touchesEnded().
  if (viewCancelled_) return;
  auto v = touchView_.lock();
  if (!v) return;
  switch (phase) {
    case UITouchPhase::Began:
      v->touchesBegan(set, &ev);
      break;
    case UITouchPhase::Moved:
      v->touchesMoved(set, &ev);
      break;
    case UITouchPhase::Ended:
      v->touchesEnded(set, &ev);
      break;
    default:
      v->touchesCancelled(set, &ev);
      break;
  }
}

void UIWindow::endTouch() {
  for (auto& g : recognizers_) {
    // The observer goes before reset(), so a state change made by the reset cannot reach
    // recognizerChanged() and pick a winner.
    g->setStateObserver(nullptr);
    g->reset();
  }
  recognizers_.clear();
  winner_.reset();
  touch_.reset();
  touchView_.reset();
  viewCancelled_ = false;
}

}  // namespace os::ui
