/*
 * Finds views in a window by name and feeds the window the touch calls a finger would cause.
 * Gestures aimed at a view first pass through reachablePoint(), which lays the window out, checks
 * that a touch there would arrive and yields a window point; the touchDown, touchMove and touchUp
 * calls are then made in window coordinates. A check that does not hold ends in fail(), which
 * throws, so the code after it can rely on the condition. Timed gestures and advance() move the
 * optional VirtualTime, a raw pointer that must stay valid while the driver uses it.
 */
#include "os/ui/TestDriver.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "os/ui/Renderer.h"
#include "os/ui/UIAlertController.h"
#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIPickerView.h"
#include "os/ui/UISlider.h"
#include "os/ui/UITextField.h"

namespace os::ui {

TestDriver::TestDriver(std::shared_ptr<UIWindow> window, os::dispatch::VirtualTime* time)
    : window_(std::move(window)), time_(time) {}

void TestDriver::fail(const std::string& message) const {
  throw std::runtime_error("TestDriver: " + message);
}

// Walks up to the root, and one hidden or almost transparent ancestor is enough for false. It does
// not ask whether the root is the window; reachablePoint() checks that separately.
bool TestDriver::isShown(const UIView& view) {
  for (const UIView* v = &view; v;) {
    if (v->isHidden() || v->alpha() < 0.01) return false;
    auto s = v->superview();
    v = s.get();
  }
  return true;
}

namespace {

// Lower ranks are better and -1 means no match. The first test that holds decides, so a button
// whose accessibility label and title both match gets 1, not 2.
int matchRank(const UIView& v, const std::string& name) {
  for (auto& n : v.interfaceNames())
    if (n == name) return 0;
  if (v.accessibilityLabel() && *v.accessibilityLabel() == name) return 1;
  if (!v.accessibilityIdentifier().empty() && v.accessibilityIdentifier() == name) return 1;
  if (auto* b = dynamic_cast<const UIButton*>(&v))
    if (auto t = b->currentTitle(); t && *t == name) return 2;
  if (auto* l = dynamic_cast<const UILabel*>(&v))
    if (l->text() && *l->text() == name) return 3;
  return -1;
}

void collect(const std::shared_ptr<UIView>& v, const std::string& name,
             std::vector<std::pair<int, std::shared_ptr<UIView>>>& out) {
  int r = matchRank(*v, name);
  if (r >= 0) out.push_back({r, v});
  // The search goes on below a match, so a button titled "OK" and a label "OK" inside it are both
  // collected, with ranks 2 and 3.
  for (auto& s : v->subviews()) collect(s, name, out);
}

}  // namespace

std::vector<std::shared_ptr<UIView>> TestDriver::findAll(const std::string& name) const {
  window_->layoutIfNeeded();
  // Topmost first: the window's subviews from the top down.
  std::vector<std::pair<int, std::shared_ptr<UIView>>> found;
  auto& subs = window_->subviews();
  for (auto it = subs.rbegin(); it != subs.rend(); ++it) collect(*it, name, found);
  std::vector<std::shared_ptr<UIView>> out;
  // The first pass takes the shown views and the second the rest, so a visible label (rank 3)
  // comes before a hidden outlet (rank 0). Within a rank the order of discovery stays, topmost
  // window subview first.
  for (int pass = 0; pass < 2; pass++)
    for (int rank = 0; rank < 4; rank++)
      for (auto& [r, v] : found)
        if (r == rank && isShown(*v) == (pass == 0)) out.push_back(v);
  return out;
}

std::shared_ptr<UIView> TestDriver::find(const std::string& name) const {
  auto all = findAll(name);
  return all.empty() ? nullptr : all.front();
}

std::shared_ptr<UIView> TestDriver::view(const std::string& name) const {
  auto v = find(name);
  // The whole tree goes into the message, so a failed test shows which views were there.
  if (!v) fail("no view named \"" + name + "\"\n" + dump());
  return v;
}

CGPoint TestDriver::centerOf(const std::shared_ptr<UIView>& v) const {
  CGRect b = v->bounds();
  return v->convertPointToView({b.midX(), b.midY()}, nullptr);
}

CGPoint TestDriver::reachablePoint(const std::shared_ptr<UIView>& v) const {
  window_->layoutIfNeeded();
  const CGRect b = v->bounds();
  return reachablePoint(v, {b.midX(), b.midY()});
}

CGPoint TestDriver::reachablePoint(const std::shared_ptr<UIView>& v, CGPoint inView) const {
  window_->layoutIfNeeded();
  if (v->window() != window_) fail(v->className() + " is not in the window");
  if (!isShown(*v)) fail(v->className() + " is hidden");
  const CGRect b = v->bounds();
  // Exact comparison works because the overload without a point computes the centre from the same
  // bounds.
  const bool centre = inView.x == b.midX() && inView.y == b.midY();
  // The centre is exempt, so a view with empty bounds goes on to the hit test instead of failing
  // here.
  if (!centre && !b.contains(inView)) {
    char where[160];
    std::snprintf(where, sizeof where, "%g %g is outside %s (%g x %g points)", inView.x, inView.y,
                  v->className().c_str(), b.width(), b.height());
    fail(where);
  }
  const std::string at = centre ? " at its centre" : " at the point tapped";
  CGPoint p = v->convertPointToView(inView, nullptr);
  auto hit = window_->hitTest(p, nullptr);
  if (!hit) fail(v->className() + " takes no touches" + at);
  // The hit may be the view, something inside it or one of its ancestors. Only a view from another
  // branch of the tree counts as covering it.
  if (hit != v && !hit->isDescendantOfView(v.get()) && !v->isDescendantOfView(hit.get()))
    fail(v->className() + " is covered" + at + " by " + hit->debugDescription());
  return p;
}

void TestDriver::tap(const std::string& name) {
  tap(view(name));
}

void TestDriver::tap(const std::shared_ptr<UIView>& v) {
  tapAt(reachablePoint(v));
}

void TestDriver::tap(const std::shared_ptr<UIView>& v, CGPoint pointInView) {
  tapAt(reachablePoint(v, pointInView));
}

void TestDriver::tapAt(CGPoint p) {
  window_->touchDown(p);
  window_->touchUp(p);
}

void TestDriver::step(double seconds) {
  // Returning before the clock check lets gestures without a duration work when there is no
  // VirtualTime.
  if (seconds <= 0) return;
  if (!time_) fail("timed gestures need the test's VirtualTime");
  time_->advance(seconds);
}

void TestDriver::drag(CGPoint from, CGPoint to, int steps, double seconds) {
  // At least one step, since the count divides both the time and the distance.
  steps = std::max(1, steps);
  window_->touchDown(from);
  for (int i = 1; i <= steps; i++) {
    step(seconds / steps);
    // Runs from 1/steps to 1, so the last move reaches the end before the finger lifts: 200 points
    // in 10 steps gives moves at 20, 40 and so on up to 200.
    double t = double(i) / steps;
    window_->touchMove({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
  }
  window_->touchUp(to);
}

void TestDriver::swipe(const std::string& name, SwipeDirection dir, CGFloat distance,
                       double seconds) {
  swipe(view(name), dir, distance, seconds);
}

void TestDriver::swipe(const std::shared_ptr<UIView>& v, SwipeDirection dir, CGFloat distance,
                       double seconds) {
  // Only the starting point is checked; the end may lie outside the view.
  CGPoint from = reachablePoint(v);
  CGPoint to = from;
  switch (dir) {
    case SwipeDirection::Left:
      to.x -= distance;
      break;
    case SwipeDirection::Right:
      to.x += distance;
      break;
    case SwipeDirection::Up:
      to.y -= distance;
      break;
    case SwipeDirection::Down:
      to.y += distance;
      break;
  }
  drag(from, to, 10, seconds);
}

void TestDriver::longPress(const std::shared_ptr<UIView>& v, double seconds) {
  CGPoint p = reachablePoint(v);
  window_->touchDown(p);
  // The clock advances while the finger is down, so timers due within that span fire during the
  // press.
  step(seconds);
  window_->touchUp(p);
}

void TestDriver::typeText(const std::string& name, const std::string& text) {
  typeText(view(name), text);
}

void TestDriver::typeText(const std::shared_ptr<UIView>& v, const std::string& text) {
  // A field that already has the focus is not tapped again.
  if (!v->isFirstResponder()) tap(v);
  auto responder = UIResponder::currentFirstResponder();
  if (!responder) fail(v->className() + " did not take the keyboard");
  // One character (UTF-8 sequence) at a time, as keys arrive.
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    // The lead byte tells the length of the sequence: "é" is C3 A9, and C3 lies between C0 and E0,
    // so two bytes go in together.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    // Asked again for each character, because the previous one may have moved or ended the focus;
    // with no responder left, the rest of the text is dropped.
    auto r = UIResponder::currentFirstResponder();
    if (!r) break;
    r->insertText(text.substr(i, n));
    i += n;
  }
}

void TestDriver::slide(const std::shared_ptr<UISlider>& s, float value) {
  // Called for its layout and its checks; the drag starts from the thumb, not from the centre
  // returned here.
  reachablePoint(s);
  CGRect track = s->trackRectForBounds(s->bounds());
  CGRect thumb = s->thumbRectForBounds(s->bounds(), track, s->value());
  // Start and end both come from thumbRectForBounds(), so the finger travels just as far as the
  // thumb has to.
  CGPoint from = s->convertPointToView({thumb.midX(), thumb.midY()}, nullptr);
  // Where the thumb centre sits for `value`.
  CGRect target = s->thumbRectForBounds(s->bounds(), track, value);
  CGPoint to = s->convertPointToView({target.midX(), target.midY()}, nullptr);
  drag(from, to, 10, 0);
}

void TestDriver::pickRow(const std::shared_ptr<UIPickerView>& p, long row, long component) {
  CGPoint c = reachablePoint(p);
  double h = p->rowHeightForComponent(component);
  long n = std::max<long>(1, p->numberOfComponents());
  CGFloat colW = p->bounds().width() / n;
  // The middle of the wheel's column, taking the columns as equally wide: with 3 components in 300
  // points, component 1 is touched at x = 150.
  CGPoint start = p->convertPointToView({colW * component + colW / 2, p->bounds().midY()}, nullptr);
  (void)c;
  // From where the wheel shows now (it may still be turning).
  double rows = row - p->displayedPosition(component);
  // Dragging up moves to later rows: from position 2 to row 5 at 32 points a row, the finger goes
  // up 96 points. An earlier row makes the difference negative and the drag goes down.
  drag(start, {start.x, start.y - rows * h}, 10, 0);
}

void TestDriver::tapAlertAction(const std::string& title) {
  // The controller presented last comes first and those that are not alerts are skipped. The first
  // alert met decides: if it lacks the action, the call fails without trying alerts beneath it.
  for (auto it = window_->presentedControllers().rbegin();
       it != window_->presentedControllers().rend(); ++it) {
    auto alert = std::dynamic_pointer_cast<UIAlertController>(*it);
    if (!alert) continue;
    for (auto& a : alert->actions())
      if (a->title() && *a->title() == title) {
        tap(alert->buttonForAction(a));
        return;
      }
    fail("the alert has no action \"" + title + "\"");
  }
  fail("no alert is presented");
}

void TestDriver::advance(double seconds) {
  // Unlike step(), this needs the clock even for zero seconds.
  if (!time_) fail("advance() needs the test's VirtualTime");
  time_->advance(seconds);
}

void TestDriver::runUntilIdle() {
  if (time_)
    time_->runUntilIdle();
  else
    os::dispatch::drainMain();
}

std::string TestDriver::dump() const {
  window_->layoutIfNeeded();
  std::string out;
  std::function<void(const UIView&, int)> walk = [&](const UIView& v, int depth) {
    // Two spaces per level, so a direct subview of the window is indented by two and its children
    // by four.
    out += std::string(size_t(depth) * 2, ' ') + v.debugDescription() + "\n";
    if (v.isHidden()) return;  // a hidden subtree shows as its root only
    for (auto& s : v.subviews()) walk(*s, depth + 1);
  };
  walk(*window_, 0);
  return out;
}

UIImagePtr TestDriver::snapshot() const {
  return Renderer::renderWindow(window_);
}

bool TestDriver::savePNG(const std::string& path) const {
  return UIImageWritePNG(snapshot(), path);
}

UIColor TestDriver::colorAt(CGPoint p) const {
  // Each call renders the whole window anew; to read many points of one picture, take a single
  // snapshot() and ask that.
  return snapshot()->colorAtPoint(p);
}

}  // namespace os::ui
