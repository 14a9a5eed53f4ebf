// UIView: a rectangle of the screen with its layer, subviews, touches,
// gesture recognizers and layout.
//
// Geometry lives in the backing layer: frame (in the superview's
// coordinates), bounds (own coordinates; a non-zero origin shifts the
// subviews, as a scroll view's content offset does), center and transform
// (about the center). Changing the bounds size resizes subviews by their
// autoresizing masks and marks the view for layout.
//
// Layout: layoutIfNeeded() lays out the view tree top-down: for each view, the
// active constraints of its subviews are resolved into their frames (see
// NSLayoutConstraint.h), then layoutSubviews() runs (stack views, tables and
// the navigation container override it), then its subviews follow. The window
// lays out before drawing and before each touch.
//
// Touches: hitTest() finds the deepest visible, interaction-enabled view under
// a point (a view with alpha below 0.01, hidden, or with user interaction off
// is skipped with its subviews); labels and image views start with user
// interaction off, as on the phone.
//
// Drawing: drawRect() draws the view's own content (labels their text, image
// views their image); background, corner radius, border and shadow are the
// layer's.
//
// Animations: animateWithDuration() runs its block at once and turns the
// changes it made to the animatable properties (frame, bounds, center,
// transform, alpha, background colour) of views that are in a window into
// animations of their layers; the properties keep their new values at once,
// the drawn values follow the clock. The completion runs when the animations
// end (on the next run-loop pass when nothing changed).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/foundation/Value.h"
#include "os/ui/CALayer.h"
#include "os/ui/Geometry.h"
#include "os/ui/UIColor.h"
#include "os/ui/UIResponder.h"
#include "os/ui/UITouch.h"

namespace os::ui {

class UIWindow;
class UIViewController;
class UIGestureRecognizer;
class NSLayoutConstraint;
class NSLayoutXAxisAnchor;
class NSLayoutYAxisAnchor;
class NSLayoutDimension;
class UILayoutGuide;
class CGContext;
class InterfaceContext;

enum class UIViewContentMode {
  ScaleToFill = 0,
  ScaleAspectFit = 1,
  ScaleAspectFill = 2,
  Redraw = 3,
  Center = 4,
  Top = 5,
  Bottom = 6,
  Left = 7,
  Right = 8,
  TopLeft = 9,
  TopRight = 10,
  BottomLeft = 11,
  BottomRight = 12
};

enum UIViewAutoresizing : unsigned {
  UIViewAutoresizingNone = 0,
  UIViewAutoresizingFlexibleLeftMargin = 1,
  UIViewAutoresizingFlexibleWidth = 2,
  UIViewAutoresizingFlexibleRightMargin = 4,
  UIViewAutoresizingFlexibleTopMargin = 8,
  UIViewAutoresizingFlexibleHeight = 16,
  UIViewAutoresizingFlexibleBottomMargin = 32
};

enum UIViewAnimationOptions : unsigned {
  UIViewAnimationOptionNone = 0,
  UIViewAnimationOptionCurveEaseInOut = 0,
  UIViewAnimationOptionCurveEaseIn = 1 << 16,
  UIViewAnimationOptionCurveEaseOut = 2 << 16,
  UIViewAnimationOptionCurveLinear = 3 << 16
};

// PureLayout's names.
enum class ALEdge { Left, Right, Top, Bottom, Leading, Trailing };
enum class ALDimension { Width, Height };
enum class ALAxis { Vertical, Horizontal };  // Vertical = centre X, Horizontal = centre Y

class UIView : public UIResponder {
 public:
  explicit UIView(const CGRect& frame = {});
  ~UIView() override;

  // Makes a view and runs its viewDidInit(). Interface-file loading makes
  // views this way too.
  template <class T = UIView, class... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    auto v = std::make_shared<T>(std::forward<Args>(args)...);
    v->viewDidInit();
    return v;
  }
  // Runs once, right after construction, when the view is already owned by
  // a shared_ptr (made with make<T>() or by an interface file). A
  // constructor cannot add subviews or constraints (the view is not shared
  // yet); a view that builds its content at creation (one that loads its own
  // interface file) does that here.
  virtual void viewDidInit() {}

