// NSLayoutConstraint: item1.attribute1 = multiplier * item2.attribute2 +
// constant, plus layout anchors, layout guides and the visual format language
// subset the app uses.
//
// Resolution (a deliberately small solver, not a general one): when a view
// lays out, each subview's frame is computed from the active equality
// constraints that name it (Greater/LessThanOrEqual constraints are kept but
// do not move anything). Per axis, the known values of left/right/centre/
// width (top/bottom/centre/height) are combined; a missing size falls back to
// the view's intrinsic content size (when it does not translate its
// autoresizing mask) and then to its current size; a missing position keeps
// the current one. Other items are read in the superview's coordinates (the
// superview by its bounds, siblings by their frames, anything else converted),
// after earlier subviews were placed, and the pass repeats a few times so
// chains between siblings settle. Leading/trailing are left/right.
//
// setActive(true) installs the constraint on the closest common ancestor of
// its items (which holds it strongly) and marks the layout as needed;
// changing the constant does too.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/ui/Geometry.h"
#include "os/ui/NSObject.h"

namespace os::ui {

class UIView;

enum class NSLayoutAttribute {
  NotAnAttribute = 0,
  Left = 1,
  Right = 2,
  Top = 3,
  Bottom = 4,
  Leading = 5,
  Trailing = 6,
  Width = 7,
  Height = 8,
  CenterX = 9,
  CenterY = 10
};
enum class NSLayoutRelation { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };

class NSLayoutConstraint : public NSObject {
 public:
  NSLayoutConstraint(const std::shared_ptr<UIView>& item1, NSLayoutAttribute attr1,
                     NSLayoutRelation relation, const std::shared_ptr<UIView>& item2,
                     NSLayoutAttribute attr2, CGFloat multiplier, CGFloat constant);
  static std::shared_ptr<NSLayoutConstraint> constraintWithItem(
      const std::shared_ptr<UIView>& item1, NSLayoutAttribute attr1, NSLayoutRelation relation,
      const std::shared_ptr<UIView>& item2, NSLayoutAttribute attr2, CGFloat multiplier,
      CGFloat constant);
  // "H:|[name]|", "V:|-(8)-[a(==40)]-[b]-|": edges "|", spacings "-" (8
  // points), "-N-" or "-(N)-" (N a number or a metric), views "[name]" with an
  // optional "(N)" or "(==N)" size. Unknown names stop the process, as the
  // platform raises.
  static std::vector<std::shared_ptr<NSLayoutConstraint>> constraintsWithVisualFormat(
      const std::string& format, unsigned options, const std::map<std::string, CGFloat>& metrics,
      const std::map<std::string, std::shared_ptr<UIView>>& views);
  static void activateConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& cs);
  static void deactivateConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& cs);

  std::shared_ptr<UIView> firstItem() const { return item1_.lock(); }
  std::shared_ptr<UIView> secondItem() const { return item2_.lock(); }
  NSLayoutAttribute firstAttribute() const { return attr1_; }
  NSLayoutAttribute secondAttribute() const { return attr2_; }
  NSLayoutRelation relation() const { return relation_; }
  CGFloat multiplier() const { return multiplier_; }
  CGFloat constant() const { return constant_; }
  void setConstant(CGFloat c);
  float priority() const { return priority_; }
  void setPriority(float p) { priority_ = p; }
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string i) { identifier_ = std::move(i); }
  bool isActive() const { return active_; }
  void setActive(bool active);
  // The view holding it while active.
  std::shared_ptr<UIView> installedOn() const { return owner_.lock(); }

 private:
  friend class UIView;
  void markLayout();
  std::weak_ptr<UIView> item1_, item2_, owner_;
  NSLayoutAttribute attr1_, attr2_;
  NSLayoutRelation relation_;
  CGFloat multiplier_, constant_;
  float priority_ = 1000;
  std::string identifier_;
  bool active_ = false;
};
using NSLayoutConstraintPtr = std::shared_ptr<NSLayoutConstraint>;

// An attribute of a view, as the anchor API names it.
class NSLayoutAnchor {
 public:
  NSLayoutAnchor(std::weak_ptr<UIView> view, NSLayoutAttribute attr)
      : view_(std::move(view)), attr_(attr) {}
  NSLayoutConstraintPtr constraintEqualToAnchor(const NSLayoutAnchor& other,
                                                CGFloat constant = 0) const;
  NSLayoutConstraintPtr constraintGreaterThanOrEqualToAnchor(const NSLayoutAnchor& other,
                                                             CGFloat constant = 0) const;
  NSLayoutConstraintPtr constraintLessThanOrEqualToAnchor(const NSLayoutAnchor& other,
                                                          CGFloat constant = 0) const;
  std::shared_ptr<UIView> view() const { return view_.lock(); }
  NSLayoutAttribute attribute() const { return attr_; }

 protected:
  std::weak_ptr<UIView> view_;
  NSLayoutAttribute attr_;
};
class NSLayoutXAxisAnchor : public NSLayoutAnchor {
  using NSLayoutAnchor::NSLayoutAnchor;
};
class NSLayoutYAxisAnchor : public NSLayoutAnchor {
  using NSLayoutAnchor::NSLayoutAnchor;
};
class NSLayoutDimension : public NSLayoutAnchor {
 public:
  using NSLayoutAnchor::NSLayoutAnchor;
  NSLayoutConstraintPtr constraintEqualToConstant(CGFloat c) const;
  NSLayoutConstraintPtr constraintEqualToAnchor(const NSLayoutDimension& other, CGFloat multiplier,
                                                CGFloat constant) const;
  using NSLayoutAnchor::constraintEqualToAnchor;
};

// A layout guide standing for a view's safe area; its anchors are the view's
// (the toolkit's safe area insets of views below the window are zero).
class UILayoutGuide : public NSObject {
 public:
  explicit UILayoutGuide(std::weak_ptr<UIView> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<UIView> owningView() const { return owner_.lock(); }
  NSLayoutXAxisAnchor leftAnchor() const { return {owner_, NSLayoutAttribute::Left}; }
  NSLayoutXAxisAnchor rightAnchor() const { return {owner_, NSLayoutAttribute::Right}; }
  NSLayoutXAxisAnchor leadingAnchor() const { return {owner_, NSLayoutAttribute::Leading}; }
  NSLayoutXAxisAnchor trailingAnchor() const { return {owner_, NSLayoutAttribute::Trailing}; }
  NSLayoutXAxisAnchor centerXAnchor() const { return {owner_, NSLayoutAttribute::CenterX}; }
  NSLayoutYAxisAnchor topAnchor() const { return {owner_, NSLayoutAttribute::Top}; }
  NSLayoutYAxisAnchor bottomAnchor() const { return {owner_, NSLayoutAttribute::Bottom}; }
  NSLayoutYAxisAnchor centerYAnchor() const { return {owner_, NSLayoutAttribute::CenterY}; }
  NSLayoutDimension widthAnchor() const { return {owner_, NSLayoutAttribute::Width}; }
  NSLayoutDimension heightAnchor() const { return {owner_, NSLayoutAttribute::Height}; }

 private:
  std::weak_ptr<UIView> owner_;
};

namespace detail {
// Resolves the constraints of `view`'s subviews into their frames.
void resolveConstraints(UIView& view);
}  // namespace detail

}  // namespace os::ui
