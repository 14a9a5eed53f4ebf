// FIRFederatedAuthProvider: a sign-in method that obtains its credential
// through a flow of its own (a web page shown over the app), handed to
// FIRAuth::signInWithProvider.
//
// What a caller may rely on: getCredentialWithUIDelegate() answers once, on
// the main queue, with a credential or an error.
#pragma once

#include <functional>
#include <memory>

#include "auth/FIRAuthCredential.h"
#include "os/foundation/Error.h"

class FIRAuthUIDelegate;

using FIRAuthCredentialCallback =
    std::function<void(FIRAuthCredentialPtr credential, os::ErrorPtr error)>;

class FIRFederatedAuthProvider {
 public:
  virtual ~FIRFederatedAuthProvider() = default;
  // `UIDelegate` may be null: the flow then presents over the app's top-most
  // view controller.
  virtual void getCredentialWithUIDelegate(std::shared_ptr<FIRAuthUIDelegate> UIDelegate,
                                           FIRAuthCredentialCallback completion) = 0;
};
