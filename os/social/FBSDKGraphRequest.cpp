/*
 * Turns a graph path, parameters and a method into one HTTP request and reports its outcome
 * through a handler. The constructors only store their arguments; startWithCompletionHandler()
 * builds the URL and body, starts a task on a session made for this one request, and returns
 * without waiting. The task's completion sorts the answer into network error, HTTP error,
 * unreadable body or parsed result, and each of these ends in one call of the same delivery step.
 */
#include "os/social/FBSDKGraphRequest.h"

#include <memory>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/JSON.h"
#include "os/foundation/Strings.h"
#include "os/net/URLSession.h"
#include "os/social/FBSDKSettings.h"

namespace {

// Strings skip the JSON writer, which would put quotes around them. Other values may be bare
// numbers or booleans, so fragments must be allowed: the number 5 becomes the text 5.
std::string parameterText(const os::Value& value) {
  if (const std::string* s = value.getString()) return *s;
  os::JSONWriteOptions options;
  options.fragmentsAllowed = true;
  return os::JSON::write(value, options);
}

}  // namespace

FBSDKGraphRequest::FBSDKGraphRequest(std::string graphPath, os::Dictionary parameters)
    : FBSDKGraphRequest(std::move(graphPath), std::move(parameters), "GET") {}

// An empty method counts as GET, so method_ is never empty after construction. The comparison with
// GET later is case-sensitive.
FBSDKGraphRequest::FBSDKGraphRequest(std::string graphPath, os::Dictionary parameters,
                                     std::string HTTPMethod)
    : graphPath_(std::move(graphPath)),
      parameters_(std::move(parameters)),
      method_(HTTPMethod.empty() ? "GET" : std::move(HTTPMethod)) {}

// Encoding names and values separately keeps a '&' or '=' inside them from being read as a
// separator: a = "x&y" and b = 2 give a=x%26y&b=2. No parameters give an empty string.
std::string FBSDKGraphRequest::encodeParameters(const os::Dictionary& parameters) {
  std::string out;
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out.push_back('&');
    out += os::Strings::percentEncode(name);
    out.push_back('=');
    out += os::Strings::percentEncode(parameterText(value));
  }
  return out;
}

void FBSDKGraphRequest::startWithCompletionHandler(Handler handler) const {
  std::string path = graphPath_;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  os::net::URLRequest request;
  request.url = FBSDKSettings::graphBaseURL() + "/" + path;
  request.httpMethod = method_;
  std::string encoded = encodeParameters(parameters_);
  // An empty query adds no '?', so a GET without parameters keeps the plain URL.
  if (method_ == "GET") {
    if (!encoded.empty()) request.url += "?" + encoded;
  } else {
    request.httpBody = std::move(encoded);
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
  }
  request.setValue("application/json", "Accept");

  // Holds its own copy of the handler, because the answer arrives after
  // startWithCompletionHandler() has returned. It captures nothing of this object, so the request
  // may be destroyed meanwhile.
  auto deliver = [handler](os::Value result, os::ErrorPtr error) {
    if (!handler) return;
    os::dispatch::asyncMain([handler, result = std::move(result), error = std::move(error)] {
      handler(result, error);
    });
  };
  auto session = os::net::URLSession::sessionWithConfiguration(
      os::net::URLSessionConfiguration::defaultSessionConfiguration());
  auto task = session->dataTaskWithRequest(
      request,
      [deliver](std::string data, os::net::HTTPURLResponsePtr response, os::ErrorPtr error) {
        // With neither an error nor a response there is no status to report, so the code is -1.
        if (error || !response) {
          deliver(os::Value(), error ? error : os::makeError(kFBSDKGraphRequestErrorDomain, -1));
          return;
        }
        // Built before the status check because both the HTTP error and the parse error carry the
        // body.
        os::Dictionary info{{"FBSDKGraphRequestErrorBody", os::Value(data)}};
        if (response->statusCode < 200 || response->statusCode > 299) {
          deliver(os::Value(),
                  os::makeError(kFBSDKGraphRequestErrorDomain, response->statusCode, info));
          return;
        }
        os::ErrorPtr parseError;
        os::JSONReadOptions options;
        // Accepts a body that is a bare value, such as true, as well as objects and arrays.
        options.allowFragments = true;
        os::Value result = os::JSON::parse(data, options, &parseError);
        if (parseError) {
          deliver(os::Value(), os::makeError(kFBSDKGraphRequestErrorDomain, -1, info));
          return;
        }
        deliver(std::move(result), nullptr);
      });
  task->resume();
  // Called after resume(): the started task runs to its end, and the session then lets go of its
  // resources.
  session->finishTasksAndInvalidate();
}
