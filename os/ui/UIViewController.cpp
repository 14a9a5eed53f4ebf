/*
 * Runs a view controller's life: it loads the view on first request, keeps the parent and child
 * links, and passes appearance changes and modal presentation along. The first call to view() goes
 * through loadView() and setView() and ends in viewDidLoad(); code that must not trigger loading
 * reads view_ directly. Appearance changes come in pairs, beginAppearanceTransition() then
 * endAppearanceTransition(), and each half runs on this controller before it goes to its
 * appearanceChild(). Presenting and dismissing only work out which controller and window are
 * concerned, then hand over to the window.
 */
#include "os/ui/UIViewController.h"

#include <algorithm>
#include <cstdio>

#include "os/foundation/Bundle.h"
#include "os/runtime/Runtime.h"
#include "os/ui/UIBarButtonItem.h"
#include "os/ui/UINavigationController.h"
#include "os/ui/UINib.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UIWindow.h"

namespace os::ui {

UIViewController::UIViewController() = default;

UIViewController::UIViewController(std::optional<std::string> nibName,
                                   std::shared_ptr<os::Bundle> bundle)
    : nibName_(std::move(nibName)), bundle_(std::move(bundle)) {}

UIViewController::~UIViewController() {
  if (view_ && view_->viewController().get() == nullptr) {
    // Nothing to unhook: the view holds the controller weakly.
  }
}

// Without an explicit name the class name is tried, and loadView() treats the two differently: a
// missing file is fatal only for an explicit name.
std::string UIViewController::nibName() const {
  return nibName_ ? *nibName_ : className();
}

std::shared_ptr<UIView> UIViewController::view() {
  if (!view_ && !loading_) {
    auto self = sharedAs<UIViewController>();
    if (!self)
      uiFatal(className() +
              ": a view controller must be owned by a shared_ptr before its view loads");
    // Guards against re-entry: if loadView() calls view(), the inner call returns the current
    // view_, possibly null, instead of loading again.
    loading_ = true;
    loadView();
    // Covers a loadView() override that returns without setting a view.
    if (!view_) view_ = std::make_shared<UIView>(UIScreen::mainScreen()->bounds());
    view_->setViewController(self);
    // Cleared before viewDidLoad(), which can call view() freely because view_ is already set.
    loading_ = false;
    viewDidLoad();
  }
  return view_;
}

void UIViewController::setView(std::shared_ptr<UIView> view) {
  view_ = std::move(view);
  if (view_)
    if (auto self = sharedAs<UIViewController>()) view_->setViewController(self);
}

void UIViewController::loadView() {
  std::string name = nibName();
  if (UINib::exists(name, bundle_)) {
    auto objects = UINib::nibWithNibName(name, bundle_)->instantiateWithOwner(this);
    std::shared_ptr<UIView> root;
    // The first top-level object that is a view becomes the root; objects of other kinds are
    // passed over.
    for (auto& o : objects)
      if ((root = std::dynamic_pointer_cast<UIView>(o))) break;
    if (!root) uiFatal("interface file \"" + name + "\" has no view for " + className());
    setView(root);
    return;
  }
  if (nibName_) uiFatal("interface file \"" + *nibName_ + "\" not found for " + className());
  setView(std::make_shared<UIView>(UIScreen::mainScreen()->bounds()));
}

void UIViewController::setTitle(std::optional<std::string> title) {
  title_ = title;
  navigationItem()->setTitle(std::move(title));
}

std::shared_ptr<UINavigationItem> UIViewController::navigationItem() {
  if (!navigationItem_) {
    navigationItem_ = std::make_shared<UINavigationItem>();
    if (title_) navigationItem_->setTitle(title_);
  }
  return navigationItem_;
}

// The search starts at the parent, so a navigation controller asked for its own gets an enclosing
// one or null, and with nested ones the nearest wins.
std::shared_ptr<UINavigationController> UIViewController::navigationController() const {
  for (auto p = parent_.lock(); p; p = p->parent_.lock())
    if (auto nc = std::dynamic_pointer_cast<UINavigationController>(p)) return nc;
  return nullptr;
}

void UIViewController::addChildViewController(const std::shared_ptr<UIViewController>& child) {
  if (!child || child.get() == this) return;
  auto self = sharedAs<UIViewController>();
  if (child->parent_.lock() == self) return;
  // Leaving the old parent first keeps a child in one children_ list at a time.
  child->removeFromParentViewController();
  child->willMoveToParentViewController(self);
  children_.push_back(child);
  child->parent_ = self;
}

void UIViewController::removeFromParentViewController() {
  auto parent = parent_.lock();
  if (!parent) return;
  // Holds a reference across the erase below, since the parent's list may own the last other one.
  auto self = sharedAs<UIViewController>();
  auto& v = parent->children_;
  auto it = std::find(v.begin(), v.end(), self);
  if (it != v.end()) v.erase(it);
  // Reset before the parent is told, so childDidRemoveItself() sees a child that is already
  // detached.
  parent_.reset();
  parent->childDidRemoveItself(self);
  didMoveToParentViewController(nullptr);
}

std::shared_ptr<UIResponder> UIViewController::nextResponder() const {
  if (view_)
    if (auto s = view_->superview()) return s;
  if (auto p = presenting_.lock()) return p;
  return parent_.lock();
}

void UIViewController::beginAppearanceTransition(bool appearing, bool animated) {
  appearedTransitionAppearing_ = appearing;
  // The view loads before the controller counts as appearing: a container
  // that shows its child while loading leaves that child's appearance to the
  // forwarding below, so the child appears once, not twice.
  if (appearing) view();
  appearing_ = appearing;
  if (appearing) {
    viewWillAppear(animated);
  } else {
    viewWillDisappear(animated);
  }
  if (auto c = appearanceChild()) c->beginAppearanceTransition(appearing, animated);
}

namespace {

using AppearancePoint = os::runtime::SwizzlePoint<UIViewController::AppearanceImplementation>;

// Built on the first call and never destroyed, so the reference stays valid even during static
// destruction at exit.
const AppearancePoint& didAppearPoint() {
  static const AppearancePoint& point =
      *new AppearancePoint("UIViewController", "viewDidAppear:", false,
                           [](UIViewController& vc, bool animated) { vc.viewDidAppear(animated); });
  return point;
}

const AppearancePoint& didDisappearPoint() {
  static const AppearancePoint& point = *new AppearancePoint(
      "UIViewController", "viewDidDisappear:", false,
      [](UIViewController& vc, bool animated) { vc.viewDidDisappear(animated); });
  return point;
}

}  // namespace

// Calling the accessors is enough to create both points before any transition has run.
void UIViewController::defineSwizzlePoints() {
  didAppearPoint();
  didDisappearPoint();
}

// Relies on the direction stored by beginAppearanceTransition(), which must therefore run first.
void UIViewController::endAppearanceTransition() {
  if (appearedTransitionAppearing_)
    didAppearPoint()(*this, false);
  else
    didDisappearPoint()(*this, false);
  if (auto c = appearanceChild()) c->endAppearanceTransition();
}

void UIViewController::presentViewController(const std::shared_ptr<UIViewController>& vc,
                                             bool animated, std::function<void()> completion) {
  if (!vc) return;
  std::shared_ptr<UIWindow> window;
  // Climbs the parents until one has a loaded view in a window, so a child whose own view is not
  // loaded can still present through its container.
  for (auto c = sharedAs<UIViewController>(); c && !window; c = c->parent_.lock())
    if (c->view_) window = c->view_->window();
  if (!window) {
    std::fprintf(stderr,
                 "Warning: attempt to present %s on %s whose view is not in the window hierarchy\n",
                 vc->className().c_str(), className().c_str());
    return;
  }
  if (presented_) {
    std::fprintf(stderr, "Warning: attempt to present %s on %s which is already presenting\n",
                 vc->className().c_str(), className().c_str());
    return;
  }
  window->present(sharedAs<UIViewController>(), vc, animated, std::move(completion));
}

// The window expects the presenting side. If A presents B, both A and B resolve to A; if B in turn
// presents C, a call on B resolves to B and dismisses C.
void UIViewController::dismissViewControllerAnimated(bool animated,
                                                     std::function<void()> completion) {
  // Called on the presented controller, it dismisses itself.
  auto presenting = presented_ ? sharedAs<UIViewController>() : presenting_.lock();
  // With nothing to dismiss the request counts as finished, and the completion runs at once.
  if (!presenting) {
    if (completion) completion();
    return;
  }
  std::shared_ptr<UIWindow> window;
  if (auto p = presenting->presented_; p && p->view_) window = p->view_->window();
  if (!window) return;
  window->dismiss(presenting, animated, std::move(completion));
}

}  // namespace os::ui
