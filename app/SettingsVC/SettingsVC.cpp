/*
 * Builds the about screen when its view loads: hint pages and rows come from viewModel, and the
 * announcement card is driven by a subscription to rudivozeManager. viewDidLoad measures width
 * first, because the pages and the scrolling content are sized from it. The rating row leads
 * through rated() either to the store prompt or, by way of an alert, to the mail composer.
 * Pictures for the card arrive later through a callback, and cardGeneration_ ties each callback to
 * the record that asked for it.
 */
#include "app/SettingsVC/SettingsVC.h"

#include "app/Common/ImageProvider.h"
#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "app/CustomAlertFactory/CustomAlertFactory.h"
#include "app/SettingsVC/NotificationImageLoader.h"
#include "app/SettingsVC/SettingsCell.h"
#include "app/core/UserDefaultManager.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/UserDefaults.h"
#include "os/outside/SKStoreReviewController.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIGestureRecognizer.h"
#include "os/ui/UINavigationController.h"
#include "os/ui/UIScreen.h"

namespace app {

namespace {
constexpr double kContentHeight = 2000;
constexpr double kSettingsRowHeight = 60;
constexpr double kPageInset = 15;
constexpr double kCardSpacing = 80;
// The card's icon and how far right of its area's centre it sits; the image
// area is just wide enough to hold it, and the text area takes the rest of
// the card.
constexpr double kCardIconSize = 50;
constexpr double kCardIconOffset = 8;
// 50 + 2 * 8 = 66 points. The area's centre is at 33, so the icon's centre is at 41 and the icon
// spans 16 to 66, ending exactly at the area's right edge. A larger offset with the same width
// would push it out.
constexpr double kImageAreaWidth = kCardIconSize + 2 * kCardIconOffset;
constexpr double kReviewThreshold = 3.0;
constexpr const char* kMailBody =
    "<p>Write here what we can do better. </p><p>My device is:  </p></p><p>My iOS version is:  "
    "</p>";
}  // namespace

SettingsVC::SettingsVC()
    : rudivozeManager(RudivozeManger::shared()),
      firstViewInStack(std::make_shared<os::ui::UIView>()),
      secondViewInStack(std::make_shared<os::ui::UIView>()),
      notificationIconView(std::make_shared<os::ui::UIImageView>(
          os::ui::CGRect{0, 0, kCardIconSize, kCardIconSize})),
      notificationLabel(std::make_shared<os::ui::UILabel>()),
      mixpanelManager(std::make_shared<EventManager>()) {
  bindOutlet(pageController);
  bindOutlet(horizontalScrollView);
  bindOutlet(horizontalScrollViewMargin);
  bindOutlet(scrollView);
  bindOutlet(contentViewVertical);
  bindOutlet(horizontalScrollViewWidth);
  bindOutlet(verticalStackView);
  bindOutlet(verticalStackViewHight);
  bindOutlet(companyInfoView);
  bindOutlet(companyLabel);
  bindOutlet(notificationStackView);
  // The card's picture and text are made here, not by the interface file;
  // named all the same, so that scripts can find them.
  notificationIconView->addInterfaceName("notificationIconView");
  notificationLabel->addInterfaceName("notificationLabel");
  // Added once here, not in showCard, because the same view is taken out and put back for each
  // record.
  firstViewInStack->autoSetDimension(os::ui::ALDimension::Width, kImageAreaWidth);
}

std::string SettingsVC::aboutText() {
  return std::string("Morvi guards your phone while you are away from it. Questions and ideas: ") +
         kContactAddress;
}

void SettingsVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  // Width of one page step: the screen less the margin on both sides, so a 375-point screen with a
  // margin of 10 gives 355. It must be set before buildHintPages and the two size settings below,
  // which all read it.
  width =
      os::ui::UIScreen::mainScreen()->bounds().width() - 2 * horizontalScrollViewMargin->constant();
  horizontalScrollView->setShowsHorizontalScrollIndicator(false);
  setTitle(std::string("About"));
  companyLabel->setText(aboutText());
  auto frame = contentViewVertical->frame();
  frame.size.height = kContentHeight;
  contentViewVertical->setFrame(frame);

  // Bound only after the view has loaded, since a record leads straight to notificationStackView,
  // which is an outlet.
  bindNotification();

  Look::styleLabel({companyLabel.require()}, LabelStyle::style4);
  view()->setBackgroundColor(backgroundBlack());
  companyInfoView->setBackgroundColor(backgroundBlack());

