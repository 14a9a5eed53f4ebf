// FOutstandingQuery: one active listen of the protocol client, kept so that
// it is sent again after every reconnect. A plain record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/core/FListenQuery.h"
#include "Rudivoze/Database/sync/FSyncTreeHash.h"

struct FOutstandingQuery {
  FListenQuery query;
  std::optional<int64_t> tagId;
  std::shared_ptr<FSyncTreeHash> syncTreeHash;
  // The listen reply's status, or "permission_denied" on revocation.
  std::function<void(const std::string& status)> onComplete;
};
