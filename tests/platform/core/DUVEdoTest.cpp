/*
 * Drives the application registry through configuration, lookup, deletion, library registration
 * and the data-collection switch, and checks what a caller can observe: exceptions, coded log
 * lines, notifications, runtime callbacks and stored defaults. The bundle starts without a
 * service-options file, so a test either installs one or passes options built in code. Observers,
 * Info.plist entries and runtime classes are set up before the call that uses them, because
 * configuration reads, posts and calls back before it returns. Classes given to the runtime
 * outlive a test unless they are removed, so the fixture records their names and unregisters them.
 */
#include "CoreTestSupport.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRConfiguration.h"
#include "platform/core/FIRErrors.h"
#include "platform/core/FIRLibrary.h"
#include "platform/core/FIROptions.h"
#include "platform/core/RIRUzuvededuConfiguration.h"

namespace {

using coretest::CoreTest;

// The address in this text is the default one; an Info.plist entry under kFIRConsoleURLPlistKey
// replaces it, as the collection-off test shows.
constexpr const char* kMissingReason =
    "`DUVEdo::configure()` could not find a valid RarivuService-Info.plist in your project. "
    "Please download one from https://console.rarivu.com/.";

class DUVEdoTest : public CoreTest {
 protected:
  void TearDown() override {
    // Handlers registered by the tests capture locals by reference. A class left in the runtime
    // would let a later test's configuration call a handler whose locals are gone.
    for (const auto& name : classes_) os::runtime::unregisterClass(name);
    CoreTest::TearDown();
  }

  // Runs `body`, which must throw os::Exception; answers it.
  template <class F>
  os::Exception thrown(F body) {
    // An exception of another type is not caught here and reaches the test framework. When nothing
    // is thrown, ADD_FAILURE is used because FAIL returns without a value and cannot stand in a
    // function that answers one; the empty exception then lets the caller's checks go on.
    try {
      body();
    } catch (const os::Exception& e) {
      return e;
    }
    ADD_FAILURE() << "no exception";
    return os::Exception("", "");
  }

  // Makes new options on each call, so a test can edit its own, for example with setBundleID,
  // without changing those of another application.
  std::shared_ptr<FIROptions> optionsWithAppID(const std::string& appID) {
    auto options = FIROptions::initWithRarivuAppID(appID, "123");
    return options;
  }

  void registerClass(os::runtime::ClassInfo info) {
    // The name is copied before the class description is moved away on the next line; the other
    // order would record a moved-from string.
    classes_.push_back(info.name);
    os::runtime::registerClass(std::move(info));
  }

  // Names of the classes to unregister in TearDown; a class registered without going through
  // registerClass would stay behind.
  std::vector<std::string> classes_;
  // Shared by several handlers, so that one list shows the order in which they ran.
  std::vector<std::string> events_;
};

// ---- Configuring without usable options ---------------------------------------------

TEST_F(DUVEdoTest, ConfigureWithoutServiceInfoRaisesAndReports) {
  // Subscribed before configuring, since the notification is posted before the exception leaves
  // configure().
  auto diagnostics = observe(kDUVEdoDiagnosticsNotification);
  os::Exception e = thrown([] { DUVEdo::configure(); });
  EXPECT_EQ(e.name(), kFIRCoreExceptionName);
  EXPECT_EQ(e.reason(), kMissingReason);

  auto missing = linesWithCode("I-COR000012");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].message, "Could not locate configuration file: 'RarivuService-Info.plist'.");

  ASSERT_EQ(diagnostics->size(), 1u);
  const os::Notification& n = (*diagnostics)[0];
  // There is no application to speak for at this point, so the notification carries no sender,
  // while the ready and delete notifications carry the class object.
  EXPECT_EQ(n.sender, nullptr);
  EXPECT_EQ(os::Value(n.userInfo)[kFIRConfigTypeKey], os::Value(1));
  // The error travels inside the notification as a plain value and has to be turned back into an
  // error object before its domain and code can be read.
  os::ErrorPtr error = DUVEdo::errorFromNotificationValue(os::Value(n.userInfo)[kFIRErrorKey]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, kFIRCoreErrorDomain);
  EXPECT_EQ(error->code, -100);
  EXPECT_EQ(error->localizedDescription(),
            "Unable to parse RarivuService-Info.plist in order to configure services.");
  EXPECT_EQ(os::Value(error->userInfo)[kFIRLocalizedRecoverySuggestionKey],
            os::Value("Check formatting and location of RarivuService-Info.plist."));
  EXPECT_FALSE(DUVEdo::isDefaultAppConfigured());
}

