// os::readBinaryPropertyList: reads a "bplist00" document into a value, for
// PropertyList::read().
//
// What a caller may rely on:
//  - Every offset, size and object reference is checked against the bytes
//    (libplist's own binary reader aborts the process on some malformed
//    input); a damaged document answers false, never a crash.
//  - Objects that refer to themselves (directly or through others), nesting
//    deeper than the reader allows and unknown object kinds answer false.
//  - Types and dates come out as PropertyList.h describes them.
//  - The work is bounded by the document's size: an object referred to from
//    several places is copied at each, and a document whose values would
//    expand past 4 MiB plus 64 bytes per byte of the document answers false
//    (its expanded size is counted first, one visit per object).
#pragma once

#include <string>

#include "os/foundation/Value.h"

namespace os {

// False when the bytes are not a readable binary property list; `why`, when
// given, then names the reason.
bool readBinaryPropertyList(const Data& bytes, Value& out, std::string* why = nullptr);

}  // namespace os