  const auto pages = long(viewModel.hintImages.size());
  pageController->setNumberOfPages(pages);
  buildHintPages();
  // The total is page count times step, the same step buildHintPages uses to place the pages: 5 *
  // 355 = 1775 for a step of 355.
  horizontalScrollViewWidth->setConstant(width * double(pages));
  horizontalScrollView->setContentSize(
      {width * double(pages), horizontalScrollView->frame().height()});
  horizontalScrollView->setDelegate(
      std::weak_ptr<os::ui::UIScrollViewDelegate>(sharedAs<SettingsVC>()));
  horizontalScrollView->setPagingEnabled(true);

  buildRows();

  notificationStackView->setSpacing(kCardSpacing);
  // Weak, because the closures below are stored in objects this screen holds; a strong pointer
  // there would form a cycle and keep the screen alive for good.
  std::weak_ptr<SettingsVC> weak = sharedAs<SettingsVC>();
  auto tap = std::make_shared<os::ui::UITapGestureRecognizer>();
  tap->addTarget(lifetimeToken(), [weak](const std::shared_ptr<os::ui::UIGestureRecognizer>&) {
    if (auto self = weak.lock()) self->openLink();
  });
  notificationStackView->addGestureRecognizer(tap);

  setupNavigationBar(backgroundBlack(), false, os::ui::UIImage::imageNamed("forwardIcon"), nullptr,
                     midGray(), midGray(), nullptr, [weak] {
                       if (auto self = weak.lock()) self->openAlarmList();
                     });
  if (auto right = navigationItem()->rightBarButtonItem()) right->setAccessibilityLabel("forward");

  os::UserDefaults::standard()->setBool(true, kNotificationKey);
}

// Sent at every appearance, so returning from a screen pushed on top of this one logs the event
// again.
void SettingsVC::viewDidAppear(bool) {
  mixpanelManager->logEvent("Opened About", os::Dictionary{});
}

// Places page i at i * width plus the inset and makes it narrower by two insets. With a width of
// 355, page 1 starts at 370 and is 325 wide, which leaves a 30-point gap between neighbours while
// the step stays one full width, as paging needs.
void SettingsVC::buildHintPages() {
  const double height = horizontalScrollView->frame().height();
  for (size_t i = 0; i < viewModel.hintImages.size(); i++) {
    const auto& hint = viewModel.hintImages[i];
    const auto [v, h] = hint.content.offset;
    // Both offsets are dereferenced below, so a hint lacking either must not get past this point;
    // the five hints SettingsVM makes carry both.
    if (!v || !h) break;
    auto image = ImageProvider::hintImage(hint);
    auto page = std::make_shared<os::ui::UIView>(
        os::ui::CGRect{double(i) * width + kPageInset, 0, width - 2 * kPageInset, height});
    page->setBackgroundColor(tileGray());
    page->layer()->setCornerRadius(15);

    auto illustration = std::make_shared<os::ui::UIImageView>(image);
    // A missing image counts as zero-sized, so the page still appears with its text.
    const os::ui::CGSize size = image ? image->size() : os::ui::CGSize{0, 0};
    const double pageWidth = page->frame().width();
    // Centred first, then shifted by h: a 200-point image on a 325-point page with h = 30 starts
    // at 62.5 + 30 = 92.5.
    illustration->setFrame({(pageWidth - size.width) / 2 + *h, page->safeAreaInsets().top + *v,
                            size.width, size.height});
    page->addSubview(illustration);

    auto label = std::make_shared<os::ui::UILabel>();
    label->setNumberOfLines(3);
    label->setTextAlignment(os::ui::NSTextAlignment::Center);
    label->setText(hint.content.contentText);
    label->setTextColor(textGray());
    label->setFont(appFont(13));
    page->addSubview(label);
    label->autoAlignAxisToSuperviewAxis(os::ui::ALAxis::Vertical);
    // The label's top is fixed 65 points above the page's bottom edge, so its up to three lines
    // run downwards from there whatever the page's height.
    label->autoPinEdge(os::ui::ALEdge::Top, os::ui::ALEdge::Bottom, page, -65);
    label->autoPinEdgeToSuperviewEdge(os::ui::ALEdge::Left, 20);
    label->autoPinEdgeToSuperviewEdge(os::ui::ALEdge::Right, 20);

    horizontalScrollView->addSubview(page);
  }
}

