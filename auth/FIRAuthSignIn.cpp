// FIRAuth: the sign-in, account creation and out-of-band account operations.
#include <mutex>

#include "auth/FIRAuth.h"
#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthProviderIDs.h"
#include "auth/FIRCreateAuthURIRequest.h"
#include "auth/FIRCreateAuthURIResponse.h"
#include "auth/FIREmailLinkSignInRequest.h"
#include "auth/FIREmailLinkSignInResponse.h"
#include "auth/FIREmailPasswordAuthCredential.h"
#include "auth/FIRFederatedAuthProvider.h"
#include "auth/FIRGameCenterAuthCredential.h"
#include "auth/FIRGetOOBConfirmationCodeRequest.h"
#include "auth/FIRGetOOBConfirmationCodeResponse.h"
#include "auth/FIROAuthCredential.h"
#include "auth/FIRPhoneAuthCredential.h"
#include "auth/FIRResetPasswordRequest.h"
#include "auth/FIRResetPasswordResponse.h"
#include "auth/FIRSetAccountInfoRequest.h"
#include "auth/FIRSetAccountInfoResponse.h"
#include "auth/FIRSignInWithGameCenterRequest.h"
#include "auth/FIRSignInWithGameCenterResponse.h"
#include "auth/FIRSignUpNewUserRequest.h"
#include "auth/FIRSignUpNewUserResponse.h"
#include "auth/FIRVerifyAssertionRequest.h"
#include "auth/FIRVerifyAssertionResponse.h"
#include "auth/FIRVerifyCustomTokenRequest.h"
#include "auth/FIRVerifyCustomTokenResponse.h"
#include "auth/FIRVerifyPasswordRequest.h"
#include "auth/FIRVerifyPasswordResponse.h"
#include "auth/FIRVerifyPhoneNumberRequest.h"
#include "auth/FIRVerifyPhoneNumberResponse.h"
#include "os/foundation/Strings.h"

namespace {

constexpr const char* kInvalidEmailLinkReason =
    "The link provided is not valid for email/link sign-in. Please check the link by calling "
    "isSignInWithEmailLink:link: on Auth before attempting to use it for email/link sign-in.";
constexpr const char* kNilEmailReason = "The email used to initiate password reset cannot be nil.";
constexpr const char* kHandleCodeInAppReason =
    "You must set handleCodeInApp in your ActionCodeSettings to true for Email-link "
    "Authentication.";

// Guards continueURISetting(), which the getter and the setter can touch from different threads.
// The mutex is allocated once and not deleted, so it stays usable even while other static objects
// are being destroyed at exit. Initialising a function-local static is itself thread-safe, so the
// first two callers cannot create two mutexes.
std::mutex& continueURIMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Hands out a bare reference, so a caller must hold continueURIMutex() for as long as it uses the
// string. FIRAuth::continueURI() and setContinueURI() both take the lock first.
std::string& continueURISetting() {
  static auto* uri = new std::string("http://www.rudivoze.local");
  return *uri;
}

// Runs `body` on the main queue when there is a completion to call.
template <class F>
void onMain(bool hasCompletion, F body) {
  // The test on hasCompletion matters because calling an empty std::function throws, and here that
  // would happen later on the main queue. Without a completion nothing is queued at all, so work
  // that must happen regardless, such as installing the user, has to be done before this call and
  // not inside `body`.
  if (hasCompletion) os::dispatch::asyncMain(std::move(body));
}

// The query text of a URL (after the first '?', before any '#'); nullopt
// when there is none.
std::optional<std::string> queryText(const std::string& link) {
  auto question = link.find('?');
  if (question == std::string::npos) return std::nullopt;
  auto hash = link.find('#', question);
  // For "x?a=1#z" the '?' is at 1 and the '#' at 5, so the text starts at 2 and has 5 - 1 - 1 = 3
  // characters: "a=1". Without a '#' the length is npos and substr() runs to the end of the link.
  // A link that ends in '?' gives an empty text, which is not the same as nullopt.
  return link.substr(question + 1,
                     hash == std::string::npos ? std::string::npos : hash - question - 1);
}

// Splits the query at '&' and each piece at its first '='. For "x?a=1&b=2=3&c&a=4" the result is a
// -> "4" and b -> "2=3": a later duplicate replaces the earlier value, further '=' signs stay in
// the value, and "c" is dropped because it has no '='.
std::map<std::string, std::string> parametersOfURL(const std::string& link) {
  std::map<std::string, std::string> out;
  auto query = queryText(link);
  if (!query) return out;
  size_t start = 0;
  // The bound is `<=` because start may equal the size after a trailing '&'; substr() accepts that
  // position and yields an empty piece. The last piece sets end to the size, so start becomes size
  // + 1 and the loop ends.
  while (start <= query->size()) {
    size_t end = query->find('&', start);
    if (end == std::string::npos) end = query->size();
    std::string piece = query->substr(start, end - start);
    // Moves on before the `continue` statements below; if this came after them, a skipped piece
    // would be read again for ever.
    start = end + 1;
    auto eq = piece.find('=');
    if (eq == std::string::npos) continue;
    // Decoding comes after the split, so an encoded "%26" or "%3D" inside a name or value is not
    // taken for a separator. A piece whose name or value cannot be decoded is left out, and the
    // rest of the link is still read.
    auto name = os::Strings::percentDecode(piece.substr(0, eq));
    auto value = os::Strings::percentDecode(piece.substr(eq + 1));
    if (!name || !value) continue;
    out[*name] = *value;
  }
  return out;
}

}  // namespace

