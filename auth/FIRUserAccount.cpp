// FIRUser: the account operations of the signed-in user: account updates,
// e-mail verification, linking and unlinking sign-in methods,
// reauthentication and deletion.
#include "auth/FIRAuth.h"
#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRAuthProviderIDs.h"
#include "auth/FIRDeleteAccountRequest.h"
#include "auth/FIREmailPasswordAuthCredential.h"
#include "auth/FIRGameCenterAuthCredential.h"
#include "auth/FIRGetAccountInfoRequest.h"
#include "auth/FIRGetOOBConfirmationCodeRequest.h"
#include "auth/FIRGetOOBConfirmationCodeResponse.h"
#include "auth/FIRPhoneAuthCredential.h"
#include "auth/FIRSetAccountInfoRequest.h"
#include "auth/FIRSetAccountInfoResponse.h"
#include "auth/FIRSignInWithGameCenterRequest.h"
#include "auth/FIRSignInWithGameCenterResponse.h"
#include "auth/FIRUser.h"
#include "auth/FIRUserProfileChangeRequest.h"
#include "auth/FIRVerifyAssertionRequest.h"
#include "auth/FIRVerifyAssertionResponse.h"
#include "auth/FIRVerifyPhoneNumberRequest.h"
#include "auth/FIRVerifyPhoneNumberResponse.h"

namespace {

// The auth_ link is weak, so auth() yields null once the FIRAuth is gone or before one was set.
// The live FIRAuth's configuration wins, and the user's own stored one is the fallback that lets a
// detached user still build requests.
FIRAuthRequestConfigurationPtr accountConfigurationOf(const FIRUser& user) {
  if (auto auth = user.auth()) return auth->requestConfiguration();
  return user.requestConfiguration();
}

// The token service of an answer that carries a whole token pair; nullptr
// otherwise (the current tokens then stay).
template <class Response>
FIRSecureTokenServicePtr tokenServiceOf(const Response& response,
                                        const FIRAuthRequestConfigurationPtr& configuration) {
  // Both halves are required. An answer with an ID token but an empty refresh token gives nullptr,
  // and the callers then leave tokenService_ as it is.
  if (response.IDToken().empty() || response.refreshToken().empty()) return nullptr;
  return std::make_shared<FIRSecureTokenService>(configuration, response.IDToken(),
                                                 response.approximateExpirationDate(),
                                                 response.refreshToken());
}

// Calls `completion` with the error on the main queue, when there is one.
void answerOnMain(const std::function<void(os::ErrorPtr)>& completion, os::ErrorPtr error) {
  // The lambda copies completion and error, because the caller's frame is gone by the time the
  // main queue runs it.
  if (completion) os::dispatch::asyncMain([completion, error] { completion(error); });
}

}  // namespace

// ---- the update transaction ----------------------------------------------------------

void FIRUser::executeUserUpdateWithChanges(FIRUserUpdateChanges changes,
                                           std::function<void(os::ErrorPtr)> callback) {
  // The shared pointer is captured by each nested callback, so the user outlives the whole chain
  // of requests even if its other owners drop it meanwhile.
  auto self = shared_from_this();
  // The task spans the refresh, the token fetch, the update request and the token replacement. The
  // next queued task waits until complete() is called, so no other queued change slips in between
  // reading the account and writing it.
  taskQueue_->enqueueTask([self, changes, callback](FIRAuthSerialTaskCompletionBlock complete) {
    // Each way out of the task must go through finish exactly once; a path that skipped it would
    // leave complete() uncalled and stall this user's later queued changes. The queue slot is
    // given back before the callback runs.
    auto finish = [complete, callback](os::ErrorPtr error) {
      complete();
      callback(error);
    };
    // This refresh gives the change step current account data. The code below dereferences user as
    // soon as error is null, so it relies on the getter delivering a user whenever it reports no
    // error.
    self->getAccountInfoRefreshingCache([self, changes, finish](
                                            std::optional<FIRGetAccountInfoResponseUser> user,
                                            os::ErrorPtr error) {
      if (error) return finish(error);
      self->internalGetTokenWithCallback([self, changes, finish, user](
                                             const std::optional<std::string>& token,
                                             const os::ErrorPtr& error) {
        if (error) return finish(error);
        auto configuration = accountConfigurationOf(*self);
        auto request = std::make_shared<FIRSetAccountInfoRequest>(configuration);
        request->accessToken = token;
        // The change step runs last, on a request that already carries its configuration and
        // token, so it has only to fill in the fields it wants changed.
        changes(*user, *request);
        FIRAuthBackend::setAccountInfo(
            request, [self, configuration, finish](
                         std::shared_ptr<FIRSetAccountInfoResponse> response, os::ErrorPtr error) {
              if (error) {
                self->signOutIfTokenIsInvalidWithError(error);
                return finish(error);
              }
              // With a new token pair, finish is handed on to setTokenService, which keeps the
              // queue slot until the tokens are dealt with and reports its error as the outcome.
              // Without a pair nothing is saved here: saving the changed fields is left to the
              // callback, as updateEmailPassword does.
              if (auto service = tokenServiceOf(*response, configuration)) {
                return self->setTokenService(service, finish);
              }
              finish(nullptr);
            });
      });
    });
  });
}

