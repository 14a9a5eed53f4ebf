/*
 * Fills an option tile from its view model and sends taps back to it. bind() does most of the
 * work: it copies the values in, starts the animation, applies the look and subscribes to the
 * button. From then on the tile's own isSelected decides what the next tap does, and the view
 * model is told the result.
 */
#include "app/ChoosingView/ChoosingView.h"

#include "app/Common/Look.h"
#include "os/foundation/Bundle.h"
#include "os/ui/RxControls.h"
#include "os/ui/UIImage.h"
#include "os/ui/UINib.h"
#include "os/ui/UIScreen.h"

namespace app {

namespace {
constexpr const char* kNibName = "ChoosingView";
}

ChoosingView::ChoosingView(const os::ui::CGRect& frame)
    : UIView(frame),
      animationView(std::make_shared<os::ui::AnimationView>(
          "", os::Bundle::mainBundle(), nullptr, os::ui::LRUAnimationCache::sharedCache())) {
  bindOutlet(selectionButton);
  bindOutlet(contentView);
  bindOutlet(imageView);
  bindOutlet(animation);
  bindOutlet(descriptionLabel);
  bindOutlet(instructionLabel);
}

std::shared_ptr<ChoosingView> ChoosingView::loadFromNib() {
  auto objects = os::ui::UINib::nibWithNibName(kNibName)->instantiateWithOwner(nullptr);
  // An empty file and a first object of another type both end as null here and reach the fatal
  // stop below, so callers get a non-null tile.
  auto tile = objects.empty() ? nullptr : std::dynamic_pointer_cast<ChoosingView>(objects.front());
  if (!tile) os::ui::uiFatal("error");
  return tile;
}

void ChoosingView::bind(const std::shared_ptr<ViewVMP>& viewModel) {
  auto vm = std::dynamic_pointer_cast<ChoosingViewVMP>(viewModel);
  if (!vm) return;
  selectionButton->setButtonSelected(vm->isSelectedVM());
  isSelected = vm->isSelectedVM();

  descriptionLabel->setText(vm->description());
  instructionLabel->setText(vm->instruction());

  imageView->setImage(os::ui::UIImage::imageNamed(vm->imageName()));
  animation->setImage(os::ui::UIImage::imageNamed(vm->animationName()));
  imageView->setHidden(true);

  setupAnimation(vm->animationName());
  setupAppearance();

  // The subscription lives in the tile's own disposeBag, so a strong capture would make the tile
  // keep itself alive.
  std::weak_ptr<ChoosingView> weak = sharedAs<ChoosingView>();
  os::ui::rxTap(selectionButton.require())
      .subscribe([weak, vm](const os::rx::Unit&) {
        auto self = weak.lock();
        if (!self) return;
        const bool selected = !self->isSelected;
        self->selectionButton->setButtonSelected(selected);
        // isSelected changes only after this call, so an isTapped listener finds the new value in
        // the view model but still the old one in the tile.
        vm->setSelection(selected);
        self->isSelected = selected;
      })
      .disposed(disposeBag);
}

void ChoosingView::setupAppearance() {
  Look::styleButton({sharedAs<UIView>(), contentView.require()}, ViewStyle::style0);
  Look::styleLabel({descriptionLabel.require()}, LabelStyle::style6);
  Look::styleLabel({instructionLabel.require()}, LabelStyle::style2);
  // Written after the shared styles, so these values replace any that the styles set on the
  // content view.
  contentView->setBackgroundColor(tileGray());
  auto& layer = *contentView->layer();
  layer.setCornerRadius(15);
  layer.setShadowRadius(5);
  layer.setShadowOpacity(0.3);
  layer.setShadowColor(os::ui::UIColor::blackColor());
  layer.setShadowOffset({0, 0});
}

os::ui::CGFloat ChoosingView::animationSide(os::ui::CGFloat screenHeight) {
  // A height of 568 gives 100; 600 itself is not below the limit and gives 150.
  return screenHeight < 600 ? 100 : 150;
}

void ChoosingView::setupAnimation(const std::string& name) {
  animationView = std::make_shared<os::ui::AnimationView>(name, os::Bundle::mainBundle(), nullptr,
                                                          os::ui::LRUAnimationCache::sharedCache());
  const auto side = animationSide(os::ui::UIScreen::mainScreen()->bounds().height());
  animationView->setFrame({0, 0, side, side});
  animation->addSubview(animationView);
  animationView->play();
  animationView->setContentMode(os::ui::UIViewContentMode::ScaleAspectFill);
  animationView->setLoopMode(os::ui::LottieLoopMode::Loop);
}

}  // namespace app
