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
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

namespace os {

inline constexpr int64_t kCoderReadCorruptError = 4864;

struct ArchivedObject {
  std::string className;
  // Keyed values: String, Data, Integer/Unsigned/Double, Boolean or Date.
  Dictionary values;
};

class KeyedArchiver {
 public:
  // The archive, or empty data and an error when a value has another type.
  static Data archivedData(const ArchivedObject& root, ErrorPtr* error = nullptr);
};

class KeyedUnarchiver {
 public:
  static std::optional<ArchivedObject> unarchive(const Data& archive, ErrorPtr* error = nullptr);
};

}  // namespace os
