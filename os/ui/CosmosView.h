// CosmosView: a row of stars showing a rating, which a touch can set.
//
// Settings (defaults): 5 stars of 20 points with 5-point margins, fill mode
// full (whole stars), orange filled and clear empty stars with an orange
// border, or the filled/empty images when set; a touch sets the rating
// (updateOnTouch) to the star under the finger, at least minTouchRating (1),
// and reports it to didTouchCosmos while moving and didFinishTouchingCosmos
// when lifted. The stars are centred in the view when its content mode is
// Center, else drawn from its top-left corner.
#pragma once

#include <functional>

#include "os/ui/UIImage.h"
#include "os/ui/UIView.h"

namespace os::ui {

enum class StarFillMode { Full = 0, Half = 1, Precise = 2 };

struct CosmosSettings {
  int totalStars = 5;
  double starSize = 20;
  double starMargin = 5;
  StarFillMode fillMode = StarFillMode::Full;
  UIColor filledColor = UIColor(1, 149 / 255.0, 0, 1);
  UIColor emptyColor = UIColor::clearColor();
  UIColor filledBorderColor = UIColor(1, 149 / 255.0, 0, 1);
  UIColor emptyBorderColor = UIColor(1, 149 / 255.0, 0, 1);
  double filledBorderWidth = 1;
  double emptyBorderWidth = 1;
  UIImagePtr filledImage;
  UIImagePtr emptyImage;
  bool updateOnTouch = true;
  double minTouchRating = 1;
};

class CosmosView : public UIView {
 public:
  explicit CosmosView(const CGRect& frame = {});

  CosmosSettings& settings() { return settings_; }
  const CosmosSettings& settings() const { return settings_; }
  void setSettings(CosmosSettings s) { settings_ = std::move(s), invalidateIntrinsicContentSize(); }
  double rating() const { return rating_; }
  void setRating(double r) { rating_ = r; }
  // The rating as the stars show it (rounded by the fill mode).
  double displayedRating() const;
  // The rating a touch at x (view coordinates) gives.
  double ratingForX(CGFloat x) const;

  std::function<void(double)> didTouchCosmos;
  std::function<void(double)> didFinishTouchingCosmos;

  CGSize intrinsicContentSize() const override;
  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const UITouchSet& touches, UIEvent* event) override {}
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;

 private:
  CGPoint origin() const;
  void touchAt(const UITouchSet& touches);
  CosmosSettings settings_;
  double rating_ = 2.718281828;  // the library's default, shown as 3 stars
};
using CosmosViewPtr = std::shared_ptr<CosmosView>;

}  // namespace os::ui
