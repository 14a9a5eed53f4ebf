// os::net::Resolver: name resolution for every outgoing connection of the
// project.
//
// What a caller may rely on:
//  - A hosts-file override comes first: the file named by setHostsFile(),
//    else by the environment variable MORVI_HOSTS_FILE. Its lines hold
//    "name address" or, as in /etc/hosts, "address name1 name2..."; either
//    order is accepted (the field that parses as an IP address is the
//    address). '#' starts a comment; names match case-insensitively; the
//    first line naming a host wins. The file is read on each lookup, so a
//    test may rewrite it between requests. A missing file overrides nothing.
//  - A name may carry a port ("127.0.0.1 api.vendor.example:8443"): a URL
//    session request to that name on the scheme's default port (no port in
//    the URL) then connects to that port on the address. TLS still checks
//    the certificate against the name. A URL with a port of its own keeps it.
//    A port outside 1..65535 makes the name unusable on that line.
//  - A numeric host (IPv4, IPv6, with or without brackets) resolves to itself.
//  - Names "invalid" and "*.invalid" are never resolvable (reserved for
//    exactly that), whatever the network says.
//  - Otherwise the system resolver (getaddrinfo), which may block.
//  - Thread-safe.
//  - A connection that is given its lookup takes an os::net::HostResolver;
//    HostResolver::process() answers through resolve() here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Error.h"

namespace os::net {

class Resolver {
 public:
  // Numeric addresses for `host`, override first; empty + error
  // (NSURLErrorDomain -1003 "A server with the specified hostname could not
  // be found.") when there is none.
  static std::vector<std::string> resolve(const std::string& host, os::ErrorPtr* error = nullptr);
  // "" returns to the environment variable / system resolver.
  static void setHostsFile(const std::string& path);
  // The overriding address for `host` from the hosts file, if any.
  static std::optional<std::string> overrideFor(const std::string& host);
  struct Override {
    std::string address;
    std::optional<int> port;  // replaces the default port of the URL's scheme
    bool operator==(const Override&) const = default;
  };
  // The whole override line entry for `host`: its address and its port.
  static std::optional<Override> overrideEntryFor(const std::string& host);

  // True for an IPv4 or IPv6 literal (brackets allowed around IPv6).
  static bool isNumericHost(const std::string& host);
  // True for names that must never resolve ("invalid", "*.invalid").
  static bool isReservedInvalid(const std::string& host);
};

}  // namespace os::net