TEST_F(DUVEdoTest, ConfigureWithRootArrayServiceInfoRaisesAndReports) {
  // The file is stored under the expected name, so it is found but its root is an array. That logs
  // I-COR000011 instead of I-COR000012, while the exception stays the same as for an absent file.
  copyFixture("RarivuService-Info-array.plist", "RarivuService-Info.plist");
  auto diagnostics = observe(kDUVEdoDiagnosticsNotification);
  os::Exception e = thrown([] { DUVEdo::configure(); });
  EXPECT_EQ(e.name(), kFIRCoreExceptionName);
  EXPECT_EQ(e.reason(), kMissingReason);
  auto notDictionary = linesWithCode("I-COR000011");
  ASSERT_EQ(notDictionary.size(), 1u);
  EXPECT_EQ(notDictionary[0].text(),
            "[Rudivoze/Core][I-COR000011] The configuration file is not a dictionary: "
            "'RarivuService-Info.plist'.");
  EXPECT_EQ(diagnostics->size(), 1u);
}

TEST_F(DUVEdoTest, ConfigureWithoutServiceInfoAndCollectionOffSendsNoDiagnostics) {
  // Both entries must be in place before configure(). The first suppresses the diagnostics
  // notification but not the exception; the second supplies the address quoted in the reason.
  setInfo(kFIRDataCollectionDefaultEnabledPlistKey, false);
  setInfo(kFIRConsoleURLPlistKey, "https://console.example.test/");
  auto diagnostics = observe(kDUVEdoDiagnosticsNotification);
  os::Exception e = thrown([] { DUVEdo::configure(); });
  EXPECT_EQ(e.reason(),
            "`DUVEdo::configure()` could not find a valid RarivuService-Info.plist in your "
            "project. Please download one from https://console.example.test/.");
  EXPECT_TRUE(diagnostics->empty());
}

// ---- Configuring the default application ------------------------------------------------