// ---- settings and helpers -----------------------------------------------------------

std::string FIRAuth::continueURI() {
  // The returned string is copied while the lock is still held, because the return value is built
  // before the guard is destroyed. The caller therefore owns its copy, and a later
  // setContinueURI() does not change it.
  std::lock_guard lock(continueURIMutex());
  return continueURISetting();
}

// Process-wide, not per instance. fetchForEmail() reads the setting when its block runs on the
// work queue, so a change made shortly after a fetch was requested can still affect that fetch.
void FIRAuth::setContinueURI(const std::string& uri) {
  std::lock_guard lock(continueURIMutex());
  continueURISetting() = uri;
}

std::map<std::string, std::string> FIRAuth::queryParametersOfLink(const std::string& link) {
  auto parameters = parametersOfURL(link);
  if (!parameters.empty()) return parameters;
  auto query = queryText(link);
  if (!query || query->empty()) return {};
  return parametersOfURL(*query);
}

// Needs both an "oobCode" parameter and a "mode" that is exactly "signIn", with case significant.
// "x?mode=signIn&oobCode=abc" passes, while "x?mode=resetPassword&oobCode=abc" and "x?mode=signIn"
// do not. The presence of "oobCode" is tested, not its value.
bool FIRAuth::isSignInWithEmailLink(const std::string& link) {
  if (link.empty()) return false;
  auto parameters = queryParametersOfLink(link);
  auto mode = parameters.find("mode");
  return parameters.count("oobCode") && mode != parameters.end() && mode->second == "signIn";
}

// Raises, so it has to run on the caller's thread before anything is queued. A null credential
// passes, since the cast of null gives null; internalSignInAndRetrieveDataWithCredential() answers
// that case with an error instead. E-mail credentials without a link and other kinds of credential
// pass as well.
void FIRAuth::checkCredentialForSignIn(const FIRAuthCredentialPtr& credential) {
  auto email = std::dynamic_pointer_cast<const FIREmailPasswordAuthCredential>(credential);
  if (email && !email->link().empty() && !isSignInWithEmailLink(email->link())) {
    FIRAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(kInvalidEmailLinkReason);
  }
}

// ---- decorators -------------------------------------------------------------------

FIRAuthDataResultCallback FIRAuth::signInFlowAuthDataResultCallbackByDecoratingCallback(
    FIRAuthDataResultCallback callback) {
  // The decorated callback holds the instance weakly, so keeping the callback around does not keep
  // the instance alive. If the instance is gone when the answer arrives, there is nowhere to
  // install the user and the caller gets an internal error.
  std::weak_ptr<FIRAuth> weak = weak_from_this();
  return [weak, callback](std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr error) {
    // The inner callback is copied into the block for the main queue, so it outlives this lambda.
    // Every way out of the decorated callback goes through here, which is what puts the caller's
    // completion on the main queue.
    auto answer = [callback](std::shared_ptr<FIRAuthDataResult> r, os::ErrorPtr e) {
      onMain(bool(callback), [callback, r, e] { callback(r, e); });
    };
    if (error) return answer(nullptr, error);
    auto self = weak.lock();
    // Steps of the sign-in can report neither a result nor an error, for example when they pass on
    // a null user with a null error. This turns that case into an internal error, so the caller
    // does not receive two nulls.
    if (!self || !result) {
      return answer(nullptr, FIRAuthErrorUtils::errorWithCode(FIRAuthErrorCodeInternalError));
    }
    os::ErrorPtr saveError;
    // The user becomes the current one before the completion is queued, so the completion runs
    // after the change. It also happens when the caller gave no completion. If this step fails,
    // the caller gets the error and no result, although the server accepted the sign-in.
    if (!self->updateCurrentUser(result->user(), false, true, &saveError)) {
      return answer(nullptr, saveError);
    }
    answer(result, nullptr);
  };
}

// The counterpart of the decorator above for callbacks that take a bare user: an error is passed
// on as it is, otherwise the user is installed first and the answer then goes out on the main
// queue.
FIRAuthResultCallback FIRAuth::signInFlowAuthResultCallbackByDecoratingCallback(
    FIRAuthResultCallback callback) {
  std::weak_ptr<FIRAuth> weak = weak_from_this();
  return [weak, callback](FIRUserPtr user, os::ErrorPtr error) {
    auto answer = [callback](FIRUserPtr u, os::ErrorPtr e) {
      onMain(bool(callback), [callback, u, e] { callback(u, e); });
    };
    if (error) return answer(nullptr, error);
    auto self = weak.lock();
    if (!self)
      return answer(nullptr, FIRAuthErrorUtils::errorWithCode(FIRAuthErrorCodeInternalError));
    os::ErrorPtr saveError;
    if (!self->updateCurrentUser(user, false, true, &saveError)) return answer(nullptr, saveError);
    answer(user, nullptr);
  };
}

