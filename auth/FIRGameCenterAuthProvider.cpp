/*
 * Turns the signed-in local player into a credential in three steps: find the player class at run
 * time, check that the player is authenticated, then ask it for an identity signature. Each step
 * needs the one before it, and a failure ends the call with a null credential and an error. The
 * first two failures call the completion directly, before the method returns; the signature result
 * arrives through the handler.
 */
#include "auth/FIRGameCenterAuthProvider.h"

#include "auth/FIRAuthErrorUtils.h"
#include "os/gamekit/GKLocalPlayer.h"
#include "os/runtime/Runtime.h"

void FIRGameCenterAuthProvider::getCredentialWithCompletion(
    FIRGameCenterCredentialCallback completion) {
  using os::gamekit::GKLocalPlayer;
  // Looking up class and method by name avoids a hard link to the game framework. A missing class,
  // a missing method and a null player all end in the same error below.
  auto cls = os::runtime::lookUpClass(os::gamekit::kGKLocalPlayerClassName);
  auto localPlayer = cls ? os::runtime::classMethod<GKLocalPlayer::LocalPlayerFunction>(
                               cls, os::gamekit::kGKLocalPlayerSelector)
                         : nullptr;
  std::shared_ptr<GKLocalPlayer> player = localPlayer ? localPlayer() : nullptr;
  if (!player) {
    if (completion) completion(nullptr, FIRAuthErrorUtils::gameKitNotLinkedError());
    return;
  }
  if (!player->isAuthenticated()) {
    if (completion) completion(nullptr, FIRAuthErrorUtils::localPlayerNotAuthenticatedError());
    return;
  }
  // The handler holds the player weakly, so a pending signature does not keep it alive. If the
  // player is gone by then, the credential still goes out, with an empty player ID and display
  // name.
  std::weak_ptr<GKLocalPlayer> weakPlayer = player;
  player->generateIdentityVerificationSignatureWithCompletionHandler(
      [weakPlayer, completion](const std::string& publicKeyURL, const os::Data& signature,
                               const os::Data& salt, uint64_t timestamp,
                               const os::ErrorPtr& error) {
        // An empty completion does not stop the signature from being requested; its result is just
        // dropped here.
        if (!completion) return;
        if (error) return completion(nullptr, error);
        auto player = weakPlayer.lock();
        completion(std::make_shared<FIRGameCenterAuthCredential>(
                       player ? player->playerID() : "", publicKeyURL, signature, salt, timestamp,
                       player ? player->alias() : ""),
                   nullptr);
      });
}
