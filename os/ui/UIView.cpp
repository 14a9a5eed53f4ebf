/*
 * Implements the view tree on top of a parallel tree of layers: geometry and appearance live in
 * the layer, while the view keeps the subviews, constraints, recognizers and layout flag. Parents
 * own their subviews through shared pointers and children point back weakly, so walks up the tree
 * lock each link. Changes to size or hierarchy only mark views as needing layout; layoutIfNeeded()
 * later resolves constraints and lays out from the top down. Coordinate conversion and hit testing
 * share the same step between a view and its superview. Subviews, constraints and anchors need a
 * view that a shared_ptr already owns.
 */
#include "os/ui/UIView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "os/ui/NSLayoutConstraint.h"
#include "os/ui/UIGestureRecognizer.h"
#include "os/ui/UINib.h"
#include "os/ui/UIViewController.h"
#include "os/ui/UIWindow.h"
#include "os/ui/detail/Animator.h"

namespace os::ui {

UIView::UIView(const CGRect& frame) : layer_(std::make_shared<CALayer>()) {
  layer_->setFrame(frame);
}

UIView::~UIView() {
  // A subview that something else still owns outlives this view, so its back link is cleared here.
  // No removal callbacks run on this path.
  for (auto& s : subviews_) s->superview_.reset();
}

// ---- Geometry ----------------------------------------------------------------

CGRect UIView::frame() const {
  return layer_->frame();
}

void UIView::setFrame(const CGRect& f) {
  // Taken before the layer changes, because resizeSubviews() needs the old size to work out the
  // difference. A pure move keeps the size and so costs no layout.
  CGSize old = layer_->bounds().size;
  layer_->setFrame(f);
  if (!(old == f.size)) {
    resizeSubviews(old);
    setNeedsLayout();
  }
}

CGRect UIView::bounds() const {
  return layer_->bounds();
}

void UIView::setBounds(const CGRect& b) {
  CGRect old = layer_->bounds();
  layer_->setBounds(b);
  // Only a size change triggers layout. Changing just the origin shifts where subviews appear,
  // since pointToSuperview() subtracts it, but leaves their frames alone.
  if (!(old.size == b.size)) {
    resizeSubviews(old.size);
    setNeedsLayout();
  }
}

CGPoint UIView::center() const {
  return layer_->position();
}
void UIView::setCenter(const CGPoint& c) {
  layer_->setPosition(c);
}
CGAffineTransform UIView::transform() const {
  return layer_->affineTransform();
}
void UIView::setTransform(const CGAffineTransform& t) {
  layer_->setAffineTransform(t);
}

// Shares a size change among the flexible parts of each subview, separately for each axis. Setting
// a subview's frame here resizes its own subviews in turn through setFrame(), so the change
// travels down the tree. The layer must already have its new size when this is called.
void UIView::resizeSubviews(CGSize oldSize) {
  CGSize now = layer_->bounds().size;
  CGFloat dw = now.width - oldSize.width, dh = now.height - oldSize.height;
  if (dw == 0 && dh == 0) return;
  for (auto& s : subviews_) {
    unsigned m = s->autoresizingMask_;
    // Views placed by constraints have translatesMask_ off and are skipped, so the two ways of
    // sizing do not fight over one frame.
    if (!m || !s->translatesMask_) continue;
    CGRect f = s->frame();
    // Splits d equally among the flexible parts. With dw = 30 and a flexible left margin and
    // width, n is 2, so the view moves right by 15 and grows by 15. With only the right margin
    // flexible, n is 1 but pa and pb stay 0: the margin takes all 30 and the frame does not move.
    auto share = [](CGFloat d, bool a, bool b, bool c, CGFloat& pa, CGFloat& pb) {
      int n = int(a) + int(b) + int(c);
      if (!n) return;
      CGFloat part = d / n;
      pa = a ? part : 0;
      pb = b ? part : 0;
    };
    CGFloat left = 0, width = 0, top = 0, height = 0;
    share(dw, m & UIViewAutoresizingFlexibleLeftMargin, m & UIViewAutoresizingFlexibleWidth,
          m & UIViewAutoresizingFlexibleRightMargin, left, width);
    share(dh, m & UIViewAutoresizingFlexibleTopMargin, m & UIViewAutoresizingFlexibleHeight,
          m & UIViewAutoresizingFlexibleBottomMargin, top, height);
    s->setFrame(
        {f.origin.x + left, f.origin.y + top, f.size.width + width, f.size.height + height});
  }
}

// ---- Appearance ----------------------------------------------------------------

std::optional<UIColor> UIView::backgroundColor() const {
  return layer_->backgroundColor();
}
void UIView::setBackgroundColor(std::optional<UIColor> c) {
  layer_->setBackgroundColor(std::move(c));
}
CGFloat UIView::alpha() const {
  return layer_->opacity();
}
void UIView::setAlpha(CGFloat a) {
  // Values outside 0 to 1 are clamped, so 1.5 is stored as 1.
  layer_->setOpacity(std::clamp<CGFloat>(a, 0, 1));
}
bool UIView::isHidden() const {
  return layer_->isHidden();
}
void UIView::setHidden(bool h) {
  // Setting the same value again returns early and does not make the superview lay out.
  if (h == layer_->isHidden()) return;
  layer_->setHidden(h);
  if (auto s = superview()) s->setNeedsLayout();  // stack views skip hidden views
}
bool UIView::clipsToBounds() const {
  return layer_->masksToBounds();
}
void UIView::setClipsToBounds(bool c) {
  layer_->setMasksToBounds(c);
}

// The nearest tint set on this view or an ancestor wins; system blue is used when none has one.
// Nothing is cached, so a view moved to another parent picks up that parent's tint at once.
UIColor UIView::tintColor() const {
  for (const UIView* v = this; v;) {
    if (v->tint_) return *v->tint_;
    auto s = v->superview_.lock();
    v = s.get();
  }
  return UIColor::systemBlueColor();
}

void UIView::setTintColor(std::optional<UIColor> c) {
  tint_ = std::move(c);
  // Tells the views whose effective tint may have changed. A subview with its own tint is skipped
  // along with everything below it, because its subtree inherits from it and not from here. It is
  // a std::function so that the lambda can call itself.
  std::function<void(UIView&)> notify = [&](UIView& v) {
    v.tintColorDidChange();
    for (auto& s : v.subviews_)
      if (!s->tint_) notify(*s);
  };
  notify(*this);
}

// Depth first, this view before its subviews and subviews from back to front. When several views
// share a tag, the first one met in that order is returned.
std::shared_ptr<UIView> UIView::viewWithTag(long tag) {
  if (tag_ == tag) return sharedAs<UIView>();
  for (auto& s : subviews_)
    if (auto v = s->viewWithTag(tag)) return v;
  return nullptr;
}

// ---- Hierarchy ----------------------------------------------------------------

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
  insertSubview(view, subviews_.size());
}

