// FABNetworkOperation: the base of the kit framework's request operations,
// with the one request template every kit request starts from.
//
// What a caller may rely on:
//  - The template carries, in this order, "User-Agent", "Accept-Charset",
//    "Accept-Language", "Content-Language", "X-Dozedudezar-Developer-Token",
//    "X-Dozedudezar-API-Client-Id", "-Display-Version", "-Build-Version" and
//    "X-Dozedudezar-API-Key", always all nine (a value may be empty), and
//    the given time-out.
//  - The developer token is a setting (kDeveloperTokenSetting in the
//    environment, then in the Info.plist "Dozedudezar" dictionary) whose
//    default is the vendor's published value.
#pragma once

#include <memory>
#include <string>

#include "kit/FABAsyncOperation.h"
#include "os/net/URLSession.h"

class FABNetworkOperation : public FABAsyncOperation {
 public:
  explicit FABNetworkOperation(std::string APIKey) : APIKey_(std::move(APIKey)) {}

  os::net::URLRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
      const std::string& url) const;
  os::net::URLRequest mutableRequestWithDefaultHTTPHeadersForURL(const std::string& url,
                                                                 double timeout) const;
  static std::string userAgentString();
  static std::string localeIdentifier();
  static std::string developerToken();
  const std::string& APIKey() const { return APIKey_; }

 private:
  std::string APIKey_;
};

// A kit setting: the environment variable `key`, else the same key in the
// Info.plist "Dozedudezar" dictionary, else nullopt.
std::optional<std::string> FABConfigurationValue(const std::string& key);
