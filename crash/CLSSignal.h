// CLSSignal: the crash engine's handler of fatal signals.
//
// Seven signals (SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP)
// are handled on the arena's 256 KiB alternate stack. The first one records
// the `signal` section and the crash sections into `signal.clsrecord`, then
// puts back the handlers that were installed before and lets the signal take
// its course: a fault runs again into the earlier handler (or the default
// action), and a signal that would not come again by itself (sent by a
// process, a trap, a refused system call) is raised again, so the process
// dies of its own signal. The handlers stay installed while the first
// fault records, so a second thread faulting meanwhile does not end the
// process mid-record: it waits (up to five seconds) for the recording to end
// the process, then ends it with _exit(1); it records nothing. A fault of the
// recording thread itself (the record stays as far as it got) puts the
// default actions back and raises the signal being recorded again, so the
// process still dies of its own signal.
#pragma once

#include <signal.h>

#include <functional>

#include "crash/CLSContext.h"

// Start-time set-up (not under a debugger): resets `signal.clsrecord`,
// installs the alternate stack and the handlers, saving the earlier ones.
void CLSSignalInitialize(CLSSignalReadOnlyContext* signal);
void CLSSignalHandler(int signal, siginfo_t* info, void* context);
void CLSSignalSafeRemoveHandlers(bool includingFirst);
bool CLSSignalSafeInstallPreexistingHandlers(CLSSignalReadOnlyContext* signal);
void CLSSignalEnumerateSignals(const std::function<void(int index, int signal)>& block);
// Prints a line to standard error for each handled signal whose handler is
// no longer the engine's.
void CLSSignalCheckHandlers();
const char* CLSSignalNameLookup(int signal);
const char* CLSSignalCodeNameLookup(int signal);
// Writes the `signal` section.
bool CLSSignalRecordSignal(CLSFile* file, const siginfo_t* info, int savedErrno);