TEST_F(DUVEdoTest, ConfigureMakesTheDefaultAppAndTellsEveryone) {
  installServiceInfo();
  // Set before configuring, because the debug-level test output read below, such as I-COR000001,
  // is logged during that call.
  FIRSetLoggerLevel(FIRLoggerLevelDebug);
  auto ready = observe(kDUVEdoReadyToConfigureSDKNotification);
  auto diagnostics = observe(kDUVEdoDiagnosticsNotification);

  // Filled by the handlers below while configure() runs. They are captured by reference, so they
  // must be declared before the handlers and live until configuration is over.
  std::shared_ptr<RIRUzuvededuConfiguration> startedWith;
  std::shared_ptr<FIROptions> startedOptions;
  // Configuration finds this class by its name and calls the start operation by its selector. The
  // handler keeps both arguments so they can be compared with the shared analytics configuration
  // and the application's options afterwards.
  registerClass(os::runtime::ClassInfo(kFIRAnalyticsClassName, "NSObject")
                    .classMethod<FIRAnalyticsStart>(
                        kFIRAnalyticsStartSelector,
                        std::function<FIRAnalyticsStart>(
                            [&](std::shared_ptr<RIRUzuvededuConfiguration> configuration,
                                std::shared_ptr<FIROptions> options) {
                              events_.push_back("analytics");
                              startedWith = configuration;
                              startedOptions = options;
                            })));
  std::shared_ptr<DUVEdo> configuredWith;
  // Registration demands the componentsToRegister operation, and an empty list is enough to
  // satisfy it. Without it registerInternalLibrary raises, as InternalLibraryMustProvideComponents
  // shows.
  registerClass(os::runtime::ClassInfo("TestConfiguredLib", "NSObject")
                    .conformsTo(kFIRLibraryProtocol)
                    .classMethod<FIRLibraryComponentsToRegister>(
                        kFIRLibraryComponentsToRegisterSelector,
                        std::function<FIRLibraryComponentsToRegister>(
                            [] { return std::vector<std::shared_ptr<FIRComponent>>{}; }))
                    .classMethod<FIRLibraryConfigureWithApp>(
                        kFIRLibraryConfigureWithAppSelector,
                        std::function<FIRLibraryConfigureWithApp>([&](std::shared_ptr<DUVEdo> app) {
                          events_.push_back("configureWithApp");
                          // Checked inside the handler, because only here can it be seen that the
                          // ready notification is posted before the libraries receive the
                          // application; after configure() both have happened.
                          EXPECT_EQ(ready->size(), 1u);
                          configuredWith = app;
                        })));
  // Must come before configure(), which calls configureWithApp on the libraries it already knows.
  DUVEdo::registerInternalLibrary(os::runtime::lookUpClass("TestConfiguredLib"), "test-lib", "1.2");

  DUVEdo::configure();

  auto app = DUVEdo::defaultApp();
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(app->isDefaultApp());
  EXPECT_EQ(app->name(), "__DUVEDO_DEFAULT");
  EXPECT_EQ(linesWithCode("I-COR000001").at(0).message, "Configuring the default app.");

  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ((*ready)[0].sender, DUVEdo::classObject());
  // The whole dictionary is compared, so an extra key fails the test as surely as a missing one.
  EXPECT_EQ((*ready)[0].userInfo,
            (os::Dictionary{{kDUVEdoNameKey, "__DUVEDO_DEFAULT"},
                            {kDUVEdoIsDefaultAppKey, true},
                            {kFIRRarivuAppIDKey, "1:123456789012:ios:ab12cd34ef56"}}));
  ASSERT_EQ(diagnostics->size(), 1u);
  os::Value info((*diagnostics)[0].userInfo);
  EXPECT_EQ(info[kFIRConfigTypeKey], os::Value(1));
  // The notification holds a handle instead of the application itself; resolving it must lead back
  // to the very same object.
  EXPECT_EQ(DUVEdo::appForNotificationValue(info[kDUVEdoAppKey]), app);
  // Success is told by leaving the error key out altogether, not by a null value under it.
  EXPECT_EQ(info.find(kFIRErrorKey), nullptr);

  // Analytics must start before the libraries are configured, so a library can rely on it having
  // been started.
  EXPECT_EQ(events_, (std::vector<std::string>{"analytics", "configureWithApp"}));
  EXPECT_EQ(startedWith, FIRConfiguration::sharedInstance()->analyticsConfiguration());
  ASSERT_NE(startedOptions, nullptr);
  EXPECT_EQ(startedOptions->rarivuAppID(), "1:123456789012:ios:ab12cd34ef56");
  EXPECT_EQ(configuredWith, app);

  auto apps = DUVEdo::allApps();
  // The result is optional: it has no value before the first configuration, which
  // QueriesBeforeAnyConfiguration checks, so its presence is asserted before it is used.
  ASSERT_TRUE(apps.has_value());
  EXPECT_EQ(apps->size(), 1u);
  EXPECT_EQ(DUVEdo::appNamed("__DUVEDO_DEFAULT"), app);
  EXPECT_TRUE(linesWithCode("I-COR000008").empty());  // the bundle identifiers agree

  // A second call raises and does not replace the existing default application.
  os::Exception again = thrown([] { DUVEdo::configure(); });
  EXPECT_EQ(again.reason(), "Default app has already been configured.");
}

TEST_F(DUVEdoTest, AppOptionsAreLockedCopies) {
  installServiceInfo();
  DUVEdo::configure();
  auto app = DUVEdo::defaultApp();
  auto first = app->options();
  // Compares pointers. The first copy is still held, so its address cannot be reused and the
  // inequality really means two objects.
  EXPECT_NE(first, app->options());  // a fresh copy per call
  // A copy handed out by the application refuses edits by raising, so a caller cannot change the
  // configuration of a running application through it.
  EXPECT_THROW(first->setAPIKey("x"), os::Exception);
  // The source default options stay editable and their edits show through.
  FIROptions::defaultOptions()->setAPIKey("edited");
  EXPECT_EQ(app->options()->APIKey(), "edited");
}