void FIRUser::updateEmailPassword(const std::optional<std::string>& email,
                                  const std::optional<std::string>& password,
                                  std::function<void(os::ErrorPtr)> callback) {
  // An unset password means "leave it alone", while a set but empty one is refused. This happens
  // before anything is queued, so callback runs at once, inside this call.
  if (password && password->empty()) {
    return callback(
        FIRAuthErrorUtils::weakPasswordErrorWithServerResponseReason("Missing Password"));
  }
  // This is a snapshot from before the transaction. The test after the update asks whether the
  // user had a password credential at the start, whatever the account refresh in between did to
  // the field.
  bool hadEmailPasswordCredential = hasEmailPasswordCredential_;
  auto self = shared_from_this();
  executeUserUpdateWithChanges(
      [email, password](const FIRGetAccountInfoResponseUser&, FIRSetAccountInfoRequest& request) {
        // Only the values supplied are put on the request: updateEmail sends no password and
        // updatePassword sends no e-mail.
        if (email) request.email = email;
        if (password) request.password = password;
      },
      [self, email, hadEmailPasswordCredential, callback](os::ErrorPtr error) {
        if (error) return callback(error);
        // The local address changes only after the service accepted the update, so a refused
        // address never shows up on the user.
        if (email) self->email_ = *email;
        if (self->email_ && !hadEmailPasswordCredential) {
          // The account may have become a password account: read it again.
          self->internalGetTokenWithCallback(
              [self, callback](const std::optional<std::string>& token, const os::ErrorPtr& error) {
                if (error) return callback(error);
                auto request = std::make_shared<FIRGetAccountInfoRequest>(
                    token.value_or(""), accountConfigurationOf(*self));
                FIRAuthBackend::getAccountInfo(
                    request, [self, callback](std::shared_ptr<FIRGetAccountInfoResponse> response,
                                              os::ErrorPtr error) {
                      if (error) {
                        self->signOutIfTokenIsInvalidWithError(error);
                        return callback(error);
                      }
                      // The anonymous flag is dropped only on evidence: at least one returned user
                      // must list a provider. With an empty or absent provider list the flag keeps
                      // its value, unlike in refreshClearingAnonymousThenSave, which clears it
                      // unconditionally. It is settled before the save so that the archive holds
                      // the new value.
                      for (const auto& user : response->users()) {
                        if (user.providerUserInfo() && !user.providerUserInfo()->empty()) {
                          self->anonymous_ = false;
                        }
                      }
                      self->updateWithGetAccountInfoResponse(*response);
                      os::ErrorPtr saveError;
                      self->updateKeychain(&saveError);
                      callback(saveError);
                    });
              });
          return;
        }
        // The service has already accepted the change, so a failed save is reported but nothing is
        // rolled back. A null saveError is what the callback takes as success.
        os::ErrorPtr saveError;
        self->updateKeychain(&saveError);
        callback(saveError);
      });
}

