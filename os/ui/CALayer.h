// CALayer: the drawn layer tree. Every view has one layer (its backing
// layer); further layers (shape, gradient) can be added as sublayers.
//
// Geometry: bounds (its origin offsets the sublayers, as a scroll offset
// does), position (where the anchor point sits in the superlayer) and an
// affine transform about the anchor point. frame is derived from them.
//
// Model and presentation: the setters change the model at once. What is drawn
// is presentationState(): the model with the running animations (CAAnimation,
// POP) applied at the clock's current time. Inside a UIView animation block,
// changes to a view's own layer (while it is in a window) are recorded as
// animations from the old to the new value.
//
// Animations added with addAnimation() are kept under their key (a nil key
// gets a fresh unique one); addedAnimations() also keeps the last 32 ever
// added (tests read the transitions from it after they ended).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/ui/CAAnimation.h"
#include "os/ui/Geometry.h"
#include "os/ui/NSObject.h"
#include "os/ui/UIBezierPath.h"
#include "os/ui/UIColor.h"

namespace os::ui {

class CGContext;
class UIView;
class UIImage;
class POPAnimation;

// Every animatable property of a layer (the shape-layer ones included, so
// one state serves all layer kinds).
struct LayerState {
  CGRect bounds;
  CGPoint position;
  CGPoint anchorPoint{0.5, 0.5};
  CGAffineTransform transform;
  double opacity = 1;
  bool hidden = false;
  std::optional<UIColor> backgroundColor;
  CGFloat cornerRadius = 0;
  CGFloat borderWidth = 0;
  UIColor borderColor = UIColor::blackColor();
  std::optional<UIColor> shadowColor = UIColor::blackColor();
  CGSize shadowOffset{0, -3};
  double shadowOpacity = 0;
  CGFloat shadowRadius = 3;
  bool masksToBounds = false;
  // Shape layers.
  std::optional<UIColor> strokeColor;
  std::optional<UIColor> fillColor = UIColor::blackColor();
  CGFloat lineWidth = 1;
  double strokeStart = 0;
  double strokeEnd = 1;

  CGRect frame() const;
  // Reads or writes a key path; false for an unknown one.
  bool valueForKeyPath(const std::string& keyPath, AnimValue& out) const;
  bool setValueForKeyPath(const std::string& keyPath, const AnimValue& v);
};

class CALayer : public NSObject {
 public:
  CALayer();
  ~CALayer() override;
  static std::shared_ptr<CALayer> layer() { return std::make_shared<CALayer>(); }

  // Geometry.
  CGRect bounds() const { return model_.bounds; }
  void setBounds(const CGRect& b);
  CGPoint position() const { return model_.position; }
  void setPosition(const CGPoint& p);
  CGPoint anchorPoint() const { return model_.anchorPoint; }
  void setAnchorPoint(const CGPoint& p);
  CGRect frame() const { return model_.frame(); }
  void setFrame(const CGRect& f);
  CGAffineTransform affineTransform() const { return model_.transform; }
  void setAffineTransform(const CGAffineTransform& t);

  // Appearance.
  std::optional<UIColor> backgroundColor() const { return model_.backgroundColor; }
  void setBackgroundColor(std::optional<UIColor> c);
  CGFloat cornerRadius() const { return model_.cornerRadius; }
  void setCornerRadius(CGFloat r);
  CGFloat borderWidth() const { return model_.borderWidth; }
  void setBorderWidth(CGFloat w);
  UIColor borderColor() const { return model_.borderColor; }
  void setBorderColor(const UIColor& c);
  double opacity() const { return model_.opacity; }
  void setOpacity(double o);
  bool isHidden() const { return model_.hidden; }
  void setHidden(bool h);
  bool masksToBounds() const { return model_.masksToBounds; }
  void setMasksToBounds(bool m);
  std::optional<UIColor> shadowColor() const { return model_.shadowColor; }
  void setShadowColor(std::optional<UIColor> c);
  CGSize shadowOffset() const { return model_.shadowOffset; }
  void setShadowOffset(CGSize s);
  double shadowOpacity() const { return model_.shadowOpacity; }
  void setShadowOpacity(double o);
  CGFloat shadowRadius() const { return model_.shadowRadius; }
  void setShadowRadius(CGFloat r);
  // An image drawn to fill the bounds (below the sublayers).
  const std::shared_ptr<UIImage>& contents() const { return contents_; }
  void setContents(std::shared_ptr<UIImage> image) { contents_ = std::move(image); }

  // Tree.
  const std::vector<std::shared_ptr<CALayer>>& sublayers() const { return sublayers_; }
  std::shared_ptr<CALayer> superlayer() const { return superlayer_.lock(); }
  void addSublayer(const std::shared_ptr<CALayer>& layer);
  void insertSublayer(const std::shared_ptr<CALayer>& layer, size_t index);
  void insertSublayerBelow(const std::shared_ptr<CALayer>& layer,
                           const std::shared_ptr<CALayer>& sibling);
  void insertSublayerAbove(const std::shared_ptr<CALayer>& layer,
                           const std::shared_ptr<CALayer>& sibling);
  void removeFromSuperlayer();

  // The view this layer backs (nullptr for a free layer).
  std::shared_ptr<UIView> delegateView() const { return view_.lock(); }
  // True when the layer is in a window's layer tree.
  bool isInWindow() const;

