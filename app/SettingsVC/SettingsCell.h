// SettingsCell: one row of the settings screen: two tips (battery, killApp)
// with a thin border, and three links (facebook, twitter, appstore) on a
// tile with a shadow. Only a touch that begins in the rightmost 100 points
// (measured against the screen's width) of a link row reacts: the page and
// account rows send their event, darken and open their secure web address;
// the rating row runs ratingAction, darkens and sends "Tapped Rate". Every
// ending touch of a link row animates it back to the tile grey. A row whose
// type was never set ignores touches. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/SettingsVC/SettingsCellType.h"
#include "app/core/EventManager.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIView.h"

namespace app {

// The maker's own pages the link rows open.
inline constexpr const char* kSocialPageURL = "https://morvi.example/community";
inline constexpr const char* kSocialAccountURL = "https://morvi.example/news";

class SettingsCell : public os::ui::UIView {
 public:
  explicit SettingsCell(const os::ui::CGRect& frame = {});

  std::function<void()> ratingAction;
  std::shared_ptr<os::ui::UILabel> label;
  std::optional<SettingsCellType> type;
  std::shared_ptr<EventManager> eventManager;

  void setup(SettingsCellType type);
  void awakeFromNib() override;
  void touchesBegan(const os::ui::UITouchSet& touches, os::ui::UIEvent* event) override;
  void touchesEnded(const os::ui::UITouchSet& touches, os::ui::UIEvent* event) override;
  void touchesCancelled(const os::ui::UITouchSet& touches, os::ui::UIEvent* event) override;

  static const char* text(SettingsCellType type);

 private:
  void handleTouch(const os::ui::UITouchSet& touches);
  void restoreBackground();
  void open(const char* link);
};

}  // namespace app
