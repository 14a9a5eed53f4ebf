// ANSEvent: one recorded event: its type name, the payload dictionary that
// becomes the JSON field of its log line, its time and identifier, and
// whether it closes the current log file (a flush trigger).
//
// What a caller may rely on:
//  - timestamp is the creation time (os::Date::now(), the process clock) and
//    identifier a new upper-case UUID; both fixed at creation.
//  - Every payload holds "eventId" with the identifier.
//  - Events are immutable once handed to the kit, and shared between threads.
//  - appendPayloadJSON() appends the payload as compact JSON, the text
//    os::JSON writes for dictionaryRepresentation(), and says false (with
//    `out` to be dropped) where that write fails. A subclass that overrides
//    dictionaryRepresentation() and not this gets the generic writing.
#pragma once

#include <memory>
#include <string>

#include "os/foundation/Value.h"

inline constexpr const char* kANSEventIdentifierKey = "eventId";
inline constexpr const char* kANSCustomAttributesKey = "custom_attributes";

class ANSEvent {
 public:
  ANSEvent();
  virtual ~ANSEvent() = default;
  virtual std::string name() const { return "unknown"; }
  virtual os::Dictionary dictionaryRepresentation() const { return {}; }
  virtual bool appendPayloadJSON(std::string& out) const;
  virtual bool triggersFlush() const { return false; }
  virtual os::Date timestamp() const { return timestamp_; }
  const std::string& identifier() const { return identifier_; }
  virtual std::string description() const;

 private:
  os::Date timestamp_;
  std::string identifier_;
};

using ANSEventPtr = std::shared_ptr<const ANSEvent>;
