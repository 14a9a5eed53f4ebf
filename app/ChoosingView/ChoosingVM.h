// ChoosingVM: the view model of one option tile: its title, optional
// instruction line (the empty text when made without one), image and
// animation resource names (the animation name is the empty text when made
// without one), the owner's ordinal `number` (the tile never reads it) and the
// selection, false at creation.
//
// The owner may set the selection before any tile exists (preselection);
// afterwards setSelection() stores the new value and sends one event on
// isTapped. buttonVisible and setStartValuesSubject are streams nothing in the
// tile sends on or observes. makeView() builds a tile from the "ChoosingView"
// interface file, bound to this view model; the caller keeps the view model
// (the tile holds it only through its tap subscription). Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ChoosingView/ViewVMP.h"
#include "os/rx/DisposeBag.h"

namespace app {

class ChoosingVM : public ChoosingViewVMP, public std::enable_shared_from_this<ChoosingVM> {
 public:
  ChoosingVM(int number, std::string description, std::string imageName,
             std::optional<std::string> animationName = std::nullopt,
             std::optional<std::string> instruction = std::nullopt);

  std::shared_ptr<os::ui::UIView> makeView() override;

  os::rx::PublishSubject<bool> buttonVisible() const override { return buttonVisible_; }
  std::string description() const override { return description_; }
  std::optional<std::string> instruction() const override { return instruction_; }
  std::string imageName() const override { return imageName_; }
  std::string animationName() const override { return animationName_; }
  os::rx::PublishSubject<os::rx::Unit> isTapped() const override { return isTapped_; }
  bool isSelectedVM() const override { return isSelectedVM_; }
  void setIsSelectedVM(bool selected) override { isSelectedVM_ = selected; }
  void setSelection(bool selected) override;

  int number;
  os::rx::PublishSubject<os::rx::Unit> setStartValuesSubject;
  os::rx::DisposeBag disposeBag;

 private:
  os::rx::PublishSubject<bool> buttonVisible_;
  std::string description_;
  std::optional<std::string> instruction_;
  std::string imageName_;
  os::rx::PublishSubject<os::rx::Unit> isTapped_;
  std::string animationName_;
  bool isSelectedVM_ = false;
};

}  // namespace app
