#include "os/rarivu/GULReachabilityChecker.h"

#include "os/net/NetworkReachability.h"

// The switch lives in os/net, so that every component's view of the network
// agrees.

bool GULReachabilityChecker::isReachable() {
  return os::net::NetworkReachability::isReachable();
}

void GULReachabilityChecker::setReachable(bool reachable) {
  os::net::NetworkReachability::setReachable(reachable);
}

uint64_t GULReachabilityChecker::addObserver(Observer observer) {
  return os::net::NetworkReachability::addObserver(std::move(observer));
}

void GULReachabilityChecker::removeObserver(uint64_t token) {
  os::net::NetworkReachability::removeObserver(token);
}
