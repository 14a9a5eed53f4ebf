// The loopback identity service over HTTPS for the pipeline's tests: one
// service per test suite (its signing key takes a moment to make), its
// certificate trusted through the issuer's extraCAFile, the request hosts
// pointed at it, and a blocking helper that runs one RPC and waits (real
// time, capped) for its single callback.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "AuthTestSupport.h"
#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthBackendRPCIssuerImplementation.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRGetOOBConfirmationCodeRequest.h"
#include "auth/FIRGetOOBConfirmationCodeResponse.h"
#include "auth/FIRIdentityToolkitRequest.h"
#include "auth/FIRSecureTokenRequest.h"
#include "auth/FIRSignUpNewUserRequest.h"
#include "auth/FIRSignUpNewUserResponse.h"
#include "auth/FIRVerifyPasswordRequest.h"
#include "auth/FIRVerifyPasswordResponse.h"
#include "os/foundation/Base64.h"
#include "os/foundation/JSON.h"
#include "services/http/SelfSignedCertificate.h"
#include "services/identity/IdentityService.h"
#include "tests/support/ExternalTool.h"

namespace authtest {

constexpr const char* kAPIKey = "morvi-test-api-key-5f2c9";

// What one RPC handed back, as collected by call(). Exactly one of response and error is expected
// to be set.
template <class Response>
struct Outcome {
  std::shared_ptr<Response> response;
  os::ErrorPtr error;
  int calls = 0;
  bool onWorkQueue = false;
};

// Runs `op(request, callback)` and waits for the callback; checks it came
// exactly once, on the auth work queue.
template <class Request, class Response>
Outcome<Response> call(void (*op)(std::shared_ptr<Request>, FIRAuthRPCCallback<Response>),
                       std::shared_ptr<Request> request) {
  // Lives on the heap and is co-owned by the callback, so an answer arriving after the wait below
  // has given up still writes to valid memory and not to a finished stack frame.
  struct Shared {
    std::mutex mu;
    Outcome<Response> outcome;
    std::atomic<int> calls{0};
  };
  auto shared = std::make_shared<Shared>();
  op(request, [shared](std::shared_ptr<Response> response, os::ErrorPtr error) {
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->outcome.response = std::move(response);
      shared->outcome.error = std::move(error);
      shared->outcome.onWorkQueue = FIRAuthGlobalWorkQueue()->isCurrent();
    }
    // Raised only after the outcome is stored, so the waiter that sees 1 finds it complete. A
    // second callback would overwrite the outcome, but the count of 2 gives it away.
    ++shared->calls;
  });
  // A missed callback does not stop the helper: the count stays 0 and both pointers stay null, so
  // the checks below fail as well and the caller receives an empty outcome.
  EXPECT_TRUE(os::dispatch::waitUntil([&] { return shared->calls.load() >= 1; }, 30));
  FIRAuthGlobalWorkQueue()->sync([] {});  // a second call would have come by now
  std::lock_guard<std::mutex> lock(shared->mu);
  Outcome<Response> outcome = shared->outcome;
  outcome.calls = shared->calls.load();
  EXPECT_EQ(1, outcome.calls);
  EXPECT_TRUE(outcome.onWorkQueue);
  EXPECT_TRUE((outcome.response == nullptr) != (outcome.error == nullptr))
      << "a response or an error, never both";
  return outcome;
}

class BackendTest : public AuthTest {
 protected:
  // A failed ASSERT here only leaves this function early, with service_ still null; SetUp checks
  // for that before each test uses the service.
  static void SetUpTestSuite() {
    folder_ = morvi_test::tempDir() + "/auth backend XXXXXX";
    // mkdtemp replaces the six X characters inside folder_ itself, so afterwards the string holds
    // the real path. That path contains a space, which everything that receives it has to cope
    // with.
    ASSERT_NE(nullptr, mkdtemp(folder_.data()));
    auto identity = services::SelfSignedCertificate::make(folder_);
    ASSERT_TRUE(identity);
    certificate_ = identity->certificateFile;
    services::IdentityService::Options options;
    options.certificateFile = identity->certificateFile;
    options.privateKeyFile = identity->privateKeyFile;
    options.apiKeys = {kAPIKey};
    options.scryptN = 1024;  // cheaper hashes keep the suite quick
    // The callback touches only static members, so it needs no fixture object and stays valid
    // between the tests of the suite.
    options.log = [](const std::string& line) {
      std::lock_guard<std::mutex> lock(serviceLogMu_);
      serviceLog_.push_back(line);
    };
    service_ = new services::IdentityService(options);
    ASSERT_TRUE(service_->start());
  }
  static void TearDownTestSuite() {
    // The service goes first, then the folder holding the certificate and key files it was given.
    delete service_;
    service_ = nullptr;
    // With an error code passed in, remove_all reports a failed removal there instead of throwing
    // during tear-down.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void SetUp() override {
    // The base set-up runs first, giving the test fresh defaults and a log sink before any
    // networking is configured. The service outlives single tests, so its recorded requests and
    // token lifetime are put back to a known state here; accounts made by earlier tests remain.
    AuthTest::SetUp();
    ASSERT_NE(nullptr, service_);
    service_->clearRequests();
    service_->setIDTokenLifetime(3600);
    FIRIdentityToolkitRequest::setHost(service_->hostAndPort());
    FIRSecureTokenRequest::setHost(service_->hostAndPort());
    installIssuer(certificate_);
    configuration = std::make_shared<FIRAuthRequestConfiguration>(kAPIKey);
  }
  void TearDown() override {
    // The hosts and the backend implementation are static, so they would carry over into the next
    // test if they were not put back here.
    FIRIdentityToolkitRequest::setHost(FIRIdentityToolkitRequest::kDefaultHost);
    FIRSecureTokenRequest::setHost(FIRSecureTokenRequest::kDefaultHost);
    FIRAuthBackend::setBackendImplementation(nullptr);
    AuthTest::TearDown();
  }