void FIRUser::updateEmail(const std::string& email, FIRUserProfileChangeCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, email, completion] {
    self->updateEmailPassword(
        email, std::nullopt, [completion](os::ErrorPtr error) { answerOnMain(completion, error); });
  });
}

// The string always becomes a set optional, so updatePassword("") reaches updateEmailPassword as
// an empty password and is answered with the weak-password error, not treated as "no change".
void FIRUser::updatePassword(const std::string& password, FIRUserProfileChangeCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, password, completion] {
    self->updateEmailPassword(std::nullopt, password, [completion](os::ErrorPtr error) {
      answerOnMain(completion, error);
    });
  });
}

// This is the common last step of Game Center and identity-provider links, called once the service
// has accepted the new sign-in method. That earlier success is what justifies clearing the flag
// without looking at the provider list, so do not call it where no link has taken place.
void FIRUser::refreshClearingAnonymousThenSave(std::function<void(os::ErrorPtr)> callback) {
  auto self = shared_from_this();
  internalGetTokenWithCallback([self, callback](const std::optional<std::string>& token,
                                                const os::ErrorPtr& error) {
    if (error) return callback(error);
    auto request = std::make_shared<FIRGetAccountInfoRequest>(token.value_or(""),
                                                              accountConfigurationOf(*self));
    FIRAuthBackend::getAccountInfo(
        request,
        [self, callback](std::shared_ptr<FIRGetAccountInfoResponse> response, os::ErrorPtr error) {
          if (error) {
            self->signOutIfTokenIsInvalidWithError(error);
            return callback(error);
          }
          // Flag and account info are both updated before the single save, so the keychain gets
          // them together. The error returns above leave the flag and the stored copy untouched.
          self->anonymous_ = false;
          self->updateWithGetAccountInfoResponse(*response);
          os::ErrorPtr saveError;
          self->updateKeychain(&saveError);
          callback(saveError);
        });
  });
}

// This serves both linking and changing a phone number, in three steps: verify the code with the
// user's token, refresh the account, then save. credential is dereferenced without a test, so
// callers must rule out null first.
void FIRUser::internalUpdateOrLinkPhoneNumberCredential(
    std::shared_ptr<const FIRPhoneAuthCredential> credential, bool isLinkOperation,
    std::function<void(os::ErrorPtr)> completion) {
  auto self = shared_from_this();
  internalGetTokenWithCallback([self, credential, isLinkOperation, completion](
                                   const std::optional<std::string>& token,
                                   const os::ErrorPtr& error) {
    if (error) return completion(error);
    // The operation type is the only thing that differs between the two uses: true sends a link,
    // false an update of the number.
    auto request = FIRVerifyPhoneNumberRequest::initWithVerificationID(
        credential->verificationID(), credential->verificationCode(),
        isLinkOperation ? FIRAuthOperationTypeLink : FIRAuthOperationTypeUpdate,
        accountConfigurationOf(*self));
    request->accessToken = token;
    FIRAuthBackend::verifyPhoneNumber(
        request,
        [self, completion](std::shared_ptr<FIRVerifyPhoneNumberResponse>, os::ErrorPtr error) {
          if (error) {
            self->signOutIfTokenIsInvalidWithError(error);
            return completion(error);
          }
          // The verification answer itself is not read. The user's data is brought up to date by
          // asking for the account again, and a failure there is reported even though the number
          // was already accepted by the service.
          self->getAccountInfoRefreshingCache(
              [self, completion](std::optional<FIRGetAccountInfoResponseUser>, os::ErrorPtr error) {
                if (error) {
                  self->signOutIfTokenIsInvalidWithError(error);
                  return completion(error);
                }
                // Both uses clear the flag, since an account with a verified phone number has a
                // way to sign in again. It has to come before the save to reach the archive.
                self->anonymous_ = false;
                os::ErrorPtr saveError;
                self->updateKeychain(&saveError);
                completion(saveError);
              });
        });
  });
}