// Puts view at index, where 0 is the back, and moves it when it already has a parent. Under the
// same parent it is only reordered, with no move callbacks. From another parent it goes through
// removeFromSuperview(), so didMoveToSuperview() runs twice: once with no superview and once after
// the insertion. A null view or the view itself is ignored.
void UIView::insertSubview(const std::shared_ptr<UIView>& view, size_t index) {
  if (!view || view.get() == this) return;
  auto self = sharedAs<UIView>();
  if (!self)
    uiFatal(
        className() +
        ": a view takes subviews only once a shared_ptr owns it (make it with UIView::make<T>() "
        "and build its content in viewDidInit())");
  // Holds a reference of its own, because taking the view out of its old parent's list could
  // otherwise drop the last one.
  auto keep = view;
  bool sameParent = keep->superview_.lock() == self;
  if (sameParent) {
    auto it = std::find(subviews_.begin(), subviews_.end(), keep);
    // Erasing an earlier entry shifts the later ones down. In [A, B, C], moving A to index 3 finds
    // it at 0, so index becomes 2; the erase leaves [B, C] and A is appended, giving [B, C, A].
    if (size_t(it - subviews_.begin()) < index) index--;
    subviews_.erase(it);
  } else {
    keep->willMoveToSuperview(self);
    keep->removeFromSuperview();
  }
  // Clamped only now, since the erase above or callbacks during the move can have shortened the
  // list.
  index = std::min(index, subviews_.size());
  // The layer goes just below the layer of the subview now at that index.
  if (index < subviews_.size())
    layer_->insertSublayerBelow(keep->layer_, subviews_[index]->layer_);
  else
    layer_->addSublayer(keep->layer_);
  subviews_.insert(subviews_.begin() + index, keep);
  keep->superview_ = self;
  // A layer is tied to its view on first use in a hierarchy, because a constructor has no
  // shared_ptr to itself to hand over. The flag makes this happen once per view.
  if (!layerAttached_) {
    layer_->attachView(self);
    layerAttached_ = true;
  }
  if (!keep->layerAttached_) {
    keep->layer_->attachView(keep);
    keep->layerAttached_ = true;
  }
  setNeedsLayout();
  // Callbacks come last, when the list, the layers and the back link already agree, so an override
  // can inspect or change the tree. The window notice follows didMoveToSuperview().
  if (!sameParent) {
    didAddSubview(keep);
    keep->didMoveToSuperview();
    if (window()) keep->notifyMovedToWindow();
  }
}

