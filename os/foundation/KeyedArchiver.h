// os::KeyedArchiver / os::KeyedUnarchiver: one object's keyed values saved as
// a keyed archive in property-list form, as the platform's keyed archiver
// writes it: {"$archiver": "NSKeyedArchiver", "$version": 100000,
// "$top": {"root": UID 1}, "$objects": ["$null", root, ...]}, with object
// references as UIDs (in XML form, dictionaries {"CF$UID": n}).
//
// What a caller may rely on:
//  - The archive is an XML property list: python3's plistlib reads it.
//  - Values: strings and data become objects of their own; integers, doubles
//    and booleans are kept inline; dates are "NSDate" objects ("NS.time",
//    seconds since 2001). Nested archives are plain data (archive them first).
//  - The root object carries its class name under "$class" ("$classname" and
//    "$classes" [name, "NSObject"]).
//  - decode() accepts XML and binary archives. Anything that is not a
//    well-formed archive of that shape (not a property list, truncated, a
//    reference out of range, a cycle, a value of another kind) answers
//    nullopt and an error in "NSCocoaErrorDomain" with code 4864; it never
//    throws or crashes.
//
// Object graphs (ArchiveNode) are archived the same way under any top-level
// key: objects with class names and members, nested objects, arrays and
// dictionaries ("NSArray" "NS.objects", "NSDictionary" "NS.keys" and
// "NS.objects") of values and objects, URLs ("NSURL" "NS.base" $null and
// "NS.relative") and dates. In an object's members numbers and booleans are
// inline; inside arrays and dictionaries they are objects of their own.
// unarchivedObject() reads XML and binary archives; anything malformed,
// cyclic, nested deeper than kMaxArchiveDepth or holding an object of a class
// outside the caller's allowed set answers nullopt and the 4864 error. An
// object referred to from several places is read again at each; a graph
// whose nodes would take more than 4 MiB plus 64 bytes per byte of the
// archive is refused the same way, so the work stays bounded by the input.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

namespace os {

inline constexpr int64_t kCoderReadCorruptError = 4864;

struct ArchivedObject {
  std::string className;
  // Keyed values: String, Data, Integer/Unsigned/Double, Boolean or Date.
  Dictionary values;
};

inline constexpr size_t kMaxArchiveDepth = 64;

// One value of an archive graph.
struct ArchiveNode {
  enum class Kind { Null, Value, URL, Array, Dictionary, Object };
  Kind kind = Kind::Null;
  // Value: a string, data, number, boolean or date. URL: the URL's text.
  os::Value value;
  // Object: its class name.
  std::string className;
  std::vector<ArchiveNode> elements;  // Array
  // Dictionary: its entries (text keys); Object: its members.
  std::map<std::string, ArchiveNode, std::less<>> members;

  static ArchiveNode null() { return {}; }
  static ArchiveNode of(os::Value v);
  static ArchiveNode url(std::string text);
  static ArchiveNode array(std::vector<ArchiveNode> elements);
  static ArchiveNode dictionary(std::map<std::string, ArchiveNode, std::less<>> entries);
  static ArchiveNode object(std::string className,
                            std::map<std::string, ArchiveNode, std::less<>> members = {});

  // A value as a node (dictionaries and arrays become collections), and a
  // node of values, collections and URLs (as text) back; objects have no
  // value form (Null).
  static ArchiveNode fromValue(const os::Value& v);
  os::Value toValue() const;

  bool isNull() const { return kind == Kind::Null; }
  // A member (or dictionary entry); nullptr when absent or null.
  const ArchiveNode* member(std::string_view key) const;
  // The member as text / date / boolean / URL text when it is one.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<os::Date> date(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> urlText(std::string_view key) const;
  // The member is an object of this class.
  const ArchiveNode* objectMember(std::string_view key, std::string_view className) const;

  bool operator==(const ArchiveNode&) const = default;
};

class KeyedArchiver {
 public:
  // The archive, or empty data and an error when a value has another type.
  static Data archivedData(const ArchivedObject& root, ErrorPtr* error = nullptr);
  // The same for an object of `className` with these keyed values, without
  // a copy of them into an ArchivedObject.
  static Data archivedData(const std::string& className, const Dictionary& values,
                           ErrorPtr* error = nullptr);
  // An object graph under a top-level key of the caller's choosing.
  static Data archivedDataWithRootObject(const std::string& topKey, const ArchiveNode& root,
                                         ErrorPtr* error = nullptr);
};

class KeyedUnarchiver {
 public:
  static std::optional<ArchivedObject> unarchive(const Data& archive, ErrorPtr* error = nullptr);
  // The graph under `topKey`. Objects of classes other than the archive's
  // own value classes must be named in `allowedClasses`.
  static std::optional<ArchiveNode> unarchivedObject(const Data& archive, const std::string& topKey,
                                                     const std::set<std::string>& allowedClasses,
                                                     ErrorPtr* error = nullptr);
};

}  // namespace os
