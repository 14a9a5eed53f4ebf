// RORUREZudidozize: sends one prepared request and hands the response, its
// body and any error to a completion block on a chosen queue; the
// dispatcher's connection class.
//
// What a caller may rely on:
//  - create() starts the request on the tracker thread at once; the block is
//    called exactly once: with the final response (redirects followed) and
//    the body received after it, or with the failure's error (and no
//    response when none came), or, after cancel(), with the last response
//    if any, no data and no error.
//  - Dry run (a process-wide switch): nothing goes on the network; every
//    request completes at once with status 200, an empty body and no error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/net/URLSession.h"

using ZORConnectionCompletion =
    std::function<void(os::net::HTTPURLResponsePtr response, std::string data, os::ErrorPtr error)>;

class ZORURLConnection {
 public:
  virtual ~ZORURLConnection() = default;
  virtual void cancel() = 0;
};

// What the dispatcher needs of a connection class.
struct ZORURLConnectionClass {
  std::function<std::shared_ptr<ZORURLConnection>(const os::net::URLRequest&,
                                                  os::dispatch::QueuePtr, ZORConnectionCompletion)>
      create;
  std::function<void(bool)> setDryRun;
};

class RORUREZudidozize {
 public:
  static std::shared_ptr<ZORURLConnection> create(const os::net::URLRequest& request,
                                                  os::dispatch::QueuePtr completionQueue,
                                                  ZORConnectionCompletion completionHandler);
  static void setDryRun(bool dryRun);
  static bool dryRun();
  // This class as a connection class.
  static ZORURLConnectionClass connectionClass();
};
