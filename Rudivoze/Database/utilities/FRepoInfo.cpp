/*
 * Holds the identity of one database host and builds its connection URL from the host it was last
 * redirected to. The constructor takes that redirect from the user defaults or falls back to the
 * given host. setInternalHost() and clearInternalHostCache() change the member under the lock and
 * update the stored copy after releasing it. connectionURLWithLastSessionID() uses the redirect
 * host, while description(), equality and hash stay with the original one.
 */
#include "Rudivoze/Database/utilities/FRepoInfo.h"

#include <functional>

#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/Strings.h"
#include "os/foundation/UserDefaults.h"

FRepoInfo::FRepoInfo(std::string host, bool secure, std::string ns)
    : host_(std::move(host)), secure_(secure), namespace_(std::move(ns)) {
  // A port stays in the domain: "a.b.com:9000" gives "b.com:9000".
  size_t dot = host_.find('.');
  if (dot != std::string::npos) domain_ = host_.substr(dot + 1);
  auto cached = os::UserDefaults::standard()->stringForKey(hostCacheKey(host_));
  // The stored value is checked before use, so a malformed one falls back to host_ instead of
  // reaching the connection URL.
  internalHost_ = cached && isValidHost(*cached) ? *cached : host_;
}

std::string FRepoInfo::hostCacheKey(const std::string& host) {
  return "rudivoze:host:" + host;
}

std::string FRepoInfo::internalHost() const {
  std::lock_guard<std::mutex> guard(lock_);
  return internalHost_;
}

std::string FRepoInfo::description() const {
  return std::string("http") + (secure_ ? "s" : "") + "://" + host_;
}

std::string FRepoInfo::connectionURLWithLastSessionID(
    const std::optional<std::string>& lastSessionID) const {
  // internalHost() takes the non-recursive lock_ itself, so the caller must not already hold it.
  std::string url = std::string(secure_ ? "wss" : "ws") + "://" + internalHost() +
                    "/.ws?v=" + kWebsocketProtocolVersion + "&ns=" + namespace_;
  if (lastSessionID) url += "&ls=" + *lastSessionID;
  return url;
}

bool FRepoInfo::setInternalHost(const std::string& newHost) {
  if (!isValidHost(newHost)) {
    FFWarn("I-RDB096001", "Ignoring invalid host from the server: %s", newHost.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // An unchanged host counts as accepted but skips the write to the defaults.
    if (newHost == internalHost_) return true;
    internalHost_ = newHost;
  }
  auto defaults = os::UserDefaults::standard();
  defaults->setObject(os::Value(newHost), hostCacheKey(host_));
  defaults->synchronize();
  return true;
}

void FRepoInfo::clearInternalHostCache() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    internalHost_ = host_;
  }
  auto defaults = os::UserDefaults::standard();
  defaults->removeObjectForKey(hostCacheKey(host_));
  defaults->synchronize();
}

bool FRepoInfo::isDemoHost() const {
  return domain_ == kDemoHostSuffix;
}

bool FRepoInfo::isCustomHost() const {
  return domain_ != kDemoHostSuffix && domain_ != kStandardHostSuffix;
}

bool FRepoInfo::isEqual(const FRepoInfo& other) const {
  return this == &other ||
         (secure_ == other.secure_ && host_ == other.host_ && namespace_ == other.namespace_);
}

// Mixes only fields that isEqual() compares, so equal objects hash alike; internalHost_ must stay
// out because it can change while the object is a map key.
size_t FRepoInfo::hash() const {
  std::hash<std::string> h;
  size_t result = h(host_);
  result = result * 31 + (secure_ ? 1 : 0);
  result = result * 31 + h(namespace_);
  result = result * 31 + h(host_);
  return result;
}

bool FRepoInfo::isValidHost(std::string_view host) {
  std::string_view name = host;
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    std::string_view port = host.substr(colon + 1);
    // At most five digits keep value at or below 99999, so it cannot overflow. "host:" fails here
    // as empty, and a second colon fails the digit test below.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Leading, trailing and doubled dots all surface as an empty label: for "a." the second pass
    // starts at the end of the name and gets "".
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!os::Strings::isASCIIAlphanumeric(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}
