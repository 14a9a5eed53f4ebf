/*
 * Fills the response from the decoded answer, one key per field, and always reports success. Every
 * field is assigned or reset on each call, so parsing into a used object leaves nothing from the
 * earlier answer. The two structured fields accept either a real container or JSON text, and stay
 * unset when neither yields the expected type.
 */
#include "auth/FIRVerifyAssertionResponse.h"

#include "auth/detail/ResponseFields.h"

using namespace fir_auth_detail;

bool FIRVerifyAssertionResponse::setWithDictionary(const os::Dictionary& d, os::ErrorPtr*) {
  federatedID_ = stringValue(d, "federatedId");
  providerID_ = stringValue(d, "providerId");
  localID_ = stringValue(d, "localId");
  emailRecycled_ = boolValue(d, "emailRecycled");
  emailVerified_ = boolValue(d, "emailVerified");
  email_ = stringValue(d, "email");
  inputEmail_ = stringValue(d, "inputEmail");
  originalEmail_ = stringValue(d, "originalEmail");
  oauthRequestToken_ = stringValue(d, "oauthRequestToken");
  oauthScope_ = stringValue(d, "oauthScope");
  firstName_ = stringValue(d, "firstName");
  lastName_ = stringValue(d, "lastName");
  fullName_ = stringValue(d, "fullName");
  nickName_ = stringValue(d, "nickName");
  displayName_ = stringValue(d, "displayName");
  IDToken_ = stringValue(d, "idToken");
  // The answer gives a lifetime, not a moment, so the date is reckoned from when this runs;
  // parsing late moves it later.
  approximateExpirationDate_ = dateFromNow(d, "expiresIn");
  refreshToken_ = stringValue(d, "refreshToken");
  isNewUser_ = boolValue(d, "isNewUser");
  // Needed because the assignment below is conditional; without it a previous profile would
  // survive an answer that has none.
  profile_.reset();
  // The type check guards the dereference: text that decodes to something else, such as an array,
  // leaves the profile unset.
  if (os::Value raw = jsonOrText(d, "rawUserInfo"); raw.isDictionary()) {
    profile_ = *raw.getDictionary();
  }
  username_ = stringValue(d, "username");
  action_ = stringValue(d, "action");
  language_ = stringValue(d, "language");
  timeZone_ = stringValue(d, "timeZone");
  photoURL_ = stringValue(d, "photoUrl");
  dateOfBirth_ = stringValue(d, "dateOfBirth");
  context_ = stringValue(d, "context");
  needConfirmation_ = boolValue(d, "needConfirmation");
  // Same pattern as the profile, but an array is required.
  verifiedProvider_.reset();
  if (os::Value v = jsonOrText(d, "verifiedProvider"); v.isArray()) {
    verifiedProvider_ = *v.getArray();
  }
  oauthIDToken_ = stringValue(d, "oauthIdToken");
  oauthExpirationDate_ = dateFromNow(d, "oauthExpireIn");
  oauthAccessToken_ = stringValue(d, "oauthAccessToken");
  oauthSecretToken_ = stringValue(d, "oauthTokenSecret");
  pendingToken_ = stringValue(d, "pendingToken");
  return true;
}
