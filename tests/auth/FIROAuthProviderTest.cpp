// OAuth sign-in end to end: the provider opens the identity service's web
// handler in the browser stand-in or, without it, in the auth web view; the
// handler redirects into the app's callback scheme, the app-delegate proxy
// hands the URL to the auth object, and the returned link signs the user in
// through verify-assertion with the flow's session ID.
#include <gtest/gtest.h>

#include "WebFlowTestSupport.h"
#include "auth/FIRAuthDataResult.h"
#include "auth/FIRAuthErrors.h"
#include "auth/FIROAuthProvider.h"
#include "os/foundation/JSON.h"
#include "os/ui/UINavigationController.h"

namespace {

using authtest::kAuthDomain;

class FIROAuthProviderTest : public authtest::WebFlowTest {
 protected:
  // Owned jointly by the case and the completion, so a completion that arrives after a wait gave
  // up still writes to live memory. The plain fields are written before `calls` is raised and must
  // be read only after it was seen above zero. `calls` counts instead of flagging, so a completion
  // that runs twice is noticed.
  struct Outcome {
    std::atomic<int> calls{0};
    std::shared_ptr<FIRAuthDataResult> result;
    os::ErrorPtr error;
    bool onMain = false;
  };
  // Returns as soon as the flow is started; the case then waits with done(), or works on the
  // presented controller first.
  std::shared_ptr<Outcome> signIn(const std::shared_ptr<FIRAuth>& auth,
                                  const std::shared_ptr<FIROAuthProvider>& provider) {
    auto outcome = std::make_shared<Outcome>();
    auth->signInWithProvider(provider, nullptr, [outcome](auto result, auto error) {
      outcome->result = result;
      outcome->error = error;
      outcome->onMain = os::dispatch::isMainThread();
      ++outcome->calls;
    });
    return outcome;
  }
  // Stops at the credential and signs nobody in. The credential itself is dropped, so `result`
  // stays null and only the error, the thread and the number of calls can be checked.
  std::shared_ptr<Outcome> credentialOnly(const std::shared_ptr<FIROAuthProvider>& provider) {
    auto outcome = std::make_shared<Outcome>();
    provider->getCredentialWithUIDelegate(nullptr, [outcome](auto credential, auto error) {
      outcome->error = error;
      outcome->onMain = os::dispatch::isMainThread();
      ++outcome->calls;
    });
    return outcome;
  }
  // False means 90 seconds passed without a completion, so callers assert on it before they read
  // the other fields.
  static bool done(const std::shared_ptr<Outcome>& o) {
    return os::dispatch::waitUntil([&] { return o->calls.load() > 0; }, 90);
  }
  template <class T>
  std::shared_ptr<T> waitForPresented() {
    // Each poll assigns the outcome of its cast, so after a timeout, or with a controller of
    // another type on screen, this is null. Callers have to check it.
    std::shared_ptr<T> shown;
    os::dispatch::waitUntil(
        [&] { return (shown = std::dynamic_pointer_cast<T>(presented())) != nullptr; }, 30);
    return shown;
  }
  // Arguments of the latest handler request with their values already decoded, or an empty map if
  // there was none. The map sorts the names and would fold a repeated one into its last value.
  std::map<std::string, std::string> lastHandlerQuery() {
    auto all = service_->handlerQueries();
    std::map<std::string, std::string> out;
    if (all.empty()) return out;
    for (const auto& [k, v] : all.back()) out[k] = v;
    return out;
  }
};

TEST_F(FIROAuthProviderTest, SignsInThroughTheBrowserWithExactlyTheHandlerArguments) {
  auto auth = makeAuth();
  auto provider = FIROAuthProvider::providerWithProviderID("oidc.morvi", auth);
  auto outcome = signIn(auth, provider);
  ASSERT_TRUE(done(outcome));
  // The message after << is evaluated only when the assertion fails, so the null error of a
  // successful flow is never dereferenced.
  ASSERT_EQ(nullptr, outcome->error) << outcome->error->localizedDescription();
  EXPECT_TRUE(outcome->onMain);
  ASSERT_NE(nullptr, outcome->result);
  ASSERT_NE(nullptr, outcome->result->user());
  EXPECT_EQ("ada@morvi.example", outcome->result->user()->email().value_or(""));
  EXPECT_EQ(outcome->result->user(), auth->currentUser());
  ASSERT_NE(nullptr, outcome->result->credential()) << "the updated credential";
  EXPECT_EQ("oidc.morvi", outcome->result->credential()->provider());
  EXPECT_TRUE(outcome->result->credential()->accessToken().has_value());

  auto query = lastHandlerQuery();
  std::vector<std::string> names;
  // Names come out of the map sorted, which the expected list relies on. This provider has no
  // scopes or custom parameters and the auth object no language, so "scopes", "customParameters"
  // and "hl" must be absent.
  for (const auto& [k, v] : query) names.push_back(k);
  EXPECT_EQ((std::vector<std::string>{"apiKey", "authType", "clientId", "eventId", "ibi",
                                      "providerId", "sessionId", "v"}),
            names)
      << "exactly the eight fixed arguments";
  EXPECT_EQ("signInWithRedirect", query["authType"]);
  EXPECT_EQ(authtest::kClientID, query["clientId"]);
  EXPECT_EQ(authtest::kBundleID, query["ibi"]);
  EXPECT_EQ(FIRAuthBackend::authUserAgent(), query["v"]);
  EXPECT_EQ(10u, query["eventId"].size());
  EXPECT_EQ(64u, query["sessionId"].size());
  EXPECT_EQ(std::string::npos, query["sessionId"].find_first_not_of("0123456789abcdef"));
  auto assertion = requestsTo("verifyAssertion");
  ASSERT_EQ(1u, assertion.size());
  os::Value body = os::JSON::parse(assertion[0].body);
  std::string sessionID = body["sessionId"].asString();
  EXPECT_EQ(10u, sessionID.size()) << "the credential keeps the unhashed session ID";
  // Ties the two requests together: hashing the ten characters sent to verify-assertion must give
  // the 64 hex digits the handler received, so the handler's URL never shows the session ID
  // itself.
  EXPECT_EQ(query["sessionId"], FIROAuthProvider::hashforString(sessionID));
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(0u, body["requestUri"].asString().rfind(std::string("https://") + kAuthDomain, 0));
  window_->layoutIfNeeded();
  EXPECT_EQ(nullptr, presented()) << "the browser is dismissed";
}

TEST_F(FIROAuthProviderTest, ValuesReachTheServiceExactlyAsSet) {
  auto auth = makeAuth();
  auto provider = FIROAuthProvider::providerWithProviderID("oidc.morvi", auth);
  provider->setScopes({"email", "profile"});
  // Each value holds characters that break careless escaping. "d%25e" must arrive with its %25
  // intact: decoding once too often would turn it into "d%e". The last entry has a key outside
  // ASCII as well.
  const std::map<std::string, std::string> custom{
      {"login_hint", "a&b=c+d%25e#f g"}, {"prompt", "say \"hi\" 'now'"}, {"ü name", "grüße ✓"}};
  provider->setCustomParameters(custom);
  auth->setLanguageCode("de-CH & fr");
  auto outcome = signIn(auth, provider);
  ASSERT_TRUE(done(outcome));
  ASSERT_EQ(nullptr, outcome->error) << outcome->error->localizedDescription();
  auto query = lastHandlerQuery();
  EXPECT_EQ("email,profile", query["scopes"]);
  EXPECT_EQ("de-CH & fr", query["hl"]);
  // All custom parameters travel as one JSON object in a single argument; the size check catches
  // entries nobody set.
  os::Value parsed = os::JSON::parse(query["customParameters"]);
  ASSERT_TRUE(parsed.isDictionary()) << query["customParameters"];
  EXPECT_EQ(custom.size(), parsed.size());
  for (const auto& [k, v] : custom) EXPECT_EQ(v, parsed[k].asString()) << k;
  auto handler = requestsTo("/__/auth/handler");
  ASSERT_EQ(1u, handler.size());
  // The checks above see decoded values, which look the same whether a comma or blank was escaped
  // or not. Only the raw query text shows how they were sent.
  EXPECT_NE(std::string::npos, handler[0].query.find("scopes=email,profile")) << "the commas stay";
  EXPECT_NE(std::string::npos, handler[0].query.find("de-CH%20%26%20fr")) << "a blank is %20";
  EXPECT_EQ(std::string::npos, handler[0].query.find('{')) << "JSON braces escaped";
}

TEST_F(FIROAuthProviderTest, WithoutTheBrowserTheWebViewShowsThePageWithACancelButton) {
  // With the browser class gone from the runtime, the flow falls back to the auth web view.
  os::runtime::unregisterClass(os::ui::kSFSafariViewControllerClassName);
  auto auth = makeAuth();
  auto provider = FIROAuthProvider::providerWithProviderID("oidc.morvi", auth);
  auto outcome = signIn(auth, provider);
  ASSERT_TRUE(done(outcome));
  ASSERT_EQ(nullptr, outcome->error) << outcome->error->localizedDescription();
  ASSERT_NE(nullptr, outcome->result);
  ASSERT_NE(nullptr, outcome->result->user());
  EXPECT_EQ("ada@morvi.example", outcome->result->user()->email().value_or(""));
  EXPECT_EQ(1u, requestsTo("/__/auth/handler").size());

  // Cancel while a page that never redirects is on screen.
  service_->injectFault("handler", services::IdentityFault::reply(
                                       200, "<html><body>Please wait</body></html>", "text/html"));
  auto cancelled = credentialOnly(provider);
  // The web view controller is presented inside a navigation controller, whose bar carries the
  // Cancel button, so it is reached in two steps.
  auto navigation = waitForPresented<os::ui::UINavigationController>();
  ASSERT_NE(nullptr, navigation);
  auto web = std::dynamic_pointer_cast<FIRAuthWebViewController>(navigation->topViewController());
  ASSERT_NE(nullptr, web);
  auto cancel = web->navigationItem()->leftBarButtonItem();
  ASSERT_NE(nullptr, cancel);
  EXPECT_EQ(os::ui::UIBarButtonSystemItem::Cancel, cancel->systemItem());
  const auto page = web->webView();
  ASSERT_NE(nullptr, page);
  const auto webView = page->webView();
  const auto spinner = page->spinner();
  ASSERT_NE(nullptr, webView);
  ASSERT_NE(nullptr, spinner);
  // Page body, request count and spinner are read only after loading has ended; before that they
  // could still change.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return !webView->isLoading(); }, 30));
  EXPECT_EQ("<html><body>Please wait</body></html>", webView->pageBody())
      << "the page injected for this flow, loaded once";
  EXPECT_EQ(2u, requestsTo("/__/auth/handler").size()) << "one request for each flow";
  EXPECT_TRUE(spinner->isHidden()) << "the spinner stops on finish";
  // Pressing Cancel is what ends this flow, as the page never redirects. The caller must hear of
  // it as an error on the main thread.
  cancel->performAction();
  ASSERT_TRUE(done(cancelled));
  ASSERT_NE(nullptr, cancelled->error);
  EXPECT_EQ(FIRAuthErrorCodeWebContextCancelled, cancelled->error->code);
  EXPECT_TRUE(cancelled->onMain);
}

TEST_F(FIROAuthProviderTest, DoneCancelsAndASecondPresentationIsRefused) {
  auto auth = makeAuth();
  auto provider = FIROAuthProvider::providerWithProviderID("oidc.morvi", auth);
  service_->injectFault("handler", services::IdentityFault::reply(
                                       200, "<html><body>Stuck</body></html>", "text/html"));
  auto first = credentialOnly(provider);
  auto browser = waitForPresented<os::ui::SFSafariViewController>();
  ASSERT_NE(nullptr, browser);
  ASSERT_NE(nullptr, browser->hostLabel());
  ASSERT_NE(nullptr, browser->doneButton());
  EXPECT_EQ(kAuthDomain, browser->hostLabel()->text().value_or(""));
  // A second provider object on the same auth object: the refusal therefore cannot rest on state
  // kept in the first provider.
  auto second = credentialOnly(FIROAuthProvider::providerWithProviderID("oidc.morvi", auth));
  ASSERT_TRUE(done(second));
  ASSERT_NE(nullptr, second->error);
  EXPECT_EQ(FIRAuthErrorCodeWebContextAlreadyPresented, second->error->code);
  EXPECT_EQ(0, first->calls.load()) << "the running flow is untouched";
  // Done only once the page that never redirects is on screen: pressed while
  // the browser still connects, it would leave that page queued in the
  // service for whichever case asks for the handler next.
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] { return browser->pageBody() == "<html><body>Stuck</body></html>"; }, 30));
  EXPECT_EQ(1u, requestsTo("/__/auth/handler").size()) << "the refused flow asks for no page";
  browser->doneButton()->sendActionsForControlEvents(os::ui::UIControlEventTouchUpInside);
  ASSERT_TRUE(done(first));
  ASSERT_NE(nullptr, first->error);
  EXPECT_EQ(FIRAuthErrorCodeWebContextCancelled, first->error->code);
  // Gives a late second completion or a further dismissal time to happen before the checks below,
  // which expect one call and the root controller still on top.
  settle();
  EXPECT_EQ(nullptr, presented()) << "Done dismissed the browser, and nothing more";
  EXPECT_EQ(root_controller_, window_->topController());
  EXPECT_EQ(1, first->calls.load());
}