// The common last step of the sign-in operations here: it turns the tokens of a server answer into
// a user object. It does not make that user current; this is left to the callback chain, which
// ends in a decorated callback for the public operations. `anonymous` is true just for
// signInAnonymouslyWithCompletion().
void FIRAuth::completeSignInWithAccessToken(const std::string& accessToken,
                                            std::optional<os::Date> accessTokenExpirationDate,
                                            const std::string& refreshToken, bool anonymous,
                                            FIRAuthResultCallback callback) {
  FIRUser::retrieveUserWithAuth(shared_from_this(), accessToken, accessTokenExpirationDate,
                                refreshToken, anonymous, std::move(callback));
}

// ---- the credential road -------------------------------------------------------------

void FIRAuth::internalSignInAndRetrieveDataWithCredential(FIRAuthCredentialPtr credential,
                                                          bool isReauthentication,
                                                          FIRAuthDataResultCallback callback) {
  // Picks the server request by the concrete type of the credential; what matches none of the
  // three types below goes out as a verify-assertion request. Answers go straight to `callback` on
  // whatever queue they arrive, and no user is installed here, so callers pass a decorated
  // callback when they want both handled. isReauthentication affects the phone and the
  // verify-assertion branches; the e-mail and Game Center branches do not look at it.
  if (!credential) {
    return callback(nullptr, FIRAuthErrorUtils::invalidCredentialErrorWithMessage(
                                 "The credential is missing."));
  }
  auto self = shared_from_this();
  if (auto email = std::dynamic_pointer_cast<const FIREmailPasswordAuthCredential>(credential)) {
    // A link that is not empty decides for the e-mail link request, and the password is then not
    // looked at.
    if (!email->link().empty()) {
      return internalSignInAndRetrieveDataWithEmailLink(email->email(), email->link(), callback);
    }
    return signInWithEmailPasswordCallback(
        email->email(), email->password(), [callback](FIRUserPtr user, os::ErrorPtr error) {
          if (error) return callback(nullptr, error);
          // The last argument is isNewUser: checking a password signs in to an existing account,
          // so it is a constant here, while the link, Game Center and phone branches take it from
          // the server's answer.
          callback(std::make_shared<FIRAuthDataResult>(
                       user, std::make_shared<FIRAdditionalUserInfo>(
                                 FIREmailAuthProviderID, std::nullopt, std::nullopt, false)),
                   nullptr);
        });
  }
  if (auto gameCenter = std::dynamic_pointer_cast<const FIRGameCenterAuthCredential>(credential)) {
    return signInAndRetrieveDataWithGameCenterCredential(gameCenter, callback);
  }
  if (auto phone = std::dynamic_pointer_cast<const FIRPhoneAuthCredential>(credential)) {
    return signInWithPhoneCredential(
        phone, isReauthentication ? FIRAuthOperationTypeReauth : FIRAuthOperationTypeSignUpOrSignIn,
        callback);
  }
  auto request =
      std::make_shared<FIRVerifyAssertionRequest>(credential->provider(), requestConfiguration_);
  // Signing in may create an account for an unknown identity, but a reauthentication must match
  // one that exists, so it sends autoCreate as false. The value is set before the credential adds
  // its own fields to the same request in the next step.
  request->autoCreate = !isReauthentication;
  credential->prepareVerifyAssertionRequest(*request);
  FIRAuthBackend::verifyAssertion(request, [self, callback](
                                               std::shared_ptr<FIRVerifyAssertionResponse> response,
                                               os::ErrorPtr error) {
    if (error) return callback(nullptr, error);
    // An answer without an error can still be a refusal: the e-mail address belongs to an account
    // that uses another credential. The error carries the address and a credential built from this
    // answer, so the caller can sign in the other way and link it afterwards. This must be tested
    // before the tokens are used.
    if (response->needConfirmation()) {
      return callback(
          nullptr,
          FIRAuthErrorUtils::accountExistsWithDifferentCredentialErrorWithEmail(
              response->email(), FIROAuthCredential::initWithVerifyAssertionResponse(*response)));
    }
    // The provider identifier is required of a successful answer; without it no user is retrieved,
    // and the error carries an empty dictionary as the response.
    if (response->providerID().empty()) {
      return callback(nullptr, FIRAuthErrorUtils::unexpectedResponseWithDeserializedResponse(
                                   os::Value(os::Dictionary{})));
    }
    self->completeSignInWithAccessToken(
        response->IDToken(), response->approximateExpirationDate(), response->refreshToken(), false,
        [response, callback](FIRUserPtr user, os::ErrorPtr error) {
          // Tests the user and not the error, and hands the error on in both cases. Should both be
          // null, the decorator's check for a missing result supplies an error.
          if (!user) return callback(nullptr, error);
          callback(std::make_shared<FIRAuthDataResult>(
                       user, FIRAdditionalUserInfo::userInfoWithVerifyAssertionResponse(*response),
                       FIROAuthCredential::initWithVerifyAssertionResponse(*response)),
                   error);
        });
  });
}