  // ---- Geometry ----
  CGRect frame() const;
  void setFrame(const CGRect& frame);
  CGRect bounds() const;
  void setBounds(const CGRect& bounds);
  CGPoint center() const;
  void setCenter(const CGPoint& center);
  CGAffineTransform transform() const;
  void setTransform(const CGAffineTransform& t);
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }

  // ---- Appearance ----
  std::optional<UIColor> backgroundColor() const;
  void setBackgroundColor(std::optional<UIColor> c);
  CGFloat alpha() const;
  void setAlpha(CGFloat a);
  bool isHidden() const;
  void setHidden(bool h);
  bool clipsToBounds() const;
  void setClipsToBounds(bool c);
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool o) { opaque_ = o; }
  UIViewContentMode contentMode() const { return contentMode_; }
  void setContentMode(UIViewContentMode m) { contentMode_ = m; }
  // Inherited from the superview when not set; the system blue at the root.
  UIColor tintColor() const;
  void setTintColor(std::optional<UIColor> c);
  virtual void tintColorDidChange() {}
  const std::shared_ptr<CALayer>& layer() const { return layer_; }

  // ---- Identity ----
  long tag() const { return tag_; }
  void setTag(long t) { tag_ = t; }
  std::shared_ptr<UIView> viewWithTag(long tag);
  const std::optional<std::string>& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::optional<std::string> l) { accessibilityLabel_ = std::move(l); }
  const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
  void setAccessibilityIdentifier(std::string i) { accessibilityIdentifier_ = std::move(i); }
  // Names of the outlets an interface file connected to this view (tests find
  // views by them).
  const std::vector<std::string>& interfaceNames() const { return interfaceNames_; }
  void addInterfaceName(const std::string& n) { interfaceNames_.push_back(n); }

  // ---- Hierarchy ----
  std::shared_ptr<UIView> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<UIView>& view);
  void insertSubview(const std::shared_ptr<UIView>& view, size_t index);
  void insertSubviewAbove(const std::shared_ptr<UIView>& view,
                          const std::shared_ptr<UIView>& sibling);
  void insertSubviewBelow(const std::shared_ptr<UIView>& view,
                          const std::shared_ptr<UIView>& sibling);
  void removeFromSuperview();
  void bringSubviewToFront(const std::shared_ptr<UIView>& view);
  void sendSubviewToBack(const std::shared_ptr<UIView>& view);
  bool isDescendantOfView(const UIView* view) const;
  // The window this view is in, or nullptr.
  virtual std::shared_ptr<UIWindow> window() const;
  virtual void willMoveToSuperview(const std::shared_ptr<UIView>& newSuperview) {}
  virtual void didMoveToSuperview() {}
  virtual void didMoveToWindow() {}
  virtual void didAddSubview(const std::shared_ptr<UIView>& subview) {}
  virtual void willRemoveSubview(const std::shared_ptr<UIView>& subview) {}
  // The view controller whose root view this is (set by the controller).
  std::shared_ptr<UIViewController> viewController() const { return controller_.lock(); }
  void setViewController(const std::shared_ptr<UIViewController>& vc) { controller_ = vc; }

  // ---- Coordinates ----
  // nullptr stands for the window's coordinates.
  CGPoint convertPointToView(CGPoint p, const std::shared_ptr<UIView>& view) const;
  CGPoint convertPointFromView(CGPoint p, const std::shared_ptr<UIView>& view) const;
  CGRect convertRectToView(const CGRect& r, const std::shared_ptr<UIView>& view) const;
  CGRect convertRectFromView(const CGRect& r, const std::shared_ptr<UIView>& view) const;
  // Maps a point of this view into its superview's coordinates and back.
  CGPoint pointToSuperview(CGPoint p) const;
  CGPoint pointFromSuperview(CGPoint p) const;

  // ---- Touches ----
  bool isUserInteractionEnabled() const { return userInteraction_; }
  void setUserInteractionEnabled(bool e) { userInteraction_ = e; }
  bool isMultipleTouchEnabled() const { return false; }
  virtual std::shared_ptr<UIView> hitTest(CGPoint point, UIEvent* event);
  virtual bool pointInside(CGPoint point, UIEvent* event) const;
  std::shared_ptr<UIResponder> nextResponder() const override;
  // Ends editing in this view's subtree (resigns the first responder in it).
  bool endEditing(bool force);

  // ---- Gesture recognizers ----
  void addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& g);
  void removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& g);
  const std::vector<std::shared_ptr<UIGestureRecognizer>>& gestureRecognizers() const {
    return recognizers_;
  }

  // ---- Layout ----
  void setNeedsLayout();
  bool needsLayout() const { return needsLayout_; }
  void layoutIfNeeded();
  virtual void layoutSubviews() {}
  virtual CGSize sizeThatFits(CGSize size) const;
  void sizeToFit();
  // The size the content wants; -1 for a dimension without one.
  virtual CGSize intrinsicContentSize() const { return {-1, -1}; }
  // The height the content wants once the layout has given the view its
  // width, for views whose height depends on it (a label that wraps is as
  // high as its lines at that width); nullopt for the others.
  virtual std::optional<CGFloat> intrinsicHeightForWidth(CGFloat width) const {
    return std::nullopt;
  }
  void invalidateIntrinsicContentSize() { setNeedsLayoutUp(); }
  // Whether the constraint layout places this subview (containers that lay
  // out their own children, like stack views, answer false).
  virtual bool constraintsPlaceSubview(const UIView& subview) const { return true; }
  bool translatesAutoresizingMaskIntoConstraints() const { return translatesMask_; }
  void setTranslatesAutoresizingMaskIntoConstraints(bool t) { translatesMask_ = t; }
  // Constraints installed on this view.
  const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints() const {
    return constraints_;
  }
  void addConstraint(const std::shared_ptr<NSLayoutConstraint>& c);
  void addConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& cs);
  void removeConstraint(const std::shared_ptr<NSLayoutConstraint>& c);
  // Active constraints that name this view (kept weakly; the layout reads them).
  std::vector<std::shared_ptr<NSLayoutConstraint>> constraintsAffectingLayout() const;
  void noteConstraint(const std::shared_ptr<NSLayoutConstraint>& c);
  UIEdgeInsets safeAreaInsets() const;
  std::shared_ptr<UILayoutGuide> safeAreaLayoutGuide();

  // Layout anchors.
  NSLayoutXAxisAnchor leftAnchor();
  NSLayoutXAxisAnchor rightAnchor();
  NSLayoutXAxisAnchor leadingAnchor();
  NSLayoutXAxisAnchor trailingAnchor();
  NSLayoutXAxisAnchor centerXAnchor();
  NSLayoutYAxisAnchor topAnchor();
  NSLayoutYAxisAnchor bottomAnchor();
  NSLayoutYAxisAnchor centerYAnchor();
  NSLayoutDimension widthAnchor();
  NSLayoutDimension heightAnchor();

  // PureLayout-style pins (each turns off autoresizing-mask translation on
  // this view and returns the installed, active constraint).
  std::shared_ptr<NSLayoutConstraint> autoPinEdge(ALEdge edge, ALEdge toEdge,
                                                  const std::shared_ptr<UIView>& ofView,
                                                  CGFloat offset = 0);
  std::shared_ptr<NSLayoutConstraint> autoPinEdgeToSuperviewEdge(ALEdge edge, CGFloat inset = 0);
  std::vector<std::shared_ptr<NSLayoutConstraint>> autoPinEdgesToSuperviewEdges(
      UIEdgeInsets insets = {});
  std::shared_ptr<NSLayoutConstraint> autoSetDimension(ALDimension dim, CGFloat size);
  std::vector<std::shared_ptr<NSLayoutConstraint>> autoSetDimensionsToSize(CGSize size);
  std::shared_ptr<NSLayoutConstraint> autoMatchDimension(ALDimension dim, ALDimension toDim,
                                                         const std::shared_ptr<UIView>& ofView,
                                                         CGFloat offset = 0);
  std::shared_ptr<NSLayoutConstraint> autoAlignAxis(ALAxis axis,
                                                    const std::shared_ptr<UIView>& toSameAxisOfView,
                                                    CGFloat offset = 0);
  std::shared_ptr<NSLayoutConstraint> autoAlignAxisToSuperviewAxis(ALAxis axis);
  std::vector<std::shared_ptr<NSLayoutConstraint>> autoCenterInSuperview();

  // ---- Drawing ----
  virtual void drawRect(CGContext& ctx, const CGRect& rect) {}
  void setNeedsDisplay() {}

  // ---- Interface files ----
  // Applies the class-specific attributes of an interface-file node (see
  // os/ui/README.md); subclasses handle their keys and call the base.
  virtual void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx);
  // Where an interface file's "subviews" of this view go (a cell's content view).
  virtual std::shared_ptr<UIView> interfaceContainer() { return sharedAs<UIView>(); }
  virtual void awakeFromNib() {}

  // One line describing the view for dumps ("UILabel frame=(..) text=\"..\"").
  virtual std::string debugDescription() const;

  // ---- Animations ----
  static void animateWithDuration(double duration, const std::function<void()>& animations,
                                  std::function<void(bool)> completion = nullptr);
  static void animateWithDuration(double duration, double delay, unsigned options,
                                  const std::function<void()>& animations,
                                  std::function<void(bool)> completion = nullptr);
  static void performWithoutAnimation(const std::function<void()>& actions);

 protected:
  // Marks this view and its ancestors for layout.
  void setNeedsLayoutUp();

 private:
  friend class UIWindow;
  void resizeSubviews(CGSize oldSize);
  void notifyMovedToWindow();
  void removeSubviewEntry(UIView* v);

  std::shared_ptr<CALayer> layer_;
  std::weak_ptr<UIView> superview_;
  std::vector<std::shared_ptr<UIView>> subviews_;
  std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
  std::vector<std::shared_ptr<NSLayoutConstraint>> constraints_;
  std::vector<std::weak_ptr<NSLayoutConstraint>> affecting_;
  std::shared_ptr<UILayoutGuide> safeArea_;
  std::weak_ptr<UIViewController> controller_;
  std::optional<UIColor> tint_;
  std::optional<std::string> accessibilityLabel_;
  std::string accessibilityIdentifier_;
  std::vector<std::string> interfaceNames_;
  UIViewContentMode contentMode_ = UIViewContentMode::ScaleToFill;
  unsigned autoresizingMask_ = 0;
  long tag_ = 0;
  bool userInteraction_ = true;
  bool opaque_ = true;
  bool needsLayout_ = true;
  bool translatesMask_ = true;
  bool layerAttached_ = false;
};
using UIViewPtr = std::shared_ptr<UIView>;

}  // namespace os::ui