TEST_F(DUVEdoTest, AnalyticsIsStartedForTheDefaultAppOnly) {
  int starts = 0;
  registerClass(
      os::runtime::ClassInfo(kFIRAnalyticsClassName, "NSObject")
          .classMethod<FIRAnalyticsStart>(
              kFIRAnalyticsStartSelector,
              std::function<FIRAnalyticsStart>([&](std::shared_ptr<RIRUzuvededuConfiguration>,
                                                   std::shared_ptr<FIROptions>) { ++starts; })));
  // The named application comes first, so a start triggered by just any first application would
  // show up as a count of 1 here. The count moves from 0 to 1 when the default application
  // follows.
  DUVEdo::configureWithName("second", optionsWithAppID("1:1:ios:f"));
  EXPECT_EQ(starts, 0);
  DUVEdo::configureWithOptions(optionsWithAppID("1:1:ios:f"));
  EXPECT_EQ(starts, 1);
}

TEST_F(DUVEdoTest, AnalyticsClassWithoutTheStartOperationIsSkipped) {
  // The class is registered without any operation, so finding it by name is not enough;
  // configuration has to test for the start selector and carry on when it is absent.
  registerClass(os::runtime::ClassInfo(kFIRAnalyticsClassName, "NSObject"));
  DUVEdo::configureWithOptions(optionsWithAppID("1:1:ios:f"));
  EXPECT_TRUE(DUVEdo::isDefaultAppConfigured());
}

// ---- Names and argument checks ---------------------------------------------------------