// The variant for callers that want the user alone. It runs as a sign-in, not a reauthentication,
// and drops the additional user info and the credential of the result.
void FIRAuth::internalSignInWithCredential(FIRAuthCredentialPtr credential,
                                           FIRAuthResultCallback callback) {
  internalSignInAndRetrieveDataWithCredential(
      std::move(credential), false,
      [callback](std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr error) {
        callback(result ? result->user() : nullptr, error);
      });
}

void FIRAuth::signInWithEmailPasswordCallback(const std::string& email, const std::string& password,
                                              FIRAuthResultCallback callback) {
  auto request = std::make_shared<FIRVerifyPasswordRequest>(email, password, requestConfiguration_);
  // value_or() makes a missing password and an empty one the same case. It is answered as a wrong
  // password without asking the server, and before `callback` is tied to any request.
  if (request->password.value_or("").empty()) {
    return callback(nullptr, FIRAuthErrorUtils::wrongPasswordErrorWithMessage(""));
  }
  auto self = shared_from_this();
  FIRAuthBackend::verifyPassword(request, [self, callback](
                                              std::shared_ptr<FIRVerifyPasswordResponse> response,
                                              os::ErrorPtr error) {
    if (error) return callback(nullptr, error);
    self->completeSignInWithAccessToken(response->IDToken(), response->approximateExpirationDate(),
                                        response->refreshToken(), false, callback);
  });
}

void FIRAuth::internalSignInAndRetrieveDataWithEmailLink(const std::string& email,
                                                         const std::string& link,
                                                         FIRAuthDataResultCallback callback) {
  // The public entries refuse such a link on the caller's thread; a link
  // reaching here anyway is answered, never raised on the work queue.
  if (!isSignInWithEmailLink(link)) {
    return callback(nullptr, FIRAuthErrorUtils::invalidActionCodeErrorWithMessage(
                                 "The link is not an e-mail sign-in link."));
  }
  // The check above guarantees that "oobCode" is present, so operator[] finds it and does not
  // insert an empty entry. The map is a local copy, which is why the non-const operator can be
  // used.
  auto parameters = queryParametersOfLink(link);
  auto request = std::make_shared<FIREmailLinkSignInRequest>(email, parameters["oobCode"],
                                                             requestConfiguration_);
  auto self = shared_from_this();
  FIRAuthBackend::emailLinkSignin(request, [self, callback](
                                               std::shared_ptr<FIREmailLinkSignInResponse> response,
                                               os::ErrorPtr error) {
    if (error) return callback(nullptr, error);
    // Taken out now because the next callback captures this flag and not the response, which need
    // not live until the user has been retrieved.
    bool isNewUser = response->isNewUser();
    self->completeSignInWithAccessToken(
        response->IDToken(), response->approximateExpirationDate(), response->refreshToken(), false,
        [callback, isNewUser](FIRUserPtr user, os::ErrorPtr error) {
          if (error || !user) return callback(nullptr, error);
          callback(std::make_shared<FIRAuthDataResult>(
                       user, std::make_shared<FIRAdditionalUserInfo>(
                                 FIREmailAuthProviderID, std::nullopt, std::nullopt, isNewUser)),
                   nullptr);
        });
  });
}

void FIRAuth::signInAndRetrieveDataWithGameCenterCredential(
    std::shared_ptr<const FIRGameCenterAuthCredential> c, FIRAuthDataResultCallback callback) {
  auto request = std::make_shared<FIRSignInWithGameCenterRequest>(
      c->playerID(), c->publicKeyURL(), c->signature(), c->salt(), c->timestamp(), c->displayName(),
      requestConfiguration_);
  // The server's answer comes later, so the request's callback holds a strong reference to the
  // instance; without it, `self` could be gone when the tokens arrive.
  auto self = shared_from_this();
  FIRAuthBackend::signInWithGameCenter(
      request, [self, callback](std::shared_ptr<FIRSignInWithGameCenterResponse> response,
                                os::ErrorPtr error) {
        if (error) return callback(nullptr, error);
        bool isNewUser = response->isNewUser();
        self->completeSignInWithAccessToken(
            response->IDToken(), response->approximateExpirationDate(), response->refreshToken(),
            false, [callback, isNewUser](FIRUserPtr user, os::ErrorPtr error) {
              if (!user) return callback(nullptr, error);
              callback(std::make_shared<FIRAuthDataResult>(
                           user,
                           std::make_shared<FIRAdditionalUserInfo>(
                               FIRGameCenterAuthProviderID, std::nullopt, std::nullopt, isNewUser)),
                       error);
            });
      });
}

