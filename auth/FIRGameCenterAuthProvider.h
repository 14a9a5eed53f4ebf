// FIRGameCenterAuthProvider: makes a Game Center credential from the device's
// local game player. Class operations only; there are no instances.
//
// getCredentialWithCompletion() looks the player class up by name: without
// it (the app does not link the game framework) the completion gets 17076
// and the player is never touched; a player that is not signed in gives
// 17066; a failed signature passes its error on. The completion runs on the
// main queue (where the game framework answers) and may be empty.
#pragma once

#include <functional>

#include "auth/FIRGameCenterAuthCredential.h"
#include "os/foundation/Error.h"

using FIRGameCenterCredentialCallback = std::function<void(
    std::shared_ptr<FIRGameCenterAuthCredential> credential, os::ErrorPtr error)>;

class FIRGameCenterAuthProvider {
 public:
  FIRGameCenterAuthProvider() = delete;
  static void getCredentialWithCompletion(FIRGameCenterCredentialCallback completion);
};
