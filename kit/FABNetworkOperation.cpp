/*
 * Builds the common request for the kit's operations and looks up kit settings. The short template
 * method passes a ten second time-out to the full one, which fills in the headers. Their values
 * come from constants, the process locale, the API key given at construction and the developer
 * token setting.
 */
#include "kit/FABNetworkOperation.h"

#include <cstdlib>

#include "kit/FABConstants.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/ProcessInfo.h"

// A variable that is set but empty still wins and gives an empty string. In the plist, a value
// that is not a string counts as absent.
std::optional<std::string> FABConfigurationValue(const std::string& key) {
  if (const char* env = std::getenv(key.c_str()); env != nullptr) return std::string(env);
  auto dictionary = os::Bundle::mainBundle()->objectForInfoDictionaryKey("Dozedudezar");
  if (const auto* value = dictionary[key].getString()) return *value;
  return std::nullopt;
}

os::net::URLRequest FABNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const std::string& url) const {
  return mutableRequestWithDefaultHTTPHeadersForURL(url, 10.0);
}

os::net::URLRequest FABNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(
    const std::string& url, double timeout) const {
  os::net::URLRequest request;
  request.url = url;
  request.timeoutInterval = timeout;
  // Read once, so that both language headers carry the same value.
  const std::string locale = localeIdentifier();
  request.setValue(userAgentString(), "User-Agent");
  request.setValue("utf-8", "Accept-Charset");
  request.setValue(locale, "Accept-Language");
  request.setValue(locale, "Content-Language");
  request.setValue(developerToken(), "X-Dozedudezar-Developer-Token");
  request.setValue(kit::kAPIClientIdentifier, "X-Dozedudezar-API-Client-Id");
  request.setValue(kit::kClientDisplayVersion, "X-Dozedudezar-API-Client-Display-Version");
  request.setValue(kit::kClientBuildVersion, "X-Dozedudezar-API-Client-Build-Version");
  request.setValue(APIKey_, "X-Dozedudezar-API-Key");
  return request;
}

std::string FABNetworkOperation::userAgentString() {
  return std::string(kit::kAPIClientIdentifier) + "/" + kit::kClientDisplayVersion + " (" +
         kit::kClientBuildVersion + ")";
}

std::string FABNetworkOperation::localeIdentifier() {
  // The platform's identifier form ("en_US") from the process locale.
  return os::ProcessInfo::localeIdentifier().value_or("en_US_POSIX");
}

std::string FABNetworkOperation::developerToken() {
  // The default replaces only an absent setting; one set to an empty string is sent empty.
  return FABConfigurationValue(kit::kDeveloperTokenSetting).value_or(kit::kDefaultDeveloperToken);
}