void FIRAuth::signInWithPhoneCredential(std::shared_ptr<const FIRPhoneAuthCredential> c,
                                        int operation, FIRAuthDataResultCallback callback) {
  // The operation arrives as an int and the cast does not check it, so callers must pass a
  // FIRAuthOperationType value, as internalSignInAndRetrieveDataWithCredential() does.
  auto type = static_cast<FIRAuthOperationType>(operation);
  std::shared_ptr<FIRVerifyPhoneNumberRequest> request;
  // A temporary proof counts only together with its phone number, and this pair wins over a
  // verification ID. With a proof but no number, the choice falls through: an ID with a code is
  // used, an ID without a code gives the missing-code error, and no ID gives the missing-ID error.
  // The last two are answered without a request to the server.
  if (!c->temporaryProof().empty() && !c->phoneNumber().empty()) {
    request = FIRVerifyPhoneNumberRequest::initWithTemporaryProof(
        c->temporaryProof(), c->phoneNumber(), type, requestConfiguration_);
  } else if (!c->verificationID().empty()) {
    if (c->verificationCode().empty()) {
      return callback(nullptr, FIRAuthErrorUtils::missingVerificationCodeErrorWithMessage(""));
    }
    request = FIRVerifyPhoneNumberRequest::initWithVerificationID(
        c->verificationID(), c->verificationCode(), type, requestConfiguration_);
  } else {
    return callback(nullptr, FIRAuthErrorUtils::missingVerificationIDErrorWithMessage(""));
  }
  auto self = shared_from_this();
  FIRAuthBackend::verifyPhoneNumber(
      request,
      [self, callback](std::shared_ptr<FIRVerifyPhoneNumberResponse> response, os::ErrorPtr error) {
        if (error) return callback(nullptr, error);
        bool isNewUser = response->isNewUser();
        self->completeSignInWithAccessToken(
            response->IDToken(), response->approximateExpirationDate(), response->refreshToken(),
            false, [callback, isNewUser](FIRUserPtr user, os::ErrorPtr error) {
              if (!user) return callback(nullptr, error);
              callback(
                  std::make_shared<FIRAuthDataResult>(
                      user, std::make_shared<FIRAdditionalUserInfo>(
                                FIRPhoneAuthProviderID, std::nullopt, std::nullopt, isNewUser)),
                  error);
            });
      });
}

// ---- public sign-in operations ----------------------------------------------------------

void FIRAuth::signInWithEmailPassword(const std::string& email, const std::string& password,
                                      FIRAuthDataResultCallback completion) {
  // Wrapping the address and password in a credential sends this call along the same path as
  // signInWithCredential(), so the checks, the queue change and the installing of the user exist
  // once.
  signInAndRetrieveDataWithCredential(
      FIREmailPasswordAuthCredential::initWithEmailPassword(email, password),
      std::move(completion));
}

// An unsuitable link raises an exception from this call, on the caller's thread, and the
// completion is then not called.
void FIRAuth::signInWithEmailLink(const std::string& email, const std::string& link,
                                  FIRAuthDataResultCallback completion) {
  signInAndRetrieveDataWithCredential(
      FIREmailPasswordAuthCredential::initWithEmailLink(email, link), std::move(completion));
}

void FIRAuth::signInWithCredential(FIRAuthCredentialPtr credential,
                                   FIRAuthDataResultCallback completion) {
  signInAndRetrieveDataWithCredential(std::move(credential), std::move(completion));
}

void FIRAuth::signInAndRetrieveDataWithCredential(FIRAuthCredentialPtr credential,
                                                  FIRAuthDataResultCallback completion) {
  // Must stay ahead of the async call: inside the block the exception would be thrown on the work
  // queue, where the caller cannot catch it.
  checkCredentialForSignIn(credential);
  auto self = shared_from_this();
  // The block owns copies of the credential and the completion and a strong reference to the
  // instance, so the caller may let go of all three as soon as this call returns.
  FIRAuthGlobalWorkQueue()->async([self, credential, completion] {
    self->internalSignInAndRetrieveDataWithCredential(
        credential, false, self->signInFlowAuthDataResultCallbackByDecoratingCallback(completion));
  });
}

void FIRAuth::signInWithProvider(std::shared_ptr<FIRFederatedAuthProvider> provider,
                                 std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                 FIRAuthDataResultCallback completion) {
  auto self = shared_from_this();
  auto decorated = signInFlowAuthDataResultCallbackByDecoratingCallback(completion);
  if (!provider) {
    // Even this immediate failure goes through the work queue and then the main queue, so the
    // completion does not run inside the call to signInWithProvider().
    FIRAuthGlobalWorkQueue()->async([decorated] {
      decorated(nullptr, FIRAuthErrorUtils::invalidProviderIDErrorWithMessage(""));
    });
    return;
  }
  // The callback holds `self` strongly, so the instance lives on while the user is busy with the
  // provider's interface. The decorated callback alone would not ensure that, since it holds the
  // instance weakly.
  provider->getCredentialWithUIDelegate(
      UIDelegate, [self, decorated](FIRAuthCredentialPtr credential, os::ErrorPtr error) {
        // The provider answers on the main queue; the road goes on from the
        // work queue, where every state change runs.
        FIRAuthGlobalWorkQueue()->async([self, decorated, credential, error] {
          // A missing credential counts as a failure even when the provider reports no error. In
          // that case an internal error is made up, so that the caller does not get an answer
          // without a reason.
          if (error || !credential) {
            return decorated(
                nullptr,
                error ? error : FIRAuthErrorUtils::errorWithCode(FIRAuthErrorCodeInternalError));
          }
          self->internalSignInAndRetrieveDataWithCredential(credential, false, decorated);
        });
      });
}

