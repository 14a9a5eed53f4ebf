// FIRAuthWebUtils: what the two web flows (the phone sign-in's web check and
// the OAuth redirect sign-in) share: random identifiers, the test that the
// app registered its callback scheme, the test that an opened URL is the
// awaited callback, the project's web sign-in domain, and query strings.
//
// What a caller may rely on:
//  - randomStringWithLength(): lowercase letters a to z, each drawn
//    uniformly from the secure random source.
//  - The callback URL is <callback scheme>://<kFIRAuthCallbackHost>/link
//    with the payload, itself a URL, in the query item "deep_link_id".
//  - fetchAuthDomain... answers the last authorized domain that ends with a
//    supported suffix with at least two characters before it, or the
//    unexpected-error-response error (17999); its completion runs where the
//    backend delivers (the auth work queue).
//  - dictionaryWithHttpArgumentsString(): the first occurrence of a name
//    wins; "+" reads as a blank; a name or value whose escapes are malformed
//    reads as "".
//  - encodeQueryComponent(): one name or value of a query, escaped once so
//    that it reaches the server exactly as given ("&", "=", "+", "%", "#",
//    blanks, quotes, braces and non-ASCII bytes escaped; letters, digits and
//    "-._~!$'()*,;:@/?" kept).
//  - Stateless and thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/FIRAuthRequestConfiguration.h"
#include "auth/FIRAuthWebConstants.h"
#include "os/foundation/Error.h"
#include "os/foundation/URLComponents.h"

class FIRAuth;

class FIRAuthWebUtils {
 public:
  using AuthDomainCallback =
      std::function<void(std::optional<std::string> authDomain, os::ErrorPtr error)>;

  static std::vector<std::string> supportedAuthDomains();
  static std::string randomStringWithLength(size_t length);
  static bool isCallbackSchemeRegisteredForCustomURLScheme(const std::string& scheme);
  static bool isExpectedCallbackURL(const std::optional<std::string>& url,
                                    const std::string& eventID, const std::string& authType,
                                    const std::string& callbackScheme);
  static void fetchAuthDomainWithRequestConfiguration(
      const FIRAuthRequestConfigurationPtr& requestConfiguration, AuthDomainCallback completion);
  static std::optional<std::string> queryItemValue(const std::string& name,
                                                   const std::vector<os::URLQueryItem>& items);
  static std::map<std::string, std::string> dictionaryWithHttpArgumentsString(
      const std::string& argsString);
  static std::optional<std::string> stringByUnescapingFromURLArgument(const std::string& text);
  static std::string encodeQueryComponent(const std::string& text);
  // The app's callback scheme for an OAuth client ID: its dot-separated
  // pieces in reverse order.
  static std::string reversedClientID(const std::string& clientID);
  // The OAuth client ID of the auth object's app ("" without one).
  static std::string clientIDForAuth(const std::shared_ptr<FIRAuth>& auth);
  // Throws NSInternalInconsistencyException naming the scheme when the app
  // did not register it.
  static void raiseUnlessCallbackSchemeRegistered(const std::string& scheme);
  // "name=value" pairs joined with "&", each name and value escaped once
  // (encodeQueryComponent).
  static std::string queryString(const std::vector<std::pair<std::string, std::string>>& args);
  // The error a web page's "rudivozeError" payload (JSON text with "code"
  // and "message") stands for: the JSON-serialization error when it does not
  // parse, the mapped error for a known code, else `fallback` with the
  // reason "[code] - message" (or `unknownReason` when either is missing).
  static os::ErrorPtr errorFromCallbackErrorText(
      const std::string& text, const std::function<os::ErrorPtr(const std::string&)>& fallback,
      const std::string& unknownReason);
};
