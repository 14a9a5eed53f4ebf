/*
 * Gives events their creation stamp, a readable label and generic JSON writing.
 */
#include "DurudirKit/ANSEvent.h"

#include "kit/FABFunctions.h"
#include "os/foundation/JSON.h"

ANSEvent::ANSEvent() : timestamp_(os::Date::now()), identifier_(FABNewUUIDString()) {}

// Virtual name() supplies the label; the base gives "<unknown: identifier>".
std::string ANSEvent::description() const {
  return "<" + name() + ": " + identifier_ + ">";
}

bool ANSEvent::appendPayloadJSON(std::string& out) const {
  return os::JSON::append(out, os::Value(dictionaryRepresentation()));
}
