/*
 * Converts between Values and keyed archives: property lists with a flat "$objects" table, in
 * which objects refer to each other by index. A single object with plain members is written as
 * text directly where possible, otherwise through a dictionary built whole. Object graphs, held as
 * ArchiveNode trees, go through GraphWriter, which reserves a slot for an object, writes its
 * children and then fills the slot, and come back through GraphReader, which follows references
 * recursively within a depth and a size limit. The writers put "$null" in slot 0, and the readers
 * check an index against the table before they use it.
 */
#include "os/foundation/KeyedArchiver.h"

#include "os/foundation/PropertyList.h"

namespace os {
namespace {

using namespace std::string_view_literals;

// A reference to slot n of "$objects", in the dictionary form that stands for a UID in an XML
// property list.
Value uid(uint64_t n) {
  return Value(Dictionary{{"CF$UID", Value(n)}});
}

// The detailed reason goes only into NSDebugDescription; the localized description is the same for
// every corrupt archive.
ErrorPtr corrupt(const std::string& why) {
  return makeError("NSCocoaErrorDomain", kCoderReadCorruptError,
                   {{kLocalizedDescriptionKey,
                     Value("The data couldn't be read because it isn't in the correct format.")},
                    {"NSDebugDescription", Value(why)}});
}

// The archive's property list and its object table; nullopt with the reason
// when the bytes are no keyed archive.
std::optional<Value> readArchive(const Data& archive, std::string& why) {
  // The checks run in order and the first to fail sets `why`. A returned value has a non-empty
  // "$objects" array, and both readers use that array without testing it again.
  ErrorPtr readError;
  Value top = PropertyList::read(archive, &readError);
  if (readError) {
    why = "not a property list";
  } else if (top["$archiver"].asString() != "NSKeyedArchiver") {
    why = "not a keyed archive";
  } else if (const Array* objects = top["$objects"].getArray(); !objects || objects->empty()) {
    why = "no objects";
  } else {
    return top;
  }
  return std::nullopt;
}

// An object whose values are all text, data, numbers or booleans, written
// straight as the text of its archive: the same bytes as the archive's
// dictionary built whole and written as a property list (the general path
// below), without building it. Objects: "$null", the root, each text or data
// value in key order, the class record. False (with `out` cut back) when the
// general path must decide: a date or a value of another type, a key the
// root's class reference would replace, a key or text no property list holds.
bool appendFlatArchive(const std::string& className, const Dictionary& values, std::string& out) {
  static constexpr std::string_view kClassKey = "$class";
  // This first pass counts the values that get a slot of their own, because the index of the class
  // record must be known before the root, which names it, is written.
  size_t referenced = 0;
  for (const auto& [key, value] : values) {
    switch (value.type()) {
      case Value::Type::String:
      case Value::Type::Data:
        ++referenced;
        break;
      case Value::Type::Boolean:
      case Value::Type::Integer:
      case Value::Type::Unsigned:
      case Value::Type::Double:
        break;
      default:
        return false;
    }
    if (key == kClassKey) return false;
  }
  const size_t start = out.size();
  const auto giveUp = [&] {
    out.resize(start);
    return false;
  };
  // The indentation is that of a member of the root object, so this fits nowhere else in the
  // document.
  auto uidElement = [&out](size_t n) {
    out += "\t\t\t<dict>\n\t\t\t\t<key>CF$UID</key>\n\t\t\t\t<integer>"sv;
    out += std::to_string(n);
    out += "</integer>\n\t\t\t</dict>\n"sv;
  };
  // Slots 0 and 1 are "$null" and the root, so the values start at 2 and the class record follows
  // them: with two texts among the values, it is slot 4.
  const size_t classIndex = 2 + referenced;
  auto classEntry = [&] {
    out += "\t\t\t<key>$class</key>\n"sv;
    uidElement(classIndex);
  };
  out +=
      "<dict>\n\t<key>$archiver</key>\n\t<string>NSKeyedArchiver</string>\n"
      "\t<key>$objects</key>\n\t<array>\n\t\t<string>$null</string>\n\t\t<dict>\n"sv;
  bool classWritten = false;
  size_t next = 2;
  for (const auto& [key, value] : values) {
    // A property list dictionary is written in key order, so "$class" must go in at its sorted
    // place: with the keys "#a" and "name" it comes between them.
    if (!classWritten && std::string_view(key) > kClassKey) {
      classEntry();
      classWritten = true;
    }
    if (!PropertyList::appendXMLKey(key, 3, out)) return giveUp();
    if (value.isString() || value.isData()) {
      // Numbers are given out in key order. The loop that writes the values below runs in the same
      // order, and must, or references would lead to the wrong slots.
      uidElement(next++);
    } else if (!PropertyList::appendXMLElement(value, 3, out)) {
      return giveUp();
    }
  }
  // Reached when there are no values or when all keys sort before "$class".
  if (!classWritten) classEntry();
  out += "\t\t</dict>\n"sv;
  for (const auto& [key, value] : values) {
    if ((value.isString() || value.isData()) && !PropertyList::appendXMLElement(value, 2, out)) {
      return giveUp();
    }
  }
  const Value name(className);
  out += "\t\t<dict>\n\t\t\t<key>$classes</key>\n\t\t\t<array>\n"sv;
  if (!PropertyList::appendXMLElement(name, 4, out)) return giveUp();
  out += "\t\t\t\t<string>NSObject</string>\n\t\t\t</array>\n\t\t\t<key>$classname</key>\n"sv;
  // Not checked, because the same name was accepted by the call above.
  PropertyList::appendXMLElement(name, 3, out);
  // "$top" points at slot 1, the root. This ending must stay in step with the dictionary that
  // archivedData() builds, or the two paths would write different documents.
  out +=
      "\t\t</dict>\n\t</array>\n\t<key>$top</key>\n\t<dict>\n\t\t<key>root</key>\n\t\t<dict>\n"
      "\t\t\t<key>CF$UID</key>\n\t\t\t<integer>1</integer>\n\t\t</dict>\n\t</dict>\n"
      "\t<key>$version</key>\n\t<integer>100000</integer>\n</dict>\n"sv;
  return true;
}

}  // namespace

Data KeyedArchiver::archivedData(const ArchivedObject& root, ErrorPtr* error) {
  return archivedData(root.className, root.values, error);
}

Data KeyedArchiver::archivedData(const std::string& className, const Dictionary& values,
                                 ErrorPtr* error) {
  {
    std::string text;
    // Only an estimate to spare reallocations: the fixed frame, the class name twice, the markup
    // around each key, and an eighth more on each text for escapes. A wrong guess does not change
    // the result.
    size_t size = 1024 + className.size() * 2;
    for (const auto& [key, value] : values) {
      size += 96 + key.size() * 2;
      if (const std::string* s = value.getString()) size += s->size() + s->size() / 8;
    }
    text.reserve(size);
    // When the direct way gives up, `text` is dropped and the archive is built from scratch below,
    // which also finds the error to report.
    if (appendFlatArchive(className, values, text)) {
      if (error) *error = nullptr;
      return PropertyList::xmlDocument(text);
    }
  }
  // The position in this array is an object's index, so the order of the pushes matters: "$null"
  // is 0 and the root is 1.
  Array objects{Value("$null")};
  Dictionary rootObject;
  objects.push_back(Value());  // the root, filled in below
  // Adds a class record and returns its reference. Records are not shared here: two dates bring
  // two NSDate records, whereas GraphWriter keeps one per name.
  auto classRef = [&](const std::string& name) {
    objects.push_back(Value(Dictionary{
        {"$classname", Value(name)}, {"$classes", Value(Array{Value(name), Value("NSObject")})}}));
    return uid(objects.size() - 1);
  };
  for (const auto& [key, value] : values) {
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
        // The date takes its slot before its class record does. It is filled in by index
        // afterwards, since classRef() adds to `objects` and may move the elements.
        size_t at = objects.size();
        objects.push_back(Value());
        Value cls = classRef("NSDate");
        // NS.time counts seconds from the reference date, not from 1970, so the difference is
        // subtracted here and added again on reading.
        objects[at] = Value(Dictionary{
            {"NS.time", Value(value.getDate()->secondsSince1970 - kReferenceDateSince1970)},
            {"$class", cls}});
        rootObject[key] = uid(at);
        break;
      }
      // A Null, Array or Dictionary member fails the whole call, not just that member. Nested
      // values need archivedDataWithRootObject().
      default:
        if (error) {
          *error = makeError("NSCocoaErrorDomain", 4866,
                             {{kLocalizedDescriptionKey,
                               Value("The value for key \"" + key + "\" cannot be archived.")}});
        }
        return {};
    }
  }
  // Added after the values, so the class record takes the last slot, as appendFlatArchive()
  // assumes when it works out classIndex.
  rootObject["$class"] = classRef(className);
  objects[1] = Value(std::move(rootObject));
  Dictionary archive{{"$archiver", Value("NSKeyedArchiver")},
                     {"$version", Value(100000)},
                     {"$top", Value(Dictionary{{"root", uid(1)}})},
                     {"$objects", Value(std::move(objects))}};
  return PropertyList::write(Value(std::move(archive)), PropertyListFormat::XML, error);
}