void FIRAuth::signInAnonymouslyWithCompletion(FIRAuthDataResultCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, completion] {
    auto decorated = self->signInFlowAuthDataResultCallbackByDecoratingCallback(completion);
    // Asking again while an anonymous user is signed in gives back that same user instead of
    // creating another account. No request is sent, and the result has no additional user info.
    // currentUser_ is read inside the block because state changes run on the work queue. A
    // signed-in user who is not anonymous does not stop the sign-up below.
    if (self->currentUser_ && self->currentUser_->isAnonymous()) {
      return decorated(std::make_shared<FIRAuthDataResult>(self->currentUser_, nullptr), nullptr);
    }
    // Uses the same request class as createUserWithEmail(), but without an address or password.
    auto request = std::make_shared<FIRSignUpNewUserRequest>(
        std::nullopt, std::nullopt, std::nullopt, self->requestConfiguration_);
    FIRAuthBackend::signUpNewUser(
        request,
        [self, decorated](std::shared_ptr<FIRSignUpNewUserResponse> response, os::ErrorPtr error) {
          if (error) return decorated(nullptr, error);
          self->completeSignInWithAccessToken(
              response->IDToken(), response->approximateExpirationDate(), response->refreshToken(),
              true, [decorated](FIRUserPtr user, os::ErrorPtr error) {
                if (error || !user) return decorated(nullptr, error);
                decorated(std::make_shared<FIRAuthDataResult>(
                              user, std::make_shared<FIRAdditionalUserInfo>(
                                        FIREmailAuthProviderID, std::nullopt, std::nullopt, true)),
                          nullptr);
              });
        });
  });
}

void FIRAuth::signInWithCustomToken(const std::string& token,
                                    FIRAuthDataResultCallback completion) {
  // The token goes to the server as given; it is not examined here, so an unusable one comes back
  // as the error of the request.
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, token, completion] {
    auto decorated = self->signInFlowAuthDataResultCallbackByDecoratingCallback(completion);
    auto request =
        std::make_shared<FIRVerifyCustomTokenRequest>(token, self->requestConfiguration_);
    FIRAuthBackend::verifyCustomToken(
        request, [self, decorated](std::shared_ptr<FIRVerifyCustomTokenResponse> response,
                                   os::ErrorPtr error) {
          if (error) return decorated(nullptr, error);
          // A custom token can belong to an existing or a new account, so the flag comes from the
          // answer. The additional user info below names no provider.
          bool isNewUser = response->isNewUser();
          self->completeSignInWithAccessToken(
              response->IDToken(), response->approximateExpirationDate(), response->refreshToken(),
              false, [decorated, isNewUser](FIRUserPtr user, os::ErrorPtr error) {
                if (error || !user) return decorated(nullptr, error);
                decorated(std::make_shared<FIRAuthDataResult>(
                              user, std::make_shared<FIRAdditionalUserInfo>(
                                        std::nullopt, std::nullopt, std::nullopt, isNewUser)),
                          nullptr);
              });
        });
  });
}

void FIRAuth::createUserWithEmail(const std::string& email, const std::string& password,
                                  FIRAuthDataResultCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, email, password, completion] {
    auto decorated = self->signInFlowAuthDataResultCallbackByDecoratingCallback(completion);
    auto request = std::make_shared<FIRSignUpNewUserRequest>(email, password, std::nullopt,
                                                             self->requestConfiguration_);
    // The password is tested before the address, so with both empty the caller gets the
    // weak-password error and not the missing-e-mail one. Both tests end the call before a request
    // is sent, and a missing value counts as an empty one.
    if (request->password.value_or("").empty()) {
      return decorated(nullptr, FIRAuthErrorUtils::weakPasswordErrorWithServerResponseReason(
                                    "Missing Password"));
    }
    if (request->email.value_or("").empty()) {
      return decorated(nullptr, FIRAuthErrorUtils::missingEmailErrorWithMessage(""));
    }
    FIRAuthBackend::signUpNewUser(
        request,
        [self, decorated](std::shared_ptr<FIRSignUpNewUserResponse> response, os::ErrorPtr error) {
          // Past this point the server has created the account, which is why the result below says
          // isNewUser without asking the response.
          if (error) return decorated(nullptr, error);
          self->completeSignInWithAccessToken(
              response->IDToken(), response->approximateExpirationDate(), response->refreshToken(),
              false, [decorated](FIRUserPtr user, os::ErrorPtr error) {
                if (error || !user) return decorated(nullptr, error);
                decorated(std::make_shared<FIRAuthDataResult>(
                              user, std::make_shared<FIRAdditionalUserInfo>(
                                        FIREmailAuthProviderID, std::nullopt, std::nullopt, true)),
                          nullptr);
              });
        });
  });
}

// ---- account flows ---------------------------------------------------------------------

namespace {

// The texts of an answer's list, or nothing when it has none.
std::optional<std::vector<std::string>> answerTexts(const std::optional<os::Array>& list) {
  // Keeps "no list" apart from "an empty list": the first gives nullopt, the second an empty
  // vector. The texts are copied, so the result does not depend on the response it came from.
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *list) out.push_back(item.asString());
  return out;
}

}  // namespace

