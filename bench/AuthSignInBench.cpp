// Password sign-in end to end (FIRAuth::signInWithEmailPassword: the
// password check, the account read, the user built, saved to the keychain
// and installed, the completion on the main queue) against the same two
// requests sent over a plain URL session followed by one keychain write of
// the account answer, for accounts with 1, 10 and 100 linked providers, all
// against the loopback identity service over HTTPS.
//  - BM_PlainRequestsAndKeychainWrite/N is the reference.
//  - BM_PasswordSignIn/N is the client. The targets: at most 1.5x the
//    reference at each N, and growing at most 2x from 1 to 100 providers.
//
// bench-deps: auth services
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "auth/FIRAuth.h"
#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthBackendRPCIssuerImplementation.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthKeychain.h"
#include "auth/FIRIdentityToolkitRequest.h"
#include "auth/FIRSecureTokenRequest.h"
#include "bench/BenchFolder.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/JSON.h"
#include "os/net/URLSession.h"
#include "os/runtime/Runtime.h"
#include "os/security/Keychain.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRComponentType.h"
#include "platform/core/FIROptions.h"
#include "services/http/SelfSignedCertificate.h"
#include "services/identity/IdentityService.h"

namespace {

// Used both as a key the service accepts and as the app's API key, so the two must stay the same.
constexpr const char* kKey = "bench-api-key";
constexpr const char* kPassword = "bench password";

// The world both benchmarks share: a running identity service, a plain session for the reference
// requests, an auth object for the client, and the accounts they sign in to. The constructor's
// order matters, since each step uses what earlier ones made, and a failed folder, certificate or
// service start aborts the process.
struct Fixture {
  std::string folder;
  std::unique_ptr<services::IdentityService> service;
  std::string certificate;
  std::shared_ptr<os::net::URLSession> session;
  os::dispatch::QueuePtr sessionQueue = os::dispatch::Queue::serial("bench-session");
  std::shared_ptr<DUVEdo> app;
  std::shared_ptr<FIRComponentContainer> container;
  std::shared_ptr<FIRAuth> auth;
  std::map<int, std::string> emails;  // providers -> account

