// os::coredata::ManagedObject: one row of an entity as a context hands it
// out, with its attribute values and its object identifier.
//
// What a caller may rely on:
//  - A new object has a temporary identifier until its context obtains a
//    permanent one (or saves it). A permanent identifier never changes and
//    names the same row in every later process, until the row is deleted.
//  - Values are os::Value of the attribute's type (Integer, String, Date,
//    Data, Dictionary for transformable attributes) or Null when unset.
//  - setValue() on an object of a context marks it changed there; the
//    change reaches the file with the context's next successful save.
//  - Objects belong to the thread of their context, as the context does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

namespace os::coredata {

struct ManagedObjectID {
  std::string storeIdentifier;  // the store's UUID
  std::string entityName;
  int64_t primaryKey = 0;  // the row's key; 0 while temporary
  uint64_t temporaryKey = 0;

  bool isTemporaryID() const { return primaryKey == 0; }
  // "x-coredata://<store>/<entity>/p<key>" (or ".../t<n>" while temporary).
  std::string uriRepresentation() const;
  // The identifier a uriRepresentation() names; nullopt for any other text.
  static std::optional<ManagedObjectID> fromURIRepresentation(std::string_view uri);
  bool operator==(const ManagedObjectID&) const = default;
  auto operator<=>(const ManagedObjectID&) const = default;
};

class ManagedObjectContext;
struct ContextState;

class ManagedObject {
 public:
  ManagedObject(std::string entityName, ManagedObjectID objectID);

  const std::string& entityName() const { return entityName_; }
  const ManagedObjectID& objectID() const { return objectID_; }
  // The attribute's value, or Null.
  const Value& valueForKey(std::string_view key) const;
  void setValue(Value value, const std::string& key);
  const Dictionary& values() const { return values_; }
  bool isDeleted() const { return deleted_; }

 private:
  friend class ManagedObjectContext;
  friend struct ContextState;
  std::string entityName_;
  ManagedObjectID objectID_;
  Dictionary values_;
  bool deleted_ = false;
  std::weak_ptr<ContextState> context_;
};
using ManagedObjectPtr = std::shared_ptr<ManagedObject>;

}  // namespace os::coredata
