/*
 * Supports a web sign-in round trip: it builds outgoing query text, finds the project's sign-in
 * domain through the backend, and takes apart the URL and error text that come back. Parsing rests
 * on one decoder, unescapeWebArgument, which dictionaryWithHttpArgumentsString applies to names
 * and values after splitting; isExpectedCallbackURL uses that twice, on the callback's query and
 * on the query of the URL nested in it. encodeQueryComponent is the opposite direction, and
 * queryString builds on it. Nothing is kept between calls, so they need no order;
 * fetchAuthDomainWithRequestConfiguration answers through its completion, the others directly.
 */
#include "auth/FIRAuthWebUtils.h"

#include "auth/FIRAuth.h"
#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRGetProjectConfigRequest.h"
#include "auth/FIRGetProjectConfigResponse.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/JSON.h"
#include "os/foundation/Strings.h"
#include "os/security/SecRandom.h"
#include "os/ui/UIApplication.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIROptions.h"

std::vector<std::string> FIRAuthWebUtils::supportedAuthDomains() {
  return {kFIRAuthSupportedAuthDomains.begin(), kFIRAuthSupportedAuthDomains.end()};
}

// A draw of 0 gives 'a' and 25 gives 'z'; a length of 0 gives an empty string.
std::string FIRAuthWebUtils::randomStringWithLength(size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    out += static_cast<char>('a' + os::security::SecRandom::uniform(26));
  }
  return out;
}

bool FIRAuthWebUtils::isCallbackSchemeRegisteredForCustomURLScheme(const std::string& scheme) {
  // The bundle's URL schemes, compared without case.
  return os::ui::UIApplication::isOwnURLScheme(scheme);
}

// Two checks must both pass: the address apart from query and fragment equals the app's callback
// address, and the nested URL carries the awaited authType and eventId. An absent URL, a part that
// does not parse or a missing item answers false, so a caller can pass any opened URL here.
bool FIRAuthWebUtils::isExpectedCallbackURL(const std::optional<std::string>& url,
                                            const std::string& eventID, const std::string& authType,
                                            const std::string& callbackScheme) {
  if (!url) return false;
  auto parts = os::URLComponents::parse(*url);
  if (!parts) return false;
  auto expected = os::URLComponents::parse(callbackScheme + "://" + kFIRAuthCallbackHost +
                                           kFIRAuthCallbackPath);
  if (!expected || parts->withoutQueryAndFragment() != expected->withoutQueryAndFragment()) {
    return false;
  }
  // This unescapes the nested URL once, which has to happen before it is parsed below: its own "&"
  // arrives as "%26", so "deep_link_id=...authType%3Dt%26eventId%3De" stays one item here and
  // splits into two in the second pass.
  auto query = dictionaryWithHttpArgumentsString(parts->query.value_or(""));
  auto deepLink = query.find("deep_link_id");
  if (deepLink == query.end()) return false;
  auto linkParts = os::URLComponents::parse(deepLink->second);
  if (!linkParts) return false;
  auto inner = dictionaryWithHttpArgumentsString(linkParts->query.value_or(""));
  auto type = inner.find("authType");
  auto event = inner.find("eventId");
  // Presence is tested apart from equality, so a missing item fails even when the expected value
  // is an empty string.
  return type != inner.end() && type->second == authType && event != inner.end() &&
         event->second == eventID;
}

void FIRAuthWebUtils::fetchAuthDomainWithRequestConfiguration(
    const FIRAuthRequestConfigurationPtr& requestConfiguration, AuthDomainCallback completion) {
  auto request = std::make_shared<FIRGetProjectConfigRequest>(requestConfiguration);
  FIRAuthBackend::getProjectConfig(
      request,
      [completion](std::shared_ptr<FIRGetProjectConfigResponse> response, os::ErrorPtr error) {
        // The error is checked first because the code below dereferences the response without a
        // null test. Each path through this callback calls the completion once.
        if (error) {
          completion(std::nullopt, error);
          return;
        }
        std::optional<std::string> authDomain;
        if (response->authorizedDomains()) {
          for (const auto& entry : *response->authorizedDomains()) {
            if (!entry.isString()) continue;
            const std::string& domain = *entry.getString();
            for (const auto& suffix : kFIRAuthSupportedAuthDomains) {
              std::string s = suffix;
              // Compares the tail of the domain. The suffix "rudivoze.app" has 12 characters, so a
              // domain needs at least 14: "x.rudivoze.app" passes, the bare suffix does not. The
              // size test also keeps the subtraction below from wrapping around.
              if (domain.size() >= s.size() + 2 &&
                  domain.compare(domain.size() - s.size(), s.size(), s) == 0) {
                authDomain = domain;
                // Leaves the suffix loop only; the outer loop goes on, and a later matching domain
                // replaces this one.
                break;
              }
            }
          }
        }
        if (!authDomain || authDomain->empty()) {
          // The error carries what the server did answer, with the domain list left out when there
          // was none.
          os::Dictionary summary{{"projectId", response->projectID()}};
          if (response->authorizedDomains())
            summary["authorizedDomains"] = *response->authorizedDomains();
          completion(std::nullopt,
                     FIRAuthErrorUtils::unexpectedErrorResponseWithDeserializedResponse(summary));
          return;
        }
        completion(authDomain, nullptr);
      });
}

