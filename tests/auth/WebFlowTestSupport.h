// Set-up of the phone number and web sign-in flows end to end: a test
// certificate authority whose leaf names the project's auth domain (and
// 127.0.0.1), the loopback identity service serving its web handler on that
// domain (reached through a hosts file with the service's port), the push
// relay over TLS, an app whose Info.plist registers the callback scheme, a
// window for the web pages, and the app's application object with the
// app-delegate proxy in front of a plain delegate.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "AuthTestSupport.h"
#include "auth/FIRAuth.h"
#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthBackendRPCIssuerImplementation.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthURLPresenter.h"
#include "auth/FIRIdentityToolkitRequest.h"
#include "auth/FIRSecureTokenRequest.h"
#include "os/net/PushRelayListener.h"
#include "os/net/Resolver.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"
#include "os/runtime/Runtime.h"
#include "os/security/Keychain.h"
#include "os/ui/SFSafariViewController.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIWindow.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRComponentType.h"
#include "platform/core/FIROptions.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/identity/IdentityService.h"
#include "services/push/PushService.h"
#include "tests/support/TempDir.h"

namespace authtest {

// The identity service is set up to accept this key, and makeAuth gives the same one to the app,
// so the two sides agree through this constant.
constexpr const char* kWebAPIKey = "morvi-web-api-key-7c1d";
// One name used in five places: the leaf certificate, the authorized domains, the service's web
// domain, the hosts file entry and the tests. They have to match for the web page to load over
// TLS.
constexpr const char* kAuthDomain = "morvi-local.rudivozeapp.com";
constexpr const char* kClientID = "1234-abcd.apps.morvi.test";
// The dot-separated parts of kClientID in reverse order: 1234-abcd.apps.morvi.test becomes
// test.morvi.apps.1234-abcd. Change both together, and the scheme in SetUp's Info.plist too.
constexpr const char* kCallbackScheme = "test.morvi.apps.1234-abcd";
constexpr const char* kTestPhoneNumber = "+15555550100";
constexpr const char* kTestPhoneCode = "654321";

// The two services are costly to start and live for the whole suite. What points the client at
// them (hosts file, relay address, request hosts, backend, Info.plist, application object) is
// process-wide state that SetUp installs for each test and TearDown resets in large part, so a new
// setting here usually needs a line in both.
class WebFlowTest : public AuthTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = morvi_test::tempDir() + "/web flows XXXXXX";
    // mkdtemp replaces the six X characters inside the string's own buffer, so folder_ holds the
    // real folder name afterwards.
    ASSERT_NE(nullptr, mkdtemp(folder_.data()));
    auto ca = services::TestCertificateAuthority::make(folder_);
    ASSERT_TRUE(ca);
    // Both services present this one leaf, so a single CA file is enough for the client and for
    // the identity service's calls to the relay.
    auto leaf = ca->issue({kAuthDomain, "localhost"}, "identity");
    ASSERT_TRUE(leaf);
    caFile_ = ca->certificateFile();
    setenv("MORVI_EXTRA_CA_FILE", caFile_.c_str(), 1);

    services::PushService::Options pushOptions;
    pushOptions.certificateFile = leaf->certificateFile;
    pushOptions.privateKeyFile = leaf->privateKeyFile;
    pushOptions.pollSeconds = 5;
    push_ = new services::PushService(pushOptions);
    // The relay has to run before the identity service is configured, because the options below
    // take its base URL.
    ASSERT_TRUE(push_->start());

