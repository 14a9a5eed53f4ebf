/*
 * Turns a finished request into a verdict: whether to try again, and with which error. A transport
 * error is judged by its code alone; otherwise the status is sorted into a type, and a success
 * must also carry the content type the request asked for. The error built for a failed response
 * holds the details a caller needs to diagnose it. The functions keep no state, so they can be
 * called in any order.
 */
#include "kit/FABNetworkResponseHandler.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can have.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void FABNetworkResponseHandler::clientResponseType(
    const os::net::HTTPURLResponsePtr& response,
    const std::function<void(FABNetworkClientResponseType type, int status)>& handler) {
  // A missing response gives status 0, which matches no case and so stays Unexpected: it fails
  // without a retry.
  const int status = response ? response->statusCode : 0;
  FABNetworkClientResponseType type = FABNetworkClientResponseTypeUnexpected;
  switch (status) {
    case 200:
    case 201:
    case 202:
    case 204:
    case 304:
      type = FABNetworkClientResponseTypeSuccess;
      break;
    case 400:
    case 401:
    case 403:
    case 404:
    case 406:
    case 410:
    case 411:
    case 413:
    case 419:
    case 422:
    case 431:
      type = FABNetworkClientResponseTypeClientError;
      break;
    case 420:
    case 429:
      type = FABNetworkClientResponseTypeThrottled;
      break;
    default:
      // The remaining retryable statuses, so 503 is tried again. Anything else not listed, such as
      // 302, keeps the Unexpected type set above.
      if (status == 408 || (status >= 500 && status <= 599)) {
        type = FABNetworkClientResponseTypeRetry;
      }
  }
  handler(type, status);
}

void FABNetworkResponseHandler::handleCompletedResponse(const os::net::HTTPURLResponsePtr& response,
                                                        const os::net::URLRequest& originalRequest,
                                                        const os::ErrorPtr& error,
                                                        const Verdict& block) {
  // A transport error takes precedence over any response, and it is handed on unchanged with its
  // own domain and code.
  if (error) {
    block(retryableURLError(error), error);
    return;
  }
  clientResponseType(response, [&](FABNetworkClientResponseType type, int status) {
    switch (type) {
      case FABNetworkClientResponseTypeSuccess:
        if (contentTypeForResponse(response, originalRequest)) {
          block(false, nullptr);
        } else {
          // The status was fine but the content was not, so the error has code -4 and type 1 while
          // its status_code may still read 200.
          block(false, errorForResponse(response, FABNetworkClientResponseTypeUnexpected, status));
        }
        return;
      case FABNetworkClientResponseTypeUnexpected:
      case FABNetworkClientResponseTypeClientError:
        block(false, errorForResponse(response, type, status));
        return;
      // Retry and Throttled both end here with code -1; the error's "type" (3 or 4) tells them
      // apart.
      default:
        block(true, errorForResponse(response, type, status));
    }
  });
}

bool FABNetworkResponseHandler::retryableURLError(const os::ErrorPtr& error) {
  // The codes below have meaning only in the URL error domain, so an error of another domain is
  // never retried.
  if (!error || error->domain != os::net::kURLErrorDomain) return false;
  const int64_t code = error->code;
  switch (code) {
    case -1022:
    case -1013:
    case -1012:
    case -1010:
    case -1007:
    case -1002:
    case -1000:
    case -995:
    case -1103:
    case -1101:
    case -1100:
      return false;
    default:
      // The codes -1206 to -1200 are the secure connection failures, which fail for good like
      // those listed above. For example -1202 gives false, while a time-out, -1001, gives true.
      return !(code >= -1206 && code <= -1200);
  }
}

