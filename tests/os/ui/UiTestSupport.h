// Shared set-up for the UI toolkit tests: a fresh bundle folder (the fixture
// files plus generated images), virtual time, a fresh application and screen.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIGraphics.h"
#include "os/ui/UIImage.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UIWindow.h"

namespace os::ui::testing {

// Writes a PNG of `size` points at `scale`, filled with `color` (and a clear
// lower half when `halfClear`).
inline void writeImage(const std::filesystem::path& path, CGSize size, CGFloat scale, UIColor color,
                       bool halfClear = false) {
  UIGraphicsBeginImageContextWithOptions(size, false, scale);
  color.setFill();
  UIGraphicsGetCurrentContext()->fillRect(
      {0, 0, size.width, halfClear ? size.height / 2 : size.height});
  auto img = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  ASSERT_TRUE(UIImageWritePNG(img, path.string()));
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    time_ = std::make_unique<os::dispatch::VirtualTime>();
    dir_ = std::filesystem::temp_directory_path() /
           ("morvi-ui-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (auto& e : std::filesystem::directory_iterator(MORVI_TEST_FIXTURES))
      std::filesystem::copy(e.path(), dir_ / e.path().filename(),
                            std::filesystem::copy_options::recursive);
    writeImage(dir_ / "red@2x.png", {10, 10}, 2, UIColor::redColor());
    writeImage(dir_ / "half.png", {8, 8}, 1, UIColor::blueColor(), true);
    os::Bundle::setMainBundlePath(dir_.string());
    UIApplication::resetSharedApplication();
    UIScreen::resetMainScreen();
  }

  void TearDown() override {
    window_.reset();
    time_->runUntilIdle();
    time_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A key window of the screen's size showing `root`.
  std::shared_ptr<UIWindow> showWindow(std::shared_ptr<UIViewController> root) {
    window_ = std::make_shared<UIWindow>();
    window_->setRootViewController(std::move(root));
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
    return window_;
  }

  // A key window showing a plain controller; answers the controller's view.
  std::shared_ptr<UIView> showPlainController() {
    auto vc = std::make_shared<UIViewController>();
    showWindow(vc);
    return vc->view();
  }

  void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }

  std::unique_ptr<os::dispatch::VirtualTime> time_;
  std::filesystem::path dir_;
  std::shared_ptr<UIWindow> window_;
};

}  // namespace os::ui::testing
