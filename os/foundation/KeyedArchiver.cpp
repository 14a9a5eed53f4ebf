#include "os/foundation/KeyedArchiver.h"

#include "os/foundation/PropertyList.h"

namespace os {
namespace {

Value uid(uint64_t n) {
  return Value(Dictionary{{"CF$UID", Value(n)}});
}

ErrorPtr corrupt(const std::string& why) {
  return makeError("NSCocoaErrorDomain", kCoderReadCorruptError,
                   {{kLocalizedDescriptionKey,
                     Value("The data couldn't be read because it isn't in the correct format.")},
                    {"NSDebugDescription", Value(why)}});
}

}  // namespace

Data KeyedArchiver::archivedData(const ArchivedObject& root, ErrorPtr* error) {
  Array objects{Value("$null")};
  Dictionary rootObject;
  objects.push_back(Value());  // the root, filled in below
  auto classRef = [&](const std::string& name) {
    objects.push_back(Value(Dictionary{
        {"$classname", Value(name)}, {"$classes", Value(Array{Value(name), Value("NSObject")})}}));
    return uid(objects.size() - 1);
  };
  for (const auto& [key, value] : root.values) {
    switch (value.type()) {
      case Value::Type::String:
      case Value::Type::Data:
        objects.push_back(value);
        rootObject[key] = uid(objects.size() - 1);
        break;
      case Value::Type::Boolean:
      case Value::Type::Integer:
      case Value::Type::Unsigned:
      case Value::Type::Double:
        rootObject[key] = value;
        break;
      case Value::Type::Date: {
        size_t at = objects.size();
        objects.push_back(Value());
        Value cls = classRef("NSDate");
        objects[at] = Value(Dictionary{
            {"NS.time", Value(value.getDate()->secondsSince1970 - kReferenceDateSince1970)},
            {"$class", cls}});
        rootObject[key] = uid(at);
        break;
      }
      default:
        if (error) {
          *error = makeError("NSCocoaErrorDomain", 4866,
                             {{kLocalizedDescriptionKey,
                               Value("The value for key \"" + key + "\" cannot be archived.")}});
        }
        return {};
    }
  }
  rootObject["$class"] = classRef(root.className);
  objects[1] = Value(std::move(rootObject));
  Dictionary archive{{"$archiver", Value("NSKeyedArchiver")},
                     {"$version", Value(100000)},
                     {"$top", Value(Dictionary{{"root", uid(1)}})},
                     {"$objects", Value(std::move(objects))}};
  return PropertyList::write(Value(std::move(archive)), PropertyListFormat::XML, error);
}

std::optional<ArchivedObject> KeyedUnarchiver::unarchive(const Data& archive, ErrorPtr* error) {
  auto fail = [&](const std::string& why) -> std::optional<ArchivedObject> {
    if (error) *error = corrupt(why);
    return std::nullopt;
  };
  ErrorPtr readError;
  Value top = PropertyList::read(archive, &readError);
  if (readError) return fail("not a property list");
  if (top["$archiver"].asString() != "NSKeyedArchiver") return fail("not a keyed archive");
  const Array* objects = top["$objects"].getArray();
  if (!objects || objects->empty()) return fail("no objects");
  // A reference: {"CF$UID": n} with n inside the object table.
  auto ref = [&](const Value& v) -> const Value* {
    const Dictionary* d = v.getDictionary();
    if (!d || d->size() != 1) return nullptr;
    const Value* n = v.find("CF$UID");
    if (!n || !n->isInteger()) return nullptr;
    uint64_t index = n->asUInt64(UINT64_MAX);
    if (index >= objects->size()) return nullptr;
    return &(*objects)[index];
  };
  const Value* root = ref(top["$top"]["root"]);
  if (!root || !root->isDictionary()) return fail("no root object");
  const Value* cls = ref((*root)["$class"]);
  if (!cls || !(*cls)["$classname"].isString()) return fail("root without a class");
  ArchivedObject out;
  out.className = *(*cls)["$classname"].getString();
  for (const auto& [key, value] : *root->getDictionary()) {
    if (key == "$class") continue;
    if (value.isBool() || value.isNumber()) {
      out.values[key] = value;
      continue;
    }
    const Value* object = ref(value);
    if (!object) return fail("bad reference under \"" + key + "\"");
    if (object->isString() && *object->getString() == "$null") continue;
    if (object->isString() || object->isData()) {
      out.values[key] = *object;
      continue;
    }
    const Value* objectClass = object->isDictionary() ? ref((*object)["$class"]) : nullptr;
    if (objectClass && (*objectClass)["$classname"].asString() == "NSDate" &&
        (*object)["NS.time"].isNumber()) {
      out.values[key] = Value(Date{(*object)["NS.time"].asDouble() + kReferenceDateSince1970});
      continue;
    }
    return fail("unsupported value under \"" + key + "\"");
  }
  return out;
}

}  // namespace os