void SettingsVC::buildRows() {
  verticalStackView->setSpacing(15);
  // The constant follows the number of rows: five rows give 5 * 60 = 300.
  verticalStackViewHight->setConstant(kSettingsRowHeight * double(viewModel.cellTypes.size()));
  for (auto type : viewModel.cellTypes) {
    auto cell = os::ui::UIView::make<SettingsCell>();
    cell->setup(type);
    // setup() does not store the type. Without this line handleTouch would return at once and the
    // row would ignore touches.
    cell->type = type;
    cell->setAccessibilityLabel(std::string(SettingsCell::text(type)));
    auto icon = std::make_shared<os::ui::UIImageView>(ImageProvider::tintedImage(type));
    // Sizing to the image comes first because the frame it produces is what the size constraints
    // below are made from.
    icon->sizeToFit();
    icon->setContentMode(os::ui::UIViewContentMode::ScaleAspectFit);
    cell->addSubview(icon);
    icon->autoAlignAxisToSuperviewAxis(os::ui::ALAxis::Horizontal);
    icon->autoPinEdgeToSuperviewEdge(os::ui::ALEdge::Right, 20);
    icon->autoSetDimensionsToSize(icon->frame().size);
    verticalStackView->addArrangedSubview(cell);
  }
  std::weak_ptr<SettingsVC> weak = sharedAs<SettingsVC>();
  for (const auto& view : verticalStackView->subviews()) {
    auto cell = std::dynamic_pointer_cast<SettingsCell>(view);
    if (!cell) break;
    // Tip and link rows alike receive this action, but only the appstore case of
    // SettingsCell::handleTouch runs it. The screen is held weakly here and again in the alert's
    // closure, as the cells belong to the screen's own view tree.
    cell->ratingAction = [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->presentViewController(CustomAlertFactory::makeRatingAlert([weak](double rating) {
                                    if (auto screen = weak.lock()) screen->rated(rating);
                                  }),
                                  true);
    };
  }
}

void SettingsVC::rated(double rating) {
  // The comparison is strict: a rating of exactly 3.0 goes on to the message alert, 3.5 asks for
  // the review prompt.
  if (rating > kReviewThreshold) {
    os::outside::SKStoreReviewController::requestReview();
    return;
  }
  std::weak_ptr<SettingsVC> weak = sharedAs<SettingsVC>();
  presentViewController(CustomAlertFactory::makeMessageAlert([weak] {
                          if (auto self = weak.lock()) self->openMailComposer();
                        }),
                        true);
}

void SettingsVC::openMailComposer() {
  using os::outside::MFMailComposeViewController;
  // The mail composer may be presented only when the device can send mail; otherwise the tap ends
  // here without any notice to the user.
  if (!MFMailComposeViewController::canSendMail()) return;
  auto composer = std::make_shared<MFMailComposeViewController>();
  composer->setMailComposeDelegate(
      std::weak_ptr<os::outside::MFMailComposeViewControllerDelegate>(sharedAs<SettingsVC>()));
  composer->setToRecipients({kContactAddress});
  composer->setMessageBody(kMailBody, true);
  presentViewController(composer, true);
}

void SettingsVC::mailComposeControllerDidFinish(
    const std::shared_ptr<os::outside::MFMailComposeViewController>& controller,
    os::outside::MFMailComposeResult) {
  // The composer does not close itself, so its delegate has to. The result is ignored: a sent,
  // saved, cancelled or failed mail closes it in the same way.
  controller->dismissViewControllerAnimated(true);
}

void SettingsVC::bindNotification() {
  std::weak_ptr<SettingsVC> weak = sharedAs<SettingsVC>();
  rudivozeManager->rudivozeNotificationSubject
      .filter([](const NotificationRecord& r) { return r.image.has_value(); })
      .subscribe([weak](const NotificationRecord& record) {
        if (auto self = weak.lock()) self->showNotification(record);
      })
      .disposed(disposeBag);
}

void SettingsVC::hideCard() {
  // Taking a view out of the arranged list does not take it out of the stack view's subviews, so
  // each area also needs removeFromSuperview or it would stay in the view tree.
  notificationStackView->removeArrangedSubview(firstViewInStack);
  notificationStackView->removeArrangedSubview(secondViewInStack);
  firstViewInStack->removeFromSuperview();
  secondViewInStack->removeFromSuperview();
  notificationStackView->setHidden(true);
}

