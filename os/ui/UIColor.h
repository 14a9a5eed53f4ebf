// UIColor: an RGBA colour (components 0-1, not premultiplied), or a pattern of
// an image. A plain value; "no colour" is std::optional<UIColor> where the
// platform allows nil.
//
// getRed() answers false for a pattern colour (it has no components), true for
// every other colour. CGColor() is the colour itself (layers take UIColor).
// set()/setFill()/setStroke() act on the current graphics context (see
// UIGraphics.h) and do nothing when there is none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace os::ui {

class UIImage;

class UIColor {
 public:
  UIColor() = default;  // clear
  UIColor(double r, double g, double b, double a = 1.0);

  static UIColor colorWithRed(double r, double g, double b, double a) { return {r, g, b, a}; }
  static UIColor colorWithWhite(double white, double alpha) { return {white, white, white, alpha}; }
  // Components on the 0-255 scale (divided by 255), alpha 0-1.
  static UIColor rgb(double r255, double g255, double b255, double alpha = 1.0);
  // "#RRGGBB", "#RRGGBBAA", "RRGGBB" (case-insensitive); nullopt when malformed.
  static std::optional<UIColor> fromHex(std::string_view hex);
  static UIColor colorWithPatternImage(std::shared_ptr<UIImage> image);

  static UIColor clearColor() { return {0, 0, 0, 0}; }
  static UIColor blackColor() { return {0, 0, 0, 1}; }
  static UIColor whiteColor() { return {1, 1, 1, 1}; }
  static UIColor grayColor() { return {0.5, 0.5, 0.5, 1}; }
  static UIColor lightGrayColor() { return {2.0 / 3, 2.0 / 3, 2.0 / 3, 1}; }
  static UIColor darkGrayColor() { return {1.0 / 3, 1.0 / 3, 1.0 / 3, 1}; }
  static UIColor redColor() { return {1, 0, 0, 1}; }
  static UIColor greenColor() { return {0, 1, 0, 1}; }
  static UIColor blueColor() { return {0, 0, 1, 1}; }
  static UIColor orangeColor() { return {1, 0.5, 0, 1}; }
  static UIColor yellowColor() { return {1, 1, 0, 1}; }
  // The platform's default tint (system blue).
  static UIColor systemBlueColor() { return {0, 122.0 / 255, 1, 1}; }

  double red() const { return r_; }
  double green() const { return g_; }
  double blue() const { return b_; }
  double alpha() const { return a_; }
  bool getRed(double* r, double* g, double* b, double* a) const;
  bool isPattern() const { return pattern_ != nullptr; }
  const std::shared_ptr<UIImage>& patternImage() const { return pattern_; }

  UIColor colorWithAlphaComponent(double alpha) const;
  UIColor CGColor() const { return *this; }

  void set() const;
  void setFill() const;
  void setStroke() const;

  bool operator==(const UIColor& o) const;
  // Equal within 1/512 per component (one step of the 0-255 scale rounds).
  bool isApproximately(const UIColor& o) const;
  // "rgba(245,166,35,1)" on the 0-255 scale; "pattern(<name>)" for patterns.
  std::string description() const;

 private:
  double r_ = 0, g_ = 0, b_ = 0, a_ = 0;
  std::shared_ptr<UIImage> pattern_;
};

}  // namespace os::ui