    services::IdentityService::Options options;
    options.certificateFile = leaf->certificateFile;
    options.privateKeyFile = leaf->privateKeyFile;
    options.apiKeys = {kWebAPIKey};
    // The scrypt cost, which must be a power of two (1024 is 2 to the 10th). A low cost keeps
    // password hashing quick in tests.
    options.scryptN = 1024;
    options.authorizedDomains = {"localhost", "x.rudivozeapp.com", kAuthDomain};
    options.webDomain = kAuthDomain;
    options.pushRelayURL = push_->baseURL();
    options.pushRelayCAFile = caFile_;
    options.testPhoneNumbers = {{kTestPhoneNumber, kTestPhoneCode}};
    service_ = new services::IdentityService(options);
    ASSERT_TRUE(service_->start());
    service_->registerWebProvider("oidc.morvi", "fed-4711", "ada@morvi.example", "Ada");
  }
  // The identity service goes first because it holds the relay's URL. Deleting a null pointer does
  // nothing, so this also works when set-up stopped at an ASSERT before making a service.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete push_;
    push_ = nullptr;
    unsetenv("MORVI_EXTRA_CA_FILE");
    // With an error code argument remove_all reports a failure there instead of throwing.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The base class comes first because root_ is used for the keychain and hosts paths. The service
  // outlives each test, so its recorded requests are cleared to let a test count just its own.
  void SetUp() override {
    AuthTest::SetUp();
    service_->clearRequests();
    os::security::Keychain::setStoreDirectory(root_ + "/keychain");
    hostsFile_ = root_ + "/hosts";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the resolver is given its path. The entry carries the port as well as the
    // address, since the service does not listen on the default HTTPS port.
    std::ofstream(hostsFile_) << "127.0.0.1 " << kAuthDomain << ":" << service_->port() << "\n";
    os::net::Resolver::setHostsFile(hostsFile_);
    os::net::PushRelayListener::setRelayAddress(push_->baseURL());
    FIRIdentityToolkitRequest::setHost(service_->hostAndPort());
    FIRSecureTokenRequest::setHost(service_->hostAndPort());
    auto sessionConfiguration = os::net::URLSessionConfiguration::ephemeralSessionConfiguration();
    sessionConfiguration.extraCAFile = caFile_;
    FIRAuthBackend::setDefaultBackendImplementationWithRPCIssuer(
        std::make_shared<FIRAuthBackendRPCIssuerImplementation>(sessionConfiguration));
    // The scheme is registered in mixed case and differs from kCallbackScheme in nothing else, so
    // these flows pass only if schemes are compared without regard to case.
    os::Bundle::mainBundle()->setInfoDictionary(os::Dictionary{
        {"CFBundleIdentifier", kBundleID},
        {"CFBundleURLTypes", os::Array{os::Dictionary{{"CFBundleURLSchemes",
                                                       os::Array{"Test.Morvi.Apps.1234-ABCD"}}}}}});
    // Proxy and application state from an earlier test is dropped before the application is
    // fetched and given its delegate. Auth objects are made later, by makeAuth, and so meet the
    // new application.
    GULAppDelegateSwizzler::resetForTesting();
    os::ui::UIApplication::resetSharedApplication();
    os::ui::registerWebRuntimeClasses();
    FIRAuth::registerRuntimeClasses();
    application_ = os::ui::UIApplication::sharedApplication();
    application_->setDelegate(std::make_shared<os::ui::UIApplicationDelegate>());
    window_ = std::make_shared<os::ui::UIWindow>();
    root_controller_ = std::make_shared<os::ui::UIViewController>();
    window_->setRootViewController(root_controller_);
    window_->makeKeyAndVisible();
  }
  // Queued work is finished while the services' addresses and the backend are still in place;
  // resetting those first would let late work run against the default hosts.
  void TearDown() override {
    os::dispatch::drainMain();
    settle();
    application_->unregisterForRemoteNotifications();
    containers_.clear();
    os::net::Resolver::setHostsFile("");
    os::net::PushRelayListener::setRelayAddress("");
    FIRIdentityToolkitRequest::setHost(FIRIdentityToolkitRequest::kDefaultHost);
    FIRSecureTokenRequest::setHost(FIRSecureTokenRequest::kDefaultHost);
    FIRAuthBackend::setBackendImplementation(nullptr);
    GULAppDelegateSwizzler::resetForTesting();
    // Registers the class name again with a plain entry, so a test that replaced or removed it
    // does not affect the next one.
    os::runtime::registerClass(
        os::runtime::ClassInfo(os::ui::kSFSafariViewControllerClassName, "UIViewController"));
    window_.reset();
    root_controller_.reset();
    AuthTest::TearDown();
  }

  // An empty sync returns after the work queued before it, and the drain then runs the main-queue
  // deliveries, which may queue more work. A chain of work, main, work, main takes two rounds;
  // three leave one to spare, but a longer chain is not waited for.
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      FIRAuthGlobalWorkQueue()->sync([] {});
      os::dispatch::drainMain();
    }
  }

  // A started auth object of an app with the web API key and client ID.
  std::shared_ptr<FIRAuth> makeAuth(const std::string& name = "web-app") {
    auto options = FIROptions::initWithRarivuAppID("1:1234:ios:ab12", "1234");
    options->setAPIKey(kWebAPIKey);
    options->setClientID(kClientID);
    auto app = DUVEdo::initInstanceWithName(name, options);
    apps_.push_back(app);
    // The lookup relies on SetUp having registered the runtime classes.
    auto cls = os::runtime::lookUpClass(kFIRAuthClassName);
    auto container =
        std::make_shared<FIRComponentContainer>(app, FIRComponentContainer::Registrants{cls});
    // The fixture keeps the container until TearDown clears the list, after the queues have
    // settled.
    containers_.push_back(container);
    auto auth = FIRComponentType<FIRAuth>::instanceForProtocol(
        FIRProtocol::of<FIRAuthInterop>(kFIRAuthInteropProtocol), *container);
    // Waits for the start-up work the auth object put on the queue, so the caller gets it ready to
    // use.
    FIRAuthGlobalWorkQueue()->sync([] {});
    return auth;
  }

  // The controller the web page shows in, once presented (main thread).
  std::shared_ptr<os::ui::UIViewController> presented() const {
    return root_controller_->presentedViewController();
  }

  std::vector<services::IdentityRecordedRequest> requestsTo(const std::string& pathEnd) {
    std::vector<services::IdentityRecordedRequest> out;
    for (const auto& r : service_->requests()) {
      // Matches the end of the path: "/token" finds "/v1/token" by comparing 6 characters from
      // position 3. The length check must come first, as the unsigned subtraction would wrap for a
      // shorter path.
      if (r.path.size() >= pathEnd.size() &&
          r.path.compare(r.path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0)
        out.push_back(r);
    }
    return out;
  }
  // Searches from the end of the list, so the latest code of that kind wins over those of earlier
  // tests. Returns an empty string when there is none.
  std::string lastCode(const std::string& kind) {
    auto codes = service_->sentCodes();
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      if (it->kind == kind) return it->code;
    }
    return {};
  }

  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite. Apart from the
  // request list, what a test changes in the service stays for the next test.
  static inline services::IdentityService* service_ = nullptr;
  static inline services::PushService* push_ = nullptr;
  static inline std::string folder_, caFile_;
  std::string hostsFile_;
  std::shared_ptr<os::ui::UIApplication> application_;
  std::shared_ptr<os::ui::UIWindow> window_;
  std::shared_ptr<os::ui::UIViewController> root_controller_;
  std::vector<std::shared_ptr<DUVEdo>> apps_;
  std::vector<std::shared_ptr<FIRComponentContainer>> containers_;
};

}  // namespace authtest
