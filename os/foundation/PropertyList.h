// os::PropertyList: property-list bytes and files <-> os::Value (libplist).
//
//  - XML is written by a writer of our own that gives libplist's bytes for
//    the same tree; binary goes through libplist.
//  - read() detects XML ("<?xml"/"<plist") or binary ("bplist00") by content.
//  - Types: Boolean, Integer, Unsigned (values above the int64 maximum keep
//    their exact value), Double, String, Data, Date, Array, Dictionary. Null is
//    not a property-list type: writing a value that holds one is an error.
//  - Dates are kept to the microsecond and must lie within the years
//    1933..2069 (the reader/writer's 32-bit range since 2001); outside is an
//    error when writing.
//  - XML text and keys that are not UTF-8 (a file another program wrote in
//    an eight-bit encoding) read as Latin-1 text.
//  - Errors are os::Error in "NSCocoaErrorDomain": 3840 for unreadable
//    content, 3851 for values that cannot be written, file errors as in
//    FileManager.h (260 no such file, ...).
//  - writeFile() is atomic (new file, fsync, rename into place).
//  - readFile() and writeFile() reach a file by its path: they are for files
//    that are not the app's own (the bundle's Info.plist and strings, the
//    options file a developer names, a debug symbols bundle). A list of the
//    app's own is read and written as bytes through os/foundation/OwnFile.h
//    (a held folder's readFile(), writeOwnFileAtomicallyAt()) with read()
//    and write().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

namespace os {

enum class PropertyListFormat { XML, Binary };

class PropertyList {
 public:
  // Null value and an error when the bytes are not a property list. `format`,
  // when given, receives the detected format.
  static Value read(const Data& bytes, ErrorPtr* error = nullptr,
                    PropertyListFormat* format = nullptr);
  static Value readFile(const std::string& path, ErrorPtr* error = nullptr,
                        PropertyListFormat* format = nullptr);

  // Empty bytes and an error when the value holds a Null (or a date out of
  // range).
  static Data write(const Value& value, PropertyListFormat format, ErrorPtr* error = nullptr);
  // Atomically replaces `path`; `mode` (e.g. 0600) applies to the new file.
  static bool writeFile(const Value& value, const std::string& path, PropertyListFormat format,
                        ErrorPtr* error = nullptr, std::optional<unsigned> mode = std::nullopt);

  // The pieces of write()'s XML, for writers that render a large document
  // part by part (the keyed archiver): the element of one value as it stands
  // at `depth` tabs inside the document, and the document around a rendered
  // root element. appendXMLElement() fails as write() does, appending nothing.
  static bool appendXMLElement(const Value& value, int depth, std::string& out,
                               ErrorPtr* error = nullptr);
  // The "<key>" line of a dictionary entry at `depth`, as write() renders it;
  // fails (appending nothing) on a key write() refuses.
  static bool appendXMLKey(std::string_view key, int depth, std::string& out,
                           ErrorPtr* error = nullptr);
  static Data xmlDocument(std::string_view rootElement);

  // True when write() would accept the value.
  static bool isValid(const Value& value);
};

}  // namespace os