void UIView::insertSubviewAbove(const std::shared_ptr<UIView>& view,
                                const std::shared_ptr<UIView>& sibling) {
  auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
  // A sibling that is not a subview here, null included, puts the view at the front. The index may
  // count the view itself; insertSubview() corrects for that.
  insertSubview(view,
                it == subviews_.end() ? subviews_.size() : size_t(it - subviews_.begin()) + 1);
}

void UIView::insertSubviewBelow(const std::shared_ptr<UIView>& view,
                                const std::shared_ptr<UIView>& sibling) {
  auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
  // An unknown sibling sends the view to the back, the opposite of insertSubviewAbove().
  insertSubview(view, it == subviews_.end() ? 0 : size_t(it - subviews_.begin()));
}

// Changes the list only. The caller, removeFromSuperview(), also has to detach the layer and clear
// the back link.
void UIView::removeSubviewEntry(UIView* v) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [v](auto& s) { return s.get() == v; });
  if (it != subviews_.end()) subviews_.erase(it);
}

// Detaches the view in a fixed order: the parent is told while the view is still in place, then
// editing ends, then the links are cut, and last the view learns that it has moved. Without a
// superview nothing happens and no callback runs.
void UIView::removeFromSuperview() {
  auto sup = superview_.lock();
  if (!sup) return;
  // The parent's list may hold the last reference, so without this the erase below could destroy
  // the view in the middle of the method.
  auto keep = sharedAs<UIView>();
  // Must be read before the links are cut; it decides whether the subtree is told that it left a
  // window.
  bool hadWindow = sup->window() != nullptr;
  sup->willRemoveSubview(keep);
  // Done while the view is still attached, so a field inside it that is being edited sends its end
  // event with its place in the tree intact. The keyboard focus cannot stay with a view that has
  // been taken out.
  if (auto fr = UIResponder::currentFirstResponder()) {
    auto frView = std::dynamic_pointer_cast<UIView>(fr);
    if (frView && (frView.get() == this || frView->isDescendantOfView(this)))
      fr->resignFirstResponder();
  }
  sup->removeSubviewEntry(this);
  layer_->removeFromSuperlayer();
  superview_.reset();
  sup->setNeedsLayout();
  didMoveToSuperview();
  if (hadWindow) notifyMovedToWindow();
}

void UIView::bringSubviewToFront(const std::shared_ptr<UIView>& view) {
  // Acts on direct subviews only. Passing the full count is fine for a view already in the list,
  // because insertSubview() lowers the index by one.
  if (view && view->superview_.lock().get() == this) insertSubview(view, subviews_.size());
}

void UIView::sendSubviewToBack(const std::shared_ptr<UIView>& view) {
  if (view && view->superview_.lock().get() == this) insertSubview(view, 0);
}

// A view counts as its own descendant, which is what removeFromSuperview() and endEditing() rely
// on for a first responder that is the view itself.
bool UIView::isDescendantOfView(const UIView* view) const {
  for (auto s = superview_.lock(); s; s = s->superview_.lock())
    if (s.get() == view) return true;
  return view == this;
}

// Climbs to the topmost ancestor and returns it only if it is a UIWindow. A tree that is not in a
// window gives nullptr.
std::shared_ptr<UIWindow> UIView::window() const {
  std::shared_ptr<UIView> top;
  for (auto s = superview_.lock(); s; s = s->superview_.lock()) top = s;
  return std::dynamic_pointer_cast<UIWindow>(top);
}

void UIView::notifyMovedToWindow() {
  didMoveToWindow();
  // Works on a copy, because a didMoveToWindow() override may add or remove subviews during the
  // walk. Parents are told before their children.
  auto subs = subviews_;
  for (auto& s : subs) s->notifyMovedToWindow();
}

// ---- Coordinates ----------------------------------------------------------------

CGPoint UIView::pointToSuperview(CGPoint p) const {
  auto& m = layer_->modelState();
  CGPoint d{p.x - (m.bounds.origin.x + m.anchorPoint.x * m.bounds.size.width),
            p.y - (m.bounds.origin.y + m.anchorPoint.y * m.bounds.size.height)};
  if (!m.transform.isIdentity()) d = m.transform.apply(d);
  return {m.position.x + d.x, m.position.y + d.y};
}

