// Test support for screen tracking, sessions and ad exposure: the virtual
// clock, a temporary app bundle (with the Info.plist entries a test gives), a
// fresh application and screen, the appearance hooks installed, and the
// events recorded from the engine link.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "measurement/engine/APMScreenViewReporter.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/PropertyList.h"
#include "os/runtime/Runtime.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UIWindow.h"
#include "tests/measurement/engine/EngineLinkRecorder.h"
#include "tests/support/TempDir.h"

namespace engine_test {

// Fixture that owns the whole screen environment for one test. Members are built in declaration
// order and destroyed in reverse, so the virtual clock exists before the recorder and the reporter
// pointer and outlives them both. A derived fixture can pass its own Info.plist entries and engine
// link through the constructor.
class ScreenTest : public ::testing::Test {
 protected:
  explicit ScreenTest(os::Dictionary info = {}, APMEngineLink link = {})
      : bundle_("screen-bundle"), recorder_(std::move(link)) {
    // The plist is on disk before its folder becomes the main bundle, so the bundle finds the
    // test's entries from its first lookup.
    os::PropertyList::writeFile(os::Value(std::move(info)),
                                (bundle_.path() / "Info.plist").string(),
                                os::PropertyListFormat::XML);
    os::Bundle::setMainBundlePath(bundle_.path().string());
    os::ui::UIApplication::resetSharedApplication();
    os::ui::UIScreen::resetMainScreen();
    // Registration comes before the load hooks are run, so that this run includes it.
    APMScreenViewReporter::registerScreenTracking();
    os::runtime::runLoadHooks();
    reporter_ = APMScreenViewReporter::sharedInstance();
  }
  ~ScreenTest() override {
    // The window goes first, then the queued work is drained while the recorder and reporter are
    // still alive; members are destroyed only after this body.
    window_.reset();
    clock_.runUntilIdle();
  }

  std::shared_ptr<os::ui::UIWindow> show(std::shared_ptr<os::ui::UIViewController> root) {
    window_ = std::make_shared<os::ui::UIWindow>();
    // The root controller is in place before the window is shown, so the first appearance is
    // already that controller's.
    window_->setRootViewController(std::move(root));
    window_->makeKeyAndVisible();
    return window_;
  }
  void activate() {
    os::ui::UIApplication::sharedApplication()->setApplicationState(os::ApplicationState::Active);
    // Drains the queues, so a test can check the outcome as soon as the call returns.
    clock_.runUntilIdle();
  }
  void resign() {
    os::ui::UIApplication::sharedApplication()->setApplicationState(
        os::ApplicationState::Background);
    clock_.runUntilIdle();
  }
  std::vector<LoggedEvent> screenViews() const { return recorder_.eventsNamed("_vs"); }

  os::dispatch::VirtualTime clock_{1700000000.0};
  morvi_test::ScopedTempDir bundle_;
  EngineLinkRecorder recorder_;
  std::shared_ptr<APMScreenViewReporter> reporter_;
  std::shared_ptr<os::ui::UIWindow> window_;
};

}  // namespace engine_test
