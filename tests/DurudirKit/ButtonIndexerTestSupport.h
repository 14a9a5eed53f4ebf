// Shared set-up for the button indexer's tests: virtual time, a bundle and
// container of the test's own, a key window showing one plain controller,
// and the graph stand-in over HTTPS (its authority trusted by the process)
// answering for the app "4242" on a device whose advertising tracking is
// allowed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "DurudirKit/FBSDKButtonIndexer.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/outside/SocialEventLogger.h"
#include "os/social/FBSDKAppEventsUtility.h"
#include "os/social/FBSDKSettings.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UIViewController.h"
#include "os/ui/UIWindow.h"
#include "services/graph/GraphService.h"
#include "services/http/TestCertificateAuthority.h"
#include "tests/support/TempDir.h"

namespace morvi_test {

// Gives each test a fresh world for the indexer and takes it down again. Set-up goes from the
// clock to the bundle and container, then the server, then the settings that point at it, and last
// the window the indexer looks at. Much of this is state of the process and not of the fixture, so
// it is reset before use and again afterwards. A test acts on the view tree through root and then
// uses the two wait helpers to let the server exchange catch up.
inline constexpr const char* kIndexerAppID = "4242";
inline constexpr const char* kIndexerDevice = "dev-1";

class ButtonIndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    time = std::make_unique<os::dispatch::VirtualTime>();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the bundle path is set below.
    std::ofstream(dir.path() / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>net.morvi.alarm</string>
<key>CFBundleVersion</key><string>77</string>
<key>CFBundleShortVersionString</key><string>2.5</string>
</dict></plist>
)";
    os::Bundle::setMainBundlePath(dir.path().string());
    os::Container::setRoot((dir.path() / "container").string());
    os::ui::UIApplication::resetSharedApplication();
    os::ui::UIScreen::resetMainScreen();

    auto authority = services::TestCertificateAuthority::make(dir.path().string());
    ASSERT_TRUE(authority);
    auto leaf = authority->issue({"graph.social.test"}, "graph", true);
    ASSERT_TRUE(leaf);
    // Holds for the whole process and names a file in this test's own directory, so TearDown must
    // unset it.
    setenv("MORVI_EXTRA_CA_FILE", authority->certificateFile().c_str(), 1);
    graph = std::make_unique<services::GraphService>(
        services::HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
    ASSERT_TRUE(graph->start());
    graph->addApp(kIndexerAppID);

    // The resets come before the setters, so that values from an earlier test are gone and the new
    // ones stay.
    FBSDKSettings::resetForTesting();
    FBSDKSettings::setAppID(kIndexerAppID);
    FBSDKSettings::setGraphBaseURL(graph->baseURL());
    FBSDKAppEventsUtility::resetForTesting();
    FBSDKAppEventsUtility::setAdvertisingTrackingStatus(FBSDKAdvertisingTrackingAllowed);
    FBSDKAppEventsUtility::setAdvertiserID(std::string(kIndexerDevice));
    FBSDKButtonIndexer::resetForTesting();
    os::outside::SocialEventLogger::resetRecords();

    controller = std::make_shared<os::ui::UIViewController>();
    window = std::make_shared<os::ui::UIWindow>();
    window->setRootViewController(controller);
    window->makeKeyAndVisible();
    window->layoutIfNeeded();
    root = controller->view();
  }

  // Runs even when an assertion in SetUp stopped it half way, so the server and the clock may be
  // null here. The indexer is reset first, while the server and window still exist.
  void TearDown() override {
    FBSDKButtonIndexer::resetForTesting();
    FBSDKSettings::resetForTesting();
    FBSDKAppEventsUtility::resetForTesting();
    if (graph) graph->stop();
    unsetenv("MORVI_EXTRA_CA_FILE");
    window.reset();
    controller.reset();
    root.reset();
    // Runs what is still scheduled while the clock exists; the clock is destroyed only after that.
    if (time) time->runUntilIdle();
    time.reset();
  }

  // Waits for the indexer to have handled `answers` server answers.
  void waitForCheckAnswers(int answers) {
    // The count is a total, not a number of further answers, so the wait is over at once if it has
    // been reached. A failed assertion leaves only this helper: the calling test goes on, marked
    // as failed.
    ASSERT_TRUE(os::dispatch::waitUntil(
        [&] { return FBSDKButtonIndexer::checkCountsForTesting().answered >= answers; }, 60));
  }
  void waitForUploads(size_t count) {
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return graph->uploads().size() >= count; }, 60))
        << "uploads: " << graph->uploads().size();
  }

  // Held by pointer so that TearDown decides when the clock goes. The directory below is a plain
  // member, made before SetUp and destroyed after TearDown, so the certificate files outlast the
  // server.
  std::unique_ptr<os::dispatch::VirtualTime> time;
  ScopedTempDir dir{"morvi-button-indexer"};
  std::unique_ptr<services::GraphService> graph;
  std::shared_ptr<os::ui::UIViewController> controller;
  std::shared_ptr<os::ui::UIWindow> window;
  std::shared_ptr<os::ui::UIView> root;
};

}  // namespace morvi_test