// The exact reverse of pointToSuperview(): back to the anchor, through the inverted transform,
// then into bounds. The two must change together, or converting a point there and back would no
// longer return it.
CGPoint UIView::pointFromSuperview(CGPoint p) const {
  auto& m = layer_->modelState();
  CGPoint d{p.x - m.position.x, p.y - m.position.y};
  if (!m.transform.isIdentity()) d = m.transform.inverted().apply(d);
  return {d.x + m.bounds.origin.x + m.anchorPoint.x * m.bounds.size.width,
          d.y + m.bounds.origin.y + m.anchorPoint.y * m.bounds.size.height};
}

// Lists the view first and its root last. The entries are raw pointers, so the hierarchy must not
// change while the list is in use.
static std::vector<const UIView*> chainToRoot(const UIView* v) {
  std::vector<const UIView*> chain;
  for (const UIView* cur = v; cur;) {
    chain.push_back(cur);
    auto s = cur->superview();
    cur = s.get();
  }
  return chain;
}

CGPoint UIView::convertPointToView(CGPoint p, const std::shared_ptr<UIView>& view) const {
  // Up to the root (window) coordinates...
  auto chain = chainToRoot(this);
  // Stops before the root, whose own position is not applied: for [label, panel, window] it steps
  // through label and panel and ends in window coordinates.
  for (size_t i = 0; i + 1 < chain.size(); i++) p = chain[i]->pointToSuperview(p);
  // A window's own frame origin is the screen's.
  if (!view) return p;
  return view->convertPointFromView(p, nullptr);
}

CGPoint UIView::convertPointFromView(CGPoint p, const std::shared_ptr<UIView>& view) const {
  // With a view given, the point first goes up to root coordinates and then down to this view. The
  // nullptr argument ends the mutual calls between the two methods. Both views should hang under
  // the same root, since the two root spaces are treated as one.
  if (view) p = view->convertPointToView(p, nullptr);
  auto chain = chainToRoot(this);
  // Starts just below the root and works down to this view. For a chain of three, i takes the
  // values 1 and 0; for a view that is its own root, the loop does not run.
  for (size_t i = chain.size() - 1; i-- > 0;) p = chain[i]->pointFromSuperview(p);
  return p;
}

CGRect UIView::convertRectToView(const CGRect& r, const std::shared_ptr<UIView>& view) const {
  CGPoint a = convertPointToView({r.minX(), r.minY()}, view);
  CGPoint b = convertPointToView({r.maxX(), r.maxY()}, view);
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}

CGRect UIView::convertRectFromView(const CGRect& r, const std::shared_ptr<UIView>& view) const {
  CGPoint a = convertPointFromView({r.minX(), r.minY()}, view);
  CGPoint b = convertPointFromView({r.maxX(), r.maxY()}, view);
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}

// ---- Touches ----------------------------------------------------------------

std::shared_ptr<UIView> UIView::hitTest(CGPoint point, UIEvent* event) {
  if (isHidden() || !userInteraction_ || alpha() < 0.01) return nullptr;
  if (!pointInside(point, event)) return nullptr;
  // Goes from the last subview to the first, because later ones are drawn on top and should get
  // the touch first.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    auto sub = *it;
    if (auto hit = sub->hitTest(sub->pointFromSuperview(point), event)) return hit;
  }
  return sharedAs<UIView>();
}

bool UIView::pointInside(CGPoint point, UIEvent*) const {
  return bounds().contains(point);
}

// Events pass from a controller's root view to the controller; other views pass them straight to
// their superview.
std::shared_ptr<UIResponder> UIView::nextResponder() const {
  if (auto vc = controller_.lock()) return vc;
  return superview_.lock();
}

// The flag is ignored. The answer is true when no view in this subtree is first responder,
// otherwise whatever that responder says.
bool UIView::endEditing(bool) {
  auto fr = std::dynamic_pointer_cast<UIView>(UIResponder::currentFirstResponder());
  if (fr && fr->isDescendantOfView(this)) return fr->resignFirstResponder();
  return true;
}

void UIView::addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& g) {
  if (!g) return;
  // A recognizer belongs to one view at a time, so it is taken off the old one first. Adding it to
  // the same view again just moves it to the end of the list.
  if (auto old = g->view()) old->removeGestureRecognizer(g);
  recognizers_.push_back(g);
  g->setView(sharedAs<UIView>());
}

void UIView::removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& g) {
  auto it = std::find(recognizers_.begin(), recognizers_.end(), g);
  if (it == recognizers_.end()) return;
  recognizers_.erase(it);
  g->setView(nullptr);
}

