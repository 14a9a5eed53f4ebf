// The settings and about screen: pages, rows, the seen mark, the rating
// flow, and the announcement card, whose picture comes over a loopback HTTP
// stand-in: a picture shows, a refused address or an oversized or failed
// answer hides the card, and only web links are opened.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/AlarmsListVC/AlarmsListVC.h"
#include "app/Common/Look.h"
#include "app/SettingsVC/NotificationImageLoader.h"
#include "app/SettingsVC/SettingsCell.h"
#include "app/SettingsVC/SettingsVC.h"
#include "os/ui/UIAlertController.h"
#include "os/ui/UIImageView.h"
#include "services/http/HttpStandIn.h"
#include "tests/app/ScreenTestSupport.h"

namespace app {
namespace {

using testing::colorNear;

// Reads in binary so that the PNG bytes arrive unchanged. A file that can't be opened gives an
// empty string, not an error.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own running HTTP server with one good picture at a known path; tests script
// further paths themselves. Announcements are fed in by hand, so only the picture goes over the
// network.
class SettingsVCTest : public testing::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // didn't start.
    ASSERT_TRUE(server.start());
    server.setDefaultReply("/picture.png",
                           services::ScriptedReply::withStatus(
                               200, fileBytes(testing::resourcesPath() + "/images/check.png")));
  }
  void TearDown() override {
    server.stop();
    ScreenTest::TearDown();
  }
  // Runs the main queue until `done` holds; real I/O, so capped in real time.
  template <class F>
  bool waitFor(F done) {
    // The steady clock is used because virtual time says nothing about how long a socket takes.
    // The condition is tested before the deadline, so one that already holds returns true without
    // running the queue. False means 20 seconds went by, which is why callers assert on the
    // result.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      time.runUntilIdle();
    }
    return true;
  }
  // Pushes a record into the shared subject that the settings screen listens to; the tests call it
  // once the screen is up. A nullopt leaves the field unset, which is not the same as an empty
  // address.
  void announce(std::optional<std::string> image, std::optional<std::string> url,
                std::string text = "News") {
    NotificationRecord r;
    r.image = std::move(image);
    r.url = std::move(url);
    r.text = std::move(text);
    RudivozeManger::shared()->rudivozeNotificationSubject.onNext(r);
  }

  services::HttpStandIn server;
};

TEST_F(SettingsVCTest, PagesRowsAndTheSeenMark) {
  // Cleared first, so that finding it true below proves that opening the screen set the mark.
  os::UserDefaults::standard()->setBool(false, kNotificationKey);
  auto settings = show<SettingsVC>();
  window->layoutIfNeeded();
  EXPECT_EQ(settings->title(), "About");
  EXPECT_TRUE(os::UserDefaults::standard()->boolForKey(kNotificationKey));
  EXPECT_EQ(settings->pageController->numberOfPages(), 5);
  EXPECT_EQ(settings->verticalStackView->arrangedSubviews().size(), 5u);
  // 300 points over five rows is 60 points a row.
  EXPECT_DOUBLE_EQ(settings->verticalStackViewHight->constant(), 300);
  EXPECT_TRUE(settings->notificationStackView->isHidden());
  EXPECT_EQ(eventNames(), std::vector<std::string>{"Opened About"});

  driver->savePNG(testing::outputPath("settings.png"));
  // The 64 points are the navigation bar's share of the height. The two samples lie on either side
  // of the 15-point margin: x 25 falls on the page, x 5 beside it.
  EXPECT_TRUE(colorNear(colorAt({25, 64 + 15 + 280}), tileGray())) << "the first hint page";
  EXPECT_TRUE(colorNear(colorAt({5, 64 + 15 + 150}), backgroundBlack())) << "beside the page";

  driver->tap("forward");
  time.runUntilIdle();
  EXPECT_TRUE(topAs<AlarmsListVC>());
}

TEST_F(SettingsVCTest, LinkRowsReactOnlyAtTheirRightEnd) {
  show<SettingsVC>();
  window->layoutIfNeeded();
  auto row = driver->view(SettingsCell::text(SettingsCellType::facebook));
  // Converting to a null view gives window coordinates, which is what tapAt needs.
  const auto frame = row->convertRectToView(row->bounds(), nullptr);
  const double y = frame.origin.y + frame.size.height / 2;
  // The same row is tapped at the same height twice, 30 points from its left edge and then 20 from
  // its right. Only the second may log the event and open the page, so both are checked after each
  // tap.
  driver->tapAt({frame.origin.x + 30, y});
  EXPECT_EQ(count(eventNames(), "Tapped Facebook"), 0u);
  EXPECT_TRUE(os::ui::UIApplication::sharedApplication()->openedURLs().empty());
  driver->tapAt({frame.origin.x + frame.size.width - 20, y});
  EXPECT_EQ(count(eventNames(), "Tapped Facebook"), 1u);
  EXPECT_EQ(os::ui::UIApplication::sharedApplication()->openedURLs(),
            std::vector<std::string>{kSocialPageURL});
}