  static void installIssuer(const std::string& caFile) {
    auto sessionConfiguration = os::net::URLSessionConfiguration::ephemeralSessionConfiguration();
    sessionConfiguration.extraCAFile = caFile;
    // Kept below the 30 seconds that call() waits, so a request that gets no answer can come back
    // as an error before the helper gives up.
    sessionConfiguration.timeoutIntervalForRequest = 20;
    FIRAuthBackend::setDefaultBackendImplementationWithRPCIssuer(
        std::make_shared<FIRAuthBackendRPCIssuerImplementation>(sessionConfiguration));
  }

  // The log is never emptied in this fixture, so it also holds lines from earlier tests; look for
  // a particular line instead of counting on the total.
  static std::vector<std::string> serviceLog() {
    std::lock_guard<std::mutex> lock(serviceLogMu_);
    return serviceLog_;
  }

  // A fresh address per call, so tests sharing the service never collide.
  static std::string freshEmail(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "." + std::to_string(++counter) + "@morvi.example";
  }

  // A new account through the service (the RPC sent directly).
  std::shared_ptr<FIRSignUpNewUserResponse> signUp(const std::string& email,
                                                   const std::string& password) {
    auto outcome = call(
        &FIRAuthBackend::signUpNewUser,
        std::make_shared<FIRSignUpNewUserRequest>(email, password, std::nullopt, configuration));
    // Does not end the test on failure; the returned response is then null, so check it before
    // using it.
    EXPECT_EQ(nullptr, outcome.error);
    return outcome.response;
  }
  // Null means the sign-in succeeded.
  os::ErrorPtr signIn(const std::string& email, const std::string& password) {
    return call(&FIRAuthBackend::verifyPassword,
                std::make_shared<FIRVerifyPasswordRequest>(email, password, configuration))
        .error;
  }
  os::ErrorPtr oob(std::shared_ptr<FIRGetOOBConfirmationCodeRequest> request) {
    return call(&FIRAuthBackend::getOOBConfirmationCode, std::move(request)).error;
  }
  // A null error is recorded as a test failure, whereas an error without a localized description
  // just gives an empty string.
  static std::string description(const os::ErrorPtr& e) {
    if (!e) {
      ADD_FAILURE() << "no error to describe";
      return {};
    }
    return e->userInfo.count(os::kLocalizedDescriptionKey)
               ? e->userInfo.at(os::kLocalizedDescriptionKey).asString()
               : std::string();
  }
  // The last request the service received for `endpoint`.
  services::IdentityRecordedRequest lastRequest(const std::string& pathEnd) {
    auto all = service_->requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      // Compares the end of the path only. The length check has to come first: the subtraction is
      // unsigned and would wrap for a path shorter than the ending. A path of 20 characters and an
      // ending of 8 are compared from position 12.
      if (it->path.size() >= pathEnd.size() &&
          it->path.compare(it->path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0) {
        return *it;
      }
    }
    ADD_FAILURE() << "no request to " << pathEnd;
    return {};
  }
  static os::Value bodyOf(const services::IdentityRecordedRequest& request) {
    os::ErrorPtr error;
    os::Value body = os::JSON::parse(request.body, {}, &error);
    EXPECT_EQ(nullptr, error) << request.body;
    return body;
  }
  // The claims of a JWT, read without checking it.
  static os::Value claimsOf(const std::string& token) {
    // For "aa.bbbb.cc" the dots are at 2 and 7, so the payload is the 4 characters from position
    // 3. A payload that is not valid base64url gives a null value.
    size_t first = token.find('.');
    size_t second = token.find('.', first + 1);
    auto payload = os::Base64::decodeURL(token.substr(first + 1, second - first - 1));
    if (!payload) return {};
    return os::JSON::parse(std::string(payload->begin(), payload->end()));
  }
  // The last code of this kind the service would have sent.
  std::string codeOfKind(const std::string& kind) {
    auto codes = service_->sentCodes();
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      if (it->kind == kind) return it->code;
    }
    // Unlike lastRequest, this records no failure; the caller sees an empty code.
    return {};
  }

  FIRAuthRequestConfigurationPtr configuration;
  // Static because gtest builds a new fixture object for every test while the service is made once
  // per suite. Being inline, these members can be defined in the header.
  static inline services::IdentityService* service_ = nullptr;
  static inline std::string folder_;
  static inline std::string certificate_;
  static inline std::mutex serviceLogMu_;
  static inline std::vector<std::string> serviceLog_;
};

}  // namespace authtest