TEST_F(FIROAuthProviderTest, LoadFailureReachesTheCallerOnce) {
  // Takes the web view's path, so the failure tested here is the one the web view reports while
  // loading the handler.
  os::runtime::unregisterClass(os::ui::kSFSafariViewControllerClassName);
  auto auth = makeAuth();
  auto provider = FIROAuthProvider::providerWithProviderID("oidc.morvi", auth);
  // The project config still comes from the service; the handler's host
  // goes nowhere.
  std::ofstream(hostsFile_) << "127.0.0.1 " << kAuthDomain << ":1\n";
  auto outcome = credentialOnly(provider);
  ASSERT_TRUE(done(outcome));
  ASSERT_NE(nullptr, outcome->error);
  // The network error comes through in its own domain and is not turned into an auth error code.
  EXPECT_EQ(os::net::kURLErrorDomain, outcome->error->domain);
  settle();
  // Still one after settling: the failed load must not be followed by a second report, such as a
  // cancellation when the web view closes.
  EXPECT_EQ(1, outcome->calls.load());
  EXPECT_EQ(nullptr, presented());
}

TEST_F(FIROAuthProviderTest, CallbackErrorsAndCallbacksThatAreNotAwaited) {
  auto auth = makeAuth();
  auto provider = FIROAuthProvider::providerWithProviderID("oidc.morvi", auth);
  struct Case {
    services::IdentityFault fault;
    int64_t code;
    const char* reason;
  };
  // The handler answers with an error code and a message. In the second row both parts end up in
  // the failure reason, as "[auth/popup-closed] - The user left"; an empty reason in a row means
  // that it is not checked.
  const std::vector<Case> cases{
      {services::IdentityFault::handlerError("auth/network-request-failed", "offline"), 17061, ""},
      {services::IdentityFault::handlerError("auth/popup-closed", "The user left"), 17063,
       "[auth/popup-closed] - The user left"},
  };
  for (const auto& c : cases) {
    service_->injectFault("handler", c.fault);
    auto outcome = credentialOnly(provider);
    ASSERT_TRUE(done(outcome));
    ASSERT_NE(nullptr, outcome->error);
    EXPECT_EQ(c.code, outcome->error->code);
    if (*c.reason) {
      EXPECT_EQ(c.reason, outcome->error->userInfo.at(os::kLocalizedFailureReasonKey).asString());
    }
    // Lets the finished flow leave the screen first; while one is presented, the next would be
    // refused as already presented.
    settle();
  }
  // Nothing presented: a callback URL is not handled.
  std::string callback = std::string(authtest::kCallbackScheme) +
                         "://rudivozeauth/link?deep_link_id=https%3A%2F%2Fx%2F%3FauthType%3D"
                         "signInWithRedirect%26eventId%3Dabcdefghij%26link%3Dy";
  // The URL has the right scheme and host, and its deep link decodes to an authType, an eventId
  // and a link. It is turned down because no flow is waiting for it.
  EXPECT_FALSE(auth->canHandleURL(callback));
}

