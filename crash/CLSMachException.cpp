/*
 * Catches Mach exceptions raised in this process and writes the first one to a record in the
 * launch folder. Setup picks a mask from the system version, points the task's exception ports at
 * a new port while saving the previous ones, and then starts a thread that waits on that port. For
 * each message the thread gives the previous ports and signal handlers back, writes the record and
 * sends a reply carrying the result. The CLSMachReadOnlyContext ties these steps together:
 * registration fills in its port, mask and saved handlers, so it must run before the server thread
 * starts and before anything is unregistered.
 */
#include "crash/CLSMachException.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "crash/CLSProcess.h"
#include "crash/CLSSDKLog.h"
#include "crash/CLSSignal.h"
#include "os/foundation/ProcessInfo.h"

using namespace os::mach;

namespace {

constexpr uint32_t kBaseMask =
    EXC_MASK_BAD_ACCESS | EXC_MASK_BAD_INSTRUCTION | EXC_MASK_ARITHMETIC | EXC_MASK_BREAKPOINT;

bool reply(const ExceptionRequest* request, kern_return_t code) {
  ExceptionReply answer;
  memset(&answer, 0, sizeof answer);
  answer.head.msgh_bits = MACH_MSGH_BITS_REMOTE(request->head.msgh_bits);
  answer.head.msgh_remote_port = request->head.msgh_local_port;
  answer.head.msgh_local_port = MACH_PORT_NULL;
  // Mach's interface convention numbers a reply 100 above its request, so a request with id 2405
  // is answered with 2505.
  answer.head.msgh_id = request->head.msgh_id + 100;
  answer.head.msgh_size = sizeof answer;
  answer.NDR = request->NDR;
  answer.returnCode = code;
  CLS_LOG_WARN("Sending exception reply\n");
  kern_return_t sent = mach_msg(&answer.head, MACH_SEND_MSG, sizeof answer, 0, MACH_PORT_NULL,
                                MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
  if (sent != KERN_SUCCESS) {
    CLS_LOG_WARN("mach_msg reply failed (%d)\n", sent);
    return false;
  }
  CLS_LOG_WARN("Exception reply delivered\n");
  return true;
}

}  // namespace

// Takes the leading digits of the system release as the major number and scales it: "9.3" gives
// 90000 and "14.2" gives 140000. A major outside 4 to 14, or names that could not be read, gives
// 0, which callers treat as an old system.
uint32_t CLSHostOperatingSystemVersionCode() {
  const auto names = os::ProcessInfo::systemNames();
  if (!names) return 0;
  int major = 0;
  // The bound of 100 ends the loop once a third digit is in, so a long run of digits cannot
  // overflow the int; the range check below then turns it into 0.
  for (const char* c = names->release.c_str(); *c >= '0' && *c <= '9' && major < 100; ++c) {
    major = major * 10 + (*c - '0');
  }
  return major >= 4 && major <= 14 ? static_cast<uint32_t>(major) * 10000 : 0;
}

// Exclusions are taken out last, so they can also remove the guard bit. Version 60000 gives
// 0x104e; excluding EXC_MASK_BAD_ACCESS (0x2) leaves 0x104c.
uint32_t CLSMachExceptionMaskForVersion(uint32_t versionCode, uint32_t exclusions) {
  uint32_t mask = kBaseMask;
  if (versionCode >= 60000) mask |= EXC_MASK_GUARD;
  return mask & ~exclusions;
}

uint32_t CLSMachExceptionMaskForSignal(int signal) {
  switch (signal) {
    case SIGILL:
      return EXC_MASK_BAD_INSTRUCTION;
    case SIGTRAP:
      return EXC_MASK_BREAKPOINT;
    case SIGABRT:
    case SIGSYS:
      // EXC_MASK_CRASH is not in the mask built above, so excluding it for these two signals
      // leaves that mask unchanged.
      return EXC_MASK_CRASH;
    case SIGFPE:
      return EXC_MASK_ARITHMETIC;
    case SIGBUS:
    case SIGSEGV:
      return EXC_MASK_BAD_ACCESS;
    default:
      return 0;
  }
}

// Covers the types the registration mask can contain; a type added there needs a case here, or it
// is recorded without a known name.
const char* CLSMachExceptionNameLookup(int32_t exception) {
  switch (exception) {
    case EXC_BAD_ACCESS:
      return "EXC_BAD_ACCESS";
    case EXC_BAD_INSTRUCTION:
      return "EXC_BAD_INSTRUCTION";
    case EXC_ARITHMETIC:
      return "EXC_ARITHMETIC";
    case EXC_BREAKPOINT:
      return "EXC_BREAKPOINT";
    case EXC_GUARD:
      return "EXC_GUARD";
    default:
      return nullptr;
  }
}

const char* CLSMachExceptionCodeNameLookup(int32_t exception, int64_t code) {
  // The codes are kernel return values only for a bad access; the same numbers mean other things
  // for other exception types.
  if (exception != EXC_BAD_ACCESS) return nullptr;
  if (code == KERN_INVALID_ADDRESS) return "KERN_INVALID_ADDRESS";
  if (code == KERN_PROTECTION_FAILURE) return "KERN_PROTECTION_FAILURE";
  return nullptr;
}

bool CLSMachExceptionRegister(CLSMachReadOnlyContext* mach, uint32_t mask) {
  mach_port_t port = MACH_PORT_NULL;
  kern_return_t r = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
  if (r != KERN_SUCCESS) {
    CLS_LOG_WARN("Error: mach_port_allocate failed %d\n", r);
    return false;
  }
  // The receive right alone does not let anyone send to the port; the kernel needs this send right
  // to deliver exceptions to it.
  r = mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND);
  if (r != KERN_SUCCESS) {
    CLS_LOG_WARN("Error: mach_port_insert_right failed %d\n", r);
    mach_port_deallocate(mach_task_self(), port);
    return false;
  }
  mach->port = port;
  mach->installedMask = mask;
  // Goes in as the capacity of the previous* arrays and comes back as the number of entries
  // filled.
  mach->previousCount = kCLSMachPreviousPortsMax;
  r = task_swap_exception_ports(mach_task_self(), mask, port,
                                EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, THREAD_STATE_NONE,
                                mach->previousMasks, &mach->previousCount, mach->previousPorts,
                                mach->previousBehaviors, mach->previousFlavors);
  if (r != KERN_SUCCESS) {
    CLS_LOG_WARN("Error: task_swap_exception_ports %d\n", r);
    // Nothing was swapped, so the count must not stay at the capacity: unregistering would
    // otherwise walk entries that were never filled.
    mach->previousCount = 0;
    return false;
  }
  for (uint32_t i = 0; i < mach->previousCount; ++i) {
    CLS_LOG_WARN("original 0x%x 0x%x 0x%x 0x%x\n", mach->previousPorts[i], mach->previousMasks[i],
                 static_cast<uint32_t>(mach->previousBehaviors[i]),
                 static_cast<uint32_t>(mach->previousFlavors[i]));
  }
  return true;
}

