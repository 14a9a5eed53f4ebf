// The beta update check: the token from the app's font (written by python3's
// fontTools), the check against the report service's beta endpoint over
// HTTPS with the test authority pinned, the alert and its answer, failures
// and the suspension in virtual time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "crash/CLSBetaController.h"
#include "crash/CLSBetaTokenFromFontTable.h"
#include "crash/CLSBetaUpdate.h"
#include "crash/Dozedudezar.h"
#include "kit/FABSettingsOnboardingManager.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/NotificationCenter.h"
#include "os/runtime/AlertView.h"
#include "os/runtime/FontTable.h"
#include "os/ui/CGFont.h"
#include "os/ui/UIAlertController.h"
#include "os/ui/UIAlertView.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UIWindow.h"
#include "tests/crash/CrashLifecycleTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TokenFont.h"

namespace {

using namespace crashlife_test;

// Controller and font reader hand the token out with "2:" in front, so the tests expect
// "2:T0K3N-beta".
constexpr const char* kToken = "T0K3N-beta";
constexpr const char* kInstallURL = "https://install.dozedudezar.example/apps/net.morvi.alarm/43";

using morvi_test::makeTokenFont;

// Settings are built anew from settingsDictionary on each call, so a test can change the
// dictionary between controllers. An empty value stands for no server settings, and the default
// durations then apply.
class TestBetaDelegate : public CLSBetaControllerDelegate {
 public:
  os::Value settingsDictionary;
  std::optional<std::string> APIKeyForBetaController() override { return kAPIKey; }
  CLSSettings settingsForBetaController() override { return CLSSettings(settingsDictionary); }
};

// A tester's build: signed for distribution, with the token font listed
// among its fonts, an application with a window, and the platform classes
// the controller looks up.
class BetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    setenv("DozedudezarBetaEndpoint", server.endpoint().c_str(), 1);
    auto bundle = os::Bundle::mainBundle();
    bundle->setInfoDictionaryValue("DozedudezarSignedForDistribution", os::Value(true));
    bundle->setInfoDictionaryValue("CFBundleDisplayName", os::Value("Morvi"));
    bundle->setInfoDictionaryValue("UIAppFonts", os::Value(os::Array{os::Value("Token.ttf")}));
    // The file name must match the UIAppFonts entry and the font name must be "Dozedudezar"; a
    // font of another name yields no token and start() would return false.
    makeTokenFont(env.bundlePath() + "/Token.ttf", "Dozedudezar", {"--text", kToken});
    // Class registration is shared by the process, and TheAppFontCarriesTheToken ends with the
    // font class unregistered, so it is registered again for each test.
    os::ui::CGFont::registerRuntimeClasses();
    os::ui::UIAlertView::registerRuntimeClasses();
    os::ui::UIApplication::resetSharedApplication();
    os::ui::UIApplication::registerRuntimeClasses();
    // shownAlert() finds the alert as the top controller of this window, so a root view controller
    // has to be in place before a check can present anything.
    window = std::make_shared<os::ui::UIWindow>(os::ui::UIScreen::mainScreen()->bounds());
    window->setRootViewController(std::make_shared<os::ui::UIViewController>());
    window->makeKeyAndVisible();
  }
  void TearDown() override {
    // The controller goes first, then its leftover timers run out in virtual time while the window
    // and the endpoint variable still exist.
    controller.reset();
    time.runUntilIdle();
    window.reset();
    unsetenv("DozedudezarBetaEndpoint");
  }

  std::shared_ptr<CLSBetaController> startController() {
    controller = CLSBetaController::make(delegate);
    EXPECT_TRUE(controller->start());
    return controller;
  }
  void settingsArrive() {
    os::NotificationCenter::defaultCenter().post(kFABSettingsAvailableNotification);
  }
  void enterForeground() {
    os::NotificationCenter::defaultCenter().post("UIApplicationWillEnterForegroundNotification");
  }
  // Requests travel over a real connection, so tests wait for their effects here instead of
  // advancing the virtual clock. False means the condition did not hold within kIOCap, hence the
  // asserts around the calls.
  bool waitFor(const std::function<bool()>& condition) {
    return os::dispatch::waitUntil(condition, kIOCap);
  }
  // Lets the controller's queue and the main queue finish what is queued.
  void settle() {
    // The pair runs twice because work can hop from the controller's queue to the main queue and
    // back; a single pass could leave the return leg waiting.
    controller->queue()->sync([] {});
    os::dispatch::drainMain();
    controller->queue()->sync([] {});
    os::dispatch::drainMain();
  }
  // Gives null when no alert is up, because the cast fails on the plain root view controller.
  std::shared_ptr<os::ui::UIAlertController> shownAlert() const {
    return std::dynamic_pointer_cast<os::ui::UIAlertController>(window->topController());
  }
  void tap(const std::string& title) {
    auto alert = shownAlert();
    // A fatal failure here leaves only this helper, and the calling test continues with its own
    // checks.
    ASSERT_TRUE(alert);
    for (auto& action : alert->actions())
      if (action->title() == title) return alert->performAction(action);
    FAIL() << "no button " << title;
  }
  void advanceToNextTimer() {
    // nextDeadline() is negative while no timer waits. A deadline is an absolute uptime, so the
    // step is the difference: a deadline of 105 at uptime 103 advances by 2, and one already
    // passed advances by 0.
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, kIOCap));
    time.advance(std::max(0.0, time.nextDeadline() - os::dispatch::uptime()));
  }

  // Members are built in this order and destroyed in reverse: the virtual clock exists before
  // anything that may read it, and the server needs env.root() for its folder.
  os::dispatch::VirtualTime time{1700000000.0};
  LifecycleEnvironment env;
  ReportsServer server{env.root() + "/reports-service"};
  std::shared_ptr<TestBetaDelegate> delegate = std::make_shared<TestBetaDelegate>();
  std::shared_ptr<os::ui::UIWindow> window;
  std::shared_ptr<CLSBetaController> controller;
};

