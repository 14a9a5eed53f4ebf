// The one serial queue on which every state change of the authentication
// client runs. Created once per process on first use; every caller gets the
// same queue. Code running on it must never wait synchronously for it.
#pragma once

#include "os/dispatch/Dispatch.h"

os::dispatch::QueuePtr FIRAuthGlobalWorkQueue();