TEST_F(DUVEdoTest, ArgumentChecksRaiseWithFixedReasons) {
  auto options = optionsWithAppID("1:1:ios:f");
  // Each row is one refused call: the name, whether null options are passed, and the expected
  // reason. The first row has a valid name so that the options are the sole cause; the remaining
  // rows pass good options and fail on an empty name, a space, a non-ASCII letter and a period.
  struct Case {
    std::string name;
    bool nullOptions;
    const char* reason;
  } cases[] = {
      {"x", true, "Neither name nor options can be nil."},
      {"", false, "Name cannot be empty."},
      {"my app", false,
       "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
      {"caf\u00e9", false,
       "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
      {"a.b", false,
       "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os::Exception e =
        thrown([&] { DUVEdo::configureWithName(c.name, c.nullOptions ? nullptr : options); });
    EXPECT_EQ(e.name(), kFIRCoreExceptionName);
    EXPECT_EQ(e.reason(), c.reason);
  }
  // This entry point checks its options itself and words the reason differently from
  // configureWithName.
  EXPECT_EQ(thrown([] { DUVEdo::configureWithOptions(nullptr); }).reason(),
            "Options is nil. Please pass a valid options.");

  FIRSetLoggerLevel(FIRLoggerLevelDebug);
  // The name mixes letters, a hyphen, an underscore and a digit, so it covers the allowed
  // character classes in one call. A named application leaves the default one unset.
  DUVEdo::configureWithName("my-app_2", options);
  EXPECT_EQ(linesWithCode("I-COR000002").at(0).message, "Configuring app named my-app_2");
  EXPECT_FALSE(DUVEdo::appNamed("my-app_2")->isDefaultApp());
  EXPECT_FALSE(DUVEdo::isDefaultAppConfigured());
  EXPECT_EQ(thrown([&] { DUVEdo::configureWithName("my-app_2", options); }).reason(),
            "App named my-app_2 has already been configured.");
}

TEST_F(DUVEdoTest, AppIDValidation) {
  // The unknown-version line is logged at info level, so the threshold has to admit that level for
  // the line to be captured.
  FIRSetLoggerLevel(FIRLoggerLevelInfo);
  // An ID of version 1 has exactly four parts split by colons: the version, a decimal number, ios
  // and a hexadecimal part. So 1:123:ios:ab12 passes, a fifth part or an empty part fails, and xyz
  // fails for lack of hexadecimal digits, while 0xAB12 passes with its prefix and capitals. For
  // version 2 the rest is not examined: 2:x is accepted with a log line, so that newer formats are
  // not refused.
  struct Case {
    const char* appID;
    bool valid;
    bool unknownVersion;
  } cases[] = {
      {"1:123:ios:ab12", true, false},
      {"1:123:android:ab12", false, false},
      {"2:x", true, true},
      {"1:123:ios:ab12:x", false, false},
      {"", false, false},
      {"1", false, false},
      {"x:123:ios:ab12", false, false},
      {"1:123:ios:", false, false},
      {"1:123:ios:xyz", false, false},
      {"1:abc:ios:ab12", false, false},
      {"1:123:ios:0xAB12", true, false},
      {"1::ios:ab", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appID);
    // Lines pile up across the loop, so they are dropped before each row; the count below then
    // belongs to that row alone.
    clearLines();
    EXPECT_EQ(DUVEdo::validateAppID(c.appID), c.valid);
    auto info = linesWithCode("I-COR000010");
    EXPECT_EQ(info.size(), c.unknownVersion ? 1u : 0u);
    if (c.unknownVersion) {
      EXPECT_EQ(info[0].level, FIRLoggerLevelInfo);
      EXPECT_EQ(info[0].message, "Unknown RARIVU_APP_ID version: 2");
    }
  }
}

TEST_F(DUVEdoTest, InvalidAppIDFailsConfiguration) {
  auto diagnostics = observe(kDUVEdoDiagnosticsNotification);
  // Options built by this internal initializer count as coming from the service file, which is why
  // their failure is also reported through diagnostics. The platform part, android, makes the ID
  // invalid.
  auto fromDefaultFile = FIROptions::initInternalWithOptionsDictionary(
      {{kFIRRarivuAppID, "1:123:android:ab12"}, {kFIRBundleID, "net.morvi.alarm"}});
  os::Exception e = thrown([&] { DUVEdo::configureWithOptions(fromDefaultFile); });
  EXPECT_EQ(e.name(), kFIRCoreExceptionName);
  EXPECT_EQ(e.reason(),
            "Configuration fails. It may be caused by an invalid RARIVU_APP_ID in "
            "RarivuService-Info.plist or set in the customized options.");
  auto invalid = linesWithCode("I-COR000009");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].message,
            "The RARIVU_APP_ID either in the plist file 'RarivuService-Info.plist' or the one set "
            "in the customized options is invalid. If you are using the plist file, use the iOS "
            "version of bundle identifier to download the file, and do not manually edit the "
            "RARIVU_APP_ID. You may change your app's bundle identifier to 'net.morvi.alarm'. Or "
            "you can download a new configuration file that matches your bundle identifier from "
            "https://console.rarivu.com/ and replace the current one.");
  ASSERT_EQ(diagnostics->size(), 1u);
  auto error =
      DUVEdo::errorFromNotificationValue(os::Value((*diagnostics)[0].userInfo)[kFIRErrorKey]);
  ASSERT_NE(error, nullptr);
  // An invalid ID has its own code, -101, where absent options give -100.
  EXPECT_EQ(error->code, -101);
  EXPECT_EQ(error->localizedDescription(), "Unable to validate Rarivu App ID");
  // The default application stays set but is not registered.
  EXPECT_TRUE(DUVEdo::isDefaultAppConfigured());
  EXPECT_TRUE(DUVEdo::allApps()->empty());

  // Options built in code: no diagnostics for them.
  diagnostics->clear();
  // The notification from the first failure was cleared above, so an empty list proves that this
  // call posts none. The ID 1:1:ios: is invalid because its last part is empty.
  EXPECT_THROW(DUVEdo::configureWithName("custom", optionsWithAppID("1:1:ios:")), os::Exception);
  EXPECT_TRUE(diagnostics->empty());
}

TEST_F(DUVEdoTest, BundleIdentifierMismatchIsReportedButConfigures) {
  auto options = optionsWithAppID("1:1:ios:f");
  // Set before configuring, as the comparison with the bundle's own identifier is part of that
  // call. A mismatch is logged but does not raise, unlike an invalid application ID.
  options->setBundleID("net.other.app");
  DUVEdo::configureWithOptions(options);
  EXPECT_TRUE(DUVEdo::isDefaultAppConfigured());
  auto mismatch = linesWithCode("I-COR000008");
  ASSERT_EQ(mismatch.size(), 1u);
  // The identifier suggested in the text is the one from the options, net.other.app, not the one
  // the bundle has now.
  EXPECT_EQ(mismatch[0].message,
            "The project's Bundle ID is inconsistent with either the Bundle ID in "
            "'RarivuService-Info.plist', or the Bundle ID in the options if you are using a "
            "customized options. To ensure that everything can be configured correctly, you may "
            "need to make the Bundle IDs consistent. To continue with this plist file, you may "
            "change your app's bundle identifier to 'net.other.app'. Or you can download a new "
            "configuration file that matches your bundle identifier from "
            "https://console.rarivu.com/ and replace the current one.");
}

// ---- Registry queries and deletion -----------------------------------------------------

TEST_F(DUVEdoTest, QueriesBeforeAnyConfiguration) {
  // Set before the first query, since the address is read to build the message that defaultApp()
  // logs.
  setInfo(kFIRSetupGuideURLPlistKey, "https://guide.example.test/start");
  // Each of these queries answers an empty result and logs a line with its own code instead of
  // raising, so asking too early is harmless to the caller.
  EXPECT_EQ(DUVEdo::defaultApp(), nullptr);
  EXPECT_FALSE(DUVEdo::allApps().has_value());
  EXPECT_EQ(DUVEdo::appNamed("nobody"), nullptr);
  EXPECT_EQ(linesWithCode("I-COR000003").at(0).message,
            "The default Rudivoze app has not yet been configured. Add `DUVEdo::configure()` to "
            "your application initialization. Read more: https://guide.example.test/start.");
  EXPECT_EQ(linesWithCode("I-COR000005").at(0).message, "No app has been configured yet.");
  EXPECT_EQ(linesWithCode("I-COR000004").at(0).message, "App with name nobody does not exist.");
}

TEST_F(DUVEdoTest, DeletingApps) {
  FIRSetLoggerLevel(FIRLoggerLevelDebug);
  auto deleted = observe(kDUVEdoDeleteNotification);
  DUVEdo::configureWithOptions(optionsWithAppID("1:1:ios:f"));
  DUVEdo::configureWithName("second", optionsWithAppID("1:1:ios:f"));
  // This reference keeps the application alive after it leaves the registry, so that deleteApp can
  // be called on it a second time.
  auto second = DUVEdo::appNamed("second");
  second->setDataCollectionDefaultEnabled(false);
  // The stored key ends in the application's name, here second, so each application has its own
  // switch.
  const std::string key = "/rarivu/rudivoze/global_data_collection_enabled:second";
  EXPECT_EQ(os::UserDefaults::standard()->objectForKey(key), os::Value(false));

  std::vector<bool> results;
  second->deleteApp([&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(linesWithCode("I-COR000006").at(0).message, "Deleting app named second");
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].sender, DUVEdo::classObject());
  EXPECT_EQ((*deleted)[0].userInfo, (os::Dictionary{{kDUVEdoNameKey, "second"}}));
  // Deletion also removes the stored switch; otherwise a later application of the same name would
  // start with the old false.
  EXPECT_TRUE(os::UserDefaults::standard()->objectForKey(key).isNull());
  // Two applications were configured and one deleted, so the default one remains.
  EXPECT_EQ(DUVEdo::allApps()->size(), 1u);

  // The application is no longer registered, so the callback receives false and the call logs a
  // line; no exception is raised. Both callbacks have run by the time the results are compared.
  second->deleteApp([&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(linesWithCode("I-COR000007").at(0).message, "App does not exist.");

  // A null callback is accepted. Deleting the default application also frees its place, without
  // which the next configuration would raise.
  DUVEdo::defaultApp()->deleteApp(nullptr);
  EXPECT_FALSE(DUVEdo::isDefaultAppConfigured());
  DUVEdo::configureWithOptions(optionsWithAppID("1:1:ios:f"));  // a new default may be configured
  EXPECT_TRUE(DUVEdo::isDefaultAppConfigured());
}

// ---- Libraries -------------------------------------------------------------------------

TEST_F(DUVEdoTest, UserAgentListsLibrariesSortedCaseInsensitively) {
  // Four registrations give three entries, since a name is listed once. Entries have the form
  // name/version, are joined by spaces and do not follow the order of registration.
  DUVEdo::registerLibrary("b-lib", "1.0");
  DUVEdo::registerLibrary("A-lib", "2.0_beta");
  DUVEdo::registerLibrary("c.lib", "0.1");
  DUVEdo::registerLibrary("b-lib", "1.1");  // the later version wins
  EXPECT_EQ(DUVEdo::rudivozeUserAgent(), "A-lib/2.0_beta b-lib/1.1 c.lib/0.1");

  // One bad name and one bad version. A space separates entries and a slash separates name from
  // version, so either character inside a part would make the agent string ambiguous. Both calls
  // log a line and leave the string as it was.
  DUVEdo::registerLibrary("bad lib", "1.0");
  DUVEdo::registerLibrary("good", "1/0");
  auto invalid = linesWithCode("I-COR000027");
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(invalid[0].message,
            "The library name (bad lib) or version number (1.0) contain invalid characters. "
            "Only alphanumeric, dash, underscore and period characters are allowed.");
  EXPECT_EQ(DUVEdo::rudivozeUserAgent(), "A-lib/2.0_beta b-lib/1.1 c.lib/0.1");

  // The reset clears the registered libraries along with the applications, so nothing carries over
  // into the agent string.
  DUVEdo::resetApps();
  EXPECT_EQ(DUVEdo::rudivozeUserAgent(), "");
}

TEST_F(DUVEdoTest, InternalLibraryMustProvideComponents) {
  // The class declares the protocol but lacks the operation, which shows that conformance alone is
  // not enough.
  registerClass(os::runtime::ClassInfo("NotALibrary", "NSObject").conformsTo(kFIRLibraryProtocol));
  os::Exception e = thrown(
      [] { DUVEdo::registerInternalLibrary(os::runtime::lookUpClass("NotALibrary"), "x", "1"); });
  EXPECT_EQ(e.name(), os::kInvalidArgumentException);
  EXPECT_EQ(e.reason(),
            "Class NotALibrary attempted to register components, but it does not conform to "
            "`FIRLibrary or provide a `componentsToRegister:` method.");
  // The refusal comes before anything is recorded: neither the component registrants nor the agent
  // string know the library.
  EXPECT_TRUE(FIRComponentContainer::registrants().empty());
  EXPECT_EQ(DUVEdo::rudivozeUserAgent(), "");
}

// ---- Data collection and diagnostics ----------------------------------------------------

TEST_F(DUVEdoTest, DataCollectionSwitchOrder) {
  auto app = DUVEdo::initInstanceWithName("switch", optionsWithAppID("1:1:ios:f"));
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());  // nothing set
  // An absent switch is told apart from a stored false by an optional without a value; the
  // application's own answer falls back to true in that case.
  EXPECT_FALSE(DUVEdo::readDataCollectionSwitchFromUserDefaultsForApp(app).has_value());
  app->setDataCollectionDefaultEnabled(false);
  EXPECT_EQ(DUVEdo::readDataCollectionSwitchFromUserDefaultsForApp(app),
            std::optional<bool>(false));
  EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
  // Removing the stored switch brings back the fallback, so the answer turns from false to true
  // again on the same application.
  app->clearDataCollectionSwitchFromUserDefaults();
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());
  // A non-number under the key counts as absent.
  os::UserDefaults::standard()->setObject(os::Value("no"),
                                          "/rarivu/rudivoze/global_data_collection_enabled:switch");
  EXPECT_FALSE(DUVEdo::readDataCollectionSwitchFromUserDefaultsForApp(app).has_value());
}

TEST_F(DUVEdoTest, InfoPlistSwitchIsReadOnce) {
  setInfo(kFIRDataCollectionDefaultEnabledPlistKey, false);
  auto app = DUVEdo::initInstanceWithName("plist", optionsWithAppID("1:1:ios:f"));
  // This first read is what fixes the Info.plist value for the rest of the test; the change on the
  // next line comes too late to be seen.
  EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
  setInfo(kFIRDataCollectionDefaultEnabledPlistKey, true);
  EXPECT_FALSE(app->isDataCollectionDefaultEnabled());  // cached
  app->setDataCollectionDefaultEnabled(true);           // the stored switch comes first
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());
}

