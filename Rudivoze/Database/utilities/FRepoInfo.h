// FRepoInfo: one database location (host with optional port, TLS or not,
// namespace) plus the host the server last redirected the client to, kept
// across launches in the standard user defaults under "rudivoze:host:<host>".
//
// What a caller may rely on:
//  - Shared as std::shared_ptr; host, secure, namespace and domain never
//    change. Equality and hash use host, secure and namespace only.
//  - internalHost() starts as the cached host (when it is a valid host) or
//    host(); setInternalHost()/clearInternalHostCache() change it and the
//    cache. All three are safe from any thread.
//  - setInternalHost() accepts only a host name (letters, digits, hyphens in
//    dot-separated labels) with an optional ":port"; anything else is refused
//    with a warning and changes nothing.
//  - connectionURL...() gives "ws[s]://<internalHost>/.ws?v=5&ns=<namespace>"
//    with "&ls=<id>" when a last session id is given.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class FRepoInfo {
 public:
  // The standard and demo host suffixes of the database service.
  static constexpr const char* kStandardHostSuffix = "rudivozeio.com";
  static constexpr const char* kDemoHostSuffix = "rudivozeio-demo.com";
  static constexpr const char* kWebsocketProtocolVersion = "5";
  // This client's version, as it names itself to the server.
  static constexpr const char* kSdkVersion = "6.0.0";

  FRepoInfo(std::string host, bool secure, std::string ns);

  const std::string& host() const { return host_; }
  bool secure() const { return secure_; }
  const std::string& getNamespace() const { return namespace_; }
  // The text of host after its first "."; empty when it has none.
  const std::string& domain() const { return domain_; }
  std::string internalHost() const;

  // "http[s]://<host>".
  std::string description() const;
  std::string connectionURL() const { return connectionURLWithLastSessionID(std::nullopt); }
  std::string connectionURLWithLastSessionID(const std::optional<std::string>& lastSessionID) const;

  // Remembers the host the server named. False (and nothing changes) when the
  // host is not a valid host name with an optional port.
  bool setInternalHost(const std::string& newHost);
  void clearInternalHostCache();

  bool isDemoHost() const;
  bool isCustomHost() const;

  bool isEqual(const FRepoInfo& other) const;
  size_t hash() const;
  friend bool operator==(const FRepoInfo& a, const FRepoInfo& b) { return a.isEqual(b); }

  // A host name (RFC 1123 labels, at most 253 characters) with an optional
  // port 1-65535.
  static bool isValidHost(std::string_view host);
  // The user-defaults key of the host cache.
  static std::string hostCacheKey(const std::string& host);

 private:
  std::string host_;
  bool secure_;
  std::string namespace_;
  std::string domain_;
  mutable std::mutex lock_;
  std::string internalHost_;
};
