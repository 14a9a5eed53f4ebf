// TableViewCell: one row of the alarm list, from the interface file
// "TableViewCell": a rounded card with the alarm's name and a round
// choose-this-alarm button. The list screen sets buttonAction for each row; a
// tap on the circle runs it, then toggles the circle and keeps the result in
// hasSelectedButton. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "app/CircleButtons/CircleButtonVC.h"
#include "os/ui/UILabel.h"
#include "os/ui/UITableView.h"

namespace app {

class TableViewCell : public os::ui::UITableViewCell {
 public:
  explicit TableViewCell(const os::ui::CGRect& frame = {});

  os::ui::Outlet<os::ui::UILabel> nameLabel{"nameLabel"};
  os::ui::Outlet<os::ui::UIView> backGroundView{"backGroundView"};
  os::ui::Outlet<CircleButtonVC> circleButton{"circleButton"};
  std::function<void(const std::shared_ptr<os::ui::NSObject>& sender)> buttonAction;
  bool hasSelectedButton = false;

  void awakeFromNib() override;
  void circleButtonAction(const std::shared_ptr<os::ui::NSObject>& sender);

 private:
  void setupAppearance();
};

}  // namespace app