// Reads one object with plain members, the counterpart of archivedData(). It accepts any class
// name and hands it to the caller in className; a single member it cannot read fails the whole
// call.
std::optional<ArchivedObject> KeyedUnarchiver::unarchive(const Data& archive, ErrorPtr* error) {
  auto fail = [&](const std::string& why) -> std::optional<ArchivedObject> {
    if (error) *error = corrupt(why);
    return std::nullopt;
  };
  std::string why;
  std::optional<Value> read = readArchive(archive, why);
  if (!read) return fail(why);
  const Value& top = *read;
  const Array* objects = top["$objects"].getArray();
  // A reference: {"CF$UID": n} with n inside the object table.
  auto ref = [&](const Value& v) -> const Value* {
    const Dictionary* d = v.getDictionary();
    if (!d || d->size() != 1) return nullptr;
    const Value* n = v.find("CF$UID");
    if (!n || !n->isInteger()) return nullptr;
    // The UINT64_MAX fallback lies beyond any table size, so a number without a usable value fails
    // the range check below.
    uint64_t index = n->asUInt64(UINT64_MAX);
    if (index >= objects->size()) return nullptr;
    return &(*objects)[index];
  };
  const Value* root = ref(top["$top"]["root"]);
  if (!root || !root->isDictionary()) return fail("no root object");
  const Value* cls = ref((*root)["$class"]);
  if (!cls || !(*cls)["$classname"].isString()) return fail("root without a class");
  ArchivedObject out;
  // Only the name is taken; the "$classes" chain is not looked at.
  out.className = *(*cls)["$classname"].getString();
  for (const auto& [key, value] : *root->getDictionary()) {
    if (key == "$class") continue;
    // Booleans and numbers stand inline in the root, as archivedData() writes them; the rest must
    // be a reference.
    if (value.isBool() || value.isNumber()) {
      out.values[key] = value;
      continue;
    }
    const Value* object = ref(value);
    if (!object) return fail("bad reference under \"" + key + "\"");
    // A member that refers to "$null" is left out, so the caller sees it as missing.
    if (object->isString() && *object->getString() == "$null") continue;
    if (object->isString() || object->isData()) {
      out.values[key] = *object;
      continue;
    }
    // Of the objects that are themselves dictionaries, only a date is understood here; arrays,
    // URLs and other classes end in the error below.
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

// ---- object graphs ---------------------------------------------------------

namespace os {

ArchiveNode ArchiveNode::of(os::Value v) {
  ArchiveNode n;
  // The kind is read before v is moved from on the next line.
  n.kind = v.isNull() ? Kind::Null : Kind::Value;
  n.value = std::move(v);
  return n;
}

// The text is kept in `value`, but under a kind of its own, so string() refuses it and urlText()
// returns it.
ArchiveNode ArchiveNode::url(std::string text) {
  ArchiveNode n;
  n.kind = Kind::URL;
  n.value = os::Value(std::move(text));
  return n;
}

ArchiveNode ArchiveNode::array(std::vector<ArchiveNode> elements) {
  ArchiveNode n;
  n.kind = Kind::Array;
  n.elements = std::move(elements);
  return n;
}

ArchiveNode ArchiveNode::dictionary(std::map<std::string, ArchiveNode, std::less<>> entries) {
  ArchiveNode n;
  n.kind = Kind::Dictionary;
  n.members = std::move(entries);
  return n;
}

ArchiveNode ArchiveNode::object(std::string className,
                                std::map<std::string, ArchiveNode, std::less<>> members) {
  ArchiveNode n;
  n.kind = Kind::Object;
  n.className = std::move(className);
  n.members = std::move(members);
  return n;
}

// Arrays and dictionaries are turned into nodes recursively, because GraphWriter refuses a Value
// node that holds a container.
ArchiveNode ArchiveNode::fromValue(const os::Value& v) {
  if (const Array* a = v.getArray()) {
    std::vector<ArchiveNode> elements;
    for (const Value& e : *a) elements.push_back(fromValue(e));
    return array(std::move(elements));
  }
  if (const Dictionary* d = v.getDictionary()) {
    std::map<std::string, ArchiveNode, std::less<>> entries;
    for (const auto& [k, e] : *d) entries[k] = fromValue(e);
    return dictionary(std::move(entries));
  }
  return of(v);
}

// Loses some detail: a URL becomes its plain text. An Object has no plain form and becomes Null,
// though it keeps its place in an array or under its key.
os::Value ArchiveNode::toValue() const {
  switch (kind) {
    case Kind::Value:
    case Kind::URL:
      return value;
    case Kind::Array: {
      Array out;
      for (const ArchiveNode& e : elements) out.push_back(e.toValue());
      return Value(std::move(out));
    }
    case Kind::Dictionary: {
      Dictionary out;
      for (const auto& [k, e] : members) out[k] = e.toValue();
      return Value(std::move(out));
    }
    default:
      return Value();
  }
}

// An absent member and a null one both give nullptr, so the getters below need no test for null.
// The pointer leads into this node and is good only as long as the member stays.
const ArchiveNode* ArchiveNode::member(std::string_view key) const {
  auto it = members.find(key);
  if (it == members.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

std::optional<std::string> ArchiveNode::string(std::string_view key) const {
  const ArchiveNode* m = member(key);
  if (!m || m->kind != Kind::Value || !m->value.isString()) return std::nullopt;
  return *m->value.getString();
}

std::optional<Date> ArchiveNode::date(std::string_view key) const {
  const ArchiveNode* m = member(key);
  if (!m || m->kind != Kind::Value || !m->value.isDate()) return std::nullopt;
  return *m->value.getDate();
}

// Accepts numbers too, since a flag may have been stored as one: 2 gives true, 0 gives false, and
// a text gives nullopt.
std::optional<bool> ArchiveNode::boolean(std::string_view key) const {
  const ArchiveNode* m = member(key);
  if (!m || m->kind != Kind::Value || !(m->value.isBool() || m->value.isNumber())) {
    return std::nullopt;
  }
  return m->value.isBool() ? m->value.asBool() : m->value.asDouble() != 0;
}

std::optional<std::string> ArchiveNode::urlText(std::string_view key) const {
  const ArchiveNode* m = member(key);
  if (!m || m->kind != Kind::URL) return std::nullopt;
  return m->value.asString();
}

// The class name must match exactly; inheritance plays no part.
const ArchiveNode* ArchiveNode::objectMember(std::string_view key,
                                             std::string_view className) const {
  const ArchiveNode* m = member(key);
  if (!m || m->kind != Kind::Object || m->className != className) return nullptr;
  return m;
}

namespace {

// Unlike corrupt(), this puts the reason into the localized description.
ErrorPtr unarchivable(const std::string& why) {
  return makeError("NSCocoaErrorDomain", 4866,
                   {{kLocalizedDescriptionKey, Value("The data couldn't be written: " + why)}});
}

// Writes a graph into the "$objects" table; each class record is written
// once and shared.
class GraphWriter {
 public:
  // The XML element of each object, as it stands in the "$objects" array.
  std::vector<std::string> objects{"\t\t<string>$null</string>\n"};
  // Why an object could not be written as a property list.
  ErrorPtr writeError;

  // The reference of a node stored as an object of its own.
  bool add(const ArchiveNode& node, Value& ref, std::string& problem, size_t depth) {
    // The root is at depth 0 and each child one deeper; this keeps the recursion from using up the
    // stack.
    if (depth > kMaxArchiveDepth) {
      problem = "the graph is nested too deeply";
      return false;
    }
    switch (node.kind) {
      case ArchiveNode::Kind::Null:
        ref = uid(0);
        return true;
      case ArchiveNode::Kind::Value: {
        const Value& v = node.value;
        // A date is an object of a class, not a plain property list value, so its slot holds a
        // dictionary with the time and the class reference.
        if (v.isDate()) {
          size_t at = reserve();
          if (!set(at, Value(Dictionary{{"NS.time", Value(v.getDate()->secondsSince1970 -
                                                          kReferenceDateSince1970)},
                                        {"$class", classRef("NSDate", {"NSDate", "NSObject"})}})))
            return false;
          ref = uid(at);
          return true;
        }
        // Null and containers inside a Value node are refused; they have node kinds of their own.
        if (!(v.isString() || v.isData() || v.isBool() || v.isNumber())) {
          problem = "a value of an unsupported type";
          return false;
        }
        size_t at = reserve();
        // When rendering fails, `problem` stays empty and writeError holds the cause, which is why
        // the caller looks at writeError first.
        if (!set(at, v)) return false;
        ref = uid(at);
        return true;
      }
      case ArchiveNode::Kind::URL: {
        size_t at = reserve();
        Value relative;
        // The text becomes a separate object. With a URL as the root, slot 1 is the URL, 2 its
        // text and 3 the class record.
        if (!add(ArchiveNode::of(node.value), relative, problem, depth + 1)) return false;
        if (!set(at, Value(Dictionary{{"NS.base", uid(0)},
                                      {"NS.relative", relative},
                                      {"$class", classRef("NSURL", {"NSURL", "NSObject"})}})))
          return false;
        ref = uid(at);
        return true;
      }
      case ArchiveNode::Kind::Array: {
        // The slot is reserved before the elements are added, so a collection comes before its
        // contents in the table. It is filled only once the references of all elements are known.
        size_t at = reserve();
        Array refs;
        for (const ArchiveNode& e : node.elements) {
          Value r;
          if (!add(e, r, problem, depth + 1)) return false;
          refs.push_back(std::move(r));
        }
        if (!set(at, Value(Dictionary{{"NS.objects", Value(std::move(refs))},
                                      {"$class", classRef("NSArray", {"NSArray", "NSObject"})}})))
          return false;
        ref = uid(at);
        return true;
      }
      case ArchiveNode::Kind::Dictionary: {
        size_t at = reserve();
        Array keys, values;
        // Keys and values go into two lists matched by position. For {"a": 1} as the root, slot 1
        // is the dictionary, 2 the key, 3 the value and 4 the class record.
        for (const auto& [k, e] : node.members) {
          Value kr, vr;
          if (!add(ArchiveNode::of(Value(k)), kr, problem, depth + 1) ||
              !add(e, vr, problem, depth + 1)) {
            return false;
          }
          keys.push_back(std::move(kr));
          values.push_back(std::move(vr));
        }
        if (!set(at, Value(Dictionary{
                         {"NS.keys", Value(std::move(keys))},
                         {"NS.objects", Value(std::move(values))},
                         {"$class", classRef("NSDictionary", {"NSDictionary", "NSObject"})}})))
          return false;
        ref = uid(at);
        return true;
      }
      case ArchiveNode::Kind::Object: {
        // GraphReader gives names such as NSDate and NSArray a fixed meaning before it looks at
        // the allowed classes, so an object of one's own under such a name could not be read back
        // as what it was. Any name that begins with NS is refused.
        if (node.className.empty() || node.className.rfind("NS", 0) == 0) {
          problem = "an object without a class of its own";
          return false;
        }
        size_t at = reserve();
        Dictionary members;
        for (const auto& [k, m] : node.members) {
          // Names that begin with '$' belong to the format: a member named "$class" would collide
          // with the class reference added below.
          if (k.empty() || k[0] == '$') {
            problem = "a member named \"" + k + "\"";
            return false;
          }
          // Only members of an Object are written inline. The same number in an array or
          // dictionary gets a slot, because GraphReader reads collection entries as references.
          if (m.kind == ArchiveNode::Kind::Value && (m.value.isBool() || m.value.isNumber())) {
            members[k] = m.value;  // inline, as encodeBool:/encodeInteger: write them
            continue;
          }
          Value r;
          if (!add(m, r, problem, depth + 1)) return false;
          members[k] = std::move(r);
        }
        members["$class"] = classRef(node.className, {node.className, "NSObject"});
        if (!set(at, Value(std::move(members)))) return false;
        ref = uid(at);
        return true;
      }
    }
    return false;
  }

 private:
  // From a class name to the slot of its record, so later objects of the class refer to the same
  // one.
  std::map<std::string, uint64_t> classes_;

  // Returns an index and not a reference, since adding children can move the elements. A slot left
  // empty would put nothing into the text and shift the index of all objects after it.
  size_t reserve() {
    objects.emplace_back();
    return objects.size() - 1;
  }
  // Objects are rendered as soon as they are complete, so the archive never
  // holds its whole graph as values besides its text.
  bool set(size_t at, const Value& object) {
    // Rendered aside first, so a failure leaves no half-written element in the table. Level 2 is
    // the indentation of an entry in "$objects".
    std::string element;
    if (!PropertyList::appendXMLElement(object, 2, element, &writeError)) return false;
    objects[at] = std::move(element);
    return true;
  }
  Value classRef(const std::string& name, std::vector<std::string> chain) {
    // The chain counts only the first time a name is seen; later calls with that name get the
    // existing record.
    auto it = classes_.find(name);
    if (it != classes_.end()) return uid(it->second);
    Array list;
    for (auto& c : chain) list.push_back(Value(std::move(c)));
    size_t at = reserve();
    set(at, Value(Dictionary{{"$classname", Value(name)}, {"$classes", Value(list)}}));
    classes_[name] = at;
    return uid(at);
  }
};

// What the nodes of an archive may take once every reference is followed:
// an object that several others refer to becomes a copy at each use, so a
// few hundred bytes could otherwise stand for billions of nodes. Each node
// counts its own size and the bytes of its text or data.
constexpr uint64_t kGraphExpansionFloor = uint64_t{4} << 20;
// Together they give the budget: an archive of 1000 bytes may expand to 4194304 + 64 * 1000 =
// 4258304 bytes of nodes.
constexpr uint64_t kGraphExpansionPerInputByte = 64;

// Resolves references into nodes, refusing cycles, depth, classes and
// graphs that expand past the budget.
class GraphReader {
 public:
  // Keeps references to the table and the allowed names, so both must outlive the reader. What is
  // spent adds up over the reader's life, so one reader serves one archive.
  GraphReader(const Array& objects, const std::set<std::string>& allowed, uint64_t archiveSize)
      : objects_(objects),
        allowed_(allowed),
        budget_(kGraphExpansionFloor + kGraphExpansionPerInputByte * archiveSize) {}
  std::string problem;

  // Returns the object that v refers to, or nullptr when v is not a dictionary with the single key
  // "CF$UID" or its index lies outside the table. On nullptr, `index` is left as it was.
  const Value* deref(const Value& v, uint64_t* index = nullptr) const {
    const Dictionary* d = v.getDictionary();
    if (!d || d->size() != 1) return nullptr;
    const Value* n = v.find("CF$UID");
    if (!n || !n->isInteger()) return nullptr;
    uint64_t i = n->asUInt64(UINT64_MAX);
    if (i >= objects_.size()) return nullptr;
    if (index) *index = i;
    return &objects_[i];
  }

  // A member value (inline scalar or reference).
  bool readMember(const Value& v, ArchiveNode& out, size_t depth) {
    if (v.isBool() || v.isNumber()) {
      // An inline scalar has no payload but still counts as a node.
      if (!spend(0)) return false;
      out = ArchiveNode::of(v);
      return true;
    }
    return readRef(v, out, depth);
  }

  bool readRef(const Value& v, ArchiveNode& out, size_t depth) {
    uint64_t index = 0;
    const Value* object = deref(v, &index);
    if (!object) return fail("a reference out of range");
    if (depth > kMaxArchiveDepth) return fail("nesting too deep");
    // Paid before the text or data is copied into a node, so an object that would break the budget
    // is refused without making the copy.
    if (!spend(payloadSize(*object))) return false;
    // Slot 0 means null, whatever stands there.
    if (index == 0) {
      out = ArchiveNode::null();
      return true;
    }
    if (object->isString() || object->isData() || object->isBool() || object->isNumber()) {
      if (object->isString() && *object->getString() == "$null") {
        out = ArchiveNode::null();
        return true;
      }
      out = ArchiveNode::of(*object);
      return true;
    }
    const Dictionary* dict = object->getDictionary();
    if (!dict) return fail("an object of an unknown form");
    // The set holds the objects being resolved right now, not all those seen. An object used by
    // two others is read twice and copied, while one that leads back to itself is refused.
    if (onPath_.count(index)) return fail("a cycle");
    onPath_.insert(index);
    bool ok = readObject(*object, out, depth);
    onPath_.erase(index);
    return ok;
  }

 private:
  const Array& objects_;
  const std::set<std::string>& allowed_;
  std::set<uint64_t> onPath_;
  const uint64_t budget_;
  uint64_t spent_ = 0;

  bool fail(const std::string& why) {
    // The first reason is the one closest to the cause; the callers above it just return false.
    if (problem.empty()) problem = why;
    return false;
  }

  static uint64_t payloadSize(const Value& v) {
    if (const std::string* s = v.getString()) return s->size();
    if (const Data* d = v.getData()) return d->size();
    return 0;
  }

  // Counts one node with `payload` bytes of text or data.
  bool spend(uint64_t payload) {
    // The running sum is never reduced, so a shared object is paid for again at each use. That is
    // what limits the expansion.
    spent_ += sizeof(ArchiveNode) + payload;
    if (spent_ <= budget_) return true;
    return fail("its shared objects expand to more than " + std::to_string(budget_) +
                " bytes of nodes");
  }

  // Entries must be references; an inline number in the list is an error, unlike in an object's
  // members.
  bool refList(const Value& list, std::vector<ArchiveNode>& out, size_t depth) {
    const Array* a = list.getArray();
    if (!a) return fail("a collection without its list");
    for (const Value& r : *a) {
      ArchiveNode n;
      if (!readRef(r, n, depth + 1)) return false;
      out.push_back(std::move(n));
    }
    return true;
  }

  bool readObject(const Value& object, ArchiveNode& out, size_t depth) {
    // The class name decides how the rest is read. The built-in names are handled first and need
    // not be in the allowed set.
    const Value* cls = deref(object["$class"]);
    if (!cls || !(*cls)["$classname"].isString()) return fail("an object without a class");
    const std::string& name = *(*cls)["$classname"].getString();
    if (name == "NSDate") {
      if (!object["NS.time"].isNumber()) return fail("a date without its time");
      out = ArchiveNode::of(Value(Date{object["NS.time"].asDouble() + kReferenceDateSince1970}));
      return true;
    }
    if (name == "NSURL") {
      ArchiveNode base, relative;
      if (!readRef(object["NS.base"], base, depth + 1) ||
          !readRef(object["NS.relative"], relative, depth + 1)) {
        return false;
      }
      // Only a URL without a base is accepted, which is the form GraphWriter writes.
      if (!base.isNull() || relative.kind != ArchiveNode::Kind::Value ||
          !relative.value.isString()) {
        return fail("a URL of an unsupported form");
      }
      out = ArchiveNode::url(*relative.value.getString());
      return true;
    }
    // Sets come back as plain arrays in the order of their list, so writing the node again stores
    // an NSArray.
    if (name == "NSArray" || name == "NSMutableArray" || name == "NSSet" ||
        name == "NSMutableSet") {
      std::vector<ArchiveNode> elements;
      if (!refList(object["NS.objects"], elements, depth)) return false;
      out = ArchiveNode::array(std::move(elements));
      return true;
    }
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      std::vector<ArchiveNode> keys, values;
      if (!refList(object["NS.keys"], keys, depth) ||
          !refList(object["NS.objects"], values, depth)) {
        return false;
      }
      // Tested before pairing, as the loop uses the index of a key for its value as well.
      if (keys.size() != values.size()) return fail("a dictionary with unpaired keys");
      std::map<std::string, ArchiveNode, std::less<>> entries;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].kind != ArchiveNode::Kind::Value || !keys[i].value.isString()) {
          return fail("a dictionary key that is not text");
        }
        // When a key is repeated, the last value stays.
        entries[*keys[i].value.getString()] = std::move(values[i]);
      }
      out = ArchiveNode::dictionary(std::move(entries));
      return true;
    }
    if (name == "NSString" || name == "NSMutableString") {
      const Value& text = object["NS.string"];
      if (!text.isString()) return fail("a string of an unsupported form");
      // readRef() saw a dictionary here and counted no payload, so the text inside is paid for
      // now, before it is copied.
      if (!spend(payloadSize(text))) return false;
      out = ArchiveNode::of(text);
      return true;
    }
    if (name == "NSData" || name == "NSMutableData") {
      const Value& bytes = object["NS.data"];
      if (!bytes.isData()) return fail("data of an unsupported form");
      if (!spend(payloadSize(bytes))) return false;
      out = ArchiveNode::of(bytes);
      return true;
    }
    // The exact name must be in the caller's set. One object of another class anywhere in the
    // graph fails the whole read.
    if (!allowed_.count(name)) return fail("an object of the unexpected class " + name);
    ArchiveNode node = ArchiveNode::object(name);
    // All members are kept, also those the caller does not know; a member that cannot be read
    // fails the object.
    for (const auto& [key, value] : *object.getDictionary()) {
      if (key == "$class") continue;
      ArchiveNode member;
      if (!readMember(value, member, depth + 1)) return false;
      node.members[key] = std::move(member);
    }
    out = std::move(node);
    return true;
  }
};

}  // namespace

Data KeyedArchiver::archivedDataWithRootObject(const std::string& topKey, const ArchiveNode& root,
                                               ErrorPtr* error) {
  GraphWriter writer;
  Value ref;
  std::string problem;
  if (!writer.add(root, ref, problem, 0)) {
    // A failure while rendering is recorded in writeError and leaves `problem` empty, so
    // writeError comes first.
    if (error) *error = writer.writeError ? writer.writeError : unarchivable(problem);
    return {};
  }
  // The same document as the dictionary {"$archiver", "$objects", "$top",
  // "$version"} written whole, with the objects already rendered.
  size_t size = 0;
  for (const std::string& o : writer.objects) size += o.size();
  std::string text;
  text.reserve(size + 512);
  text +=
      "<dict>\n\t<key>$archiver</key>\n\t<string>NSKeyedArchiver</string>\n"
      "\t<key>$objects</key>\n\t<array>\n";
  // The elements go out in slot order, because their position in the array is the index that the
  // references use.
  for (const std::string& o : writer.objects) text += o;
  text += "\t</array>\n\t<key>$top</key>\n";
  // `ref` is slot 1 for most roots, but slot 0 when the root is a null node.
  if (!PropertyList::appendXMLElement(Value(Dictionary{{topKey, ref}}), 1, text, error)) return {};
  text += "\t<key>$version</key>\n\t<integer>100000</integer>\n</dict>\n";
  if (error) *error = nullptr;
  return PropertyList::xmlDocument(text);
}

std::optional<ArchiveNode> KeyedUnarchiver::unarchivedObject(
    const Data& archive, const std::string& topKey, const std::set<std::string>& allowedClasses,
    ErrorPtr* error) {
  auto fail = [&](const std::string& why) -> std::optional<ArchiveNode> {
    if (error) *error = corrupt(why);
    return std::nullopt;
  };
  std::string why;
  std::optional<Value> read = readArchive(archive, why);
  if (!read) return fail(why);
  const Value& top = *read;
  const Array* objects = top["$objects"].getArray();
  const Value* ref = top["$top"].find(topKey);
  if (!ref) return fail("no object under \"" + topKey + "\"");
  // The archive's size sets the budget, so a larger archive may expand to more nodes.
  GraphReader reader(*objects, allowedClasses, archive.size());
  ArchiveNode node;
  // The "$top" entry must be a reference; readRef() refuses an inline value there.
  if (!reader.readRef(*ref, node, 0)) return fail(reader.problem);
  if (error) *error = nullptr;
  return node;
}

}  // namespace os
