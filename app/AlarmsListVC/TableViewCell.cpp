/*
 * Styles one alarm row and passes taps on its circle to the list through buttonAction, which the
 * list sets for each row.
 */
#include "app/AlarmsListVC/TableViewCell.h"

#include "app/Common/Look.h"

namespace app {

TableViewCell::TableViewCell(const os::ui::CGRect& frame) : UITableViewCell(frame) {
  bindOutlet(nameLabel);
  bindOutlet(backGroundView);
  bindOutlet(circleButton);
  registerAction("circleButtonAction:", [this](const std::shared_ptr<os::ui::NSObject>& sender) {
    circleButtonAction(sender);
  });
}

void TableViewCell::awakeFromNib() {
  UITableViewCell::awakeFromNib();
  setupAppearance();
}

void TableViewCell::setupAppearance() {
  setSelectionStyle(os::ui::UITableViewCellSelectionStyle::None);
  backGroundView->setBackgroundColor(tileGray());
  backGroundView->layer()->setCornerRadius(20);
  setBackgroundColor(backgroundBlack());
  contentView()->setBackgroundColor(backgroundBlack());
  Look::styleLabel({nameLabel.require()}, LabelStyle::style6);
}

void TableViewCell::circleButtonAction(const std::shared_ptr<os::ui::NSObject>& sender) {
  // The list goes first: its selectCell() clears the loaded circles, this one included, and
  // updateSelection() then updates this one. In the other order the tapped circle's new state
  // would be wiped.
  if (buttonAction) buttonAction(sender);
  if (auto circle = std::dynamic_pointer_cast<CircleButtonVC>(sender))
    hasSelectedButton = circle->updateSelection();
}

}  // namespace app