// Both questions are one create-auth-URI request; `pick` takes the answer's
// list the caller asked for.
static void fetchForEmail(
    const std::shared_ptr<FIRAuth>& self, const std::string& email,
    std::function<const std::optional<os::Array>&(const FIRCreateAuthURIResponse&)> pick,
    FIRProviderQueryCallback completion) {
  // Changes no sign-in state, so it needs no decorator and sends its answer to the main queue
  // itself. The captured `self` provides the configuration when the block runs, so a language code
  // set before then is used.
  FIRAuthGlobalWorkQueue()->async([self, email, pick, completion] {
    auto request = std::make_shared<FIRCreateAuthURIRequest>(email, FIRAuth::continueURI(),
                                                             self->requestConfiguration());
    FIRAuthBackend::createAuthURI(
        request,
        [pick, completion](std::shared_ptr<FIRCreateAuthURIResponse> response, os::ErrorPtr error) {
          // `pick` returns a reference into the response, which answerTexts() copies before the
          // response can go away; the main-queue block then captures the copy. On a failure
          // without a response the list is nullopt and the error is handed on.
          auto list = response ? answerTexts(pick(*response)) : std::nullopt;
          onMain(bool(completion), [completion, list, error] { completion(list, error); });
        });
  });
}

void FIRAuth::fetchProvidersForEmail(const std::string& email,
                                     FIRProviderQueryCallback completion) {
  // The return type of the lambda has to be spelled out. Left to deduction it would return the
  // optional by value, and `pick`, which returns a const reference, would then refer to a
  // temporary that is already gone. The same holds for fetchSignInMethodsForEmail().
  fetchForEmail(
      shared_from_this(), email,
      [](const FIRCreateAuthURIResponse& r) -> const std::optional<os::Array>& {
        return r.allProviders();
      },
      std::move(completion));
}

void FIRAuth::fetchSignInMethodsForEmail(const std::string& email,
                                         FIRSignInMethodQueryCallback completion) {
  fetchForEmail(
      shared_from_this(), email,
      [](const FIRCreateAuthURIResponse& r) -> const std::optional<os::Array>& {
        return r.signinMethods();
      },
      std::move(completion));
}

void FIRAuth::confirmPasswordResetWithCode(const std::string& code, const std::string& newPassword,
                                           FIRConfirmPasswordResetCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, code, newPassword, completion] {
    auto request =
        std::make_shared<FIRResetPasswordRequest>(code, newPassword, self->requestConfiguration_);
    // The content of the answer is not used: a null error is all the caller learns of a success.
    FIRAuthBackend::resetPassword(
        request, [completion](std::shared_ptr<FIRResetPasswordResponse>, os::ErrorPtr error) {
          onMain(bool(completion), [completion, error] { completion(error); });
        });
  });
}

void FIRAuth::checkActionCode(const std::string& code, FIRCheckActionCodeCallBack completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, code, completion] {
    // The same request as in confirmPasswordResetWithCode(), but with nullopt for the new
    // password, so it asks about the code instead of setting a password.
    auto request =
        std::make_shared<FIRResetPasswordRequest>(code, std::nullopt, self->requestConfiguration_);
    FIRAuthBackend::resetPassword(
        request,
        [completion](std::shared_ptr<FIRResetPasswordResponse> response, os::ErrorPtr error) {
          std::shared_ptr<FIRActionCodeInfo> info;
          // The response is read only when there is no error. It follows that `info` is set
          // exactly when `error` is null, and verifyPasswordResetCode() relies on this when it
          // uses `info` without a test.
          if (!error) {
            // The response gives plain strings, where empty stands for absent. This turns "" into
            // nullopt, so the info object does not hold an empty address as if it were a real one.
            auto orNothing = [](const std::string& s) {
              return s.empty() ? std::nullopt : std::optional<std::string>(s);
            };
            info = std::make_shared<FIRActionCodeInfo>(
                FIRActionCodeInfo::actionCodeOperationForRequestType(response->requestType()),
                orNothing(response->email()), orNothing(response->verifiedEmail()));
          }
          onMain(bool(completion), [completion, info, error] { completion(info, error); });
        });
  });
}

void FIRAuth::verifyPasswordResetCode(const std::string& code,
                                      FIRVerifyPasswordResetCodeCallback completion) {
  // checkActionCode() already answers on the main queue, so the completion is called directly
  // here. The lambda passed in is never empty, so checkActionCode() cannot see a missing
  // completion, and the test has to be made inside.
  checkActionCode(code, [completion](std::shared_ptr<FIRActionCodeInfo> info, os::ErrorPtr error) {
    if (!completion) return;
    if (error) return completion(std::nullopt, error);
    completion(info->dataForKey(FIRActionCodeEmailKey), nullptr);
  });
}

