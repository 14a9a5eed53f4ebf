/*
 * Tests that a NibView loads its content from a JSON file named after its class, connects its
 * outlets and keeps the content at its own size. The fixture writes a temporary bundle holding
 * PanelView.json and makes it the main bundle, so views have to be made after SetUp.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/Common/NibView.h"
#include "os/ui/UILabel.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TempDir.h"

namespace app {
namespace {

// A composite view whose content lives in "PanelView.json".
class PanelView : public NibView {
 public:
  // The outlet is bound in the constructor, since it has to be connected by the time
  // didSetupNibView uses it.
  explicit PanelView(const os::ui::CGRect& frame = {}) : NibView(frame) { bindOutlet(titleLabel); }
  os::ui::Outlet<os::ui::UILabel> titleLabel{"titleLabel"};
  // Counts the calls of the hook, so that a second set-up would be noticed.
  int setUps = 0;

 protected:
  void didSetupNibView() override {
    setUps++;
    titleLabel->setText("ready");
  }
};

// SetUp writes no file for this class, and its name is what the failure message must contain.
class MissingView : public NibView {
 public:
  using NibView::NibView;
};

class NibViewTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    bundle_ = std::make_unique<morvi_test::ScopedTempDir>("nib_view_bundle");
    dir = bundle_->path();
    // An ofstream does not create directories, so without this the file would not be written.
    std::filesystem::create_directories(dir / "interfaces");
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before any view reads it.
    std::ofstream(dir / "interfaces" / "PanelView.json") << R"({
      "root": {"class": "UIView", "frame": [0, 0, 50, 50], "backgroundColor": "red",
               "subviews": [{"class": "UILabel", "outlet": "titleLabel", "frame": [5, 5, 40, 20]}]}})";
    os::Bundle::setMainBundlePath(dir.string());
  }
  void TearDown() override { bundle_.reset(); }
  std::unique_ptr<morvi_test::ScopedTempDir> bundle_;
  std::filesystem::path dir;
};

TEST_F(NibViewTest, LoadsItsOwnFileAndPinsTheContent) {
  auto panel = NibView::make<PanelView>();
  ASSERT_TRUE(panel->view);
  EXPECT_EQ(panel->view->superview(), panel);
  EXPECT_EQ(panel->view->backgroundColor(), os::ui::UIColor::redColor());
  EXPECT_EQ(panel->backgroundColor(), os::ui::UIColor::clearColor());
  EXPECT_FALSE(panel->view->translatesAutoresizingMaskIntoConstraints());
  EXPECT_EQ(panel->constraints().size(), 4u) << "H:|[childView]| and V:|[childView]|";
  EXPECT_EQ(panel->titleLabel->text(), "ready")
      << "outlets connect to the view, then the subclass runs";
  EXPECT_EQ(panel->setUps, 1);

  // Made with a zero frame; the content follows every later size.
  for (os::ui::CGSize size : {os::ui::CGSize{200, 100}, os::ui::CGSize{320, 480}}) {
    panel->setFrame({10, 20, size.width, size.height});
    panel->layoutIfNeeded();
    // The origin 10, 20 moves only the panel; the content stays at 0, 0 in the panel's own
    // coordinates.
    EXPECT_EQ(panel->view->frame(), os::ui::CGRect(0, 0, size.width, size.height));
  }
}

TEST_F(NibViewTest, InterfaceFilesCanPlaceANibView) {
  // Must come before the load, which finds the type by the "class" string in the JSON.
  NibView::registerClass<PanelView>("PanelView");
  auto outer =
      loadFromJSON<os::ui::UIView>(R"({"root": {"class": "UIView", "frame": [0, 0, 300, 300],
      "subviews": [{"class": "PanelView", "frame": [10, 10, 120, 80]}]}})");
  auto panel = std::dynamic_pointer_cast<PanelView>(outer->subviews().at(0));
  ASSERT_TRUE(panel);
  outer->layoutIfNeeded();
  EXPECT_EQ(panel->titleLabel->text(), "ready");
  // The size given by the outer file wins over the 50 by 50 in PanelView.json.
  EXPECT_EQ(panel->view->frame(), os::ui::CGRect(0, 0, 120, 80));
}

TEST_F(NibViewTest, AMissingFileStopsTheProgram) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The statement runs in a child process, which must die with output matching the class name. In
  // the threadsafe style that process runs the test from its start, fixture included.
  EXPECT_DEATH(NibView::make<MissingView>(), "MissingView");
}

}  // namespace
}  // namespace app