void FIRUser::updatePhoneNumberCredential(std::shared_ptr<const FIRPhoneAuthCredential> credential,
                                          FIRUserProfileChangeCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, credential, completion] {
    // The check is needed here because internalUpdateOrLinkPhoneNumberCredential reads the
    // verification ID and code straight from the pointer.
    if (!credential) {
      return answerOnMain(completion, FIRAuthErrorUtils::missingVerificationIDErrorWithMessage(""));
    }
    self->internalUpdateOrLinkPhoneNumberCredential(
        credential, false, [completion](os::ErrorPtr error) { answerOnMain(completion, error); });
  });
}

std::shared_ptr<FIRUserProfileChangeRequest> FIRUser::profileChangeRequest() {
  std::shared_ptr<FIRUserProfileChangeRequest> request;
  auto self = shared_from_this();
  // Capturing by reference works because sync returns only after the block has run, so the local
  // request is still alive when it is assigned. With an asynchronous call the reference would
  // dangle and the result would be null.
  FIRAuthGlobalWorkQueue()->sync(
      [&] { request = std::make_shared<FIRUserProfileChangeRequest>(self); });
  return request;
}

// ---- out-of-band mails -------------------------------------------------------------

void FIRUser::sendEmailVerificationWithCompletion(FIRSendEmailVerificationCallback completion) {
  // A null settings pointer stands for "no settings" and is passed through as such to the request.
  sendEmailVerificationWithNullableActionCodeSettings(nullptr, std::move(completion));
}

void FIRUser::sendEmailVerificationWithActionCodeSettings(
    std::shared_ptr<const FIRActionCodeSettings> settings,
    FIRSendEmailVerificationCallback completion) {
  sendEmailVerificationWithNullableActionCodeSettings(std::move(settings), std::move(completion));
}

void FIRUser::sendEmailVerificationWithNullableActionCodeSettings(
    std::shared_ptr<const FIRActionCodeSettings> settings,
    FIRSendEmailVerificationCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, settings, completion] {
    self->internalGetTokenWithCallback(
        [self, settings, completion](const std::optional<std::string>& token,
                                     const os::ErrorPtr& error) {
          if (error) return answerOnMain(completion, error);
          // The request factory gets a raw pointer from settings.get(); the shared pointer
          // captured by the lambdas is what keeps the object alive until this call.
          auto request = FIRGetOOBConfirmationCodeRequest::verifyEmailRequestWithAccessToken(
              token.value_or(""), settings.get(), accountConfigurationOf(*self));
          FIRAuthBackend::getOOBConfirmationCode(
              request, [self, completion](std::shared_ptr<FIRGetOOBConfirmationCodeResponse>,
                                          os::ErrorPtr error) {
                // There is no test of error before this call, so on success it receives null. Any
                // change to signOutIfTokenIsInvalidWithError must keep accepting that.
                self->signOutIfTokenIsInvalidWithError(error);
                answerOnMain(completion, error);
              });
        });
  });
}

void FIRUser::internalVerifyBeforeUpdateEmailWithNewEmail(
    const std::string& newEmail, std::shared_ptr<const FIRActionCodeSettings> settings,
    FIRSendEmailVerificationCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, newEmail, settings, completion] {
    self->internalGetTokenWithCallback(
        [self, newEmail, settings, completion](const std::optional<std::string>& token,
                                               const os::ErrorPtr& error) {
          if (error) return answerOnMain(completion, error);
          // This only asks for a mail about the new address. The user's own email_ is not touched
          // and nothing is saved, so email() still returns the old address after a successful
          // answer.
          auto request = FIRGetOOBConfirmationCodeRequest::verifyBeforeUpdateEmailWithAccessToken(
              token.value_or(""), newEmail, settings.get(), accountConfigurationOf(*self));
          FIRAuthBackend::getOOBConfirmationCode(
              request, [completion](std::shared_ptr<FIRGetOOBConfirmationCodeResponse>,
                                    os::ErrorPtr error) { answerOnMain(completion, error); });
        });
  });
}

// ---- linking ---------------------------------------------------------------------------

void FIRUser::linkWithCredential(FIRAuthCredentialPtr credential,
                                 FIRAuthDataResultCallback completion) {
  linkAndRetrieveDataWithCredential(std::move(credential), std::move(completion));
}