// Scans in order and stops at the first exact, case-sensitive match; nothing is unescaped here.
std::optional<std::string> FIRAuthWebUtils::queryItemValue(
    const std::string& name, const std::vector<os::URLQueryItem>& items) {
  for (const auto& item : items) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which the caller must test before
// combining digits: 'B' gives 11.
int webArgumentHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a blank, then percent escapes; nullopt for a malformed escape or
// bytes that are not UTF-8.
std::optional<std::string> unescapeWebArgument(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool high = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // Two characters must follow the "%": "%41" passes at i = 0 because 2 < 3, while "%4" is
      // refused. This keeps both reads below inside the text.
      if (i + 2 >= text.size()) return std::nullopt;
      int h = webArgumentHexValue(text[i + 1]);
      int l = webArgumentHexValue(text[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a "+". It is appended as it is and not turned into a blank,
      // because decoded bytes do not go through the tests above again.
      c = static_cast<char>(h * 16 + l);
      i += 2;
    }
    high |= static_cast<unsigned char>(c) >= 0x80;
    out += c;
  }
  // Bytes at or above 0x80, raw or decoded, must form UTF-8.
  if (high && !os::Strings::isValidUTF8(out)) return std::nullopt;
  return out;
}

}  // namespace

// Splits at "&" and "=" before unescaping, so an escaped separator stays part of its name or
// value: "k=a%26b" gives k the value "a&b".
std::map<std::string, std::string> FIRAuthWebUtils::dictionaryWithHttpArgumentsString(
    const std::string& argsString) {
  // Walking forward and keeping the first entry of a name gives what a walk
  // from the last piece to the first that overwrites gives.
  std::map<std::string, std::string> out;
  std::string_view text(argsString);
  size_t start = 0;
  // The last piece sets end to the text's size and so start to size + 1, which ends the loop.
  // Until then start is at most the size, as substr requires.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Only the first "=" separates: "k=a=b" gives k the value "a=b". A piece without one is a name
    // with an empty value.
    size_t eq = piece.find('=');
    // try_emplace leaves an existing entry alone, and the inserted flag keeps a repeated name from
    // overwriting its value below.
    auto [it, inserted] = out.try_emplace(unescapeWebArgument(piece.substr(0, eq)).value_or(""));
    if (inserted && eq != std::string_view::npos)
      it->second = unescapeWebArgument(piece.substr(eq + 1)).value_or("");
  }
  return out;
}

std::optional<std::string> FIRAuthWebUtils::stringByUnescapingFromURLArgument(
    const std::string& text) {
  return unescapeWebArgument(text);
}

// "%" is not among the kept characters, so text that is already escaped is escaped again: "%41"
// becomes "%2541". Pass raw text.
std::string FIRAuthWebUtils::encodeQueryComponent(const std::string& text) {
  static constexpr os::URLCharacterSet kKept =
      os::URLCharacterSet::alphanumericsAnd("-._~!$'()*,;:@/?");
  return os::Strings::percentEncode(text, kKept);
}

// "1.apps.x" becomes "x.apps.1"; text without a dot comes back unchanged.
std::string FIRAuthWebUtils::reversedClientID(const std::string& clientID) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = clientID.find('.', start);
    pieces.push_back(clientID.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    // Tests the position, not whether out is empty, so an empty last piece still gets its dot:
    // "a." becomes ".a".
    if (it != pieces.rbegin()) out += '.';
    out += *it;
  }
  return out;
}

std::string FIRAuthWebUtils::clientIDForAuth(const std::shared_ptr<FIRAuth>& auth) {
  auto app = auth ? auth->app() : nullptr;
  return app && app->options() ? app->options()->clientID() : std::string();
}

void FIRAuthWebUtils::raiseUnlessCallbackSchemeRegistered(const std::string& scheme) {
  if (isCallbackSchemeRegisteredForCustomURLScheme(scheme)) return;
  throw os::Exception(
      os::kInternalInconsistencyException,
      "Please register custom URL scheme '" + scheme + "' in the app's Info.plist file.");
}

std::string FIRAuthWebUtils::queryString(
    const std::vector<std::pair<std::string, std::string>>& args) {
  std::string out;
  for (const auto& [name, value] : args) {
    // Once a pair is written out holds at least its "=", so this test is false for the first pair
    // only, even with an empty name.
    if (!out.empty()) out += '&';
    out += encodeQueryComponent(name);
    out += '=';
    out += encodeQueryComponent(value);
  }
  return out;
}

// The order matters: unreadable text ends here, a code that maps to a known error comes next, and
// the fallback sees only what is left. Code "X" with message "Y" reaches it as "[X] - Y".
os::ErrorPtr FIRAuthWebUtils::errorFromCallbackErrorText(
    const std::string& text, const std::function<os::ErrorPtr(const std::string&)>& fallback,
    const std::string& unknownReason) {
  os::ErrorPtr jsonError;
  os::Value object = os::JSON::parse(text, {}, &jsonError);
  if (jsonError) return FIRAuthErrorUtils::JSONSerializationErrorWithUnderlyingError(jsonError);
  const os::Value& code = object["code"];
  const os::Value& message = object["message"];
  if (auto mapped =
          FIRAuthErrorUtils::URLResponseErrorWithCode(code.asString(), message.asString()))
    return mapped;
  return fallback(code.isString() && message.isString()
                      ? "[" + code.asString() + "] - " + message.asString()
                      : unknownReason);
}
