// FServerValues: replaces server-value placeholders ({".sv": name}) with
// values known locally. The only name produced is "timestamp": the server
// clock's time in milliseconds. An unknown name stays a placeholder.
// Resolving answers the very same node when nothing changed.
#pragma once

#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/utilities/FClock.h"
#include "os/foundation/Value.h"

class FCompoundWrite;

class FServerValues {
 public:
  // {"timestamp": clock time × 1000, truncated to a 64-bit integer}.
  static os::Dictionary generateServerValues(const FClock& clock);
  static os::Value resolveDeferredValue(const os::Value& value, const os::Dictionary& serverValues);
  static FNodePtr resolveDeferredValueSnapshot(const FNodePtr& node,
                                               const os::Dictionary& serverValues);
  // Every write of the compound write resolved; unchanged writes are kept.
  static std::shared_ptr<const FCompoundWrite> resolveDeferredValueCompoundWrite(
      const std::shared_ptr<const FCompoundWrite>& write, const os::Dictionary& serverValues);
};