// ---- Layout ----------------------------------------------------------------

void UIView::setNeedsLayout() {
  needsLayout_ = true;
}

// Marks this view and its direct superview, not the ancestors further up.
void UIView::setNeedsLayoutUp() {
  needsLayout_ = true;
  if (auto s = superview_.lock()) s->needsLayout_ = true;
}

// Resolves constraints first, so that layoutSubviews() sees the resulting frames. The walk always
// goes on to the subviews, so a marked view is reached even under a parent that needs no layout
// itself.
void UIView::layoutIfNeeded() {
  detail::resolveConstraints(*this);
  if (needsLayout_) {
    // Cleared before the callbacks, so a setNeedsLayout() made during layout survives and is
    // handled on the next pass.
    needsLayout_ = false;
    auto vc = controller_.lock();
    if (vc) vc->viewWillLayoutSubviews();
    layoutSubviews();
    if (vc) vc->viewDidLayoutSubviews();
  }
  // A copy again, since laying out a subview may change this list.
  auto subs = subviews_;
  for (auto& s : subs) s->layoutIfNeeded();
}

CGSize UIView::sizeThatFits(CGSize) const {
  // The base answer is the current size, so sizeToFit() changes nothing unless a subclass
  // overrides this.
  return bounds().size;
}

void UIView::sizeToFit() {
  CGSize s = sizeThatFits(bounds().size);
  CGRect f = frame();
  setFrame({f.origin, s});
}

// Makes this view the owner and activates the constraint. Adding the same one twice keeps a single
// entry. Both items are told about it, so each can later list what affects its layout; the second
// item may be null, as with a fixed width.
void UIView::addConstraint(const std::shared_ptr<NSLayoutConstraint>& c) {
  if (!c) return;
  if (std::find(constraints_.begin(), constraints_.end(), c) == constraints_.end())
    constraints_.push_back(c);
  c->owner_ = sharedAs<UIView>();
  if (!c->active_) {
    c->active_ = true;
    if (auto a = c->firstItem()) a->noteConstraint(c);
    if (auto b = c->secondItem()) b->noteConstraint(c);
  }
  c->markLayout();
}

void UIView::addConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& cs) {
  for (auto& c : cs) addConstraint(c);
}

void UIView::removeConstraint(const std::shared_ptr<NSLayoutConstraint>& c) {
  auto it = std::find(constraints_.begin(), constraints_.end(), c);
  if (it == constraints_.end()) return;
  // Asks for layout while the constraint is still active and owned; the lines below take both
  // away. The entry is erased last because c is a reference and may be the very element of the
  // list.
  c->markLayout();
  c->active_ = false;
  c->owner_.reset();
  constraints_.erase(it);
}

void UIView::noteConstraint(const std::shared_ptr<NSLayoutConstraint>& c) {
  // The list holds weak pointers, so entries for constraints that are gone are swept out here
  // before the check for duplicates.
  affecting_.erase(
      std::remove_if(affecting_.begin(), affecting_.end(), [](auto& w) { return w.expired(); }),
      affecting_.end());
  for (auto& w : affecting_)
    if (w.lock() == c) return;
  affecting_.push_back(c);
}

std::vector<std::shared_ptr<NSLayoutConstraint>> UIView::constraintsAffectingLayout() const {
  std::vector<std::shared_ptr<NSLayoutConstraint>> out;
  for (auto& w : affecting_)
    if (auto c = w.lock(); c && c->isActive()) out.push_back(c);
  return out;
}

UIEdgeInsets UIView::safeAreaInsets() const {
  return {};
}

std::shared_ptr<UILayoutGuide> UIView::safeAreaLayoutGuide() {
  // Made on first request and then reused, so repeated calls give the same guide.
  if (!safeArea_) safeArea_ = std::make_shared<UILayoutGuide>(sharedAs<UIView>());
  return safeArea_;
}

// Each anchor pairs this view with one layout attribute and stores nothing in the view. The view
// must already be owned by a shared_ptr, so anchors cannot be taken in a constructor.
NSLayoutXAxisAnchor UIView::leftAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::Left};
}
NSLayoutXAxisAnchor UIView::rightAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::Right};
}
NSLayoutXAxisAnchor UIView::leadingAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::Leading};
}
NSLayoutXAxisAnchor UIView::trailingAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::Trailing};
}
NSLayoutXAxisAnchor UIView::centerXAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::CenterX};
}
NSLayoutYAxisAnchor UIView::topAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::Top};
}
NSLayoutYAxisAnchor UIView::bottomAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::Bottom};
}
NSLayoutYAxisAnchor UIView::centerYAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::CenterY};
}
NSLayoutDimension UIView::widthAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::Width};
}
NSLayoutDimension UIView::heightAnchor() {
  return {sharedAs<UIView>(), NSLayoutAttribute::Height};
}