double FABNetworkResponseHandler::retryValueForResponse(
    const os::net::HTTPURLResponsePtr& response) {
  auto header = headerForResponse(response, "Retry-After");
  if (!header) return 2.0;
  char* end = nullptr;
  // Reads the leading number: "120" gives 120. A header in the HTTP date form starts with a
  // letter, so nothing is read, end stays at the start and the result is 2.0. A value of "0" is
  // returned as 0, since no lower bound above zero is applied here.
  double value = std::strtod(header->c_str(), &end);
  // A header that is not a number, negative, or not finite (a huge number
  // reads as infinity) counts as absent.
  if (end == header->c_str() || !std::isfinite(value) || value < 0) return 2.0;
  return value;
}

std::string FABNetworkResponseHandler::requestIdForResponse(
    const os::net::HTTPURLResponsePtr& response) {
  return headerForResponse(response, "X-Request-Id").value_or("");
}

std::optional<std::string> FABNetworkResponseHandler::headerForResponse(
    const os::net::HTTPURLResponsePtr& response, const std::string& key) {
  if (!response || response->allHeaderFields.empty()) return std::nullopt;
  return response->valueForHTTPHeaderField(key);
}

bool FABNetworkResponseHandler::contentTypeForResponse(const os::net::HTTPURLResponsePtr& response,
                                                       const os::net::URLRequest& request) {
  auto accept = request.valueForHTTPHeaderField("Accept");
  // A request without "Accept" takes any answer, even one without a "Content-Type". Once it has
  // one, a missing "Content-Type" is a mismatch.
  if (!accept) return true;
  auto contentType = headerForResponse(response, "Content-Type");
  if (!contentType) return false;
  const std::string separator = "; charset=";
  // Splits "application/json; charset=utf-8" into the type "application/json" and the charset
  // "utf-8". Without the separator the whole value is the type.
  auto at = contentType->find(separator);
  std::string type = at == std::string::npos ? *contentType : contentType->substr(0, at);
  std::optional<std::string> charset;
  if (at != std::string::npos) charset = contentType->substr(at + separator.size());
  if (!equalsIgnoringCase(type, *accept)) return false;
  auto acceptCharset = request.valueForHTTPHeaderField("Accept-Charset");
  // The charset is compared only when both sides name one. With "Accept-Charset" utf-8, an answer
  // in iso-8859-1 fails, but one that states no charset passes.
  if (!acceptCharset || !charset) return true;
  return equalsIgnoringCase(*charset, *acceptCharset);
}

int64_t FABNetworkResponseHandler::cancelReasonFromURLError(const os::ErrorPtr& error) {
  // The result -1 stands for both "not a cancellation" and "cancelled without a numeric reason".
  if (!error || error->domain != os::net::kURLErrorDomain ||
      error->code != os::net::kURLErrorCancelled) {
    return -1;
  }
  auto it = error->userInfo.find("NSURLErrorBackgroundTaskCancelledReasonKey");
  if (it == error->userInfo.end() || !it->second.isNumber()) return -1;
  return it->second.asInt64();
}

os::ErrorPtr FABNetworkResponseHandler::errorForResponse(
    const os::net::HTTPURLResponsePtr& response, FABNetworkClientResponseType type, int status) {
  int64_t code;
  switch (type) {
    case FABNetworkClientResponseTypeSuccess:
      return nullptr;
    case FABNetworkClientResponseTypeUnexpected:
      code = FABNetworkErrorUnexpectedResponse;
      break;
    case FABNetworkClientResponseTypeClientError:
      code = FABNetworkErrorClientResponse;
      break;
    default:
      code = FABNetworkErrorRetry;
  }
  // Absent headers become empty strings, so all four keys are present whatever the response held.
  return errorForCode(code,
                      {{"type", static_cast<int64_t>(type)},
                       {"status_code", status},
                       {"request_id", requestIdForResponse(response)},
                       {"content_type", headerForResponse(response, "Content-Type").value_or("")}});
}

os::ErrorPtr FABNetworkResponseHandler::errorForCode(int64_t code, os::Dictionary userInfo) {
  return os::makeError(kFABNetworkErrorDomain, code, std::move(userInfo));
}
