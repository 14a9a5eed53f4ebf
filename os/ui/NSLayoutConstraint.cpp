/*
 * Builds layout constraints from direct calls, visual format strings and anchors, installs them on
 * a view when activated, and turns the equalities into frames. The three ways of building all end
 * in constraintWithItem and yield inactive constraints, so nothing moves before setActive(true).
 * Views are held weakly and locked at each use. Resolution handles one container at a time: each
 * constraint on a direct subview becomes a known edge, centre or size in an Axis, the Axis fills
 * in what is missing, and the resulting rectangle is written back to the subview.
 */
#include "os/ui/NSLayoutConstraint.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "os/ui/UIView.h"

namespace os::ui {

NSLayoutConstraint::NSLayoutConstraint(const std::shared_ptr<UIView>& item1,
                                       NSLayoutAttribute attr1, NSLayoutRelation relation,
                                       const std::shared_ptr<UIView>& item2,
                                       NSLayoutAttribute attr2, CGFloat multiplier,
                                       CGFloat constant)
    : item1_(item1),
      item2_(item2),
      attr1_(attr1),
      attr2_(attr2),
      relation_(relation),
      multiplier_(multiplier),
      constant_(constant) {}

std::shared_ptr<NSLayoutConstraint> NSLayoutConstraint::constraintWithItem(
    const std::shared_ptr<UIView>& item1, NSLayoutAttribute attr1, NSLayoutRelation relation,
    const std::shared_ptr<UIView>& item2, NSLayoutAttribute attr2, CGFloat multiplier,
    CGFloat constant) {
  return std::make_shared<NSLayoutConstraint>(item1, attr1, relation, item2, attr2, multiplier,
                                              constant);
}

void NSLayoutConstraint::markLayout() {
  // An item's frame is computed while its superview lays out, so the superview is marked as well
  // as the item. Views that are gone or not yet set are skipped.
  for (auto& w : {item1_, item2_, owner_}) {
    if (auto v = w.lock()) {
      v->setNeedsLayout();
      if (auto s = v->superview()) s->setNeedsLayout();
    }
  }
}

void NSLayoutConstraint::setConstant(CGFloat c) {
  constant_ = c;
  markLayout();
}

static std::shared_ptr<UIView> commonAncestor(const std::shared_ptr<UIView>& a,
                                              const std::shared_ptr<UIView>& b) {
  // A constraint with one item, such as a fixed width, is owned by that item itself.
  if (!b) return a;
  if (!a) return b;
  // Climbing from a, the first view that is b or contains it is the closest one. Siblings yield
  // their parent; if b lies inside a, the answer is a.
  for (auto x = a; x; x = x->superview())
    if (b.get() == x.get() || b->isDescendantOfView(x.get())) return x;
  return nullptr;
}

void NSLayoutConstraint::setActive(bool active) {
  // Repeated calls do nothing. Past this point only the last branch writes active_; the other two
  // hand the constraint to the view, which is a friend of this class.
  if (active == active_) return;
  // Needs an object already owned by a shared_ptr, as constraintWithItem creates it. The local
  // reference also keeps the constraint alive while its owner lets go of it.
  auto self = std::static_pointer_cast<NSLayoutConstraint>(shared_from_this());
  if (active) {
    auto a = item1_.lock(), b = item2_.lock();
    auto owner = commonAncestor(a, b);
    if (!owner) uiFatal("constraint between views without a common ancestor");
    owner->addConstraint(self);
  } else if (auto owner = owner_.lock()) {
    owner->removeConstraint(self);
  } else {
    // The owning view no longer exists, so there is nothing to remove it from and only the flag is
    // cleared.
    active_ = false;
  }
}

void NSLayoutConstraint::activateConstraints(
    const std::vector<std::shared_ptr<NSLayoutConstraint>>& cs) {
  for (auto& c : cs) c->setActive(true);
}

void NSLayoutConstraint::deactivateConstraints(
    const std::vector<std::shared_ptr<NSLayoutConstraint>>& cs) {
  for (auto& c : cs) c->setActive(false);
}

// ---- Visual format ----------------------------------------------------------------

std::vector<std::shared_ptr<NSLayoutConstraint>> NSLayoutConstraint::constraintsWithVisualFormat(
    const std::string& format, unsigned, const std::map<std::string, CGFloat>& metrics,
    const std::map<std::string, std::shared_ptr<UIView>>& views) {
  std::vector<std::shared_ptr<NSLayoutConstraint>> out;
  std::string f = format;
  bool vertical = false;
  // Without a prefix the format is horizontal.
  if (f.rfind("V:", 0) == 0) {
    vertical = true;
    f = f.substr(2);
  } else if (f.rfind("H:", 0) == 0) {
    f = f.substr(2);
  }
  // Spaces go first, so the parser below never meets them. The cast matters because isspace is
  // undefined for negative char values.
  f.erase(std::remove_if(f.begin(), f.end(), [](char c) { return std::isspace((unsigned char)c); }),
          f.end());
  // Choosing the three attributes here lets one parser serve both axes.
  auto lead = vertical ? NSLayoutAttribute::Top : NSLayoutAttribute::Leading;
  auto trail = vertical ? NSLayoutAttribute::Bottom : NSLayoutAttribute::Trailing;
  auto dim = vertical ? NSLayoutAttribute::Height : NSLayoutAttribute::Width;
  // Code after a call to fail relies on uiFatal aborting: the lookups below go on to use their
  // iterator or pointer without a further check.
  auto fail = [&](const std::string& why) -> void {
    uiFatal("visual format \"" + format + "\": " + why);
  };
  auto number = [&](const std::string& s) -> CGFloat {
    std::string t = s;
    if (t.rfind("==", 0) == 0) t = t.substr(2);
    // Metrics are tried before numbers, so a metric's name wins even if it looks like a number.
    if (auto it = metrics.find(t); it != metrics.end()) return it->second;
    try {
      size_t used = 0;
      double d = std::stod(t, &used);
      // The whole text must be used up: "12pt" parses as 12 after two of its four characters and
      // is refused.
      if (used != t.size()) fail("bad number " + t);
      return d;
    } catch (...) {
      fail("bad number or unknown metric " + t);
    }
    return 0;
  };

  size_t i = 0;
  bool edgeOpen = false;  // "|" seen and not yet joined to a view
  std::shared_ptr<UIView> prev;
  // A spacing waits here until the next view or closing edge takes it. With none pending the gap
  // is 0, so in "[a][b]" the views touch.
  bool spacingPending = false;
  CGFloat spacing = 0;
  auto readSpacing = [&]() {
    // At '-': "-" alone (standard 8) or "-N-" / "-(N)-".
    i++;
    // The bracket or edge is left unread for the main loop.
    if (i < f.size() && (f[i] == '[' || f[i] == '|')) {
      spacing = 8;
      spacingPending = true;
      return;
    }
    // For "-(8)-", i is now at the parenthesis and the search finds the closing dash, giving "(8)"
    // and then "8".
    size_t end = f.find('-', i);
    if (end == std::string::npos) fail("unterminated spacing");
    std::string n = f.substr(i, end - i);
    if (!n.empty() && n.front() == '(' && n.back() == ')') n = n.substr(1, n.size() - 2);
    spacing = number(n);
    spacingPending = true;
    i = end + 1;
  };
  while (i < f.size()) {
    char c = f[i];
    if (c == '|') {
      if (prev) {
        auto sup = prev->superview();
        if (!sup) fail("view has no superview");
        // The superview comes first so that a positive spacing moves the view inwards: superview
        // edge = view edge + spacing. With a superview 100 wide and a spacing of 8, the view ends
        // at 92.
        out.push_back(constraintWithItem(sup, trail, NSLayoutRelation::Equal, prev, trail, 1,
                                         spacingPending ? spacing : 0));
        spacingPending = false;
      } else {
        // The superview is only known through a view, so the opening edge is remembered until the
        // first one is read.
        edgeOpen = true;
      }
      i++;
    } else if (c == '-') {
      readSpacing();
    } else if (c == '[') {
      size_t end = f.find(']', i);
      if (end == std::string::npos) fail("unterminated view");
      std::string inside = f.substr(i + 1, end - i - 1);
      std::string name = inside, size;
      if (auto p = inside.find('('); p != std::string::npos) {
        name = inside.substr(0, p);
        // Takes what lies between the parentheses: "a(==40)" has 7 characters with the opening one
        // at 1, so 4 characters from 2 give "==40". The number helper strips the "==".
        size = inside.substr(p + 1, inside.size() - p - 2);
      }
      auto it = views.find(name);
      if (it == views.end() || !it->second) fail("unknown view " + name);
      auto view = it->second;
      if (!size.empty())
        out.push_back(constraintWithItem(view, dim, NSLayoutRelation::Equal, nullptr,
                                         NSLayoutAttribute::NotAnAttribute, 1, number(size)));
      // Later views hang on the one before: if a ends at 50, "[a]-[b]" starts b at 58. Only the
      // first view can be tied to the opening edge.
      if (prev) {
        out.push_back(constraintWithItem(view, lead, NSLayoutRelation::Equal, prev, trail, 1,
                                         spacingPending ? spacing : 0));
      } else if (edgeOpen) {
        auto sup = view->superview();
        if (!sup) fail("view has no superview");
        out.push_back(constraintWithItem(view, lead, NSLayoutRelation::Equal, sup, lead, 1,
                                         spacingPending ? spacing : 0));
        edgeOpen = false;
      }
      spacingPending = false;
      prev = view;
      i = end + 1;
    } else {
      fail(std::string("unexpected '") + c + "'");
    }
  }
  return out;
}

// ---- Anchors ----------------------------------------------------------------

static NSLayoutConstraintPtr anchorConstraint(const NSLayoutAnchor& a, NSLayoutRelation r,
                                              const NSLayoutAnchor& b, CGFloat multiplier,
                                              CGFloat constant) {
  return NSLayoutConstraint::constraintWithItem(a.view(), a.attribute(), r, b.view(), b.attribute(),
                                                multiplier, constant);
}

NSLayoutConstraintPtr NSLayoutAnchor::constraintEqualToAnchor(const NSLayoutAnchor& o,
                                                              CGFloat c) const {
  return anchorConstraint(*this, NSLayoutRelation::Equal, o, 1, c);
}
NSLayoutConstraintPtr NSLayoutAnchor::constraintGreaterThanOrEqualToAnchor(const NSLayoutAnchor& o,
                                                                           CGFloat c) const {
  return anchorConstraint(*this, NSLayoutRelation::GreaterThanOrEqual, o, 1, c);
}
NSLayoutConstraintPtr NSLayoutAnchor::constraintLessThanOrEqualToAnchor(const NSLayoutAnchor& o,
                                                                        CGFloat c) const {
  return anchorConstraint(*this, NSLayoutRelation::LessThanOrEqual, o, 1, c);
}
NSLayoutConstraintPtr NSLayoutDimension::constraintEqualToConstant(CGFloat c) const {
  // The null item and NotAnAttribute make the resolver take the constant alone as the value.
  return NSLayoutConstraint::constraintWithItem(view(), attribute(), NSLayoutRelation::Equal,
                                                nullptr, NSLayoutAttribute::NotAnAttribute, 1, c);
}
NSLayoutConstraintPtr NSLayoutDimension::constraintEqualToAnchor(const NSLayoutDimension& o,
                                                                 CGFloat m, CGFloat c) const {
  // The multiplier applies to the other dimension: with m = 0.5 and c = 10, a 200 point width
  // gives 110.
  return anchorConstraint(*this, NSLayoutRelation::Equal, o, m, c);
}

// ---- Resolution ----------------------------------------------------------------

namespace detail {
namespace {

// The rectangle layout works with: centre and bounds size, ignoring the
// transform, as the platform's alignment rectangles do.
CGRect layoutRect(const UIView& v) {
  // A centre of (50, 50) with a 40 by 20 size gives origin (30, 40), whatever the rotation.
  CGPoint c = v.center();
  CGSize s = v.bounds().size;
  return {c.x - s.width / 2, c.y - s.height / 2, s.width, s.height};
}

void setLayoutRect(UIView& v, const CGRect& r) {
  CGRect b = v.bounds();
  // Under a transform the frame is a bounding box and not the layout rectangle, so size and centre
  // are set separately. The bounds origin is kept, so the view's own coordinates do not shift.
  if (!v.transform().isIdentity()) {
    v.setBounds({b.origin, r.size});
    v.setCenter({r.midX(), r.midY()});
  } else {
    v.setFrame(r);
  }
}

bool horizontal(NSLayoutAttribute a) {
  // Whatever is not listed counts as vertical; NotAnAttribute lands there too, and Axis::set
  // ignores it.
  return a == NSLayoutAttribute::Left || a == NSLayoutAttribute::Right ||
         a == NSLayoutAttribute::Leading || a == NSLayoutAttribute::Trailing ||
         a == NSLayoutAttribute::CenterX || a == NSLayoutAttribute::Width;
}

// The value of an attribute of `item` in `parent`'s coordinates.
CGFloat attributeValue(UIView& parent, const std::shared_ptr<UIView>& item, NSLayoutAttribute a) {
  CGRect r;
  // The container counts by its bounds, origin included: with a bounds origin of y = 30 its Top is
  // 30, not 0. The item must not be null.
  if (item.get() == &parent) {
    r = parent.bounds();
  } else if (item->superview().get() == &parent) {
    r = layoutRect(*item);
  } else {
    r = parent.convertRectFromView(item->bounds(), item);
  }
  switch (a) {
    case NSLayoutAttribute::Left:
    case NSLayoutAttribute::Leading:
      return r.minX();
    case NSLayoutAttribute::Right:
    case NSLayoutAttribute::Trailing:
      return r.maxX();
    case NSLayoutAttribute::Top:
      return r.minY();
    case NSLayoutAttribute::Bottom:
      return r.maxY();
    case NSLayoutAttribute::Width:
      return r.width();
    case NSLayoutAttribute::Height:
      return r.height();
    case NSLayoutAttribute::CenterX:
      return r.midX();
    case NSLayoutAttribute::CenterY:
      return r.midY();
    default:
      return 0;
  }
}

// What the constraints say about one subview on one axis. Flags stand beside the values because 0
// is a valid position. If two constraints give the same slot, such as Left and Leading, the later
// one wins.
struct Axis {
  bool hasMin = false, hasMax = false, hasMid = false, hasSize = false;
  CGFloat min = 0, max = 0, mid = 0, size = 0;
  void set(NSLayoutAttribute a, CGFloat v) {
    switch (a) {
      case NSLayoutAttribute::Left:
      case NSLayoutAttribute::Leading:
      case NSLayoutAttribute::Top:
        hasMin = true, min = v;
        break;
      case NSLayoutAttribute::Right:
      case NSLayoutAttribute::Trailing:
      case NSLayoutAttribute::Bottom:
        hasMax = true, max = v;
        break;
      case NSLayoutAttribute::CenterX:
      case NSLayoutAttribute::CenterY:
        hasMid = true, mid = v;
        break;
      case NSLayoutAttribute::Width:
      case NSLayoutAttribute::Height:
        hasSize = true, size = v;
        break;
      default:
        break;
    }
  }
  bool any() const { return hasMin || hasMax || hasMid || hasSize; }
  // Origin and size from what is known; `curPos`/`curSize` fill the gaps.
  void resolve(CGFloat& pos, CGFloat& len, CGFloat intrinsic) const {
    // An explicit size beats two edges, then an edge with the centre, then the intrinsic size; a
    // negative intrinsic size means none, and the current length stays. With min 10 and mid 60 the
    // length is 2 * (60 - 10) = 100.
    CGFloat l = len;
    if (hasSize)
      l = size;
    else if (hasMin && hasMax)
      l = max - min;
    else if (hasMin && hasMid)
      l = 2 * (mid - min);
    else if (hasMax && hasMid)
      l = 2 * (max - mid);
    else if (intrinsic >= 0)
      l = intrinsic;
    // Crossed edges, such as min 80 and max 60, give length 0. This must come before the position,
    // which is derived from the length.
    l = std::max<CGFloat>(0, l);
    CGFloat p = pos;
    // The near edge wins over the far edge, and that over the centre. A far edge of 92 with length
    // 40 starts at 52.
    if (hasMin)
      p = min;
    else if (hasMax)
      p = max - l;
    else if (hasMid)
      p = mid - l / 2;
    pos = p;
    len = l;
  }
};

}  // namespace

void resolveConstraints(UIView& view) {
  const auto& subs = view.subviews();
  if (subs.empty()) return;
  bool anyConstraint = false;
  for (auto& s : subs)
    if (!s->constraintsAffectingLayout().empty()) {
      anyConstraint = true;
      break;
    }
  if (!anyConstraint) return;

  // A subview that depends on a later sibling reads its old frame in the first pass and the new
  // one in the second. The limit also ends circular constraints that would never settle.
  for (int pass = 0; pass < 3; pass++) {
    bool changed = false;
    for (auto& s : subs) {
      if (!view.constraintsPlaceSubview(*s)) continue;
      auto cs = s->constraintsAffectingLayout();
      if (cs.empty()) continue;
      Axis h, v;
      for (auto& c : cs) {
        if (c->relation() != NSLayoutRelation::Equal) continue;
        auto a = c->firstItem(), b = c->secondItem();
        // A constraint between the view and something inside it places the
        // inner view, not this one.
        auto other = a == s ? b : a;
        if (other && other != s && other->isDescendantOfView(s.get())) continue;
        NSLayoutAttribute attr;
        CGFloat value;
        if (a == s) {
          attr = c->firstAttribute();
          if (!b || c->secondAttribute() == NSLayoutAttribute::NotAnAttribute) {
            value = c->constant();
          } else {
            // For the first item the equation is used as written.
            value = c->multiplier() * attributeValue(view, b, c->secondAttribute()) + c->constant();
          }
        } else if (b == s && a) {
          attr = c->secondAttribute();
          // For the second item the equation is solved backwards: item2 = (item1 - constant) /
          // multiplier. A zero multiplier would divide by zero, and such a constraint says nothing
          // about the second item.
          if (c->multiplier() == 0) continue;
          value = (attributeValue(view, a, c->firstAttribute()) - c->constant()) / c->multiplier();
        } else {
          continue;
        }
        (horizontal(attr) ? h : v).set(attr, value);
      }
      // With no usable value on either axis, the subview keeps its frame.
      if (!h.any() && !v.any()) continue;
      CGRect f = layoutRect(*s);
      CGSize intrinsic = s->translatesAutoresizingMaskIntoConstraints() ? CGSize{-1, -1}
                                                                        : s->intrinsicContentSize();
      CGFloat x = f.origin.x, w = f.size.width, y = f.origin.y, hh = f.size.height;
      // An axis without any value is left alone, so the intrinsic size does not apply there.
      if (h.any()) h.resolve(x, w, intrinsic.width);
      if (v.any()) {
        // The height may depend on the width just found (a wrapping label).
        if (h.any() && !s->translatesAutoresizingMaskIntoConstraints()) {
          // Here w already holds the resolved width, which is why the horizontal axis goes first.
          // An empty result keeps the height from intrinsicContentSize.
          if (auto height = s->intrinsicHeightForWidth(w)) intrinsic.height = *height;
        }
        v.resolve(y, hh, intrinsic.height);
      }
      CGRect nf{x, y, w, hh};
      // An unchanged rectangle is not written again, and a pass without writes ends the loop.
      if (!(nf == f)) {
        setLayoutRect(*s, nf);
        changed = true;
      }
    }
    if (!changed) break;
  }
}

}  // namespace detail
}  // namespace os::ui