TEST_F(SettingsVCTest, RatingsLeadToTheReviewPromptOrTheMailComposer) {
  // Set before any rating is given, since the low rating below has to get as far as the mail
  // composer.
  os::outside::MFMailComposeViewController::setCanSendMail(true);
  auto settings = show<SettingsVC>();
  // 3.5 asks for a store review with nothing presented, while 3.0 brings up the alert, so the
  // dividing line lies at 3.0 or between the two.
  settings->rated(3.5);
  EXPECT_EQ(os::outside::SKStoreReviewController::requestCount(), 1);
  EXPECT_FALSE(settings->presentedViewController());

  settings->rated(3.0);
  auto alert =
      std::dynamic_pointer_cast<os::ui::UIAlertController>(settings->presentedViewController());
  // Stops the test here if another kind of controller, or none, is presented, since the next lines
  // dereference the pointer.
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Your opinion is important.");
  driver->tapAlertAction("Message");
  // The alert has to go before the composer can take its place as the presented controller;
  // running the queue lets that change finish.
  time.runUntilIdle();
  auto composer = std::dynamic_pointer_cast<os::outside::MFMailComposeViewController>(
      settings->presentedViewController());
  ASSERT_TRUE(composer);
  EXPECT_EQ(composer->message().recipients, std::vector<std::string>{kContactAddress});
  driver->tap("Send");
  time.runUntilIdle();
  ASSERT_EQ(os::outside::MFMailComposeViewController::sentMail().size(), 1u);
  EXPECT_TRUE(os::outside::MFMailComposeViewController::sentMail()[0].isHTML);
  EXPECT_FALSE(settings->presentedViewController()) << "dismissed";
}

TEST_F(SettingsVCTest, TheAnnouncementPictureComesOverTheWeb) {
  auto settings = show<SettingsVC>();
  // The picture path is the one scripted in SetUp. The second address is only recorded when
  // opened, so it needs no reply.
  announce(server.baseURL() + "/picture.png", server.baseURL() + "/more");
  EXPECT_FALSE(settings->notificationStackView->isHidden()) << "the text shows at once";
  EXPECT_EQ(settings->notificationLabel->text(), "News");
  // The text is there from the start and the picture arrives later, so the image view is what
  // shows that the load has ended.
  ASSERT_TRUE(waitFor([&] { return settings->notificationIconView->image() != nullptr; }));
  EXPECT_FALSE(settings->notificationStackView->isHidden());
  EXPECT_EQ(server.requestCount(), 1u);

  settings->openLink();
  EXPECT_EQ(os::ui::UIApplication::sharedApplication()->openedURLs(),
            std::vector<std::string>{server.baseURL() + "/more"});
}

// A text longer than a line wraps on the card's label, each line drawn. The
// card's image area holds just the icon (50 points, 8 right of the
// area's centre: 66 points); the text area takes the rest of the card, so
// the announcement's text fits whole, on two lines.
TEST_F(SettingsVCTest, TheAnnouncementTextWrapsOnTheCard) {
  auto settings = show<SettingsVC>();
  announce(server.baseURL() + "/picture.png", std::nullopt,
           "Tips for guarding your phone: tap here.");
  ASSERT_TRUE(waitFor([&] { return settings->notificationIconView->image() != nullptr; }));
  // Scrolls the card into view, then gives the scrolling a second to settle, so that the frames
  // and the snapshot below belong to the same resting position.
  driver->swipe("verticalStackView", os::ui::SwipeDirection::Up, 300);
  time.advance(1);
  window->layoutIfNeeded();
  const auto label = settings->notificationLabel;
  const auto frame = label->convertRectToView(label->bounds(), nullptr);
  const double line = label->font()->lineHeight();
  // 345 is the 375-point screen less a 15-point margin on each side; the sum leaves 159 points for
  // the text.
  EXPECT_NEAR(frame.size.width, 345 - 80 - 66 - 2 * 20, 0.01);
  // Half a line of slack allows for rounding but still fails for one line or three.
  EXPECT_NEAR(frame.size.height, 2 * line, 0.5 * line) << "two lines";
  const auto icon = settings->notificationIconView;
  const auto iconFrame = icon->convertRectToView(icon->bounds(), nullptr);
  EXPECT_GE(iconFrame.minX(), 15) << "inside the screen's margin";
  EXPECT_LE(iconFrame.maxX(), frame.minX());
  // Bands of rows with text in them, in the picture of the screen.
  const auto shot = driver->snapshot();
  // Frames are in points and the snapshot is indexed in pixels, so each edge is multiplied by the
  // scale.
  const double scale = shot->scale();
  int bands = 0;
  bool inText = false;
  // Walks down the label one pixel row at a time. A row counts as text as soon as one pixel is
  // near the text gray and not near the background; the second test keeps out faint edge pixels
  // that could pass for both.
  for (int y = int(frame.minY() * scale); y < int(frame.maxY() * scale); y++) {
    bool text = false;
    for (int x = int(frame.minX() * scale); x < int(frame.maxX() * scale) && !text; x++)
      text = colorNear(shot->pixelColor(x, y), secondaryTextGray(), 30) &&
             !colorNear(shot->pixelColor(x, y), backgroundBlack(), 30);
    // A band begins only where a text row follows an empty one, so a line many pixels tall counts
    // once and the gap between two lines separates them.
    if (text && !inText) ++bands;
    inText = text;
  }
  EXPECT_EQ(bands, 2) << "lines drawn";
  driver->savePNG(testing::outputPath("about_card_wrapped.png"));
}

