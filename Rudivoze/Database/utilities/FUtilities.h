// FUtilities: the database client's toolbox of class operations.
//
// What a caller may rely on:
//  - compareKey() is the one order of child keys used by every sorted
//    structure, index, query bound and hash: the MIN sentinel, int-like keys
//    by numeric value (shorter text first on equal value), every other key in
//    literal UTF-16 code-unit order, the MAX sentinel.
//  - minName()/maxName() are sentinel strings that no key can equal: their
//    text reads "[MIN_NAME]"/"[MAX_NAME]" but carries a byte that never occurs
//    in UTF-8 text, so a real key that reads "[MIN_NAME]" is an ordinary key.
//    Test for them with isMinName()/isMaxName().
//  - parseUrl() raises os::Exception "No Rudivoze database specified." for a
//    host of other than three labels; everything else here is total.
//  - setLoggingEnabled() sets the process-wide logging gate (FLogging.h).
//  - LUIDGenerator() values are unique in the process and increase by one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class FRepoInfo;
class FAtomicNumber;

// Comparator of two keys: -1, 0 or +1.
using FKeyComparator = std::function<int(const std::string&, const std::string&)>;

// The same orders as stateless function objects, for sorted collections that
// inline their comparator: the database key order and the plain string order.
struct FKeyCompare {
  int operator()(std::string_view a, std::string_view b) const;
};
struct FStringCompare {
  int operator()(std::string_view a, std::string_view b) const;
};

// The connection data and path of a database URL.
struct FParsedUrl {
  std::shared_ptr<FRepoInfo> repoInfo;
  FPathPtr path;
};

// The error domain of database errors.
inline constexpr const char* kFRudivozeDatabaseErrorDomain = "com.rudivoze.database";

class FUtilities {
 public:
  static FUtilities& singleton();

  // Key order (-1, 0, +1); see the header comment.
  static int compareKey(std::string_view a, std::string_view b);
  // Comparators for sorted dictionaries: database key order, and the plain
  // string order (UTF-16 code units, as the platform's compare:).
  static const FKeyComparator& keyComparator();
  static const FKeyComparator& stringComparator();

  static const std::string& minName();
  static const std::string& maxName();
  static bool isMinName(std::string_view key);
  static bool isMaxName(std::string_view key);

  static void setLoggingEnabled(bool enabled);
  static bool getLoggingEnabled();

  // Next value of the process-wide counter (starts at 1).
  static uint64_t LUIDGenerator();

  static FParsedUrl parseUrl(std::string_view url);
  // "/"-joined, URL-decoded, non-empty pieces with one leading "/".
  static std::string decodePath(std::string_view path);
  // "object", "string", "boolean", "number" or "null".
  static const char* getJavascriptType(const os::Value& value);
  // nullptr for "ok"; else an error in kFRudivozeDatabaseErrorDomain.
  static os::ErrorPtr errorForStatus(std::string_view status,
                                     const std::optional<std::string>& reason = std::nullopt);
  // The integer of a string of decimal digits only that fits 64 bits.
  static std::optional<int64_t> intForString(std::string_view string);
  // True when the key is int-like in the key order's sense (1 to 11 UTF-16
  // units, optional "-", digits, fits 32 bits); stores the value.
  static bool tryParseIntKey(std::string_view key, int32_t* value);
  // 16 lowercase hex digits of the IEEE 754 binary64 form, big-endian.
  static std::string ieee754StringForNumber(double number);
  static void appendIeee754String(double number, std::string& out);
  // Pieces of at most `maxSize` UTF-16 units.
  static std::vector<std::string> splitString(std::string_view string, size_t maxSize);
  // A double in [0, 1) from the clock's random source.
  static double randomDouble();

 private:
  FUtilities();
  std::unique_ptr<FAtomicNumber> localUid_;
};
