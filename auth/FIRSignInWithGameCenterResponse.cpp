/*
 * Reads a Game Center sign-in answer into the token pair, the account and player identifiers and
 * the new-user flag.
 */
#include "auth/FIRSignInWithGameCenterResponse.h"

#include <cmath>

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRSignInWithGameCenterResponse::setWithDictionary(const os::Dictionary& d,
                                                        os::ErrorPtr* /*error*/) {
  IDToken_ = stringValue(d, "idToken");
  refreshToken_ = stringValue(d, "refreshToken");
  localID_ = stringValue(d, "localId");
  // The fraction is dropped before the sum: 3600.9 gives now plus 3600 seconds. Without a usable
  // lifetime the date is cleared, so none lingers from an earlier call.
  if (auto seconds = secondsValue(d, "expiresIn")) {
    approximateExpirationDate_ = os::Date{os::Date::now().secondsSince1970 + std::trunc(*seconds)};
  } else {
    approximateExpirationDate_.reset();
  }
  playerID_ = stringValue(d, "playerId");
  isNewUser_ = boolValue(d, "isNewUser");
  displayName_ = stringValue(d, "displayName");
  return true;
}
