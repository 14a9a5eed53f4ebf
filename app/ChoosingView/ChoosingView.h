// ChoosingView: the option tile: a card with a picture and its looping
// animation, a title, an instruction line and a round selection button. It
// comes from the interface file "ChoosingView" (loadFromNib(); a missing or
// mistyped file stops the program with "error"), whose six outlets must all
// be connected.
//
// A caller may rely on:
// - bind() takes a ChoosingViewVMP (any other view model is ignored: nothing
//   changes, nothing is subscribed). It copies the selection into the tile and
//   its button, fills the labels and images, hides `imageView` (only the
//   `animation` image view and the animation show), starts the animation,
//   styles the tile, and subscribes to the button's taps. A tile is bound
//   once; later changes the owner makes directly to the view model are not
//   shown.
// - Each tap flips the tile's selection: the button's ring, the view model's
//   setSelection() (one isTapped event) and `isSelected`, in that order. The
//   subscription holds the view model strongly and the tile weakly, in the
//   tile's dispose bag.
// - The animation view is 100x100 points on screens under 600 points high,
//   150x150 otherwise; it loops for as long as the tile lives.
// - setupAppearance() may run any number of times with the same result.
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "app/ChoosingView/ViewVMP.h"
#include "app/CircleButtons/CircleButtonVC.h"
#include "os/rx/DisposeBag.h"
#include "os/ui/AnimationView.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIView.h"

namespace app {

class ChoosingView : public os::ui::UIView, public ViewModelBindable {
 public:
  explicit ChoosingView(const os::ui::CGRect& frame = {});

  os::ui::Outlet<CircleButtonVC> selectionButton{"selectionButton"};
  os::ui::Outlet<os::ui::UIView> contentView{"contentView"};
  os::ui::Outlet<os::ui::UIImageView> imageView{"imageView"};
  os::ui::Outlet<os::ui::UIImageView> animation{"animation"};
  os::ui::Outlet<os::ui::UILabel> descriptionLabel{"descriptionLabel"};
  os::ui::Outlet<os::ui::UILabel> instructionLabel{"instructionLabel"};
  os::rx::DisposeBag disposeBag;
  os::ui::AnimationViewPtr animationView;
  bool isSelected = false;

  static std::shared_ptr<ChoosingView> loadFromNib();

  void bind(const std::shared_ptr<ViewVMP>& viewModel) override;
  void setupAppearance();
  void setupAnimation(const std::string& name);

  // The side of the animation view for a main screen of that height.
  static os::ui::CGFloat animationSide(os::ui::CGFloat screenHeight);
};

}  // namespace app