// Runs the server on a stack set aside in the read-only context, so _clsContext.readonly must be
// set before this is called. The thread is detached because nobody joins it, and the pthread calls
// return their error instead of setting errno, hence strerror(r).
bool CLSMachExceptionThreadStart(CLSMachReadOnlyContext* mach) {
  pthread_attr_t attributes;
  int r = pthread_attr_init(&attributes);
  if (r != 0) {
    CLS_LOG_WARN("pthread_attr_init %s\n", strerror(r));
    return false;
  }
  bool ok = false;
  if ((r = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED)) != 0) {
    CLS_LOG_WARN("pthread_attr_setdetachstate %s\n", strerror(r));
  } else if ((r = pthread_attr_setstack(&attributes, _clsContext.readonly->machServerStack,
                                        kCLSStackSize)) != 0) {
    CLS_LOG_WARN("pthread_attr_setstack %s\n", strerror(r));
  } else {
    pthread_t thread;
    if ((r = pthread_create(&thread, &attributes, CLSMachExceptionServer, mach)) != 0) {
      CLS_LOG_WARN("pthread_create %s\n", strerror(r));
    } else {
      mach->thread = static_cast<uint64_t>(thread);
      ok = true;
    }
  }
  pthread_attr_destroy(&attributes);
  return ok;
}

