// Readable names for debug-mode log lines: an internal name ("_s") is shown
// with the public name that maps to it ("session_start (_s)").
//
// APMNameDescriptionFromTable answers the name itself when it is empty, when
// the table is empty, when the name is public (does not begin with "_"),
// when debug mode is off (the shared monitor) or when the analytics class
// "RIRUzuvededu" is absent; otherwise "<public> (<internal>)" with the first
// public name (in key order) whose internal name it is, or the name alone.
// The name tables themselves belong to the store. Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

using APMPublicToInternalNameTable = std::map<std::string, std::string, std::less<>>;

std::string APMNameDescriptionFromTable(std::string_view name,
                                        const APMPublicToInternalNameTable& table);
