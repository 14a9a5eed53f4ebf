// CLSProcess: the capture of the whole process at crash time: every
// thread's registers and stack trace, crash-info messages, queue and thread
// names, memory and CPU figures and free storage, written as the six crash
// sections of a record file.
//
// Threads are listed from /proc/self/task and stopped by a real-time signal
// whose handler (installed at start, CLSProcessCaptureInit) stores the
// thread's registers in a preallocated slot and waits on a futex until
// resumed; a thread that does not answer within a bounded wait counts as
// unreadable and is written with empty registers and trace. Nothing is
// allocated or locked; memory is read through CLSReadMemory().
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

#include "crash/CLSFile.h"
#include "crash/CLSThreadContext.h"

inline constexpr uint32_t kCLSMaximumThreads = 512;

struct CLSProcess {
  pid_t thisThread;
  pid_t crashedThread;
  pid_t threads[kCLSMaximumThreads];
  bool answered[kCLSMaximumThreads];
  uint32_t threadCount;
  const ucontext_t* uctx;
};

// Installs the handler of the suspension signal (at start).
bool CLSProcessCaptureInit();
// The real-time signal that stops threads.
int CLSProcessSuspendSignal();

void CLSHandler(CLSFile* file, pid_t crashedThread, const ucontext_t* uctx);
bool CLSProcessInit(CLSProcess* process, pid_t crashedThread, const ucontext_t* uctx);
bool CLSProcessSuspendAllOtherThreads(CLSProcess* process);
bool CLSProcessResumeAllOtherThreads(CLSProcess* process);
bool CLSProcessGetThreadState(const CLSProcess* process, uint32_t index,
                              CLSThreadContext* registers);
bool CLSProcessRecordAllThreads(CLSProcess* process, CLSFile* file);
bool CLSProcessRecordRuntimeInfo(CLSProcess* process, CLSFile* file);
bool CLSProcessRecordDispatchQueueNames(CLSProcess* process, CLSFile* file);
bool CLSProcessRecordThreadNames(CLSProcess* process, CLSFile* file);
bool CLSProcessRecordStats(CLSProcess* process, CLSFile* file);
bool CLSHostRecordStorage(CLSFile* file);
bool CLSProcessGetMemoryUsage(uint64_t* active, uint64_t* inactive, uint64_t* wired,
                              uint64_t* freeMemory);
bool CLSProcessGetInfo(uint64_t* virtualSize, uint64_t* residentSize, uint64_t* userTime,
                       uint64_t* systemTime);
// Registers of a signal's user context.
void CLSThreadContextFromUserContext(const ucontext_t* uctx, CLSThreadContext* registers);
// Writes the "registers" object (rax ... r15, rip, rflags).
bool CLSProcessWriteRegisters(CLSFile* file, const CLSThreadContext* registers);
