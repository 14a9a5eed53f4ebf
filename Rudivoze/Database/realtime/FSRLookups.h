// FSRLookups: the name lookups of the socket streams under way, by resolver
// and host. A resolver may block for long, so a lookup runs on a thread of
// its own, never on the network thread; but one host has at most one such
// thread at a time per resolver, whatever the resolver does: a stream that
// wants a host whose lookup is under way waits for that lookup's answer. A
// resolver that hangs thus costs one thread, not one per connection attempt.
// The lookup thread holds its resolver, so a resolver's address names no
// other while it is in the map.
//
// What a caller may rely on:
//  - shared() lives for the process; start() and running() may be called
//    from any thread.
//  - The answer is written into every waiting Lookup (under its `mu`) that
//    is still held elsewhere; then the `answered` of the start() that began
//    the lookup runs once (on the lookup's thread; on the caller's when no
//    thread could be started), for the waiters all: the network thread is
//    woken there to pick the answers up.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/foundation/Error.h"
#include "os/net/HostResolver.h"

class FSRLookups {
 public:
  // The answer of one stream's lookup.
  struct Lookup {
    std::mutex mu;
    bool done = false;
    std::vector<std::string> addresses;
    os::ErrorPtr error;
  };

  static FSRLookups& shared();

  // `resolver` null: the process's.
  void start(std::shared_ptr<os::net::HostResolver> resolver, const std::string& host,
             const std::shared_ptr<Lookup>& lookup, std::function<void()> answered);
  // Threads looking a host up right now (tests: at most one per host).
  size_t running();

 private:
  using Key = std::pair<const os::net::HostResolver*, std::string>;

  // Hands the answer to every stream still waiting for it.
  void finish(const Key& key, std::vector<std::string> found, os::ErrorPtr error);

  std::mutex mu_;
  std::map<Key, std::vector<std::weak_ptr<Lookup>>> waiting_;
};
