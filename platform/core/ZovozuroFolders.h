// The logger's folders under its caches folder, held open: every entry below
// is reached through the folder that holds it, never by a path string, so a
// folder renamed or swapped for a link meanwhile leads nothing outside.
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/OwnFile.h"

namespace zovozuro {

// The folder at `path`, made where absent and entered step by step without
// following a link, from the container's root (or, for a folder the caller
// chose outside it, from its parent): a link at a step is moved aside and
// named in one line (I-COR000021), and a folder of the logger's own is made
// there.
std::optional<os::HeldFolder> holdFolder(const std::string& path, os::ErrorPtr* error = nullptr);

// The bytes of the system's reason in `error`, for a line.
std::string reasonOf(const os::ErrorPtr& error);

}  // namespace zovozuro
