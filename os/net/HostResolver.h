// os::net::HostResolver: a name lookup as an object a connection is given,
// so that whoever makes the connection chooses how its names are looked up.
// process() is the process's own resolver (os::net::Resolver: the hosts-file
// override, then the system resolver); a test passes one of its own to hold
// or fail lookups, touching nothing else in the process.
//
// What a caller may rely on:
//  - resolve() answers as Resolver::resolve() does: numeric addresses, or
//    none and an error.
//  - It may be called from any thread, from several at once, and may block
//    (an implementation must allow that).
//  - process() is one object for the whole process, never destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/foundation/Error.h"

namespace os::net {

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // Numeric addresses for `host`; empty + error when there is none.
  virtual std::vector<std::string> resolve(const std::string& host, os::ErrorPtr* error) = 0;

  static const std::shared_ptr<HostResolver>& process();
};

}  // namespace os::net
