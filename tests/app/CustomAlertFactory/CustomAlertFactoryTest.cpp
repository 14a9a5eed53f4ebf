/*
 * Checks the two alerts that CustomAlertFactory builds, one for a star rating and one that offers
 * to write a message. An alert's texts and actions can be read as soon as it is made, but frames,
 * taps and colours need it presented, so those tests put it on the fixture's host controller
 * first. The callbacks write into local variables, which show what was handed on and whether
 * anything was called at all.
 */
#include <gtest/gtest.h>

#include "app/Common/Look.h"
#include "app/CustomAlertFactory/CustomAlertFactory.h"
#include "os/ui/CosmosView.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

using os::ui::UIAlertActionStyle;
using testing::colorNear;

class CustomAlertFactoryTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    host = std::make_shared<os::ui::UIViewController>();
    showController(host);
  }
  // Presents without animation and lays out at once, so that frames can be read and buttons tapped
  // right after the call.
  void present(const os::ui::UIAlertControllerPtr& alert) {
    host->presentViewController(alert, false);
    window->layoutIfNeeded();
  }
  // Looks only at the direct subviews of the alert's view and gives null when none of them is a
  // CosmosView.
  static std::shared_ptr<os::ui::CosmosView> starsOf(const os::ui::UIAlertControllerPtr& alert) {
    for (auto& v : alert->view()->subviews())
      if (auto stars = std::dynamic_pointer_cast<os::ui::CosmosView>(v)) return stars;
    return nullptr;
  }
  // The window point of the centre of star `n` (1-5) as drawn: 30-point stars
  // 20 apart, centred in the view.
  os::ui::CGPoint starCenter(const std::shared_ptr<os::ui::CosmosView>& stars, int n) {
    const double row = 5 * 30 + 4 * 20;
    // A row is 5 * 30 + 4 * 20 = 230 points wide, one star starts 50 after the other, and 15 is
    // half a star. In a view 250 wide, star 4 is centred at 10 + 150 + 15 = 175.
    const double x = (stars->bounds().width() - row) / 2 + (n - 1) * 50 + 15;
    return stars->convertPointToView({x, stars->bounds().midY()}, nullptr);
  }
};

// Lists titles with styles in the order the actions were added, so one comparison covers all
// three. An action without a title appears as "?" and fails the comparison.
std::vector<std::pair<std::string, UIAlertActionStyle>> actionsOf(
    const os::ui::UIAlertControllerPtr& alert) {
  std::vector<std::pair<std::string, UIAlertActionStyle>> out;
  for (auto& a : alert->actions()) out.push_back({a->title().value_or("?"), a->style()});
  return out;
}

TEST_F(CustomAlertFactoryTest, RatingAlertHasTheStarsAndOkThenCancel) {
  auto alert = CustomAlertFactory::makeRatingAlert([](double) {});
  EXPECT_EQ(alert->title(), "How do you like it?");
  // An assertion and not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(alert->message().has_value()) << "the empty text, not absent";
  EXPECT_EQ(*alert->message(), "");
  EXPECT_EQ(alert->preferredStyle(), os::ui::UIAlertControllerStyle::Alert);
  EXPECT_EQ(actionsOf(alert),
            (std::vector<std::pair<std::string, UIAlertActionStyle>>{
                {"Ok", UIAlertActionStyle::Default}, {"Cancel", UIAlertActionStyle::Cancel}}));
  auto stars = starsOf(alert);
  ASSERT_TRUE(stars);
  EXPECT_EQ(stars->rating(), 0);
  EXPECT_EQ(stars->settings().starSize, 30);
  EXPECT_EQ(stars->settings().starMargin, 20);
  EXPECT_EQ(stars->settings().totalStars, 5);
  ASSERT_TRUE(stars->settings().filledImage);
  EXPECT_EQ(stars->settings().filledImage->name(), "rateFull");
  ASSERT_TRUE(stars->settings().emptyImage);
  EXPECT_EQ(stars->settings().emptyImage->name(), "rateEmpty");
  EXPECT_EQ(stars->contentMode(), os::ui::UIViewContentMode::Center);

  // Pinned 30 in from the sides, 60 from the top and clear of the buttons
  // at the bottom: the alert gives the stars their own height and puts its
  // buttons 20 points below them.
  present(alert);
  auto box = alert->view()->bounds();
  EXPECT_EQ(stars->frame().minX(), 30);
  EXPECT_EQ(stars->frame().maxX(), box.width() - 30);
  EXPECT_EQ(stars->frame().minY(), 60);
  EXPECT_EQ(stars->frame().height(), 30);
  auto ok = alert->buttonForAction(alert->actions()[0]);
  ASSERT_TRUE(ok);
  // From the top: 60 down to the stars, 30 of stars and 20 of space put the buttons at 110.
  EXPECT_EQ(ok->frame().minY(), stars->frame().maxY() + 20);
  EXPECT_EQ(ok->frame().maxY(), box.height());
}