TEST_F(FIROAuthProviderTest, TheProviderLinksToAPasswordUser) {
  auto auth = makeAuth();
  std::atomic<bool> created{false};
  // Filled in by the completion before `created` turns true, and read only after the wait has seen
  // that.
  FIRUserPtr user;
  auth->createUserWithEmail("grace@morvi.example", "sesame street",
                            [&](std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr error) {
                              EXPECT_EQ(nullptr, error);
                              if (result) user = result->user();
                              created = true;
                            });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return created.load(); }, 90));
  ASSERT_NE(nullptr, user);
  // A provider of this case's own: its user has no account yet, whatever the
  // cases before it in this process signed in through "oidc.morvi".
  service_->registerWebProvider("oidc.morvi-link", "fed-5122", "grace.web@morvi.example", "Grace");
  auto provider = FIROAuthProvider::providerWithProviderID("oidc.morvi-link", auth);
  std::atomic<bool> got{false};
  FIRAuthCredentialPtr credential;
  // Linking takes two steps: the web flow yields a credential without signing anyone in, and the
  // password user then links it. The current user stays the same throughout.
  provider->getCredentialWithUIDelegate(nullptr, [&](auto c, auto e) {
    EXPECT_EQ(nullptr, e);
    credential = c;
    got = true;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return got.load(); }, 90));
  ASSERT_NE(nullptr, credential);
  std::atomic<bool> linked{false};
  os::ErrorPtr linkError;
  user->linkWithCredential(credential, [&](auto, auto e) {
    linkError = e;
    linked = true;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return linked.load(); }, 90));
  ASSERT_EQ(nullptr, linkError) << linkError->localizedDescription();
  // Both entries must be listed: linking adds the web provider and must not replace the password.
  std::vector<std::string> providers;
  for (const auto& info : user->providerData()) {
    ASSERT_NE(nullptr, info);
    providers.push_back(info->providerID());
  }
  EXPECT_NE(providers.end(), std::find(providers.begin(), providers.end(), "oidc.morvi-link"));
  EXPECT_NE(providers.end(), std::find(providers.begin(), providers.end(), "password"));
}

TEST_F(FIROAuthProviderTest, UnregisteredSchemeRaisesAtTheCall) {
  auto auth = makeAuth();
  // The new dictionary has no CFBundleURLTypes, so the callback scheme counts as unregistered.
  os::Bundle::mainBundle()->setInfoDictionary(os::Dictionary{{"CFBundleIdentifier", "x"}});
  auto provider = FIROAuthProvider::providerWithProviderID("oidc.morvi", auth);
  try {
    // The scheme is checked inside the call, so the problem surfaces here as an exception and the
    // null completion is never needed.
    provider->getCredentialWithUIDelegate(nullptr, nullptr);
    FAIL() << "no exception";
  } catch (const os::Exception& e) {
    EXPECT_EQ(os::kInternalInconsistencyException, e.name());
    EXPECT_NE(std::string::npos, std::string(e.what()).find(authtest::kCallbackScheme));
  }
  // The exception comes before any request: not even the project configuration was asked for.
  EXPECT_TRUE(requestsTo("getProjectConfig").empty());
}

}  // namespace
