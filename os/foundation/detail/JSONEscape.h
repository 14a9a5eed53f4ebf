// Internal to os/foundation: the one JSON string escaping, shared by the JSON
// writer and Value::description().
#pragma once

#include <string>
#include <string_view>

namespace os::detail {

// Appends s as a quoted JSON string (quotes, backslashes and control
// characters escaped; other bytes copied as they are).
void appendJSONQuoted(std::string& out, std::string_view s);

}  // namespace os::detail