TEST_F(CustomAlertFactoryTest, OkHandsOnTheRatingShownAtTheTap) {
  std::vector<double> ratings;
  auto untouched = CustomAlertFactory::makeRatingAlert([&](double r) { ratings.push_back(r); });
  present(untouched);
  driver->tapAlertAction("Ok");
  // Ok with no star touched still calls back, with 0; it is not treated as a cancel.
  EXPECT_EQ(ratings, std::vector<double>{0.0});
  EXPECT_TRUE(window->presentedControllers().empty());

  // Adds to the same vector as the first alert, so the final check sees both ratings in order.
  auto alert = CustomAlertFactory::makeRatingAlert([&](double r) { ratings.push_back(r); });
  present(alert);
  auto stars = starsOf(alert);
  driver->tapAt(starCenter(stars, 4));
  EXPECT_EQ(stars->rating(), 4);
  driver->savePNG(testing::outputPath("rating_alert.png"));
  EXPECT_TRUE(colorNear(driver->colorAt(starCenter(stars, 2)), accentOrange(), 6)) << "a full star";
  // The wide tolerance of 60 makes this check stricter, since even a colour roughly like the
  // orange would fail it.
  EXPECT_FALSE(colorNear(driver->colorAt(starCenter(stars, 5)), accentOrange(), 60))
      << "an empty star";
  driver->tapAlertAction("Ok");
  EXPECT_EQ(ratings, (std::vector<double>{0.0, 4.0}));
}

TEST_F(CustomAlertFactoryTest, CancelCallsNothing) {
  int calls = 0;
  auto rating = CustomAlertFactory::makeRatingAlert([&](double) { calls++; });
  present(rating);
  driver->tapAlertAction("Cancel");
  auto message = CustomAlertFactory::makeMessageAlert([&] { calls++; });
  present(message);
  driver->tapAlertAction("Cancel");
  // Both alerts share one counter, so zero covers the two Cancel buttons together.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(window->presentedControllers().empty());
}

TEST_F(CustomAlertFactoryTest, MessageAlertOffersToWrite) {
  int calls = 0;
  auto alert = CustomAlertFactory::makeMessageAlert([&] { calls++; });
  EXPECT_EQ(alert->title(), "Your opinion is important.");
  EXPECT_EQ(alert->message(), "Tell us what we can do better!");
  // Cancel comes first here, whereas the rating alert lists it last.
  EXPECT_EQ(actionsOf(alert),
            (std::vector<std::pair<std::string, UIAlertActionStyle>>{
                {"Cancel", UIAlertActionStyle::Cancel}, {"Message", UIAlertActionStyle::Default}}));
  present(alert);
  driver->tapAlertAction("Message");
  EXPECT_EQ(calls, 1);
}

TEST_F(CustomAlertFactoryTest, TitlesCanBeChangedBeforeAnAlertIsMade) {
  // The title is a static member shared by the whole program. Unless it is put back, a later test
  // that expects the usual title would see "Rate us".
  const auto saved = CustomAlertFactory::ratingAlertTitle;
  CustomAlertFactory::ratingAlertTitle = "Rate us";
  // The alert is only made and never presented, so the null callback is not called.
  EXPECT_EQ(CustomAlertFactory::makeRatingAlert(nullptr)->title(), "Rate us");
  CustomAlertFactory::ratingAlertTitle = saved;
}

}  // namespace
}  // namespace app
