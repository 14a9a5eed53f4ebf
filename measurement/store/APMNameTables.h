// The measurement name tables: the public names of the engine's own events,
// parameters and user properties and the short internal names under which
// they are stored and uploaded; and the readable forms of internal names that
// debug output shows.
//
// What a caller may rely on:
//  - The tables are built once (thread-safe) and never change; any thread may
//    read them. They are looked up by public name; several public names may
//    share one internal name.
//  - APMPublicNameForInternalName: the reverse look-up, the first public name
//    in the table's (alphabetical) order whose internal name matches.
//  - APMEventNameDescription, APMParameterNameDescription,
//    APMUserPropertyNameDescription: an internal name shown as
//    "public (internal)" in debug mode when the public facade class is
//    registered and the table knows it; otherwise the name itself (see
//    APMNameDescriptionFromTable). A user
//    property beginning with "_exp_" always shows as "experiment_id (name)".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/runtime/APMNameDescription.h"

using APMNameTable = APMPublicToInternalNameTable;

const APMNameTable& APMPublicToInternalEventNames();
const APMNameTable& APMPublicToInternalParameterNames();
const APMNameTable& APMPublicToInternalUserPropertyNames();

std::optional<std::string> APMPublicNameForInternalName(const APMNameTable& table,
                                                        std::string_view internalName);

std::string APMEventNameDescription(std::string_view name);
std::string APMParameterNameDescription(std::string_view name);
std::string APMUserPropertyNameDescription(std::string_view name);
