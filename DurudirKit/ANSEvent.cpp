#include "DurudirKit/ANSEvent.h"

#include "kit/FABFunctions.h"

ANSEvent::ANSEvent() : timestamp_(os::Date::now()), identifier_(FABNewUUIDString()) {}

std::string ANSEvent::description() const {
  return "<" + name() + ": " + identifier_ + ">";
}