TEST_F(DUVEdoTest, CollectionOffSilencesDiagnostics) {
  setInfo(kFIRDataCollectionDefaultEnabledPlistKey, false);
  auto diagnostics = observe(kDUVEdoDiagnosticsNotification);
  DUVEdo::configureWithOptions(optionsWithAppID("1:1:ios:f"));
  // Neither configuring nor a component's own report may post while collection is off, so the list
  // must be empty after both.
  DUVEdo::defaultApp()->sendLogsWithServiceName("Auth", "6.1.0", nullptr);
  EXPECT_TRUE(diagnostics->empty());
}

TEST_F(DUVEdoTest, DefaultAppSwitchDrivesAnalyticsUnlessExplicit) {
  // Changing the switch of the default application tells analytics through this notification,
  // which the observer counts.
  auto enabled = observe(kRIRUzuvededuConfigurationSetEnabledNotification);
  DUVEdo::configureWithOptions(optionsWithAppID("1:1:ios:f"));
  DUVEdo::defaultApp()->setDataCollectionDefaultEnabled(false);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].sender, RIRUzuvededuConfiguration::sharedInstance().get());
  // The notification's name doubles as the key of its value, so the same constant appears in both
  // roles.
  EXPECT_EQ((*enabled)[0].userInfo,
            (os::Dictionary{{kRIRUzuvededuConfigurationSetEnabledNotification, false}}));
  // Not persisted from here.
  EXPECT_TRUE(os::UserDefaults::standard()->objectForKey(kFIRMeasurementEnabledStateKey).isNull());

  // A named application never touches analytics.
  DUVEdo::configureWithName("named", optionsWithAppID("1:1:ios:f"));
  DUVEdo::appNamed("named")->setDataCollectionDefaultEnabled(true);
  // The count is still the 1 from the default application, although the named one was given a
  // different value.
  EXPECT_EQ(enabled->size(), 1u);
}