// The order of the two calls puts the picture area before the text area. For a record whose
// picture arrives this runs twice: at once for the text, then from the picture callback.
void SettingsVC::showCard() {
  notificationStackView->addArrangedSubview(firstViewInStack);
  notificationStackView->addArrangedSubview(secondViewInStack);
  notificationStackView->setHidden(false);
}

void SettingsVC::showNotification(const NotificationRecord& record) {
  // Each record takes the next number and its callback keeps a copy. If record 1's picture arrives
  // after record 2 came in, 1 differs from 2 and the result is dropped, so neither a late picture
  // nor a late failure touches the newer card.
  const uint64_t generation = ++cardGeneration_;
  hideCard();
  // Turns a missing and an empty address into the same empty optional. It does not look at the
  // kind of address; openLink does that before opening one.
  auto toURL = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text || text->empty()) return std::nullopt;
    return text;
  };
  openUrl = toURL(record.url);
  imgageUrl = toURL(record.image);
  // An image field that is present but empty passes the filter in bindNotification and ends here,
  // with the old card already hidden and openUrl already replaced.
  if (!imgageUrl) return;

  std::weak_ptr<SettingsVC> weak = sharedAs<SettingsVC>();
  loadNotificationImage(*imgageUrl, [weak, generation](os::ui::UIImagePtr image) {
    auto self = weak.lock();
    // A newer record has replaced this one's card.
    if (!self || generation != self->cardGeneration_) return;
    if (!image) {
      self->hideCard();
      return;
    }
    self->notificationStackView->setHidden(false);
    self->notificationIconView->setImage(image);
    self->firstViewInStack->addSubview(self->notificationIconView);
    self->notificationIconView->autoAlignAxisToSuperviewAxis(os::ui::ALAxis::Horizontal);
    self->notificationIconView->autoAlignAxis(os::ui::ALAxis::Vertical, self->firstViewInStack,
                                              kCardIconOffset);
    self->notificationIconView->autoSetDimensionsToSize({kCardIconSize, kCardIconSize});
    self->showCard();
  });

  notificationLabel->setNumberOfLines(3);
  notificationLabel->setTextAlignment(os::ui::NSTextAlignment::Center);
  // A record without text clears the label, which would otherwise keep the previous record's
  // words.
  notificationLabel->setText(record.text.value_or(""));
  notificationLabel->setTextColor(secondaryTextGray());
  auto font = os::ui::UIFont::fontWithName("Arial Rounded MT Bold", 13);
  // fontWithName gives null when the font is not installed, hence the system font of the same
  // size.
  notificationLabel->setFont(font ? font : os::ui::UIFont::systemFontOfSize(13));
  // hideCard removes only the two outer areas, so the label stays inside its area between records.
  // The check keeps its constraints from being added again for each one.
  if (!notificationLabel->superview()) {
    secondViewInStack->addSubview(notificationLabel);
    notificationLabel->autoAlignAxisToSuperviewAxis(os::ui::ALAxis::Horizontal);
    notificationLabel->autoPinEdgeToSuperviewEdge(os::ui::ALEdge::Left, 20);
    notificationLabel->autoPinEdgeToSuperviewEdge(os::ui::ALEdge::Right, 20);
  }
  showCard();
}

void SettingsVC::openLink() {
  // The link comes from the network: only web pages are opened.
  if (openUrl && isWebAddress(*openUrl))
    os::ui::UIApplication::sharedApplication()->openURL(*openUrl, os::Dictionary{});
}

void SettingsVC::scrollViewDidEndDecelerating(const std::shared_ptr<os::ui::UIScrollView>& scroll) {
  const double w = scroll->frame().width();
  // Guards the division below against a strip that has no width yet.
  if (w <= 0) return;
  // Truncation gives the page index: an offset of 710 at a width of 355 is page 2, and a small
  // negative offset from overscrolling is page 0.
  pageNumber = int64_t(scroll->contentOffset().x / w);
  pageController->setCurrentPage(long(pageNumber));
}

void SettingsVC::openAlarmList() {
  // Held strongly, unlike in the stored closures: the queued task runs once and is then released,
  // and the screen must exist until the push has used it.
  auto self = sharedAs<SettingsVC>();
  os::dispatch::asyncMain(
      [self] { Navigation::pushScreen(self, TransitionKind::forward, Screen::alarmsList); });
}

}  // namespace app