void FIRUser::linkAndRetrieveDataWithCredential(FIRAuthCredentialPtr credential,
                                                FIRAuthDataResultCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, credential, completion] {
    // The internal link methods take this wrapper in place of the raw completion, so they can call
    // it from the work queue without testing for null or switching queues.
    auto answer = [completion](std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr error) {
      if (completion)
        os::dispatch::asyncMain([completion, result, error] { completion(result, error); });
    };
    if (!credential) {
      return answer(nullptr, FIRAuthErrorUtils::invalidCredentialErrorWithMessage(
                                 "The credential is missing."));
    }
    // providerData_ is keyed by provider identifier, so this one lookup covers each kind of
    // credential. The password credential has its own flag as well, tested below, because that
    // flag and the map are separate state; either one being set gives the same error.
    if (self->providerData_.count(credential->provider())) {
      return answer(nullptr, FIRAuthErrorUtils::providerAlreadyLinkedError());
    }
    // This result carries no additional user info and serves the e-mail, Game Center and phone
    // paths. The general provider path builds its own from the service's answer.
    auto result = std::make_shared<FIRAuthDataResult>(self, nullptr);
    if (auto email = std::dynamic_pointer_cast<const FIREmailPasswordAuthCredential>(credential)) {
      if (self->hasEmailPasswordCredential_) {
        return answer(nullptr, FIRAuthErrorUtils::providerAlreadyLinkedError());
      }
      std::optional<std::string> password;
      if (!email->password().empty()) password = email->password();
      return self->updateEmailPassword(email->email(), password,
                                       [answer, result](os::ErrorPtr error) {
                                         if (error) return answer(nullptr, error);
                                         answer(result, nullptr);
                                       });
    }
    if (std::dynamic_pointer_cast<const FIRGameCenterAuthCredential>(credential)) {
      return self->linkWithGameCenterCredential(credential, result, answer);
    }
    if (auto phone = std::dynamic_pointer_cast<const FIRPhoneAuthCredential>(credential)) {
      return self->internalUpdateOrLinkPhoneNumberCredential(phone, true,
                                                             [answer, result](os::ErrorPtr error) {
                                                               if (error)
                                                                 return answer(nullptr, error);
                                                               answer(result, nullptr);
                                                             });
    }
    // Whatever matched none of the casts above ends here and is treated as an identity-provider
    // credential that can fill in an assertion request.
    self->linkWithProviderCredential(credential, result, answer);
  });
}

void FIRUser::linkWithGameCenterCredential(FIRAuthCredentialPtr credential,
                                           std::shared_ptr<FIRAuthDataResult> result,
                                           FIRAuthDataResultCallback answer) {
  // The caller chose this method by the same cast, so c is not null here; another caller would
  // have to make sure of that too.
  auto c = std::dynamic_pointer_cast<const FIRGameCenterAuthCredential>(credential);
  auto self = shared_from_this();
  internalGetTokenWithCallback([self, c, result, answer](const std::optional<std::string>& token,
                                                         const os::ErrorPtr& error) {
    if (error) return answer(nullptr, error);
    auto request = std::make_shared<FIRSignInWithGameCenterRequest>(
        c->playerID(), c->publicKeyURL(), c->signature(), c->salt(), c->timestamp(),
        c->displayName(), accountConfigurationOf(*self));
    request->accessToken = token;
    // The answer's content is ignored. The user keeps its current tokens, and the effect of the
    // link is picked up by reading the account again.
    FIRAuthBackend::signInWithGameCenter(
        request, [self, result, answer](std::shared_ptr<FIRSignInWithGameCenterResponse>,
                                        os::ErrorPtr error) {
          if (error) return answer(nullptr, error);
          self->refreshClearingAnonymousThenSave([result, answer](os::ErrorPtr error) {
            if (error) return answer(nullptr, error);
            answer(result, nullptr);
          });
        });
  });
}

