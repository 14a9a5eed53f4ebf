/*
 * Makes tiles bound to this view model and passes selection changes on to whoever listens to
 * isTapped.
 */
#include "app/ChoosingView/ChoosingVM.h"

#include "app/ChoosingView/ChoosingView.h"

namespace app {

ChoosingVM::ChoosingVM(int number, std::string description, std::string imageName,
                       std::optional<std::string> animationName,
                       std::optional<std::string> instruction)
    : number(number),
      description_(std::move(description)),
      instruction_(instruction.value_or("")),
      imageName_(std::move(imageName)),
      animationName_(animationName.value_or("")) {}

std::shared_ptr<os::ui::UIView> ChoosingVM::makeView() {
  auto tile = ChoosingView::loadFromNib();
  // shared_from_this() needs this object to be owned by a shared_ptr already.
  tile->bind(shared_from_this());
  tile->setupAppearance();
  return tile;
}

void ChoosingVM::setSelection(bool selected) {
  // Stored before the event goes out, so a listener that reads isSelectedVM() gets the new value.
  isSelectedVM_ = selected;
  isTapped_.onNext(os::rx::Unit{});
}

}  // namespace app
