// Shared set-up of the app's view tests: a virtual clock, the app bundle as
// the main bundle, the app's interface classes, and helpers to put a view on
// a window, drive it and look at what it draws.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/Common/AppClasses.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/ui/Renderer.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UINib.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UIViewController.h"
#include "os/ui/UIWindow.h"

namespace app::testing {

inline std::string resourcesPath() {
  return std::string(MORVI_SOURCE_DIR) + "/resources";
}

// Where tests leave the pictures they render (for a person to look at).
inline std::string outputPath(const std::string& file) {
  auto dir = std::filesystem::path(MORVI_BINARY_DIR) / "test-output" / "app";
  std::filesystem::create_directories(dir);
  return (dir / file).string();
}

// Within `tolerance` per component on the 0-255 scale.
inline ::testing::AssertionResult colorNear(const os::ui::UIColor& actual,
                                            const os::ui::UIColor& expected, double tolerance = 3) {
  auto close = [&](double a, double b) { return std::abs(a - b) * 255 <= tolerance; };
  if (close(actual.red(), expected.red()) && close(actual.green(), expected.green()) &&
      close(actual.blue(), expected.blue()) && close(actual.alpha(), expected.alpha()))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "colour " << actual.description() << ", expected " << expected.description();
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::Bundle::setMainBundlePath(resourcesPath());
    os::ui::UIApplication::resetSharedApplication();
    os::ui::UIScreen::resetMainScreen();
    registerAppClasses();
  }

  // Puts the controller in a key, visible window and makes a driver for it.
  void showController(const std::shared_ptr<os::ui::UIViewController>& controller) {
    window = std::make_shared<os::ui::UIWindow>();
    window->setRootViewController(controller);
    window->makeKeyAndVisible();
    driver = std::make_unique<os::ui::TestDriver>(window, &time);
  }

  // Shows `view` at its frame on a plain black screen.
  void showView(const std::shared_ptr<os::ui::UIView>& view) {
    host = std::make_shared<os::ui::UIViewController>();
    showController(host);
    host->view()->setBackgroundColor(os::ui::UIColor::blackColor());
    host->view()->addSubview(view);
  }

  // The first object of an interface file given as JSON text.
  template <class T>
  std::shared_ptr<T> loadFromJSON(const std::string& json) {
    auto objects = os::ui::UINib::nibWithJSON("Test", json)->instantiateWithOwner(nullptr);
    auto view = std::dynamic_pointer_cast<T>(objects.at(0));
    EXPECT_TRUE(view != nullptr);
    return view;
  }

  // The colour drawn at a point of the window.
  os::ui::UIColor colorAt(os::ui::CGPoint p) { return driver->colorAt(p); }

  os::dispatch::VirtualTime time;
  std::shared_ptr<os::ui::UIViewController> host;
  std::shared_ptr<os::ui::UIWindow> window;
  std::unique_ptr<os::ui::TestDriver> driver;
};

}  // namespace app::testing
