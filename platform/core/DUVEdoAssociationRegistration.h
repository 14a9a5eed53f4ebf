// DUVEdoAssociationRegistration: objects made once per host object and key,
// kept for as long as the host lives (the platform's associated objects).
//
//  - registeredObjectWithHost() answers the object registered for (host, key),
//    or runs `creationBlock`, registers its result and answers it. A nullptr
//    result is answered but not kept, so the next call runs the block again.
//  - While the block runs, the key is marked as being created: a block that
//    asks for the same host and key again gets os::Exception named
//    "Reentering registeredObjectWithHost:key:creationBlock: not allowed" with
//    the reason "host: <host> key: <key>" instead of recursing forever.
//  - Hosts are held weakly; entries of hosts that are gone are dropped.
//  - One class-wide lock serialises every call (the block runs under it).
#pragma once

#include <functional>
#include <memory>
#include <string>

class DUVEdoAssociationRegistration {
 public:
  static std::shared_ptr<void> registeredObjectWithHost(
      const std::shared_ptr<const void>& host, const std::string& key,
      const std::function<std::shared_ptr<void>()>& creationBlock);

  template <class T>
  static std::shared_ptr<T> registeredObject(const std::shared_ptr<const void>& host,
                                             const std::string& key,
                                             const std::function<std::shared_ptr<T>()>& block) {
    return std::static_pointer_cast<T>(registeredObjectWithHost(
        host, key, [&block]() -> std::shared_ptr<void> { return block(); }));
  }
};