void FIRUser::linkWithProviderCredential(FIRAuthCredentialPtr credential,
                                         std::shared_ptr<FIRAuthDataResult>,
                                         FIRAuthDataResultCallback answer) {
  auto self = shared_from_this();
  // The link holds its queue slot through the assertion, the token replacement, the account
  // refresh and the save. Errors up to the assertion leave through fail, later outcomes through
  // the last callback, so complete() runs once on either route.
  taskQueue_->enqueueTask([self, credential, answer](FIRAuthSerialTaskCompletionBlock complete) {
    auto fail = [complete, answer](os::ErrorPtr error) {
      complete();
      answer(nullptr, error);
    };
    self->internalGetTokenWithCallback([self, credential, complete, answer, fail](
                                           const std::optional<std::string>& token,
                                           const os::ErrorPtr& error) {
      if (error) return fail(error);
      auto configuration = accountConfigurationOf(*self);
      auto request =
          std::make_shared<FIRVerifyAssertionRequest>(credential->provider(), configuration);
      // The credential fills in its own fields first and the access token is set afterwards, so
      // the request ends up with this user's token whatever the credential wrote.
      credential->prepareVerifyAssertionRequest(*request);
      request->accessToken = token;
      FIRAuthBackend::verifyAssertion(
          request, [self, configuration, complete, answer, fail](
                       std::shared_ptr<FIRVerifyAssertionResponse> response, os::ErrorPtr error) {
            if (error) {
              self->signOutIfTokenIsInvalidWithError(error);
              return fail(error);
            }
            auto result = std::make_shared<FIRAuthDataResult>(
                self, FIRAdditionalUserInfo::userInfoWithVerifyAssertionResponse(*response),
                FIROAuthCredential::initWithVerifyAssertionResponse(*response));
            // New tokens only when the answer carries a whole pair: a
            // service without a refresh token could neither be saved nor
            // renewed. Otherwise the current tokens stay.
            if (auto service = tokenServiceOf(*response, configuration)) {
              // The field is assigned directly, without a save of its own. The refresh that
              // follows ends in a keychain save, which then covers the new tokens, the cleared
              // flag and the account info together.
              self->tokenService_ = service;
            }
            self->refreshClearingAnonymousThenSave([complete, answer, result](os::ErrorPtr error) {
              complete();
              if (error) return answer(nullptr, error);
              answer(result, nullptr);
            });
          });
    });
  });
}

// ---- unlinking -------------------------------------------------------------------------

void FIRUser::unlinkFromProvider(const std::string& provider, FIRUserCallback completion) {
  auto self = shared_from_this();
  taskQueue_->enqueueTask([self, provider, completion](FIRAuthSerialTaskCompletionBlock complete) {
    // The user is handed back only on success; with an error the completion gets a null user. The
    // slot is released even when there is no completion to call.
    auto finish = [self, complete, completion](os::ErrorPtr error) {
      complete();
      if (!completion) return;
      FIRUserPtr user = error ? nullptr : self;
      os::dispatch::asyncMain([completion, user, error] { completion(user, error); });
    };
    self->internalGetTokenWithCallback([self, provider, finish](
                                           const std::optional<std::string>& token,
                                           const os::ErrorPtr& error) {
      if (error) return finish(error);
      auto configuration = accountConfigurationOf(*self);
      auto request = std::make_shared<FIRSetAccountInfoRequest>(configuration);
      request->accessToken = token;
      // The password is not removed like other providers: its presence is read from the flag and
      // it is deleted as an account attribute, while others are looked up in providerData_ and
      // deleted by identifier. Because the checks run inside the task, they see the effect of
      // earlier ones: of two queued unlinks of one provider, the second finds it gone and gets the
      // no-such-provider error.
      if (provider == FIREmailAuthProviderID) {
        if (!self->hasEmailPasswordCredential_) {
          return finish(FIRAuthErrorUtils::noSuchProviderError());
        }
        request->deleteAttributes = os::Array{"PASSWORD"};
      } else {
        if (!self->providerData_.count(provider)) {
          return finish(FIRAuthErrorUtils::noSuchProviderError());
        }
        request->deleteProviders = os::Array{provider};
      }
      FIRAuthBackend::setAccountInfo(
          request, [self, provider, configuration, finish](
                       std::shared_ptr<FIRSetAccountInfoResponse> response, os::ErrorPtr error) {
            if (error) {
              self->signOutIfTokenIsInvalidWithError(error);
              return finish(error);
            }
            // Local state changes only after the service confirmed the removal. Erasing a key that
            // is not in the map does nothing, so the e-mail provider needs no special case here.
            auto providers = self->providerData_;
            providers.erase(provider);
            self->providerData_ = std::move(providers);
            // The flag and the phone number live outside the map and must be cleared by hand, or
            // the user would still appear to have the removed method. The e-mail address stays.
            if (provider == FIREmailAuthProviderID) self->hasEmailPasswordCredential_ = false;
            if (provider == FIRPhoneAuthProviderID) self->phoneNumber_.reset();
            if (auto service = tokenServiceOf(*response, configuration)) {
              return self->setTokenService(service, finish);
            }
            // With no new tokens to install, the save has to happen here; without it the keychain
            // copy would still list the removed provider.
            os::ErrorPtr saveError;
            self->updateKeychain(&saveError);
            finish(saveError);
          });
    });
  });
}

