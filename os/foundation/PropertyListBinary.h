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
#pragma once

#include "os/foundation/Value.h"

namespace os {

// False when the bytes are not a readable binary property list.
bool readBinaryPropertyList(const Data& bytes, Value& out);

}  // namespace os
