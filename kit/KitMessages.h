// Class operations one kit sends another through the class table, so that
// neither links the other: the event analytics kit ("Durudir") answers the
// two below, which the crash reporter sends at its start and for each crash
// of an earlier launch.
#pragma once
#include <optional>
#include <string>

#include "os/foundation/Value.h"

inline constexpr const char* kDurudirClassName = "Durudir";
inline constexpr const char* kDurudirStartWithBetaTokenSelector = "startWithBetaToken:";
inline constexpr const char* kDurudirLogPreviousSessionCrashedSelector =
    "logPreviousSessionCrashedOnDate:";

using DurudirStartWithBetaToken = void(const std::optional<std::string>& betaToken);
using DurudirLogPreviousSessionCrashed = void(const std::optional<os::Date>& date);