void CLSMachExceptionInit(CLSMachReadOnlyContext* mach, uint32_t exclusions) {
  if (!mach) return;
  // Removes an earlier record, since a crash file's mere presence marks a report as a crash. A
  // failure here is only logged and setup goes on.
  if (!CLSUnlinkIfExists(CLSContextLaunchFolder(), mach->path)) {
    CLS_LOG_WARN("Unable to reset the mach exception file %s\n", strerror(errno));
  }
  const uint32_t mask =
      CLSMachExceptionMaskForVersion(CLSHostOperatingSystemVersionCode(), exclusions);
  if (!CLSMachExceptionRegister(mach, mask)) {
    CLS_LOG_WARN("Unable to register mach exception handler\n");
    return;
  }
  if (!CLSMachExceptionThreadStart(mach)) {
    CLS_LOG_WARN("Unable to start thread\n");
    // With no thread to receive, exceptions would queue on the port unanswered, so the previous
    // ports are put back.
    CLSMachExceptionUnregister(mach, mach->installedMask);
  }
}

// Puts each saved port back, then clears whatever part of the mask no saved entry covered. With
// mask 0x4e and saved entries covering 0x46, the final call clears 0x08. A port that cannot be
// restored is logged but does not change the answer; only a failure of the final call returns
// false.
bool CLSMachExceptionUnregister(const CLSMachReadOnlyContext* mach, uint32_t mask) {
  uint32_t remaining = mask;
  for (uint32_t i = 0; i < mach->previousCount; ++i) {
    if (task_set_exception_ports(mach_task_self(), mach->previousMasks[i], mach->previousPorts[i],
                                 mach->previousBehaviors[i],
                                 mach->previousFlavors[i]) != KERN_SUCCESS) {
      CLS_LOG_WARN("unable to restore original port: %d",
                   static_cast<int32_t>(mach->previousPorts[i]));
    }
    remaining &= ~mach->previousMasks[i];
  }
  if (task_set_exception_ports(mach_task_self(), remaining, MACH_PORT_NULL,
                               EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES,
                               THREAD_STATE_NONE) != KERN_SUCCESS) {
    CLS_LOG_WARN("unable to unset unregistered mask: 0x%x", remaining);
    return false;
  }
  return true;
}

bool CLSMachExceptionRecord(CLSMachReadOnlyContext* mach, const ExceptionRequest* request) {
  if (CLSContextMarkAndCheckIfCrashed()) {
    CLS_LOG_WARN("Error: aborting mach exception handler because crash has already occurred\n");
    // Another handler already has the crash, so the process ends here without a second record;
    // _exit skips the exit handlers, which could hang or fault in a crashed process.
    _exit(1);
  }
  CLSFile file;
  if (!CLSFileInitWithPath(&file, CLSContextLaunchFolder(), mach->path, false)) {
    CLS_LOG_WARN("Unable to open mach exception file\n");
    return false;
  }
  // At most two codes are read, whatever count the message claims: a count of 5 still writes two.
  const uint32_t codeCount = request->codeCount > 2 ? 2 : request->codeCount;
  // Must stay the first section, with its "time" key in whole seconds:
  // CLSInternalReport::crashedOnDate reads only the first section of a crash record and looks the
  // time up under this name.
  CLSFileWriteSectionStart(&file, "mach_exception");
  CLSFileWriteHashStart(&file);
  CLSFileWriteHashEntryInt64(&file, "exception", request->exception);
  CLSFileWriteHashKey(&file, "codes");
  CLSFileWriteArrayStart(&file);
  for (uint32_t i = 0; i < codeCount; ++i) {
    CLSFileWriteArrayEntryUint64(&file, static_cast<uint64_t>(request->code[i]));
  }
  CLSFileWriteArrayEnd(&file);
  CLSFileWriteHashEntryString(&file, "name", CLSMachExceptionNameLookup(request->exception));
  CLSFileWriteHashEntryString(
      &file, "code_name",
      CLSMachExceptionCodeNameLookup(request->exception, codeCount > 0 ? request->code[0] : -1));
  CLSFileWriteHashEntryUint64(&file, "original_ports", mach->previousCount);
  CLSFileWriteHashEntryUint64(&file, "time", static_cast<uint64_t>(time(nullptr)));
  CLSFileWriteHashEnd(&file);
  CLSFileWriteSectionEnd(&file);
  // Adds to the same open file after the exception's own section, so the essentials are already
  // written if this longer step fails. It is given the port name of the thread that raised the
  // exception.
  CLSHandler(&file, static_cast<pid_t>(request->thread.name), nullptr);
  CLSFileClose(&file);
  return true;
}

