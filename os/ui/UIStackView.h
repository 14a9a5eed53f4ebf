// UIStackView: lays its arranged subviews out in a row or a column.
//
// Each arranged view's length along the axis is its explicit width/height
// constraint (a constant), else its intrinsic size, else its current size;
// with Fill the space left over (or missing) goes to the last view,
// FillEqually gives all the same length, EqualSpacing spreads the gaps.
// Across the axis, Fill stretches the views and the other alignments keep
// their own size. Hidden arranged views take no room. removeArrangedSubview()
// keeps the view as a subview (as on the phone). sizeToFit() fits the
// arranged views.
#pragma once

#include <memory>
#include <vector>

#include "os/ui/UIView.h"

namespace os::ui {

enum class UILayoutConstraintAxis { Horizontal = 0, Vertical = 1 };
enum class UIStackViewDistribution {
  Fill = 0,
  FillEqually = 1,
  FillProportionally = 2,
  EqualSpacing = 3,
  EqualCentering = 4
};
enum class UIStackViewAlignment {
  Fill = 0,
  Leading = 1,
  Top = 1,
  FirstBaseline = 2,
  Center = 3,
  Trailing = 4,
  Bottom = 4
};

class UIStackView : public UIView {
 public:
  explicit UIStackView(const CGRect& frame = {});
  explicit UIStackView(const std::vector<std::shared_ptr<UIView>>& arranged);

  const std::vector<std::shared_ptr<UIView>>& arrangedSubviews() const { return arranged_; }
  void addArrangedSubview(const std::shared_ptr<UIView>& v);
  void insertArrangedSubview(const std::shared_ptr<UIView>& v, size_t index);
  void removeArrangedSubview(const std::shared_ptr<UIView>& v);

  UILayoutConstraintAxis axis() const { return axis_; }
  void setAxis(UILayoutConstraintAxis a) { axis_ = a, setNeedsLayout(); }
  CGFloat spacing() const { return spacing_; }
  void setSpacing(CGFloat s) { spacing_ = s, setNeedsLayout(); }
  UIStackViewDistribution distribution() const { return distribution_; }
  void setDistribution(UIStackViewDistribution d) { distribution_ = d, setNeedsLayout(); }
  UIStackViewAlignment alignment() const { return alignment_; }
  void setAlignment(UIStackViewAlignment a) { alignment_ = a, setNeedsLayout(); }

  void layoutSubviews() override;
  bool constraintsPlaceSubview(const UIView& v) const override;
  CGSize sizeThatFits(CGSize size) const override;
  CGSize intrinsicContentSize() const override;
  void didAddSubview(const std::shared_ptr<UIView>& v) override { setNeedsLayout(); }
  void willRemoveSubview(const std::shared_ptr<UIView>& v) override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;

  // A view's own size as the stack reads it (explicit constraint, intrinsic,
  // current frame).
  static CGSize preferredSize(const UIView& v);

 private:
  std::vector<std::shared_ptr<UIView>> visibleArranged() const;
  std::vector<std::shared_ptr<UIView>> arranged_;
  UILayoutConstraintAxis axis_ = UILayoutConstraintAxis::Horizontal;
  CGFloat spacing_ = 0;
  UIStackViewDistribution distribution_ = UIStackViewDistribution::Fill;
  UIStackViewAlignment alignment_ = UIStackViewAlignment::Fill;
};
using UIStackViewPtr = std::shared_ptr<UIStackView>;

}  // namespace os::ui
