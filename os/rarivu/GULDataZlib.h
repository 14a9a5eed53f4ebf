// gzip compression and inflation of bytes, over zlib (the utility library's
// data extensions). What one writes the other reads back.
//
//  - gul_dataByGzippingData: a complete gzip stream (one member, default
//    compression) of the bytes; empty input gives a valid stream of nothing.
//  - gul_dataByInflatingGzippedData: the bytes of a gzip stream (members read
//    one after another, as gzip does). A stream that is not gzip, is damaged,
//    truncated, or followed by bytes that are not gzip fails.
// A failure answers empty bytes and fills the optional error
// (kGULZlibErrorDomain, the zlib status as code, with a description).
// Stateless; thread-safe.
#pragma once

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

inline constexpr const char* kGULZlibErrorDomain = "GULZlibErrorDomain";

os::Data gul_dataByGzippingData(const os::Data& data, os::ErrorPtr* error);
os::Data gul_dataByInflatingGzippedData(const os::Data& data, os::ErrorPtr* error);
