// FABNetworkResponseHandler: the one policy for the kit services' answers:
// which statuses succeed, which fail for good and which are worth another
// attempt, which transport errors are retried, and how long to wait.
//
// What a caller may rely on:
//  - Failures are errors of domain "FABNetworkError" with negative codes
//    (-1 retry verdict, -3 no task, -4 unexpected or mismatching content,
//    -5 client error, -6 retries used up) carrying "type", "status_code",
//    "request_id" and "content_type" for a response.
//  - retryValueForResponse() reads "Retry-After" as seconds; an absent,
//    negative or non-finite value counts as absent (2.0).
//  - Every function is pure and thread-safe.
#pragma once

#include <functional>

#include "os/foundation/Error.h"
#include "os/net/URLSession.h"

inline constexpr const char* kFABNetworkErrorDomain = "FABNetworkError";

enum FABNetworkClientResponseType : int64_t {
  FABNetworkClientResponseTypeSuccess = 0,
  FABNetworkClientResponseTypeUnexpected = 1,
  FABNetworkClientResponseTypeClientError = 2,
  FABNetworkClientResponseTypeRetry = 3,
  FABNetworkClientResponseTypeThrottled = 4,
};

enum FABNetworkErrorCode : int64_t {
  FABNetworkErrorRetry = -1,
  FABNetworkErrorTaskCreation = -3,
  FABNetworkErrorUnexpectedResponse = -4,
  FABNetworkErrorClientResponse = -5,
  FABNetworkErrorRetryLimit = -6,
};

class FABNetworkResponseHandler {
 public:
  using Verdict = std::function<void(bool retry, const os::ErrorPtr& error)>;
  static void handleCompletedResponse(const os::net::HTTPURLResponsePtr& response,
                                      const os::net::URLRequest& originalRequest,
                                      const os::ErrorPtr& error, const Verdict& block);
  static void clientResponseType(
      const os::net::HTTPURLResponsePtr& response,
      const std::function<void(FABNetworkClientResponseType type, int status)>& handler);
  static bool retryableURLError(const os::ErrorPtr& error);
  static double retryValueForResponse(const os::net::HTTPURLResponsePtr& response);
  static std::string requestIdForResponse(const os::net::HTTPURLResponsePtr& response);
  static std::optional<std::string> headerForResponse(const os::net::HTTPURLResponsePtr& response,
                                                      const std::string& key);
  static bool contentTypeForResponse(const os::net::HTTPURLResponsePtr& response,
                                     const os::net::URLRequest& request);
  static int64_t cancelReasonFromURLError(const os::ErrorPtr& error);
  static os::ErrorPtr errorForResponse(const os::net::HTTPURLResponsePtr& response,
                                       FABNetworkClientResponseType type, int status);
  static os::ErrorPtr errorForCode(int64_t code, os::Dictionary userInfo);
};
