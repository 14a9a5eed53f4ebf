// GULReachabilityChecker: the utility library's view of whether the network
// can be reached, standing in for the phone's reachability service.
//
// There is no radio here, so reachability is a process-wide switch (the one
// os::net::NetworkReachability keeps, so every component agrees): the app
// starts reachable, and a test (or the simulator) flips it with
// setReachable(). What a caller may rely on:
//  - isReachable() answers the switch; setting it to its current value
//    changes nothing and calls nobody.
//  - On a change, every observer added before the change is called once with
//    the new value, synchronously on the thread that flipped the switch, with
//    no lock of this class held (observers may add or remove observers).
//  - Once removeObserver() returns, that observer is never called again.
#pragma once

#include <cstdint>
#include <functional>

class GULReachabilityChecker {
 public:
  using Observer = std::function<void(bool reachable)>;

  static bool isReachable();
  static void setReachable(bool reachable);

  // Returns a token (never 0) for removeObserver().
  static uint64_t addObserver(Observer observer);
  static void removeObserver(uint64_t token);
};