// The order matters: the handlers are given back before anything is recorded, so a fault while
// recording goes to the previous handlers and not to this port, whose only reader is the thread
// doing the recording. A step that fails ends the sequence with KERN_FAILURE, and no later step
// runs.
kern_return_t CLSMachExceptionDispatchMessage(CLSMachReadOnlyContext* mach,
                                              const ExceptionRequest* request) {
  // Exception ports are inherited across fork, so a child's exception can arrive here. It is
  // refused before anything is unregistered, and this process stays covered.
  if (request->task.name != mach_task_self()) {
    CLS_LOG_WARN("Mach exception task mis-match, returning failure\n");
    return KERN_FAILURE;
  }
  CLS_LOG_WARN("Unregistering handler\n");
  if (!CLSMachExceptionUnregister(mach, mach->installedMask)) {
    CLS_LOG_WARN("Failed to unregister\n");
    return KERN_FAILURE;
  }
  CLS_LOG_WARN("Restoring original signal handlers\n");
  if (_clsContext.readonly &&
      !CLSSignalSafeInstallPreexistingHandlers(&_clsContext.readonly->signal)) {
    CLS_LOG_WARN("Failed to restore signal handlers\n");
    return KERN_FAILURE;
  }
  CLS_LOG_WARN("Recording mach exception\n");
  if (!CLSMachExceptionRecord(mach, request)) {
    CLS_LOG_WARN("Failed to record mach exception\n");
    return KERN_FAILURE;
  }
  return KERN_SUCCESS;
}

void* CLSMachExceptionServer(void* argument) {
  auto* mach = static_cast<CLSMachReadOnlyContext*>(argument);
  pthread_setname_np(pthread_self(), "morvi.crash.exc");
  for (;;) {
    ExceptionRequest request;
    // Cleared on every pass so that a shorter message does not leave fields of the previous one in
    // place.
    memset(&request, 0, sizeof request);
    // Waits without a timeout. MACH_RCV_LARGE leaves a message too big for the buffer in the queue
    // and reports an error, which ends the thread like any other receive failure.
    kern_return_t r = mach_msg(&request.head, MACH_RCV_MSG | MACH_RCV_LARGE, 0, sizeof request,
                               mach->port, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    if (r != KERN_SUCCESS) {
      CLS_LOG_WARN("Error receving mach_msg (%d)\n", r);
      CLS_LOG_WARN("Mach exception server thread exiting\n");
      return nullptr;
    }
    CLS_LOG_WARN("Accepted mach exception message\n");
    CLS_LOG_WARN("Mach exception: 0x%x, count: %d, code: %p %p\n",
                 static_cast<uint32_t>(request.exception), static_cast<int32_t>(request.codeCount),
                 reinterpret_cast<void*>(request.codeCount > 0 ? request.code[0] : -1),
                 reinterpret_cast<void*>(request.codeCount > 1 ? request.code[1] : -1));
    kern_return_t code = CLSMachExceptionDispatchMessage(mach, &request);
    if (!reply(&request, code)) {
      CLS_LOG_WARN("Mach exception server thread exiting\n");
      return nullptr;
    }
  }
}

void CLSMachExceptionCheckHandlers() {}
