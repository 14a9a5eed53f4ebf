// SettingsVC: the settings and about screen, "About": a paged strip of five
// hint pages with a page control, the five settings rows, the announcement
// card and the about text, in one vertical scroll view. Loading it marks the
// current announcement as seen ("Morvi_Notification" true). The right bar
// button pushes a new alarm list (forward, queued on the main queue).
//
// The announcement card: a record with an image address hides the card and
// starts over: its text shows at once, the picture is fetched (web addresses
// only, size-capped, with a timeout; see NotificationImageLoader) and shown,
// or the whole card hides when the fetch fails. A tap on the card opens its
// link, only when that is an http or https address. A record without an
// image address leaves the card as it was.
//
// The rating row presents the rating alert: above 3 stars asks for the store
// review prompt; otherwise the message alert, whose "Message" opens the mail
// composer (when the device can send mail). Closures hold the screen weakly.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/Common/NavigationBarDoable.h"
#include "app/SettingsVC/SettingsVM.h"
#include "app/core/EventManager.h"
#include "app/core/RudivozeManger.h"
#include "os/outside/MFMailComposeViewController.h"
#include "os/rx/Rx.h"
#include "os/ui/NSLayoutConstraint.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIPageControl.h"
#include "os/ui/UIScrollView.h"
#include "os/ui/UIStackView.h"
#include "os/ui/UIViewController.h"

namespace app {

inline constexpr const char* kContactAddress = "hello@morvi.example";

class SettingsVC : public os::ui::UIViewController,
                   public NavigationBarDoable,
                   public os::ui::UIScrollViewDelegate,
                   public os::outside::MFMailComposeViewControllerDelegate {
 public:
  SettingsVC();

  os::ui::Outlet<os::ui::UIPageControl> pageController{"pageController"};
  os::ui::Outlet<os::ui::UIScrollView> horizontalScrollView{"horizontalScrollView"};
  os::ui::Outlet<os::ui::NSLayoutConstraint> horizontalScrollViewMargin{
      "horizontalScrollViewMargin"};
  os::ui::Outlet<os::ui::UIScrollView> scrollView{"scrollView"};
  os::ui::Outlet<os::ui::UIView> contentViewVertical{"contentViewVertical"};
  os::ui::Outlet<os::ui::NSLayoutConstraint> horizontalScrollViewWidth{"horizontalScrollViewWidth"};
  os::ui::Outlet<os::ui::UIStackView> verticalStackView{"verticalStackView"};
  os::ui::Outlet<os::ui::NSLayoutConstraint> verticalStackViewHight{"verticalStackViewHight"};
  os::ui::Outlet<os::ui::UIView> companyInfoView{"companyInfoView"};
  os::ui::Outlet<os::ui::UILabel> companyLabel{"companyLabel"};
  os::ui::Outlet<os::ui::UIStackView> notificationStackView{"notificationStackView"};

  os::rx::DisposeBag disposeBag;
  std::optional<std::string> imgageUrl;
  std::optional<std::string> openUrl;
  SettingsVM viewModel;
  std::shared_ptr<RudivozeManger> rudivozeManager;
  double width = 0;
  int64_t pageNumber = 0;
  std::shared_ptr<os::ui::UIView> firstViewInStack;
  std::shared_ptr<os::ui::UIView> secondViewInStack;
  std::shared_ptr<os::ui::UIImageView> notificationIconView;
  std::shared_ptr<os::ui::UILabel> notificationLabel;
  std::shared_ptr<EventManager> mixpanelManager;

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void scrollViewDidEndDecelerating(const std::shared_ptr<os::ui::UIScrollView>& scroll) override;
  void mailComposeControllerDidFinish(
      const std::shared_ptr<os::outside::MFMailComposeViewController>& controller,
      os::outside::MFMailComposeResult result) override;
  void openLink();
  void openAlarmList();
  void rated(double rating);

  static std::string aboutText();

 private:
  void bindNotification();
  void showNotification(const NotificationRecord& record);
  void hideCard();
  void showCard();
  void buildHintPages();
  void buildRows();
  void openMailComposer();
  uint64_t cardGeneration_ = 0;
};

}  // namespace app