static NSLayoutAttribute edgeAttribute(ALEdge e) {
  switch (e) {
    case ALEdge::Left:
      return NSLayoutAttribute::Left;
    case ALEdge::Right:
      return NSLayoutAttribute::Right;
    case ALEdge::Top:
      return NSLayoutAttribute::Top;
    case ALEdge::Bottom:
      return NSLayoutAttribute::Bottom;
    case ALEdge::Leading:
      return NSLayoutAttribute::Leading;
    case ALEdge::Trailing:
      return NSLayoutAttribute::Trailing;
  }
  // Reached only for a value outside the enum.
  return NSLayoutAttribute::Left;
}

static NSLayoutAttribute dimensionAttribute(ALDimension d) {
  return d == ALDimension::Width ? NSLayoutAttribute::Width : NSLayoutAttribute::Height;
}

static NSLayoutAttribute axisAttribute(ALAxis a) {
  // A vertical axis is a line from top to bottom, so lining views up on it fixes their x: CenterX.
  // The horizontal axis fixes y in the same way.
  return a == ALAxis::Vertical ? NSLayoutAttribute::CenterX : NSLayoutAttribute::CenterY;
}

// Builds and activates edge = toEdge of ofView + offset. Pinning Left to a neighbour's Right with
// 8 leaves a gap of 8. Each call adds a new constraint and replaces none, so keep the returned one
// to change or remove it.
std::shared_ptr<NSLayoutConstraint> UIView::autoPinEdge(ALEdge edge, ALEdge toEdge,
                                                        const std::shared_ptr<UIView>& ofView,
                                                        CGFloat offset) {
  // From here on constraints place the view, and resizeSubviews() leaves it alone.
  setTranslatesAutoresizingMaskIntoConstraints(false);
  auto c = NSLayoutConstraint::constraintWithItem(sharedAs<UIView>(), edgeAttribute(edge),
                                                  NSLayoutRelation::Equal, ofView,
                                                  edgeAttribute(toEdge), 1, offset);
  c->setActive(true);
  return c;
}

std::shared_ptr<NSLayoutConstraint> UIView::autoPinEdgeToSuperviewEdge(ALEdge edge, CGFloat inset) {
  auto sup = superview();
  if (!sup) uiFatal(className() + ": autoPinEdgeToSuperviewEdge without a superview");
  // Insets point inwards, while offsets grow to the right and down. An inset of 10 on the Right
  // edge therefore becomes -10, putting the view's right edge 10 short of the superview's.
  bool far = edge == ALEdge::Right || edge == ALEdge::Bottom || edge == ALEdge::Trailing;
  return autoPinEdge(edge, edge, sup, far ? -inset : inset);
}

std::vector<std::shared_ptr<NSLayoutConstraint>> UIView::autoPinEdgesToSuperviewEdges(
    UIEdgeInsets i) {
  // The result is in the order top, leading, bottom, trailing. The left and right insets go to the
  // leading and trailing edges, not to Left and Right.
  return {autoPinEdgeToSuperviewEdge(ALEdge::Top, i.top),
          autoPinEdgeToSuperviewEdge(ALEdge::Leading, i.left),
          autoPinEdgeToSuperviewEdge(ALEdge::Bottom, i.bottom),
          autoPinEdgeToSuperviewEdge(ALEdge::Trailing, i.right)};
}

std::shared_ptr<NSLayoutConstraint> UIView::autoSetDimension(ALDimension dim, CGFloat size) {
  setTranslatesAutoresizingMaskIntoConstraints(false);
  // There is no second item, so the size is carried by the constant alone: width = 0 + size.
  auto c = NSLayoutConstraint::constraintWithItem(sharedAs<UIView>(), dimensionAttribute(dim),
                                                  NSLayoutRelation::Equal, nullptr,
                                                  NSLayoutAttribute::NotAnAttribute, 1, size);
  c->setActive(true);
  return c;
}

std::vector<std::shared_ptr<NSLayoutConstraint>> UIView::autoSetDimensionsToSize(CGSize size) {
  return {autoSetDimension(ALDimension::Width, size.width),
          autoSetDimension(ALDimension::Height, size.height)};
}

