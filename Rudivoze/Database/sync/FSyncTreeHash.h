// FSyncTreeHash: what a listen tells the server about the data the client
// already holds at the location: its data hash, and, for large data, the
// compound hash. Provided by the sync tree for each listen it asks for.
#pragma once

#include <memory>
#include <string>

#include "Rudivoze/Database/snapshot/FCompoundHash.h"

class FSyncTreeHash {
 public:
  virtual ~FSyncTreeHash() = default;
  virtual std::string simpleHash() const = 0;
  virtual bool includeCompoundHash() const = 0;
  virtual std::shared_ptr<const FCompoundHash> compoundHash() const = 0;
};