// The rating row's star shows as light as the other link rows' icons on
// its dark tile.
TEST_F(SettingsVCTest, TheRatingRowsStarShowsLight) {
  show<SettingsVC>();
  driver->swipe("verticalStackView", os::ui::SwipeDirection::Up, 300);
  time.advance(1);
  window->layoutIfNeeded();
  // The second row serves as the yardstick: both icons must meet the same gray within the same
  // tolerance.
  for (auto type : {SettingsCellType::appstore, SettingsCellType::twitter}) {
    auto row = driver->view(SettingsCell::text(type));
    std::shared_ptr<os::ui::UIView> icon;
    // Finds the icon by type among the row's direct subviews; with several image views the last
    // would be taken.
    for (const auto& v : row->subviews())
      if (std::dynamic_pointer_cast<os::ui::UIImageView>(v)) icon = v;
    ASSERT_TRUE(icon);
    const auto frame = icon->convertRectToView(icon->bounds(), nullptr);
    EXPECT_TRUE(colorNear(driver->colorAt({frame.midX(), frame.midY() + 1}), textGray(), 8))
        << SettingsCell::text(type);
  }
}

TEST_F(SettingsVCTest, AnOversizedOrFailedPictureHidesTheCard) {
  auto settings = show<SettingsVC>();
  // One byte over the limit, the smallest body that must be refused for its size.
  server.setDefaultReply(
      "/huge.png", services::ScriptedReply::withStatus(200, std::string(kMaxImageBytes + 1, 'x')));
  announce(server.baseURL() + "/huge.png", std::nullopt);
  // The card has to be seen showing first; otherwise the wait below could hold at once and prove
  // nothing about the answer.
  EXPECT_FALSE(settings->notificationStackView->isHidden());
  ASSERT_TRUE(waitFor([&] { return settings->notificationStackView->isHidden(); }));

  // The reply is scripted before the announcement, because announcing is what starts the request.
  server.setDefaultReply("/missing.png", services::ScriptedReply::withStatus(404, "no"));
  announce(server.baseURL() + "/missing.png", std::nullopt);
  ASSERT_TRUE(waitFor([&] { return settings->notificationStackView->isHidden(); }));
}

TEST_F(SettingsVCTest, OnlyWebAddressesAreFetchedOrOpened) {
  auto settings = show<SettingsVC>();
  for (const char* address :
       {"file:///etc/passwd", "ftp://example.test/a.png", "javascript:x", "morvi://open", ""}) {
    EXPECT_FALSE(isWebAddress(address)) << address;
  }
  // The scheme is compared without regard to case.
  EXPECT_TRUE(isWebAddress("HTTPS://example.test/a.png"));

  // The file is a real picture, so a loader that followed the address would have something to
  // show. The link uses a scheme outside the web too, so one record tests both refusals.
  announce(std::string("file://") + testing::resourcesPath() + "/images/check.png",
           std::string("tel:123"));
  ASSERT_TRUE(waitFor([&] { return settings->notificationStackView->isHidden(); }));
  EXPECT_FALSE(settings->notificationIconView->image());
  settings->openLink();
  EXPECT_TRUE(os::ui::UIApplication::sharedApplication()->openedURLs().empty());
  // Neither the refused picture nor the refused link may reach the network.
  EXPECT_EQ(server.requestCount(), 0u);

  // An empty picture address gives no fetch; the card stays hidden.
  announce(std::string(), server.baseURL() + "/more");
  // With no request under way there is nothing to wait for in real time, so emptying the queue is
  // enough.
  time.runUntilIdle();
  EXPECT_TRUE(settings->notificationStackView->isHidden());
  // The link is taken over from the record even though the card isn't shown.
  EXPECT_EQ(settings->openUrl, server.baseURL() + "/more");
}

}  // namespace
}  // namespace app