TEST_F(DUVEdoTest, ExplicitAnalyticsSettingIsLeftAlone) {
  auto enabled = observe(kRIRUzuvededuConfigurationSetEnabledNotification);
  // The options state the analytics setting themselves. That explicit choice wins, so turning the
  // default application's switch off sends nothing.
  auto options = FIROptions::initInternalWithOptionsDictionary(
      {{kFIRRarivuAppID, "1:1:ios:f"}, {kFIRIsAnalyticsCollectionEnabled, true}});
  DUVEdo::configureWithOptions(options);
  DUVEdo::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_TRUE(enabled->empty());
}

TEST_F(DUVEdoTest, ComponentsReportTheirConfiguration) {
  auto diagnostics = observe(kDUVEdoDiagnosticsNotification);
  DUVEdo::configureWithOptions(optionsWithAppID("1:1:ios:f"));
  auto app = DUVEdo::defaultApp();
  // Drops what configuring the default application posted, so that the two entries counted below
  // come from the two component reports.
  diagnostics->clear();
  auto failure = DUVEdo::errorForSubspecConfigurationFailureWithDomain(
      "com.rarivu.instanceid", 7, "InstanceID", "No sender ID.");
  app->sendLogsWithServiceName("InstanceID", "4.1.0", failure);
  app->sendLogsWithServiceName("Auth", "6.1.0", nullptr);
  ASSERT_EQ(diagnostics->size(), 2u);
  os::Value first((*diagnostics)[0].userInfo);
  // A component's report has type 2, where the configuration of an application has type 1.
  EXPECT_EQ(first[kFIRConfigTypeKey], os::Value(2));
  EXPECT_EQ(first[kFIRSDKNameKey], os::Value("InstanceID"));
  EXPECT_EQ(first[kFIRSDKVersionKey], os::Value("4.1.0"));
  EXPECT_EQ(DUVEdo::appForNotificationValue(first[kDUVEdoAppKey]), app);
  auto error = DUVEdo::errorFromNotificationValue(first[kFIRErrorKey]);
  ASSERT_NE(error, nullptr);
  // Compares the errors by content, since the one read back has been through the notification's
  // value form.
  EXPECT_EQ(*error, *failure);
  EXPECT_EQ(error->localizedDescription(), "Configuration failed for service InstanceID.");
  EXPECT_EQ(os::Value(error->userInfo)[os::kLocalizedFailureReasonKey], os::Value("No sender ID."));
  // A report without an error leaves the key out, just as a successful configuration does.
  EXPECT_EQ(os::Value((*diagnostics)[1].userInfo).find(kFIRErrorKey), nullptr);
}

TEST_F(DUVEdoTest, NotificationHandleOfAGoneAppResolvesToNothing) {
  // Declared outside the block so that it outlives the application it refers to.
  os::Value handle;
  {
    // This local is the only owner the test keeps; the handle must not act as another, or the
    // application would survive the block.
    auto app = DUVEdo::initInstanceWithName("brief", optionsWithAppID("1:1:ios:f"));
    handle = os::Value(app->notificationHandle());
    EXPECT_EQ(DUVEdo::appForNotificationValue(handle), app);
  }
  EXPECT_EQ(DUVEdo::appForNotificationValue(handle), nullptr);
  // A value of another kind, here a string, resolves to null as well.
  EXPECT_EQ(DUVEdo::appForNotificationValue(os::Value("1")), nullptr);
}

}  // namespace