  // Core Animation.
  void addAnimation(const CAAnimationPtr& anim, const std::string& key = {});
  CAAnimationPtr animationForKey(const std::string& key) const;
  void removeAnimationForKey(const std::string& key);
  void removeAllAnimations();
  std::vector<std::string> animationKeys() const;
  const std::vector<CAAnimationPtr>& addedAnimations() const { return history_; }

  // Property animations in the style of the POP library; see POPAnimation.h.
  void pop_addAnimation(const std::shared_ptr<POPAnimation>& anim, const std::string& key);
  std::shared_ptr<POPAnimation> pop_animationForKey(const std::string& key) const;
  void pop_removeAnimationForKey(const std::string& key);
  void pop_removeAllAnimations();
  std::vector<std::string> pop_animationKeys() const;

  // The model state and the state drawn now.
  const LayerState& modelState() const { return model_; }
  LayerState presentationState() const;
  // Transition running now with the snapshot of the old content, if any.
  CATransitionPtr activeTransition() const;
  std::shared_ptr<UIImage> transitionSnapshot() const;

  // Draws the layer's own content (not background, border or sublayers) in
  // its bounds coordinates. A view-backed layer asks its view (drawRect).
  virtual void drawInContext(CGContext& ctx, const LayerState& state);
  void setNeedsDisplay() {}

  // When set (the simulator does), adding a transition renders the layer's
  // current content into a snapshot so the transition can be drawn.
  static void setCapturesTransitionSnapshots(bool capture);

  // Internal: makes this the backing layer of `view` / a window's root.
  void attachView(const std::shared_ptr<UIView>& view) { view_ = view; }
  void setWindowRoot(bool root) { windowRoot_ = root; }

 protected:
  // Records an old value for the open UIView animation block, if any.
  void willChange(const char* keyPath);
  LayerState model_;

 private:
  friend class POPAnimation;
  void finishAnimation(const std::string& key, const CAAnimationPtr& anim);
  void finishPop(const std::string& key, const std::shared_ptr<POPAnimation>& anim);

  std::vector<std::shared_ptr<CALayer>> sublayers_;
  std::weak_ptr<CALayer> superlayer_;
  std::weak_ptr<UIView> view_;
  bool windowRoot_ = false;
  std::shared_ptr<UIImage> contents_;
  std::vector<std::pair<std::string, CAAnimationPtr>> animations_;
  std::vector<CAAnimationPtr> history_;
  std::vector<std::pair<std::string, std::shared_ptr<POPAnimation>>> pops_;
  std::shared_ptr<UIImage> snapshot_;
  CATransitionPtr snapshotFor_;
  uint64_t nextKey_ = 0;
};
using CALayerPtr = std::shared_ptr<CALayer>;

// A layer that draws a path: fill, then stroke between strokeStart and
// strokeEnd (fractions of the path's length) with lineWidth and lineCap.
class CAShapeLayer : public CALayer {
 public:
  static std::shared_ptr<CAShapeLayer> layer() { return std::make_shared<CAShapeLayer>(); }
  const std::optional<CGPath>& path() const { return path_; }
  void setPath(std::optional<CGPath> p) { path_ = std::move(p); }
  std::optional<UIColor> strokeColor() const { return model_.strokeColor; }
  void setStrokeColor(std::optional<UIColor> c);
  std::optional<UIColor> fillColor() const { return model_.fillColor; }
  void setFillColor(std::optional<UIColor> c);
  CGFloat lineWidth() const { return model_.lineWidth; }
  void setLineWidth(CGFloat w);
  double strokeStart() const { return model_.strokeStart; }
  void setStrokeStart(double s);
  double strokeEnd() const { return model_.strokeEnd; }
  void setStrokeEnd(double e);
  // "butt", "round" or "square".
  const std::string& lineCap() const { return lineCap_; }
  void setLineCap(std::string cap) { lineCap_ = std::move(cap); }

  void drawInContext(CGContext& ctx, const LayerState& state) override;

 private:
  std::optional<CGPath> path_;
  std::string lineCap_ = kCALineCapButt;
};

// A linear gradient over the bounds from startPoint to endPoint (unit
// coordinates; default top centre to bottom centre).
class CAGradientLayer : public CALayer {
 public:
  static std::shared_ptr<CAGradientLayer> layer() { return std::make_shared<CAGradientLayer>(); }
  const std::vector<UIColor>& colors() const { return colors_; }
  void setColors(std::vector<UIColor> c) { colors_ = std::move(c); }
  // Stops 0..1 per colour; empty = evenly spread.
  const std::vector<double>& locations() const { return locations_; }
  void setLocations(std::vector<double> l) { locations_ = std::move(l); }
  CGPoint startPoint() const { return start_; }
  void setStartPoint(CGPoint p) { start_ = p; }
  CGPoint endPoint() const { return end_; }
  void setEndPoint(CGPoint p) { end_ = p; }

  void drawInContext(CGContext& ctx, const LayerState& state) override;

 private:
  std::vector<UIColor> colors_;
  std::vector<double> locations_;
  CGPoint start_{0.5, 0}, end_{0.5, 1};
};

}  // namespace os::ui
