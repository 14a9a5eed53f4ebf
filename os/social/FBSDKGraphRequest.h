// FBSDKGraphRequest: one request to the social SDK's graph server.
//
// What a caller may rely on:
//  - The request goes to FBSDKSettings::graphBaseURL() + "/" + graphPath (a
//    leading '/' of the path is dropped). With "GET" (the default) the
//    parameters form the query; with another method they form an
//    "application/x-www-form-urlencoded" body. Names and values are
//    percent-encoded (everything but letters, digits and "-._~"); a string
//    value goes as it is, any other value as its compact JSON text.
//  - startWithCompletionHandler() sends it over os::net (TLS peers verified
//    as os::net always does) and calls the handler exactly once, on the main
//    queue: with the parsed JSON of a 2xx answer and no error; otherwise
//    with a Null result and an error: the network's error as os::net gave
//    it, or domain kFBSDKGraphRequestErrorDomain with the HTTP status as
//    code (a 2xx answer whose body is not JSON: code -1), the body under
//    "FBSDKGraphRequestErrorBody".
//  - The handler may be empty (the answer is then dropped).
#pragma once

#include <functional>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

inline constexpr const char* kFBSDKGraphRequestErrorDomain = "FBSDKGraphRequestErrorDomain";

class FBSDKGraphRequest {
 public:
  using Handler = std::function<void(const os::Value& result, const os::ErrorPtr& error)>;

  FBSDKGraphRequest(std::string graphPath, os::Dictionary parameters);
  FBSDKGraphRequest(std::string graphPath, os::Dictionary parameters, std::string HTTPMethod);

  const std::string& graphPath() const { return graphPath_; }
  const os::Dictionary& parameters() const { return parameters_; }
  const std::string& HTTPMethod() const { return method_; }

  void startWithCompletionHandler(Handler handler) const;

  // The parameters as "name=value&..." (percent-encoded, in name order).
  static std::string encodeParameters(const os::Dictionary& parameters);

 private:
  std::string graphPath_;
  os::Dictionary parameters_;
  std::string method_;
};