std::shared_ptr<NSLayoutConstraint> UIView::autoMatchDimension(
    ALDimension dim, ALDimension toDim, const std::shared_ptr<UIView>& ofView, CGFloat offset) {
  setTranslatesAutoresizingMaskIntoConstraints(false);
  // The two dimensions may differ: matching Height to the Width of a view 100 wide with offset -20
  // gives a height of 80.
  auto c = NSLayoutConstraint::constraintWithItem(sharedAs<UIView>(), dimensionAttribute(dim),
                                                  NSLayoutRelation::Equal, ofView,
                                                  dimensionAttribute(toDim), 1, offset);
  c->setActive(true);
  return c;
}

std::shared_ptr<NSLayoutConstraint> UIView::autoAlignAxis(ALAxis axis,
                                                          const std::shared_ptr<UIView>& other,
                                                          CGFloat offset) {
  setTranslatesAutoresizingMaskIntoConstraints(false);
  // The same axis is used on both views; offset moves this one right for the vertical axis and
  // down for the horizontal one.
  auto c = NSLayoutConstraint::constraintWithItem(sharedAs<UIView>(), axisAttribute(axis),
                                                  NSLayoutRelation::Equal, other,
                                                  axisAttribute(axis), 1, offset);
  c->setActive(true);
  return c;
}

std::shared_ptr<NSLayoutConstraint> UIView::autoAlignAxisToSuperviewAxis(ALAxis axis) {
  auto sup = superview();
  if (!sup) uiFatal(className() + ": autoAlignAxisToSuperviewAxis without a superview");
  return autoAlignAxis(axis, sup, 0);
}

std::vector<std::shared_ptr<NSLayoutConstraint>> UIView::autoCenterInSuperview() {
  return {autoAlignAxisToSuperviewAxis(ALAxis::Vertical),
          autoAlignAxisToSuperviewAxis(ALAxis::Horizontal)};
}

// ---- Interface files and dumps --------------------------------------------------

static UIViewContentMode parseContentMode(const os::Value& v, InterfaceContext& ctx) {
  if (v.isNumber()) return UIViewContentMode(int(v.asInt64()));
  // The position in this list is the enum value, so the order must match UIViewContentMode:
  // "center" is entry 4 and becomes value 4. The loop bound below has to follow the length of the
  // list.
  static const char* names[] = {
      "scaleToFill", "scaleAspectFit", "scaleAspectFill", "redraw",  "center",   "top",
      "bottom",      "left",           "right",           "topLeft", "topRight", "bottomLeft",
      "bottomRight"};
  std::string s = v.asString();
  for (int i = 0; i < 13; i++)
    if (s == names[i]) return UIViewContentMode(i);
  // Nothing is returned after this, so the function depends on fail() not coming back.
  ctx.fail("unknown contentMode \"" + s + "\"");
}

static unsigned parseAutoresizing(const os::Value& v, InterfaceContext& ctx) {
  // A number is taken as the finished mask; a list of names is combined bit by bit, and an unknown
  // name is an error.
  if (v.isNumber()) return unsigned(v.asInt64());
  unsigned mask = 0;
  auto* arr = v.getArray();
  if (!arr) ctx.fail("autoresizingMask must be a number or a list of names");
  for (auto& item : *arr) {
    std::string s = item.asString();
    if (s == "flexibleLeftMargin")
      mask |= UIViewAutoresizingFlexibleLeftMargin;
    else if (s == "flexibleWidth")
      mask |= UIViewAutoresizingFlexibleWidth;
    else if (s == "flexibleRightMargin")
      mask |= UIViewAutoresizingFlexibleRightMargin;
    else if (s == "flexibleTopMargin")
      mask |= UIViewAutoresizingFlexibleTopMargin;
    else if (s == "flexibleHeight")
      mask |= UIViewAutoresizingFlexibleHeight;
    else if (s == "flexibleBottomMargin")
      mask |= UIViewAutoresizingFlexibleBottomMargin;
    else
      ctx.fail("unknown autoresizing flag \"" + s + "\"");
  }
  return mask;
}

