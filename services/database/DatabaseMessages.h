// The loopback database server's outgoing messages: the protocol's
// envelopes as JSON text, data pushes written straight from the data, and a
// websocket text frame built by hand (for the byte-splitting fault hook).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

namespace services::dbserver {

// An unmasked websocket text frame holding the payload.
std::string textFrame(const std::string& payload);
// {"t": type, "d": payload}.
std::string envelope(const char* type, os::Value payload);
// {"t": "d", "d": message}.
std::string dataMessage(os::Value message);
// A data push, {"t":"d","d":{"a":"d","b":{"d":data,"p":path[,"t":tag]}}}, written
// straight from the data: a large tree is not copied into a message first.
// Byte for byte what dataMessage() writes for the same push.
std::string dataPushMessage(const std::string& path, const os::Value& data,
                            std::optional<int64_t> tag);

}  // namespace services::dbserver
