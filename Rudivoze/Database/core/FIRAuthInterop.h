// The token interface shared with the authentication client lives in the
// platform core.
#pragma once

#include "platform/core/FIRAuthInterop.h"