// The table is a four-byte big-endian version, a four-byte big-endian length, then the text. An
// accepted table returns the text behind "2:"; a refused one returns no value.
TEST(BetaTokenTest, TheTableGivesTheTokenOnlyWhenWellFormed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    std::optional<std::string> token;
  };
  // A length below the available bytes cuts the text, and length 0 still gives "2:". The huge
  // length guards the bound check against wrapping: 8 + 0xffffffff is 7 in 32-bit arithmetic,
  // which would seem to fit the 9-byte table. Line breaks are refused since the token is sent as a
  // request header, where one would end the field.
  const Case cases[] = {
      {"version 1", {0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c'}, "2:abc"},
      {"text shorter than the table", {0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 'c'}, "2:ab"},
      {"empty text", {0, 0, 0, 1, 0, 0, 0, 0}, "2:"},
      {"version 2", {0, 0, 0, 2, 0, 0, 0, 3, 'a', 'b', 'c'}, std::nullopt},
      {"length past the end", {0, 0, 0, 1, 0, 0, 0, 4, 'a', 'b', 'c'}, std::nullopt},
      {"huge length", {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 'a'}, std::nullopt},
      {"no room for the length", {0, 0, 0, 1, 0, 0}, std::nullopt},
      {"a line break in the text", {0, 0, 0, 1, 0, 0, 0, 3, 'a', '\r', '\n'}, std::nullopt},
      {"not ASCII", {0, 0, 0, 1, 0, 0, 0, 2, 0xc3, 0xa9}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CLSBetaTokenFromTableData(c.table), c.token);
  }
}

// Covers the whole path from the bundle's font list to the table. Each case rewrites the same
// file, so the reader must not keep the font of an earlier call.
TEST(BetaTokenTest, TheAppFontCarriesTheToken) {
  LifecycleEnvironment env;
  os::ui::CGFont::registerRuntimeClasses();
  auto bundle = os::Bundle::mainBundle();
  bundle->setInfoDictionaryValue("UIAppFonts", os::Value(os::Array{os::Value("Token.ttf")}));
  struct Case {
    const char* name;
    std::string fontName;
    std::vector<std::string> makerArguments;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"version 1", "Dozedudezar", {"--text", "abc-123"}, "2:abc-123"},
      {"version 2", "Dozedudezar", {"--text", "abc", "--table-version", "2"}, std::nullopt},
      {"length larger than the table",
       "Dozedudezar",
       {"--text", "abc", "--declared-length", "40"},
       std::nullopt},
      {"no table", "Dozedudezar", {"--no-table"}, std::nullopt},
      {"another font name", "Other", {"--text", "abc"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeTokenFont(env.bundlePath() + "/Token.ttf", c.fontName, c.makerArguments);
    EXPECT_EQ(CLSBetaTokenFromFontTable(), c.token);
  }
  // Without the platform's font class there is no token.
  os::runtime::unregisterClass(os::runtime::kFontClassName);
  EXPECT_EQ(CLSBetaTokenFromFontTable(), std::nullopt);
}

TEST(BetaSupportTest, OnlyDistributionSignedAppsOutsideExtensionsCheck) {
  LifecycleEnvironment env;
  struct Case {
    const char* name;
    bool signedForDistribution;
    bool extension;
    bool supported;
  };
  const Case cases[] = {
      {"signed for distribution", true, false, true},
      {"development build", false, false, false},
      {"extension of a signed app", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = os::Bundle::mainBundle();
    bundle->setInfoDictionaryValue("DozedudezarSignedForDistribution",
                                   os::Value(c.signedForDistribution));
    // The key is written in each case, so none inherits it from the case before; an empty value
    // means the app is no extension.
    bundle->setInfoDictionaryValue(
        "NSExtension",
        c.extension
            ? os::Value(os::Dictionary{{"NSExtensionPointIdentifier", "com.example.widget"}})
            : os::Value());
    EXPECT_EQ(CLSBetaController::isBetaSupported(), c.supported);
  }
}

TEST_F(BetaTest, WithoutATokenNothingStarts) {
  os::Bundle::mainBundle()->setInfoDictionaryValue("UIAppFonts", os::Value());
  // startController() is not used because it expects start() to succeed. The controller stays
  // alive after the failed start, so the notifications below would reach it if it had subscribed.
  controller = CLSBetaController::make(delegate);
  EXPECT_FALSE(controller->start());
  settingsArrive();
  enterForeground();
  settle();
  EXPECT_EQ(server.service->betaRequestCount(), 0u);
}

TEST_F(BetaTest, TwoNotificationsSendOneRequestAndInstallOpensTheUpdate) {
  server.service->setBetaDocument(std::string("{\"url\":\"") + kInstallURL +
                                  "\",\"version_string\":\"2.0 (43)\"}");
  startController();
  EXPECT_EQ(controller->betaToken(), std::string("2:") + kToken);
  // Both triggers are posted back to back with no wait for an answer, so the second must not add a
  // request of its own.
  settingsArrive();
  enterForeground();
  ASSERT_TRUE(waitFor([&] { return shownAlert() != nullptr; }));
  // The alert comes from the first answer. Draining the queues before counting gives a second
  // check, had one been queued, the chance to show up.
  settle();
  EXPECT_EQ(server.service->betaRequestCount(), 1u);
  EXPECT_TRUE(server.service->rejections().empty()) << server.service->rejections().front();

  // What went out: the headers and the query the endpoint checks, the token.
  auto requests = server.service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, services::ReportsService::betaUpdateCheckPath(kBundleIdentifier));
  EXPECT_EQ(requests[0].header("X-Dozedudezar-Beta-Token"), std::string("2:") + kToken);
  EXPECT_EQ(requests[0].header("X-Dozedudezar-API-Key"), kAPIKey);
  // The query is compared as one string, which fixes the parameter order as well as the values.
  // The instance identifier is read from the SDK because it is no constant of the test.
  EXPECT_EQ(requests[0].query, "build_version=42&display_version=1.3&instance=" +
                                   Dezudo::sharedSDK()->instanceIdentifier() + "&source=3");

  auto alert = shownAlert();
  EXPECT_EQ(alert->title(), "New Build Available");
  EXPECT_EQ(alert->message(), "A new version of Morvi is available for testing.\n2.0 (43)");
  ASSERT_EQ(alert->actions().size(), 2u);
  EXPECT_EQ(alert->actions()[0]->title(), "Cancel");
  // The update is held while the alert waits for an answer; Install and Cancel both clear it.
  ASSERT_TRUE(controller->activeUpdate());
  tap("Install");
  settle();
  // Comparing the full list also proves that the link was opened exactly once, which is why SetUp
  // resets the shared application.
  EXPECT_EQ(os::ui::UIApplication::sharedApplication()->openedURLs(),
            std::vector<std::string>{kInstallURL});
  EXPECT_FALSE(controller->activeUpdate());
  EXPECT_FALSE(shownAlert());
}

TEST_F(BetaTest, CancelClearsTheUpdateWithoutOpeningIt) {
  server.service->setBetaDocument(std::string("{\"url\":\"") + kInstallURL + "\"}");
  startController();
  settingsArrive();
  ASSERT_TRUE(waitFor([&] { return shownAlert() != nullptr; }));
  // Without a version the message ends with an empty line.
  EXPECT_EQ(shownAlert()->message(), "A new version of Morvi is available for testing.\n");
  tap("Cancel");
  settle();
  EXPECT_TRUE(os::ui::UIApplication::sharedApplication()->openedURLs().empty());
  EXPECT_FALSE(controller->activeUpdate());
}

// None of these answers offers an installable update, yet each counts as an answer and starts the
// suspension. Its length comes from update_suspend_duration if the settings carry it, otherwise it
// is 3600 seconds.
TEST_F(BetaTest, AnyAnswerSuspendsChecksForTheSuspendDuration) {
  struct Case {
    const char* name;
    std::string document;
    os::Value settings;
    double suspension;
  };
  const Case cases[] = {
      {"no url, default duration", "{\"version_string\":\"2.0\"}", os::Value(), 3600},
      {"not JSON, default duration", "{not json", os::Value(), 3600},
      {"url that is no URL, server duration", "{\"url\":\"no url here\"}",
       os::Value(os::Dictionary{{"beta", os::Dictionary{{"update_suspend_duration", 60}}}}), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps counting across the cases, so each case measures from its own starting
    // count.
    const size_t before = server.service->betaRequestCount();
    server.service->setBetaDocument(c.document);
    delegate->settingsDictionary = c.settings;
    startController();
    settingsArrive();
    // These answers show no alert, so the suspension itself is the sign that the answer was
    // handled.
    ASSERT_TRUE(waitFor([&] { return controller->checksSuspended(); }));
    settle();
    EXPECT_EQ(server.service->betaRequestCount(), before + 1);
    EXPECT_FALSE(shownAlert());
    EXPECT_FALSE(controller->activeUpdate());

    // Suspended: a check asks nothing until the duration has passed.
    enterForeground();
    settle();
    // Tests the edge exactly: with 3600 the check at 3599 seconds asks nothing, and after one more
    // second checks are allowed again.
    time.advance(c.suspension - 1);
    enterForeground();
    settle();
    EXPECT_EQ(server.service->betaRequestCount(), before + 1);
    time.advance(1);
    EXPECT_FALSE(controller->checksSuspended());
    enterForeground();
    ASSERT_TRUE(waitFor([&] { return server.service->betaRequestCount() == before + 2; }));
    // Waiting for the second answer too keeps a request from being in flight when the controller
    // is dropped and the next case begins.
    ASSERT_TRUE(waitFor([&] { return controller->checksSuspended(); }));
    settle();
    controller.reset();
    time.runUntilIdle();
  }
}

// A failure differs from an answer: no suspension starts, but retrying() stays true and blocks
// later checks. A 404 is final after one request, while a 503 is repeated ten times, 11 requests
// in all.
TEST_F(BetaTest, AFailedRequestStopsCheckingForTheProcess) {
  struct Case {
    const char* name;
    int status;
    size_t requests;  // the client's own retries included
  };
  const Case cases[] = {
      {"client error", 404, 1},
      {"server error after the retries", 503, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.service->betaRequestCount();
    // One fault is queued for each expected request. A request beyond them would receive the valid
    // document and show an alert, so an extra attempt cannot pass unseen.
    for (size_t i = 0; i < c.requests; ++i)
      server.service->injectBetaFault(services::ReportsService::Fault{c.status, std::string("1")});
    server.service->setBetaDocument(std::string("{\"url\":\"") + kInstallURL + "\"}");
    startController();
    settingsArrive();
    ASSERT_TRUE(waitFor([&] { return server.service->betaRequestCount() == before + 1; }));
    // Each retry waits on a virtual timer. The count is taken before the clock moves, so a fast
    // request is not missed, and the next step waits until the server has seen this one.
    while (server.service->betaRequestCount() < before + c.requests) {
      const size_t seen = server.service->betaRequestCount();
      advanceToNextTimer();
      ASSERT_TRUE(waitFor([&] { return server.service->betaRequestCount() > seen; }));
    }
    // No waiting timer means that the last failure was handled and no further retry is planned.
    ASSERT_TRUE(waitFor([&] { return time.nextDeadline() < 0; }));
    settle();
    EXPECT_TRUE(controller->retrying());
    EXPECT_FALSE(controller->checksSuspended());
    // Later notifications, even hours later, ask nothing more.
    time.advance(7200);
    // The 7200 seconds just passed are twice the default suspension, so silence here cannot come
    // from a suspension still running.
    settingsArrive();
    enterForeground();
    settle();
    EXPECT_EQ(server.service->betaRequestCount(), before + c.requests);
    EXPECT_FALSE(shownAlert());
    controller.reset();
    time.runUntilIdle();
  }
}

TEST_F(BetaTest, TheInterfaceStartsTheCheckAndHandsItsTokenOn) {
  // The interface creates its own controller, and the fixture's stays empty. The reset makes
  // start() build a new instance that meets the endpoints of this test's server.
  Dozedudezar::resetForTesting();
  setenv("DozedudezarReportsEndpoint", server.endpoint().c_str(), 1);
  auto dozedudezar = Dozedudezar::sharedInstance();
  dozedudezar->start();
  auto beta = dozedudezar->betaController();
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->betaToken(), std::string("2:") + kToken);
  settingsArrive();
  ASSERT_TRUE(waitFor([&] { return server.service->betaRequestCount() == 1; }));
  // The shared instance would outlive the fixture, so it is dropped while the server and the
  // window still exist.
  Dozedudezar::resetForTesting();
}

}  // namespace
