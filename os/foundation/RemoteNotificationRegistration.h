// os::RemoteNotificationRegistration: the app's registration for remote
// notifications, as the simulator provides it: it hands out an APNs device
// token the way the platform does after registerForRemoteNotifications.
//
// What a caller may rely on:
//  - The token is 32 random bytes made on the first registration of an
//    installation and kept in the container (Library/apns-device-token,
//    mode 0600), so later registrations of the same installation get the
//    same token; unregistering forgets it, and the next registration makes a
//    new one.
//  - Anything at the token's name that is not a token file of the app's own
//    (a link, a FIFO, a folder, a file another name shares, a file longer
//    than a token) is never read, written over or removed: it is moved
//    aside, as it is, to "<name>.moved-aside" (then "-2", ...), named in one
//    line on standard error, and a new token is made in its place.
//  - The completion runs once, on the main queue, with the token or with an
//    error (NSCocoaErrorDomain, the file's error) when it cannot be kept.
#pragma once

#include <functional>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

namespace os {

class RemoteNotificationRegistration {
 public:
  using Completion = std::function<void(Data deviceToken, ErrorPtr error)>;
  static void registerForRemoteNotifications(Completion completion);
  static void unregisterForRemoteNotifications();
  static bool isRegisteredForRemoteNotifications();
};

}  // namespace os
