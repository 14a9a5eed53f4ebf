/*
 * Turns a description dictionary into a list of entities with their attributes, and finds either
 * by name. modelWithDescription() walks the entity list and passes each element to
 * entityWithDescription(), which checks names and type codes before the entity is kept. The first
 * fault ends the build and drops the partly filled model, so the caller gets a complete model or
 * nullptr. The names accepted here become table and column names in the store file.
 */
#include "os/coredata/ManagedObjectModel.h"

#include <set>

namespace os::coredata {
namespace {

ErrorPtr modelError(const std::string& why) {
  return makeError(kCocoaErrorDomain, kModelDescriptionError,
                   {{kLocalizedDescriptionKey, Value("Invalid model description: " + why)}});
}

// Refusing other codes here lets columnType() treat whatever it does not list as a BLOB: of the
// accepted codes only 1000 and 1800 fall there.
bool knownType(int64_t code) {
  switch (code) {
    case kInteger64AttributeType:
    case kStringAttributeType:
    case kDateAttributeType:
    case kBinaryDataAttributeType:
    case kTransformableAttributeType:
      return true;
    default:
      return false;
  }
}

}  // namespace

const AttributeDescription* EntityDescription::attribute(std::string_view attributeName) const {
  for (const auto& a : properties) {
    if (a.name == attributeName) return &a;
  }
  return nullptr;
}

std::optional<EntityDescription> ManagedObjectModel::entityWithDescription(const Value& description,
                                                                           ErrorPtr* error) {
  auto fail = [&](const std::string& why) -> std::optional<EntityDescription> {
    if (error) *error = modelError(why);
    return std::nullopt;
  };
  if (!description.isDictionary()) return fail("an entity description is not a dictionary");
  EntityDescription entity;
  entity.name = description["name"].asString();
  // A name starting with "Z_" could meet the store's own tables, Z_METADATA and Z_PRIMARYKEY.
  // "Z_Hit" is refused, "HitZ_" is not.
  if (entity.name.empty() || entity.name.rfind("Z_", 0) == 0) {
    return fail("an entity has no usable name");
  }
  const Value& properties = description["properties"];
  if (!properties.isArray()) return fail("entity " + entity.name + " has no property list");
  std::set<std::string> seen;
  for (const Value& p : *properties.getArray()) {
    if (!p.isDictionary()) return fail("a property of " + entity.name + " is not a dictionary");
    AttributeDescription a;
    a.name = p["name"].asString();
    // Z_PK is the key column an entity's table gets besides its attributes. The insert reports
    // false for a name already seen.
    if (a.name.empty() || a.name == "Z_PK" || !seen.insert(a.name).second) {
      return fail("a property of " + entity.name + " has a missing or repeated name");
    }
    const Value& type = p["attributeType"];
    if (!type.isInteger() || !knownType(type.asInt64())) {
      return fail("attribute " + entity.name + "." + a.name + " has an unknown type");
    }
    a.attributeType = type.asInt64();
    a.indexed = p["indexed"].asBool(false);
    a.optional = p["optional"].asBool(true);
    a.attributeValueClassName = p["attributeValueClassName"].asString();
    entity.properties.push_back(std::move(a));
  }
  return entity;
}

std::shared_ptr<const ManagedObjectModel> ManagedObjectModel::modelWithDescription(
    const Value& description, ErrorPtr* error) {
  const Value& entities = description["entities"];
  if (!entities.isArray()) {
    if (error) *error = modelError("no entity list");
    return nullptr;
  }
  auto model = std::shared_ptr<ManagedObjectModel>(new ManagedObjectModel());
  std::set<std::string> names;
  for (const Value& e : *entities.getArray()) {
    auto entity = entityWithDescription(e, error);
    if (!entity) return nullptr;
    // entityWithDescription() sees one entity at a time, so a repeated entity name can only be
    // caught here.
    if (!names.insert(entity->name).second) {
      if (error) *error = modelError("entity " + entity->name + " appears twice");
      return nullptr;
    }
    model->entities_.push_back(std::move(*entity));
  }
  return model;
}

// The pointer leads into the model's own list, so it must not outlive the model.
const EntityDescription* ManagedObjectModel::entity(std::string_view name) const {
  for (const auto& e : entities_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace os::coredata