// ---- reauthentication and deletion ------------------------------------------------------

void FIRUser::reauthenticateWithCredential(FIRAuthCredentialPtr credential,
                                           FIRAuthDataResultCallback completion) {
  reauthenticateAndRetrieveDataWithCredential(std::move(credential), std::move(completion));
}

void FIRUser::reauthenticateAndRetrieveDataWithCredential(FIRAuthCredentialPtr credential,
                                                          FIRAuthDataResultCallback completion) {
  // A link that is not a sign-in link is refused here, on the caller's thread.
  FIRAuth::checkCredentialForSignIn(credential);
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, credential, completion] {
    auto answer = [completion](std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr error) {
      if (completion)
        os::dispatch::asyncMain([completion, result, error] { completion(result, error); });
    };
    // Reauthentication is a full sign-in run by the FIRAuth, so unlike the other operations it
    // cannot fall back on the stored configuration when that object is gone.
    auto auth = self->auth();
    if (!auth) return answer(nullptr, FIRAuthErrorUtils::nullUserErrorWithMessage(""));
    auth->internalSignInAndRetrieveDataWithCredential(
        credential, true,
        [self, answer](std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr error) {
          if (error) {
            // An account that does not exist cannot be this user's, so the error is reported as a
            // mismatch. Other errors pass through unchanged.
            if (error->code == FIRAuthErrorCodeUserNotFound) {
              error = FIRAuthErrorUtils::userMismatchError();
            }
            return answer(result, error);
          }
          // The new sign-in must be this user's own account, whether or not
          // this user is its auth object's current one.
          if (!result || !result->user() || result->user()->uid() != self->uid()) {
            // Example: this user is "u1" and the credential signs in "u2". The caller gets the
            // mismatch error together with the result, and the tokens of "u1" stay as they were.
            return answer(result, FIRAuthErrorUtils::userMismatchError());
          }
          // Only the token service is taken over from the newly signed-in user object. This object
          // stays the same one, so code already holding it goes on with the fresh tokens.
          self->setTokenService(result->user()->tokenService(),
                                [answer, result](os::ErrorPtr error) { answer(result, error); });
        });
  });
}

void FIRUser::deleteWithCompletion(FIRUserProfileChangeCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, completion] {
    self->internalGetTokenWithCallback(
        [self, completion](const std::optional<std::string>& token, const os::ErrorPtr& error) {
          if (error) return answerOnMain(completion, error);
          auto request = std::make_shared<FIRDeleteAccountRequest>(self->userID_, token,
                                                                   accountConfigurationOf(*self));
          FIRAuthBackend::deleteAccount(request, [self, completion](os::ErrorPtr error) {
            // When the service refuses or cannot be reached, the account may still exist, so the
            // method returns before any sign-out.
            if (error) return answerOnMain(completion, error);
            os::ErrorPtr signOutError;
            // The sign-out names the user ID, since this user need not be the FIRAuth's current
            // one. If the FIRAuth is already gone there is nothing to sign out of, signOutError
            // stays null and the deletion is reported as a success.
            if (auto auth = self->auth()) {
              auth->signOutByForceWithUserID(self->userID_, &signOutError);
            }
            answerOnMain(completion, signOutError);
          });
        });
  });
}
