/*
 * Keeps a layer's properties, its place in the layer tree and its running animations. Setters
 * write the target value to model_ at once, and many first call willChange(), which hands the old
 * on-screen value to the current transaction. presentationState() lays the running animations over
 * a copy of model_ for the current clock time, so reading it never changes the layer. Timers drive
 * only the ends: finishAnimation() and finishPop() drop entries and report true, while early
 * removal reports false later through performSoon().
 */
#include "os/ui/CALayer.h"

#include <algorithm>
#include <cmath>

#include "os/ui/POPAnimation.h"
#include "os/ui/UIGraphics.h"
#include "os/ui/UIImage.h"
#include "os/ui/UIView.h"
#include "os/ui/detail/Animator.h"

namespace os::ui {

// ---- LayerState --------------------------------------------------------------

CGRect LayerState::frame() const {
  // The rectangle is laid out with the anchor point at the origin, so the transform turns and
  // scales about the anchor before the move to position. Without a transform, size 100x50, anchor
  // (0.5, 0.5) and position (200, 100) give the frame (150, 75, 100, 50).
  CGRect local{-anchorPoint.x * bounds.size.width, -anchorPoint.y * bounds.size.height,
               bounds.size.width, bounds.size.height};
  CGRect r = transform.isIdentity() ? local : CGRectApplyAffineTransform(local, transform);
  return r.offsetBy(position.x, position.y);
}

namespace {

// Sets the angle outright instead of adding to the present one; the axis lengths and the
// translation are kept.
CGAffineTransform withRotation(const CGAffineTransform& m, double angle) {
  double sx = std::hypot(m.a, m.b), sy = std::hypot(m.c, m.d);
  double c = std::cos(angle), s = std::sin(angle);
  return {c * sx, s * sx, -s * sy, c * sy, m.tx, m.ty};
}

// Applies one scale to both axes, so a different x and y scale is not kept; rotation and
// translation are.
CGAffineTransform withScale(const CGAffineTransform& m, double scale) {
  double rot = std::atan2(m.b, m.a);
  double c = std::cos(rot), s = std::sin(rot);
  return {c * scale, s * scale, -s * scale, c * scale, m.tx, m.ty};
}

// An unset colour reads as clear, so a change from no colour to some colour has two UIColor values
// that interpolate() can blend.
bool getColor(const std::optional<UIColor>& c, AnimValue& out) {
  out = c ? AnimValue(*c) : AnimValue(UIColor::clearColor());
  return true;
}

}  // namespace

// Returns false and leaves out untouched for a key path it does not know, which makes willChange()
// skip recording.
bool LayerState::valueForKeyPath(const std::string& k, AnimValue& out) const {
  if (k == "opacity")
    out = opacity;
  else if (k == "position")
    out = position;
  else if (k == "bounds")
    out = bounds;
  else if (k == "bounds.size")
    out = bounds.size;
  else if (k == "anchorPoint")
    out = anchorPoint;
  else if (k == "transform")
    out = transform;
  else if (k == "transform.rotation.z" || k == "transform.rotation")
    out = transform.rotationAngle();
  else if (k == "transform.scale")
    out = std::hypot(transform.a, transform.b);
  else if (k == "backgroundColor")
    return getColor(backgroundColor, out);
  else if (k == "cornerRadius")
    out = cornerRadius;
  else if (k == "borderWidth")
    out = borderWidth;
  else if (k == "borderColor")
    out = borderColor;
  else if (k == "shadowOpacity")
    out = shadowOpacity;
  else if (k == "shadowRadius")
    out = shadowRadius;
  else if (k == "shadowOffset")
    out = shadowOffset;
  else if (k == "shadowColor")
    return getColor(shadowColor, out);
  else if (k == "strokeStart")
    out = strokeStart;
  else if (k == "strokeEnd")
    out = strokeEnd;
  else if (k == "lineWidth")
    out = lineWidth;
  else if (k == "strokeColor")
    return getColor(strokeColor, out);
  else if (k == "fillColor")
    return getColor(fillColor, out);
  else
    return false;
  return true;
}

// A branch needs both the key path and the matching value type, so a value of the wrong kind
// returns false and changes nothing.
bool LayerState::setValueForKeyPath(const std::string& k, const AnimValue& v) {
  auto d = std::get_if<double>(&v);
  auto col = std::get_if<UIColor>(&v);
  if (k == "opacity" && d)
    opacity = *d;
  else if (k == "position" && std::holds_alternative<CGPoint>(v))
    position = std::get<CGPoint>(v);
  else if (k == "bounds" && std::holds_alternative<CGRect>(v))
    bounds = std::get<CGRect>(v);
  else if (k == "bounds.size" && std::holds_alternative<CGSize>(v))
    bounds.size = std::get<CGSize>(v);
  else if (k == "anchorPoint" && std::holds_alternative<CGPoint>(v))
    anchorPoint = std::get<CGPoint>(v);
  else if (k == "transform" && std::holds_alternative<CGAffineTransform>(v))
    transform = std::get<CGAffineTransform>(v);
  else if ((k == "transform.rotation.z" || k == "transform.rotation") && d)
    transform = withRotation(transform, *d);
  else if (k == "transform.scale" && d)
    transform = withScale(transform, *d);
  else if (k == "backgroundColor" && col)
    backgroundColor = *col;
  else if (k == "cornerRadius" && d)
    cornerRadius = *d;
  else if (k == "borderWidth" && d)
    borderWidth = *d;
  else if (k == "borderColor" && col)
    borderColor = *col;
  else if (k == "shadowOpacity" && d)
    shadowOpacity = *d;
  else if (k == "shadowRadius" && d)
    shadowRadius = *d;
  else if (k == "shadowOffset" && std::holds_alternative<CGSize>(v))
    shadowOffset = std::get<CGSize>(v);
  else if (k == "shadowColor" && col)
    shadowColor = *col;
  else if (k == "strokeStart" && d)
    strokeStart = *d;
  else if (k == "strokeEnd" && d)
    strokeEnd = *d;
  else if (k == "lineWidth" && d)
    lineWidth = *d;
  else if (k == "strokeColor" && col)
    strokeColor = *col;
  else if (k == "fillColor" && col)
    fillColor = *col;
  else
    return false;
  return true;
}

// ---- CALayer -----------------------------------------------------------------

namespace {
// One switch shared by all layers, read when a CATransition is added.
bool gCaptureSnapshots = false;
}

CALayer::CALayer() = default;
// Stops the POP timers without telling delegates or completion blocks. Timers of CAAnimations are
// left to run, as they hold the layer weakly and do nothing once it is gone.
CALayer::~CALayer() {
  for (auto& [key, pop] : pops_)
    if (pop->run().timer) pop->run().timer->invalidate();
}

void CALayer::setCapturesTransitionSnapshots(bool capture) {
  gCaptureSnapshots = capture;
}

// Must run before the model is written, as it reads the old value. It takes that value from
// presentationState(), so a change made in mid-animation is recorded from what is on screen and
// not from the earlier target. Outside an enabled transaction, without a live view or off window,
// nothing is recorded.
void CALayer::willChange(const char* keyPath) {
  auto* t = detail::currentTransaction();
  if (!t || t->disabled || view_.expired() || !isInWindow()) return;
  // The first record in a transaction wins: moving position from 0 to 10 and then to 20 keeps 0 as
  // the starting value.
  for (auto& r : t->records)
    if (r.keyPath == keyPath && r.layer.lock().get() == this) return;
  AnimValue from;
  LayerState shown = presentationState();
  if (!shown.valueForKeyPath(keyPath, from)) return;
  t->records.push_back({std::static_pointer_cast<CALayer>(shared_from_this()), keyPath, from});
}

void CALayer::setBounds(const CGRect& b) {
  if (b == model_.bounds) return;
  willChange("bounds");
  model_.bounds = b;
}
void CALayer::setPosition(const CGPoint& p) {
  if (p == model_.position) return;
  willChange("position");
  model_.position = p;
}
// Nothing is recorded and position stays, so the frame shifts at once when the anchor changes.
void CALayer::setAnchorPoint(const CGPoint& p) {
  model_.anchorPoint = p;
}
void CALayer::setFrame(const CGRect& f) {
  // The frame sets the size and the anchor's place; the transform stays.
  setBounds({model_.bounds.origin, f.size});
  // The frame (10, 20, 100, 50) with anchor (0.5, 0.5) gives position (60, 45). The anchor must
  // therefore be set before the frame for the layer to land there.
  setPosition({f.origin.x + model_.anchorPoint.x * f.size.width,
               f.origin.y + model_.anchorPoint.y * f.size.height});
}
void CALayer::setAffineTransform(const CGAffineTransform& t) {
  if (t == model_.transform) return;
  willChange("transform");
  model_.transform = t;
}
void CALayer::setBackgroundColor(std::optional<UIColor> c) {
  willChange("backgroundColor");
  model_.backgroundColor = std::move(c);
}
void CALayer::setCornerRadius(CGFloat r) {
  willChange("cornerRadius");
  model_.cornerRadius = r;
}
void CALayer::setBorderWidth(CGFloat w) {
  willChange("borderWidth");
  model_.borderWidth = w;
}
void CALayer::setBorderColor(const UIColor& c) {
  willChange("borderColor");
  model_.borderColor = c;
}
void CALayer::setOpacity(double o) {
  if (o == model_.opacity) return;
  willChange("opacity");
  model_.opacity = o;
}
void CALayer::setHidden(bool h) {
  model_.hidden = h;
}
void CALayer::setMasksToBounds(bool m) {
  model_.masksToBounds = m;
}
// Shadow colour, offset and radius are written without willChange(), so a transaction gets no
// record of them; an animation added explicitly can still drive them by key path.
void CALayer::setShadowColor(std::optional<UIColor> c) {
  model_.shadowColor = std::move(c);
}
void CALayer::setShadowOffset(CGSize s) {
  model_.shadowOffset = s;
}
void CALayer::setShadowOpacity(double o) {
  willChange("shadowOpacity");
  model_.shadowOpacity = o;
}
void CALayer::setShadowRadius(CGFloat r) {
  model_.shadowRadius = r;
}

void CALayer::addSublayer(const std::shared_ptr<CALayer>& layer) {
  insertSublayer(layer, sublayers_.size());
}

void CALayer::insertSublayer(const std::shared_ptr<CALayer>& layer, size_t index) {
  if (!layer || layer.get() == this) return;
  // The caller may pass a reference to an element of the very vector erased from below, so a
  // separate owner keeps the layer alive and is the one used afterwards.
  auto keep = layer;
  if (auto old = layer->superlayer_.lock()) {
    auto& v = old->sublayers_;
    auto it = std::find(v.begin(), v.end(), layer);
    if (it != v.end()) {
      // Erasing an earlier entry of the same parent shifts the target down by one. Moving A to
      // index 2 in [A, B, C] leaves [B, C] and index 1, giving [B, A, C].
      if (old.get() == this && size_t(it - v.begin()) < index) index--;
      v.erase(it);
    }
  }
  index = std::min(index, sublayers_.size());
  sublayers_.insert(sublayers_.begin() + index, keep);
  keep->superlayer_ = std::static_pointer_cast<CALayer>(shared_from_this());
}

// When sibling is not a child of this layer, the new layer goes to the bottom.
void CALayer::insertSublayerBelow(const std::shared_ptr<CALayer>& layer,
                                  const std::shared_ptr<CALayer>& sibling) {
  auto it = std::find(sublayers_.begin(), sublayers_.end(), sibling);
  insertSublayer(layer, it == sublayers_.end() ? 0 : size_t(it - sublayers_.begin()));
}

// When sibling is not a child of this layer, the new layer goes on top.
void CALayer::insertSublayerAbove(const std::shared_ptr<CALayer>& layer,
                                  const std::shared_ptr<CALayer>& sibling) {
  auto it = std::find(sublayers_.begin(), sublayers_.end(), sibling);
  insertSublayer(layer,
                 it == sublayers_.end() ? sublayers_.size() : size_t(it - sublayers_.begin()) + 1);
}

void CALayer::removeFromSuperlayer() {
  auto sup = superlayer_.lock();
  superlayer_.reset();
  if (!sup) return;
  auto& v = sup->sublayers_;
  auto it = std::find_if(v.begin(), v.end(), [this](auto& l) { return l.get() == this; });
  // This may release the last reference to the layer, so no member is touched after it.
  if (it != v.end()) v.erase(it);
}

// Climbs from this layer, itself included, until a windowRoot_ is found or the parents run out.
bool CALayer::isInWindow() const {
  for (const CALayer* l = this; l;) {
    if (l->windowRoot_) return true;
    auto sup = l->superlayer_.lock();
    l = sup.get();
  }
  return false;
}

void CALayer::addAnimation(const CAAnimationPtr& anim, const std::string& keyIn) {
  if (!anim) return;
  std::string key = keyIn.empty() ? "__anim" + std::to_string(++nextKey_) : keyIn;
  // The platform copies the animation when it is added; later changes to the
  // caller's object do not affect the running one. Sharing it is enough here
  // as nothing in the toolkit changes an animation after adding it.
  removeAnimationForKey(key);
  // The start time has to be set before the delegate and the end timer, since progress and the
  // finish test are measured from it.
  anim->setStartNanos(detail::nowNanos());
  animations_.push_back({key, anim});
  history_.push_back(anim);
  // Keeps the 32 latest additions, finished ones included.
  if (history_.size() > 32) history_.erase(history_.begin());

  if (auto tr = std::dynamic_pointer_cast<CATransition>(anim)) {
    // The snapshot is taken during the add, before the caller changes the content, and it is tied
    // to this transition through snapshotFor_. A newer transition under another key takes over the
    // slot.
    snapshot_.reset();
    snapshotFor_ = tr;
    if (gCaptureSnapshots && detail::snapshotRenderer())
      snapshot_ = detail::snapshotRenderer()(*this);
  }
  if (auto d = anim->delegate().lock()) d->animationDidStart(anim);
  std::weak_ptr<CALayer> weak = std::static_pointer_cast<CALayer>(shared_from_this());
  // Same sum as in isFinishedAt(), so the timer is due just when the animation counts as finished.
  // Removal does not cancel this timer; finishAnimation() finds no entry then and returns.
  uint64_t total = os::dispatch::secondsToNanos(anim->beginTime()) + anim->durationNanos();
  detail::scheduleAfter(total, [weak, key, anim] {
    if (auto self = weak.lock()) self->finishAnimation(key, anim);
  });
}

void CALayer::finishAnimation(const std::string& key, const CAAnimationPtr& anim) {
  // The pointer is compared as well as the key, since a replacement may be running under the same
  // key when the old timer fires.
  auto it = std::find_if(animations_.begin(), animations_.end(),
                         [&](auto& e) { return e.first == key && e.second == anim; });
  if (it == animations_.end()) return;  // removed earlier; already reported
  // An animation kept here stays listed under its key, but presentationState() skips it as
  // finished and the model value shows. Erasing comes before the callbacks, so they can add a new
  // animation under the same key.
  if (anim->isRemovedOnCompletion()) animations_.erase(it);
  if (snapshotFor_ == anim) {
    snapshotFor_.reset();
    snapshot_.reset();
  }
  if (auto d = anim->delegate().lock()) d->animationDidStop(anim, true);
  if (anim->completion()) anim->completion()(true);
}

CAAnimationPtr CALayer::animationForKey(const std::string& key) const {
  for (auto& [k, a] : animations_)
    if (k == key) return a;
  return nullptr;
}

// The key may be a reference into the entry being erased, as removeAllAnimations() passes it, so
// it must not be read after the erase.
void CALayer::removeAnimationForKey(const std::string& key) {
  auto it =
      std::find_if(animations_.begin(), animations_.end(), [&](auto& e) { return e.first == key; });
  if (it == animations_.end()) return;
  CAAnimationPtr anim = it->second;
  animations_.erase(it);
  if (snapshotFor_ == anim) {
    snapshotFor_.reset();
    snapshot_.reset();
  }
  // Reporting later keeps delegate code from running inside the caller's change to the list; the
  // lambda owns the animation until then.
  detail::performSoon([anim] {
    if (auto d = anim->delegate().lock()) d->animationDidStop(anim, false);
    if (anim->completion()) anim->completion()(false);
  });
}

void CALayer::removeAllAnimations() {
  while (!animations_.empty()) removeAnimationForKey(animations_.front().first);
}

std::vector<std::string> CALayer::animationKeys() const {
  std::vector<std::string> keys;
  for (auto& [k, a] : animations_) keys.push_back(k);
  return keys;
}

CATransitionPtr CALayer::activeTransition() const {
  uint64_t now = detail::nowNanos();
  // Searches from the newest entry, so the latest unfinished transition wins when several overlap.
  for (auto it = animations_.rbegin(); it != animations_.rend(); ++it)
    if (auto t = std::dynamic_pointer_cast<CATransition>(it->second))
      if (!t->isFinishedAt(now)) return t;
  return nullptr;
}

std::shared_ptr<UIImage> CALayer::transitionSnapshot() const {
  auto t = activeTransition();
  // Null as well when the active transition is not the one the snapshot was taken for, or when
  // capturing was off at the time.
  return t && t == snapshotFor_ ? snapshot_ : nullptr;
}

LayerState CALayer::presentationState() const {
  LayerState s = model_;
  if (animations_.empty() && pops_.empty()) return s;
  uint64_t now = detail::nowNanos();
  // Entries apply in the order they were added, each on top of the result so far, so a later
  // animation of the same key path has the last word. Transitions change no property and are
  // passed over.
  for (auto& [key, anim] : animations_) {
    auto basic = std::dynamic_pointer_cast<CABasicAnimation>(anim);
    if (!basic || basic->isFinishedAt(now)) continue;
    uint64_t begin = basic->startNanos() + os::dispatch::secondsToNanos(basic->beginTime());
    if (now < begin) {
      // Before a delayed start the old value shows.
      if (!std::holds_alternative<std::monostate>(basic->fromValue()))
        s.setValueForKeyPath(basic->keyPath(), basic->fromValue());
      continue;
    }
    AnimValue from = basic->fromValue(), to = basic->toValue();
    // A missing start comes from the state built so far, a missing end from the model. With model
    // opacity 1, fromValue 0 and no toValue, half of a linear run gives 0.5.
    if (std::holds_alternative<std::monostate>(from)) s.valueForKeyPath(basic->keyPath(), from);
    if (std::holds_alternative<std::monostate>(to)) model_.valueForKeyPath(basic->keyPath(), to);
    s.setValueForKeyPath(basic->keyPath(), interpolate(from, to, basic->progressAt(now)));
  }
  // POP animations are applied last and so override CAAnimations on the same property.
  for (auto& [key, pop] : pops_) {
    auto basic = std::dynamic_pointer_cast<POPBasicAnimation>(pop);
    if (!basic) continue;
    AnimValue from = basic->fromValue();
    if (std::holds_alternative<std::monostate>(from)) s.valueForKeyPath(basic->property(), from);
    s.setValueForKeyPath(basic->property(),
                         interpolate(from, basic->toValue(), basic->progressAt(now)));
  }
  return s;
}

// ---- POP -----------------------------------------------------------------------

void CALayer::pop_addAnimation(const std::shared_ptr<POPAnimation>& anim, const std::string& key) {
  // Adding the same object again under its key restarts it: clock, timer and pause state are
  // reset, but the delegate gets no second start call. A different object under that key is
  // removed first and reports false.
  if (!anim) return;
  auto it = std::find_if(pops_.begin(), pops_.end(), [&](auto& e) { return e.first == key; });
  if (it != pops_.end() && it->second != anim) {
    pop_removeAnimationForKey(key);
    it = pops_.end();
  }
  auto basic = std::dynamic_pointer_cast<POPBasicAnimation>(anim);
  if (basic && std::holds_alternative<std::monostate>(basic->fromValue())) {
    // Start from what is on screen now.
    AnimValue cur;
    if (presentationState().valueForKeyPath(basic->property(), cur)) basic->setFromValue(cur);
  }
  auto& run = anim->run();
  if (run.timer) run.timer->invalidate();
  run.layer = std::static_pointer_cast<CALayer>(shared_from_this());
  run.key = key;
  run.startNanos = detail::nowNanos();
  run.frozen = false;
  run.frozenElapsed = 0;
  // Marks callbacks from an earlier run as stale; the timer below compares its captured number
  // with the current one.
  run.generation++;
  bool fresh = it == pops_.end();
  if (fresh) pops_.push_back({key, anim});
  anim->setPausedFlag(false);
  uint64_t dur = basic ? os::dispatch::secondsToNanos(basic->duration()) : 0;
  // Even a zero duration, or an animation that is not a POPBasicAnimation, lasts at least
  // kFrameNanos before it is finished.
  dur = std::max(dur, detail::kFrameNanos);
  std::weak_ptr<CALayer> weak = run.layer;
  uint64_t gen = run.generation;
  // The animation holds the timer in its run data, so a strong capture would form a cycle that
  // keeps both alive.
  std::weak_ptr<POPAnimation> weakAnim = anim;
  run.timer = detail::scheduleAfter(dur, [weak, weakAnim, key, gen] {
    auto self = weak.lock();
    auto a = weakAnim.lock();
    if (self && a && a->run().generation == gen) self->finishPop(key, a);
  });
  if (fresh)
    if (auto d = anim->delegate().lock()) d->pop_animationDidStart(anim);
}

// Unlike finishAnimation(), this writes the end value into the model, so the property stays where
// the animation left it. The write bypasses the setters, so no change is recorded, and it precedes
// the callbacks, which then see the final value.
void CALayer::finishPop(const std::string& key, const std::shared_ptr<POPAnimation>& anim) {
  auto it = std::find_if(pops_.begin(), pops_.end(),
                         [&](auto& e) { return e.first == key && e.second == anim; });
  if (it == pops_.end()) return;
  pops_.erase(it);
  if (auto prop = std::dynamic_pointer_cast<POPPropertyAnimation>(anim))
    model_.setValueForKeyPath(prop->property(), prop->toValue());
  anim->run().timer.reset();
  anim->setPausedFlag(true);
  if (auto d = anim->delegate().lock()) d->pop_animationDidStop(anim, true);
  if (anim->completionBlock()) anim->completionBlock()(anim, true);
}

std::shared_ptr<POPAnimation> CALayer::pop_animationForKey(const std::string& key) const {
  for (auto& [k, a] : pops_)
    if (k == key) return a;
  return nullptr;
}

// The model is left alone, so the property falls back to its model value instead of stopping
// midway. As in removeAnimationForKey(), the key may belong to the erased entry and is not read
// after the erase.
void CALayer::pop_removeAnimationForKey(const std::string& key) {
  auto it = std::find_if(pops_.begin(), pops_.end(), [&](auto& e) { return e.first == key; });
  if (it == pops_.end()) return;
  auto anim = it->second;
  pops_.erase(it);
  if (anim->run().timer) anim->run().timer->invalidate();
  anim->run().timer.reset();
  anim->run().generation++;
  anim->setPausedFlag(true);
  detail::performSoon([anim] {
    if (auto d = anim->delegate().lock()) d->pop_animationDidStop(anim, false);
    if (anim->completionBlock()) anim->completionBlock()(anim, false);
  });
}

void CALayer::pop_removeAllAnimations() {
  while (!pops_.empty()) pop_removeAnimationForKey(pops_.front().first);
}

std::vector<std::string> CALayer::pop_animationKeys() const {
  std::vector<std::string> keys;
  for (auto& [k, a] : pops_) keys.push_back(k);
  return keys;
}

// ---- Drawing ---------------------------------------------------------------------

void CALayer::drawInContext(CGContext& ctx, const LayerState& state) {
  // By default the content comes from the view, which is given the presented bounds and so follows
  // a running bounds animation. A layer without a live view draws nothing here.
  if (auto v = view_.lock()) v->drawRect(ctx, state.bounds);
}

void CAShapeLayer::setStrokeColor(std::optional<UIColor> c) {
  willChange("strokeColor");
  model_.strokeColor = std::move(c);
}
void CAShapeLayer::setFillColor(std::optional<UIColor> c) {
  willChange("fillColor");
  model_.fillColor = std::move(c);
}
void CAShapeLayer::setLineWidth(CGFloat w) {
  willChange("lineWidth");
  model_.lineWidth = w;
}
void CAShapeLayer::setStrokeStart(double s) {
  willChange("strokeStart");
  model_.strokeStart = s;
}
void CAShapeLayer::setStrokeEnd(double e) {
  willChange("strokeEnd");
  model_.strokeEnd = e;
}

// Reads colours, line width and stroke range from s and not from model_, so running animations
// show. The fill goes first and the stroke covers its edge.
void CAShapeLayer::drawInContext(CGContext& ctx, const LayerState& s) {
  if (!path_ || path_->isEmpty()) return;
  if (s.fillColor && s.fillColor->alpha() > 0) {
    ctx.setFillColor(*s.fillColor);
    ctx.fillPath(*path_);
  }
  if (s.strokeColor && s.lineWidth > 0 && s.strokeColor->alpha() > 0) {
    // Saving the state keeps the stroke colour, width and cap from leaking into later drawing.
    ctx.saveGState();
    ctx.setStrokeColor(*s.strokeColor);
    ctx.setLineWidth(s.lineWidth);
    ctx.setLineCap(lineCap_ == kCALineCapRound    ? CGLineCap::Round
                   : lineCap_ == kCALineCapSquare ? CGLineCap::Square
                                                  : CGLineCap::Butt);
    ctx.strokePath(*path_, s.strokeStart, s.strokeEnd);
    ctx.restoreGState();
  }
}

}  // namespace os::ui