void UIView::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  // Attributes are applied in the dictionary's own order. Keys not known here are passed over
  // without an error, because subclasses such as UITextField call this first and then read their
  // own.
  for (auto& [key, v] : a) {
    if (key == "frame")
      setFrame(ctx.rect(v));
    else if (key == "backgroundColor")
      setBackgroundColor(ctx.color(v));
    else if (key == "alpha")
      setAlpha(ctx.number(v, "alpha"));
    else if (key == "hidden")
      setHidden(v.asBool());
    else if (key == "tag")
      setTag(long(v.asInt64()));
    else if (key == "clipsToBounds")
      setClipsToBounds(v.asBool());
    else if (key == "userInteractionEnabled")
      setUserInteractionEnabled(v.asBool());
    else if (key == "cornerRadius")
      layer_->setCornerRadius(ctx.number(v, "cornerRadius"));
    else if (key == "borderWidth")
      layer_->setBorderWidth(ctx.number(v, "borderWidth"));
    else if (key == "borderColor") {
      // A border colour must have a value, so an empty result leaves the present one. The
      // background, shadow and tint setters accept an empty colour.
      if (auto c = ctx.color(v)) layer_->setBorderColor(*c);
    } else if (key == "shadowColor")
      layer_->setShadowColor(ctx.color(v));
    else if (key == "shadowOpacity")
      layer_->setShadowOpacity(ctx.number(v, "shadowOpacity"));
    else if (key == "shadowRadius")
      layer_->setShadowRadius(ctx.number(v, "shadowRadius"));
    else if (key == "shadowOffset")
      layer_->setShadowOffset(ctx.size(v));
    else if (key == "contentMode")
      setContentMode(parseContentMode(v, ctx));
    else if (key == "tintColor")
      setTintColor(ctx.color(v));
    else if (key == "accessibilityLabel")
      setAccessibilityLabel(v.asString());
    else if (key == "accessibilityIdentifier")
      setAccessibilityIdentifier(v.asString());
    else if (key == "autoresizingMask")
      setAutoresizingMask(parseAutoresizing(v, ctx));
    else if (key == "translatesAutoresizingMaskIntoConstraints")
      setTranslatesAutoresizingMaskIntoConstraints(v.asBool());
    else if (key == "opaque")
      setOpaque(v.asBool());
  }
}

std::string UIView::debugDescription() const {
  // After the class and frame, the parts below appear only when they differ from the plain case,
  // which keeps tree dumps short.
  std::string s = className() + " frame=" + toString(frame());
  if (!interfaceNames_.empty()) {
    s += " outlet=";
    for (size_t i = 0; i < interfaceNames_.size(); i++) s += (i ? "," : "") + interfaceNames_[i];
  }
  if (isHidden()) s += " hidden";
  if (alpha() != 1) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " alpha=%g", alpha());
    s += buf;
  }
  if (auto bg = backgroundColor()) s += " bg=" + bg->description();
  if (tag_) s += " tag=" + std::to_string(tag_);
  if (accessibilityLabel_) s += " label=\"" + *accessibilityLabel_ + "\"";
  if (!userInteraction_) s += " noninteractive";
  return s;
}

// ---- Animations ----------------------------------------------------------------

void UIView::animateWithDuration(double duration, const std::function<void()>& animations,
                                 std::function<void(bool)> completion) {
  animateWithDuration(duration, 0, 0, animations, std::move(completion));
}

// Opens a transaction with the timing, runs the block at once, and commits. Property changes have
// to be made inside the block, between push and commit, to belong to the animation; completion is
// handed on to the commit.
void UIView::animateWithDuration(double duration, double delay, unsigned options,
                                 const std::function<void()>& animations,
                                 std::function<void(bool)> completion) {
  detail::AnimationTransaction t;
  t.duration = duration;
  t.delay = delay;
  // The curve is a two-bit field at bits 16 and 17, so it is masked out and compared as a whole
  // rather than tested flag by flag. When no other curve matches, as with options 0,
  // ease-in-ease-out is used.
  unsigned curve = options & (3u << 16);
  const char* name = curve == UIViewAnimationOptionCurveEaseIn    ? kCAMediaTimingFunctionEaseIn
                     : curve == UIViewAnimationOptionCurveEaseOut ? kCAMediaTimingFunctionEaseOut
                     : curve == UIViewAnimationOptionCurveLinear
                         ? kCAMediaTimingFunctionLinear
                         : kCAMediaTimingFunctionEaseInEaseOut;
  t.timing = CAMediaTimingFunction::functionWithName(name);
  detail::pushTransaction(std::move(t));
  if (animations) animations();
  detail::commitTransaction(std::move(completion));
}

void UIView::performWithoutAnimation(const std::function<void()>& actions) {
  detail::AnimationTransaction t;
  // Takes the same push, run and commit path as an animation, but with a disabled transaction that
  // is open only while actions runs.
  t.disabled = true;
  detail::pushTransaction(std::move(t));
  if (actions) actions();
  detail::commitTransaction(nullptr);
}

}  // namespace os::ui