void FIRAuth::applyActionCode(const std::string& code, FIRApplyActionCodeCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, code, completion] {
    // The code is the one field filled in here; no user or token of this instance is added, so the
    // call does not depend on anyone being signed in.
    auto request = std::make_shared<FIRSetAccountInfoRequest>(self->requestConfiguration_);
    request->OOBCode = code;
    FIRAuthBackend::setAccountInfo(
        request, [completion](std::shared_ptr<FIRSetAccountInfoResponse>, os::ErrorPtr error) {
          onMain(bool(completion), [completion, error] { completion(error); });
        });
  });
}

void FIRAuth::sendPasswordResetWithEmail(const std::optional<std::string>& email,
                                         FIRSendPasswordResetCallback completion) {
  sendPasswordResetWithEmail(email, nullptr, std::move(completion));
}

void FIRAuth::sendPasswordResetWithEmail(
    const std::optional<std::string>& email,
    std::shared_ptr<const FIRActionCodeSettings> actionCodeSettings,
    FIRSendPasswordResetCallback completion) {
  // Misuse is refused on the caller's thread, never on the work queue.
  if (!email) FIRAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(kNilEmailReason);
  // The address can be dereferenced because a missing one was refused above. An empty string is
  // not refused there; it goes on into the request.
  sendPasswordResetWithNullableActionCodeSettings(std::move(actionCodeSettings), *email,
                                                  std::move(completion));
}

void FIRAuth::sendPasswordResetWithNullableActionCodeSettings(
    std::shared_ptr<const FIRActionCodeSettings> settings, const std::string& email,
    FIRSendPasswordResetCallback completion) {
  // The settings may be null, as they are in the two-argument sendPasswordResetWithEmail(). The
  // block keeps the shared pointer, so the raw pointer from get() stays valid while the request is
  // built from it.
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, settings, email, completion] {
    auto request = FIRGetOOBConfirmationCodeRequest::passwordResetRequestWithEmail(
        email, settings.get(), self->requestConfiguration_);
    FIRAuthBackend::getOOBConfirmationCode(
        request,
        [completion](std::shared_ptr<FIRGetOOBConfirmationCodeResponse>, os::ErrorPtr error) {
          onMain(bool(completion), [completion, error] { completion(error); });
        });
  });
}

void FIRAuth::sendSignInLinkToEmail(const std::optional<std::string>& email,
                                    std::shared_ptr<const FIRActionCodeSettings> actionCodeSettings,
                                    FIRSendSignInLinkToEmailCallback completion) {
  if (!email) FIRAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(kNilEmailReason);
  // Unlike a password reset, a sign-in link cannot go without settings: null settings are refused
  // with the same message as settings that have handleCodeInApp off. The null test must come
  // first, as the second half dereferences the pointer.
  if (!actionCodeSettings || !actionCodeSettings->handleCodeInApp()) {
    FIRAuthExceptionUtils::raiseInvalidParameterExceptionWithReason(kHandleCodeInAppReason);
  }
  auto self = shared_from_this();
  // Copied out of the optional, which is a reference to the caller's object, so the block owns a
  // plain string after this call has returned.
  std::string address = *email;
  FIRAuthGlobalWorkQueue()->async([self, address, actionCodeSettings, completion] {
    auto request = FIRGetOOBConfirmationCodeRequest::signInWithEmailLinkRequest(
        address, actionCodeSettings.get(), self->requestConfiguration_);
    FIRAuthBackend::getOOBConfirmationCode(
        request,
        [completion](std::shared_ptr<FIRGetOOBConfirmationCodeResponse>, os::ErrorPtr error) {
          onMain(bool(completion), [completion, error] { completion(error); });
        });
  });
}

void FIRAuth::updateCurrentUser(FIRUserPtr user, FIRUserUpdateCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, user, completion] {
    auto answer = [completion](os::ErrorPtr error) {
      onMain(bool(completion), [completion, error] { completion(error); });
    };
    if (!user) return answer(FIRAuthErrorUtils::nullUserErrorWithMessage(""));
    // Shared by both ways below. The call inside has four arguments and so reaches the other
    // overload, the one that reports through `error`, not this function again. The lambda captures
    // `self`, `user` and `answer` by value, so it stays valid when it is queued after the reload.
    auto install = [self, user, answer] {
      os::ErrorPtr error;
      self->updateCurrentUser(user, true, true, &error);
      answer(error);
    };
    auto userConfiguration = user->requestConfiguration();
    // The user can be installed directly if it already carries this instance's API key. With
    // another key, or with no configuration at all, it has to be reloaded first under the
    // configuration of this instance.
    if (userConfiguration && userConfiguration->APIKey() == self->requestConfiguration_->APIKey()) {
      // The user now belongs to this instance: its token renewals are saved
      // here and a forced sign-out reaches this instance.
      user->setAuth(self);
      return install();
    }
    // Both are replaced before the reload, so that the reload is made with this instance's API key
    // and shows whether the user exists there.
    user->setRequestConfiguration(self->requestConfiguration_);
    user->setAuth(self);
    // The reload answers on the main queue; installing goes back to the work
    // queue.
    user->reloadWithCompletion([install, answer](os::ErrorPtr error) {
      // When the reload fails, nothing is installed and the current user stays as it was.
      if (error) return answer(error);
      FIRAuthGlobalWorkQueue()->async(install);
    });
  });
}