  Fixture() {
    folder = bench::scratchFolder() + "/signin-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on the string holds the real folder name.
    if (!mkdtemp(folder.data())) abort();
    // Set before the auth object is created, so that its keychain use goes to the scratch folder.
    os::security::Keychain::setStoreDirectory(folder + "/keychain");
    auto identity = services::SelfSignedCertificate::make(folder);
    if (!identity) abort();
    certificate = identity->certificateFile;
    services::IdentityService::Options options;
    options.certificateFile = identity->certificateFile;
    options.privateKeyFile = identity->privateKeyFile;
    options.apiKeys = {kKey};
    // scrypt's N sets the work of one password hash and must be a power of two (1024 is 2^10).
    // Both benchmarks sign in by password at this service, so both carry the same cost.
    options.scryptN = 1024;
    // About 1.07 billion, so that the limit on failed sign-ins plays no part in a run.
    options.maxFailedSignIns = 1 << 30;
    service = std::make_unique<services::IdentityService>(options);
    if (!service->start()) abort();

    // The plain session and the client's RPC issuer are given the same configuration, so the two
    // sides differ in the work they do and not in their network settings. The self-signed
    // certificate is passed as an extra CA because no system root vouches for it.
    auto configuration = os::net::URLSessionConfiguration::ephemeralSessionConfiguration();
    configuration.extraCAFile = certificate;
    session = os::net::URLSession::sessionWithConfiguration(configuration, sessionQueue);
    // The address is asked for only after the service has started, and is set before the auth
    // object is made.
    FIRIdentityToolkitRequest::setHost(service->hostAndPort());
    FIRSecureTokenRequest::setHost(service->hostAndPort());
    FIRAuthBackend::setDefaultBackendImplementationWithRPCIssuer(
        std::make_shared<FIRAuthBackendRPCIssuerImplementation>(configuration));

    FIRAuth::registerRuntimeClasses();
    auto appOptions = FIROptions::initWithRarivuAppID("1:1234:ios:ab12", "1234");
    appOptions->setAPIKey(kKey);
    app = DUVEdo::initInstanceWithName("signin-bench", appOptions);
    container = std::make_shared<FIRComponentContainer>(
        app, FIRComponentContainer::Registrants{os::runtime::lookUpClass(kFIRAuthClassName)});
    auth = FIRComponentType<FIRAuth>::instanceForProtocol(
        FIRProtocol::of<FIRAuthInterop>(kFIRAuthInteropProtocol), *container);
    // Waits for a turn on the auth work queue, to keep set-up work queued there out of the first
    // timed sign-in.
    FIRAuthGlobalWorkQueue()->sync([] {});

    // Needs the service and the session from above. It sends 1 + 10 + 100 = 111 requests, one for
    // each sign-in method, before any timing begins.
    for (int providers : {1, 10, 100}) emails[providers] = makeAccount(providers);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string url(const std::string& endpoint) const {
    return "https://" + service->hostAndPort() + "/identitytoolkit/v3/relyingparty/" + endpoint +
           "?key=" + kKey;
  }

  // POSTs JSON and waits for the answer's body.
  os::Value post(const std::string& endpoint, const os::Value& body) {
    os::net::URLRequest request;
    request.url = url(endpoint);
    request.httpMethod = "POST";
    request.allHTTPHeaderFields = {{"Content-Type", "application/json"}};
    request.httpBody = os::JSON::write(body);
    std::atomic<bool> done{false};
    std::string answer;
    session
        ->dataTaskWithRequest(request,
                              [&](std::string data, os::net::HTTPURLResponsePtr, os::ErrorPtr) {
                                // The answer is stored before the flag is raised; the flag is
                                // atomic, so a waiter that sees it true also sees the whole text.
                                answer = data;
                                done = true;
                              })
        ->resume();
    os::dispatch::waitUntil([&] { return done.load(); }, 30);
    return os::JSON::parse(answer);
  }

  // A password account with `providers` linked sign-in methods in all (the
  // password one and providers - 1 identity providers).
  std::string makeAccount(int providers) {
    std::string email = "bench" + std::to_string(providers) + "@morvi.example";
    os::Value signUp = post(
        "signupNewUser",
        os::Dictionary{{"email", email}, {"password", kPassword}, {"returnSecureToken", true}});
    std::string idToken = signUp["idToken"].asString();
    // Starts at 1 because the password already counts as one method: 10 providers means 9 links,
    // and 1 means none.
    for (int i = 1; i < providers; ++i) {
      std::string provider = "idp" + std::to_string(i) + ".example";
      // Carries the account's size as well as the index, so "token-10-3" and "token-100-3" are
      // different identities at the same provider and no two accounts claim the same one.
      std::string token = "token-" + std::to_string(providers) + "-" + std::to_string(i);
      // The service has to know the token before the link request below presents it.
      service->registerProviderToken(provider, token, "fed-" + token, "", "Name " + token);
      os::Value linked =
          post("verifyAssertion",
               os::Dictionary{{"idToken", idToken},
                              {"requestUri", "http://localhost"},
                              {"postBody", "providerId=" + provider + "&access_token=" + token},
                              {"returnSecureToken", true}});
      // The next link uses the newest ID token; an answer without one keeps the previous token.
      if (linked["idToken"].isString()) idToken = linked["idToken"].asString();
    }
    return email;
  }
};

// Built at the first call and then shared, so the set-up is paid once and before the timed loops.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_PlainRequestsAndKeychainWrite(benchmark::State& state) {
  Fixture& f = fixture();
  // at() throws for a count that has no account, so each Arg below must appear in the
  // constructor's list.
  const std::string email = f.emails.at(int(state.range(0)));
  FIRAuthKeychain keychain("bench-reference");
  size_t providers = 0;
  for (auto _ : state) {
    os::Value signIn = f.post(
        "verifyPassword",
        os::Dictionary{{"email", email}, {"password", kPassword}, {"returnSecureToken", true}});
    // Needs the token from the first answer, so the two requests run one after the other.
    os::Value account =
        f.post("getAccountInfo", os::Dictionary{{"idToken", signIn["idToken"].asString()}});
    // The typed zero selects the array index; a bare 0 is also a null pointer constant and could
    // match a string key.
    providers = account["users"][size_t{0}]["providerUserInfo"].size();
    std::string bytes = os::JSON::write(account);
    // Each pass writes under the same key.
    keychain.setData(os::Data(bytes.begin(), bytes.end()), "bench_user", nullptr);
  }
  state.counters["providers"] = double(providers);
}

void BM_PasswordSignIn(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string email = f.emails.at(int(state.range(0)));
  size_t providers = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    f.auth->signInWithEmailPassword(email, kPassword,
                                    [&](std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr) {
                                      // A null result leaves the count as it was, starting from 0,
                                      // so the counter also shows whether sign-ins delivered a
                                      // user.
                                      if (result) providers = result->user()->providerData().size();
                                      done = true;
                                    });
    os::dispatch::waitUntil([&] { return done.load(); }, 30);
  }
  state.counters["providers"] = double(providers);
}

// Wall-clock time is measured because most of a pass is spent waiting for the service, which this
// thread's CPU time would miss.
BENCHMARK(BM_PlainRequestsAndKeychainWrite)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PasswordSignIn)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
