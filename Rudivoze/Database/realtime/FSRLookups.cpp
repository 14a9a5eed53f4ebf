/*
 * Resolves host names on detached threads and shares each answer among the callers who asked for
 * the same resolver and host meanwhile. start() files the caller's Lookup under its key and starts
 * a thread only when the key is new; finish() removes the key and fills in the Lookups still
 * alive. mu_ guards the map and is not held while resolving.
 */
#include "Rudivoze/Database/realtime/FSRLookups.h"

#include <pthread.h>

#include <system_error>
#include <thread>

FSRLookups& FSRLookups::shared() {
  static FSRLookups* lookups = new FSRLookups();  // lives for the process
  return *lookups;
}

void FSRLookups::start(std::shared_ptr<os::net::HostResolver> resolver, const std::string& host,
                       const std::shared_ptr<Lookup>& lookup, std::function<void()> answered) {
  if (!resolver) resolver = os::net::HostResolver::process();
  Key key{resolver.get(), host};
  {
    std::lock_guard<std::mutex> g(mu_);
    auto [it, fresh] = waiting_.try_emplace(key);
    // Streams that ended meanwhile wait no more.
    std::erase_if(it->second, [](const std::weak_ptr<Lookup>& w) { return w.expired(); });
    it->second.push_back(lookup);
    if (!fresh) return;
  }
  try {
    std::thread t([this, resolver, key, answered] {
      os::ErrorPtr error;
      std::vector<std::string> found = resolver->resolve(key.second, &error);
      // Stores the answers before answered() runs, so whoever it wakes finds them.
      finish(key, std::move(found), std::move(error));
      answered();
    });
    pthread_setname_np(t.native_handle(), "rdb.lookup");
    t.detach();
  } catch (const std::system_error& e) {
    // Without this the entry would stay in the map, and later callers would wait for a thread that
    // never ran.
    finish(key, {},
           os::makeError("NSURLErrorDomain", -1003,
                         {{os::kLocalizedDescriptionKey,
                           std::string("The host name could not be looked up: ") + e.what()}}));
    answered();
  }
}

size_t FSRLookups::running() {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_.size();
}

void FSRLookups::finish(const Key& key, std::vector<std::string> found, os::ErrorPtr error) {
  std::vector<std::weak_ptr<Lookup>> waiters;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = waiting_.find(key);
    if (it != waiting_.end()) {
      waiters = std::move(it->second);
      // Erased under the same lock that takes the waiters, so a later start() begins a new lookup.
      waiting_.erase(it);
    }
  }
  for (const auto& weak : waiters) {
    auto lookup = weak.lock();
    if (!lookup) continue;
    std::lock_guard<std::mutex> g(lookup->mu);
    lookup->addresses = found;
    lookup->error = error;
    lookup->done = true;
  }
}
