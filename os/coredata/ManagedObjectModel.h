// os::coredata::ManagedObjectModel: the entities a store holds, built from a
// description dictionary:
//   {"entities": [{"name": "Hit", "properties": [
//       {"name": "timestamp", "attributeType": 900, "indexed": true,
//        "optional": true},
//       {"name": "parameters", "attributeType": 1800, "indexed": false,
//        "optional": true, "attributeValueClassName": "NSDictionary"}]}]}
//
// What a caller may rely on:
//  - Attribute type codes: 300 64-bit integer, 700 string, 900 date, 1000
//    binary data, 1800 transformable (a dictionary, archived with the keyed
//    archiver). Any other code, a missing or duplicate name, or a property
//    that is not a dictionary fails the build with an error in
//    "NSCocoaErrorDomain" (code 134060) naming the fault; nothing throws.
//  - Entities and attributes keep the order of the description.
//  - Models are immutable once built and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

namespace os::coredata {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kSQLiteErrorDomain = "NSSQLiteErrorDomain";
// A model description that cannot be built.
inline constexpr int64_t kModelDescriptionError = 134060;
// A store file whose tables do not match the model.
inline constexpr int64_t kIncompatibleStoreError = 134100;
// A value of the wrong type for its attribute, or a required one missing.
inline constexpr int64_t kValidationError = 1550;

enum AttributeType : int64_t {
  kInteger64AttributeType = 300,
  kStringAttributeType = 700,
  kDateAttributeType = 900,
  kBinaryDataAttributeType = 1000,
  kTransformableAttributeType = 1800,
};

struct AttributeDescription {
  std::string name;
  int64_t attributeType = kStringAttributeType;
  bool indexed = false;
  bool optional = true;
  std::string attributeValueClassName;
};

struct EntityDescription {
  std::string name;
  std::vector<AttributeDescription> properties;
  // The attribute of that name, or nullptr.
  const AttributeDescription* attribute(std::string_view attributeName) const;
};

class ManagedObjectModel {
 public:
  // The model of the description, or nullptr and an error.
  static std::shared_ptr<const ManagedObjectModel> modelWithDescription(const Value& description,
                                                                        ErrorPtr* error = nullptr);
  // Builds one entity from its description dictionary.
  static std::optional<EntityDescription> entityWithDescription(const Value& description,
                                                                ErrorPtr* error = nullptr);

  const std::vector<EntityDescription>& entities() const { return entities_; }
  // The entity of that name, or nullptr.
  const EntityDescription* entity(std::string_view name) const;

 private:
  std::vector<EntityDescription> entities_;
};
using ManagedObjectModelPtr = std::shared_ptr<const ManagedObjectModel>;

}  // namespace os::coredata
