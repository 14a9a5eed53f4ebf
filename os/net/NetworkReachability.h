// os::net::NetworkReachability: whether a host can be reached, standing in
// for the phone's network-reachability service.
//
// There is no radio here: reachability is one process-wide switch, reachable
// at start, that the simulator and tests flip with setReachable() (the
// utility library's checker reads the same switch). What a caller may rely
// on:
//  - isReachable() answers the switch; setting it to its current value
//    changes nothing and calls nobody. On a change, every switch observer is
//    called once, synchronously on the flipping thread, with no lock held.
//  - A handle made for a host name reports the flags of the switch:
//    kReachable when reachable, 0 when not. Once a callback is set and the
//    handle scheduled on a run loop, each change of the switch is delivered
//    to the callback on that run loop (the main run loop in practice), until
//    it is unscheduled or released; a change that comes while the handle is
//    being unscheduled may still be delivered once.
//  - createWithName() answers nullptr for an empty host name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/dispatch/Dispatch.h"

namespace os::net {

class NetworkReachability {
 public:
  enum Flags : uint32_t {
    kTransientConnection = 1u << 0,
    kReachable = 1u << 1,
    kConnectionRequired = 1u << 2,
    kConnectionOnTraffic = 1u << 3,
    kInterventionRequired = 1u << 4,
    kConnectionOnDemand = 1u << 5,
    kIsWWAN = 1u << 18,
  };
  using Callback = std::function<void(uint32_t flags)>;
  using Observer = std::function<void(bool reachable)>;

  // The process-wide switch.
  static bool isReachable();
  static void setReachable(bool reachable);
  // A token (never 0) for removeObserver().
  static uint64_t addObserver(Observer observer);
  static void removeObserver(uint64_t token);

  static std::shared_ptr<NetworkReachability> createWithName(const std::string& host);
  ~NetworkReachability();

  const std::string& host() const { return host_; }
  uint32_t flags() const;
  bool setCallback(Callback callback);
  bool scheduleWithRunLoop(os::dispatch::RunLoop& runLoop);
  bool unscheduleFromRunLoop(os::dispatch::RunLoop& runLoop);

 private:
  explicit NetworkReachability(std::string host);
  struct State;
  std::string host_;
  std::shared_ptr<State> s_;
};

}  // namespace os::net
