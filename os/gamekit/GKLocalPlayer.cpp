/*
 * Keeps one player for the whole process, its state a single Identity under a mutex, and answers
 * signature requests from that state on the main queue. setIdentity() replaces the identity as a
 * whole, so a request works on one consistent set of fields. registerFromEnvironment() stores the
 * identity before it registers the class, so code that finds the class by lookup also finds the
 * player ready.
 */
#include "os/gamekit/GKLocalPlayer.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/runtime/Runtime.h"

namespace os::gamekit {

std::shared_ptr<GKLocalPlayer> GKLocalPlayer::localPlayer() {
  // The pointer is never deleted, so the player outlives static destruction at exit.
  static auto* player = new std::shared_ptr<GKLocalPlayer>(std::make_shared<GKLocalPlayer>());
  return *player;
}

bool GKLocalPlayer::isAuthenticated() const {
  std::lock_guard lock(mu_);
  return identity_.authenticated;
}

std::string GKLocalPlayer::playerID() const {
  std::lock_guard lock(mu_);
  return identity_.playerID;
}

std::string GKLocalPlayer::alias() const {
  std::lock_guard lock(mu_);
  return identity_.alias;
}

void GKLocalPlayer::setIdentity(Identity identity) {
  std::lock_guard lock(mu_);
  identity_ = std::move(identity);
}

void GKLocalPlayer::generateIdentityVerificationSignatureWithCompletionHandler(
    SignatureHandler handler) {
  Identity identity;
  {
    // Copied under the lock and used after it: a later setIdentity() does not alter the answer to
    // a request already made.
    std::lock_guard lock(mu_);
    identity = identity_;
  }
  // Calling an empty std::function throws, so a request without a handler queues nothing.
  if (!handler) return;
  os::dispatch::asyncMain([handler, identity] {
    // Not being signed in takes precedence over a signatureError that is also set.
    if (!identity.authenticated) {
      handler("", {}, {}, 0,
              os::makeError(kGKErrorDomain, kGKErrorNotAuthenticated,
                            {{os::kLocalizedDescriptionKey,
                              "The requested operation could not be completed because local "
                              "player has not been authenticated."}}));
    } else if (identity.signatureError) {
      handler("", {}, {}, 0, identity.signatureError);
    } else {
      handler(identity.publicKeyURL, identity.signature, identity.salt, identity.timestamp,
              nullptr);
    }
  });
}

void GKLocalPlayer::registerClass() {
  os::runtime::registerClass(
      os::runtime::ClassInfo(kGKLocalPlayerClassName, "GKPlayer")
          .classMethod<LocalPlayerFunction>(kGKLocalPlayerSelector,
                                            std::function<LocalPlayerFunction>(&localPlayer))
          .instanceMethod("isAuthenticated")
          .instanceMethod("generateIdentityVerificationSignatureWithCompletionHandler:"));
}

void GKLocalPlayer::unregisterClass() {
  os::runtime::unregisterClass(kGKLocalPlayerClassName);
}

bool GKLocalPlayer::registerFromEnvironment() {
  const char* setting = std::getenv("MORVI_GAME_CENTER_PLAYER");
  if (!setting || !*setting) return false;
  std::vector<std::string> fields;
  std::stringstream in(setting);
  // getline yields nothing after a trailing comma: "p1,Ann,sig," gives three fields and is
  // refused, while "p1,,sig,salt" gives four with an empty alias.
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  if (fields.size() != 4 || fields[0].empty()) return false;
  Identity identity;
  identity.authenticated = true;
  identity.playerID = fields[0];
  identity.alias = fields[1];
  identity.signature.assign(fields[2].begin(), fields[2].end());
  identity.salt.assign(fields[3].begin(), fields[3].end());
  identity.publicKeyURL = "https://gamecenter.invalid/public.cer";
  const char* timestamp = std::getenv("MORVI_GAME_CENTER_TIMESTAMP");
  // The default 1 applies when the variable is absent; text without leading digits parses as 0.
  identity.timestamp = timestamp ? std::strtoull(timestamp, nullptr, 10) : 1;
  localPlayer()->setIdentity(std::move(identity));
  registerClass();
  return true;
}

}  // namespace os::gamekit
