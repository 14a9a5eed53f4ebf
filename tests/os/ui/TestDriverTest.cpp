/*
 * Checks the driver that other UI tests rely on: looking views up by name or text, tapping,
 * dumping the tree, saving a picture and reading colours. Lookup finds hidden views as well, while
 * a tap needs a view that the user could touch and throws otherwise. The steps share one window
 * and build on each other, so their order matters.
 */
#include "UiTestSupport.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"

namespace os::ui {
namespace {

using testing::UiTest;

class TestDriverTest : public UiTest {};

TEST_F(TestDriverTest, FindsDumpsAndSaves) {
  showWindow(std::make_shared<UIViewController>());
  auto root = window_->rootViewController()->view();
  root->setBackgroundColor(UIColor::rgb(10, 10, 10));
  auto label = std::make_shared<UILabel>(CGRect{10, 100, 200, 30});
  label->setText("My Alarms");
  label->addInterfaceName("titleLabel");
  root->addSubview(label);
  auto hidden = std::make_shared<UIButton>(CGRect{10, 200, 100, 40});
  hidden->setAccessibilityLabel(std::string("launch"));
  hidden->setHidden(true);
  root->addSubview(hidden);

  TestDriver d(window_, time_.get());
  EXPECT_EQ(d.find("titleLabel"), label);
  EXPECT_EQ(d.find("My Alarms"), label);
  EXPECT_EQ(d.find("launch"), hidden);  // found, though hidden
  EXPECT_THROW(d.tap("launch"), std::runtime_error);
  EXPECT_THROW(d.view("nothing"), std::runtime_error);
  // A view under another one is not tappable.
  auto cover = std::make_shared<UIView>(CGRect{0, 0, 375, 667});
  // Shown again, so that the next throw can come from the cover alone.
  hidden->setHidden(false);
  root->addSubview(cover);
  EXPECT_THROW(d.tap("launch"), std::runtime_error);
  cover->removeFromSuperview();
  // Goes through now that nothing hides or covers the button; a throw here would fail the test.
  d.tap("launch");

  std::string dump = d.dump();
  EXPECT_NE(dump.find("UIWindow frame=(0, 0, 375, 667)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("    UILabel frame=(10, 100, 200, 30) outlet=titleLabel"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("text=\"My Alarms\""), std::string::npos);

  auto path = (dir_ / "shot.png").string();
  ASSERT_TRUE(d.savePNG(path));
  auto back = UIImage::imageWithContentsOfFile(path);
  ASSERT_TRUE(back);
  // The window of 375 by 667 points is saved at two pixels to the point.
  EXPECT_EQ(back->pixelWidth(), 750);
  EXPECT_EQ(back->pixelHeight(), 1334);
  EXPECT_TRUE(d.colorAt({300, 600}).isApproximately(UIColor::rgb(10, 10, 10)));
  // A driver made without a time source can't move time forward, and says so by throwing.
  EXPECT_THROW(TestDriver(window_).advance(1), std::runtime_error);
}

}  // namespace
}  // namespace os::ui
