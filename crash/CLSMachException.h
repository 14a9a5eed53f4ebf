// CLSMachException: the crash engine's exception-port server.
//
// At start it claims the task's exception ports for bad access, bad
// instruction, arithmetic and breakpoint (and guard, on systems that have
// it), less the excluded bits, and serves them on a thread of its own that
// runs on the arena's preallocated stack. The first exception from this task
// gives the ports and the signal handlers back to their earlier owners,
// records `mach_exception` and the crash sections into
// `mach_exception.clsrecord` (unless a crash was already recorded) and
// answers KERN_SUCCESS, so the resumed fault goes to whoever handled it
// before. A request naming another task is answered KERN_FAILURE and
// nothing is recorded. On this host real faults arrive as signals only; the
// ports are those of the os/mach stand-in.
#pragma once

#include <cstdint>

#include "crash/CLSContext.h"
#include "os/mach/Mach.h"

// The mask for an operating-system version code (major x 10000), less the
// exclusions.
uint32_t CLSMachExceptionMaskForVersion(uint32_t versionCode, uint32_t exclusions);
// This host's version code: the kernel's major version x 10000 for majors 4
// to 14, else 0.
uint32_t CLSHostOperatingSystemVersionCode();
uint32_t CLSMachExceptionMaskForSignal(int signal);
const char* CLSMachExceptionNameLookup(int32_t exception);
const char* CLSMachExceptionCodeNameLookup(int32_t exception, int64_t code);

void CLSMachExceptionInit(CLSMachReadOnlyContext* mach, uint32_t exclusions);
bool CLSMachExceptionRegister(CLSMachReadOnlyContext* mach, uint32_t mask);
bool CLSMachExceptionThreadStart(CLSMachReadOnlyContext* mach);
void* CLSMachExceptionServer(void* mach);
bool CLSMachExceptionUnregister(const CLSMachReadOnlyContext* mach, uint32_t mask);
// Handles one received request; answers the reply's return code.
os::mach::kern_return_t CLSMachExceptionDispatchMessage(CLSMachReadOnlyContext* mach,
                                                        const os::mach::ExceptionRequest* request);
bool CLSMachExceptionRecord(CLSMachReadOnlyContext* mach,
                            const os::mach::ExceptionRequest* request);
void CLSMachExceptionCheckHandlers();
