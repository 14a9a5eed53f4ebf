// os::gamekit::GKLocalPlayer: stand-in of the game platform's local player,
// the one person signed in to the game service on this device.
//
// What a caller may rely on:
//  - The class is absent by default, as in an app that does not link the
//    game framework: lookUpClass("GKLocalPlayer") answers nullptr until
//    registerClass() (a test) or registerFromEnvironment() (the app's start,
//    when the setting is given) registers it. Its class operation
//    "localPlayer" (std::shared_ptr<GKLocalPlayer>()) answers the one
//    player.
//  - generateIdentityVerificationSignatureWithCompletionHandler() answers on
//    the main queue with the signature the stand-in was given (or its error;
//    or error code 6 "The requested operation could not be completed because
//    local player has not been authenticated." when it is not signed in).
//  - Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

namespace os::gamekit {

inline constexpr const char* kGKLocalPlayerClassName = "GKLocalPlayer";
inline constexpr const char* kGKLocalPlayerSelector = "localPlayer";
inline constexpr const char* kGKErrorDomain = "GKErrorDomain";
inline constexpr int64_t kGKErrorNotAuthenticated = 6;

class GKLocalPlayer {
 public:
  using LocalPlayerFunction = std::shared_ptr<GKLocalPlayer>();
  using SignatureHandler =
      std::function<void(const std::string& publicKeyURL, const os::Data& signature,
                         const os::Data& salt, uint64_t timestamp, const os::ErrorPtr& error)>;

  // What the stand-in answers for its player.
  struct Identity {
    bool authenticated = false;
    std::string playerID;
    std::string alias;
    std::string publicKeyURL;
    os::Data signature;
    os::Data salt;
    uint64_t timestamp = 0;
    os::ErrorPtr signatureError;  // answered instead of a signature when set
  };

  static std::shared_ptr<GKLocalPlayer> localPlayer();

  bool isAuthenticated() const;
  std::string playerID() const;
  std::string alias() const;
  void generateIdentityVerificationSignatureWithCompletionHandler(SignatureHandler handler);

  // ---- stand-in control
  void setIdentity(Identity identity);
  static void registerClass();
  static void unregisterClass();
  // Registers the class and gives the player an identity when the
  // environment variable MORVI_GAME_CENTER_PLAYER holds
  // "playerID,alias,signature,salt" (signature and salt as text; the player
  // is then authenticated, the public key URL is
  // "https://gamecenter.invalid/public.cer", the timestamp
  // MORVI_GAME_CENTER_TIMESTAMP or 1). Answers whether it registered.
  static bool registerFromEnvironment();

 private:
  mutable std::mutex mu_;
  Identity identity_;
};

}  // namespace os::gamekit
