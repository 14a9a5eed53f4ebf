// FViewCache: the pair of caches of one view: the event cache (what the app
// sees: server data with pending writes laid over it) and the server cache.
// Immutable; the updates answer new view caches.
#pragma once

#include <memory>

#include "Rudivoze/Database/sync/FCacheNode.h"

class FViewCache;
using FViewCachePtr = std::shared_ptr<const FViewCache>;

class FViewCache {
 public:
  FViewCache(FCacheNodePtr eventCache, FCacheNodePtr serverCache)
      : eventCache_(std::move(eventCache)), serverCache_(std::move(serverCache)) {}
  const FCacheNodePtr& cachedEventSnap() const { return eventCache_; }
  const FCacheNodePtr& cachedServerSnap() const { return serverCache_; }
  FViewCachePtr updateEventSnap(FIndexedNodePtr node, bool complete, bool filtered) const {
    return std::make_shared<const FViewCache>(
        std::make_shared<const FCacheNode>(std::move(node), complete, filtered), serverCache_);
  }
  FViewCachePtr updateServerSnap(FIndexedNodePtr node, bool complete, bool filtered) const {
    return std::make_shared<const FViewCache>(
        eventCache_, std::make_shared<const FCacheNode>(std::move(node), complete, filtered));
  }
  // The node when that cache is fully initialized, else nullptr.
  FNodePtr completeEventSnap() const {
    return eventCache_->isFullyInitialized() ? eventCache_->node() : nullptr;
  }
  FNodePtr completeServerSnap() const {
    return serverCache_->isFullyInitialized() ? serverCache_->node() : nullptr;
  }

 private:
  FCacheNodePtr eventCache_;
  FCacheNodePtr serverCache_;
};
