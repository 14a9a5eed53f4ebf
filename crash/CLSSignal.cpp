#include "crash/CLSSignal.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "crash/CLSProcess.h"
#include "crash/CLSSDKLog.h"
#include "os/dispatch/ThreadHooks.h"

namespace {

constexpr int kHandledSignals[kCLSSignalCount] = {SIGABRT, SIGBUS, SIGFPE, SIGILL,
                                                  SIGSEGV, SIGSYS, SIGTRAP};

// The thread that records the crash, and the signal it records.
std::atomic<pid_t> gRecordingThread{0};
std::atomic<int> gRecordedSignal{0};

// A fault of the recording thread itself (the record half written): every
// handled signal goes back to its default action and the signal being
// recorded is raised again, so the process dies of it as it would have
// without the engine.
[[noreturn]] void dieOfRecordedSignal(int signal) {
  const int recorded = gRecordedSignal.load();
  const int fatal = recorded != 0 ? recorded : signal;
  CLSSignalSafeRemoveHandlers(true);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, fatal);
  sigprocmask(SIG_UNBLOCK, &mask, nullptr);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), fatal);
  // A signal whose default action is to go on cannot be among those
  // handled; should one arrive here all the same, the process still ends.
  _exit(1);
}

// Every thread the dispatch layer makes gets an alternate stack of its own
// (the arena's serves the starting thread only), so that a stack overflow
// there is recorded too. Mapped with a no-access guard page below it; a
// thread that already has one as large keeps it. At the thread's end the
// stack it had before is put back and ours is unmapped.
thread_local char* tThreadStack = nullptr;
thread_local stack_t tStackBefore;

size_t guardPageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

void giveThreadAnAlternateStack() {
  if (tThreadStack) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0) return;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kCLSStackSize) return;
  const size_t guard = guardPageSize();
  void* mapped = mmap(nullptr, guard + kCLSStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) {
    CLS_LOG_WARN("Unable to setup stack %s\n", strerror(errno));
    return;
  }
  char* base = static_cast<char*>(mapped);
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = base + guard;
  stack.ss_size = kCLSStackSize;
  if (mprotect(base, guard, PROT_NONE) != 0 || sigaltstack(&stack, &tStackBefore) != 0) {
    CLS_LOG_WARN("Unable to setup stack %s\n", strerror(errno));
    munmap(mapped, guard + kCLSStackSize);
    return;
  }
  tThreadStack = base;
}

void takeBackThreadAlternateStack() {
  if (!tThreadStack) return;
  const size_t guard = guardPageSize();
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK)) return;
  if (current.ss_sp == tThreadStack + guard) {
    stack_t before = tStackBefore;
    if (before.ss_flags & SS_DISABLE) {
      memset(&before, 0, sizeof before);
      before.ss_flags = SS_DISABLE;
    }
    if (sigaltstack(&before, nullptr) != 0) return;  // still in use: left mapped
  }
  munmap(tThreadStack, guard + kCLSStackSize);
  tThreadStack = nullptr;
}

}  // namespace

const char* CLSSignalNameLookup(int signal) {
  switch (signal) {
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGBUS:
      return "SIGBUS";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "UNKNOWN";
  }
}

const char* CLSSignalCodeNameLookup(int signal) {
  return signal == SIGABRT ? "ABORT" : nullptr;
}

void CLSSignalEnumerateSignals(const std::function<void(int, int)>& block) {
  for (int i = 0; i < kCLSSignalCount; ++i) block(i, kHandledSignals[i]);
}

void CLSSignalSafeRemoveHandlers(bool includingFirst) {
  for (int i = includingFirst ? 0 : 1; i < kCLSSignalCount; ++i) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(kHandledSignals[i], &action, nullptr) != 0) {
      CLS_LOG_WARN("Unable to set default handler for %d (%s)\n", i, strerror(errno));
    }
  }
}

bool CLSSignalSafeInstallPreexistingHandlers(CLSSignalReadOnlyContext* signal) {
  CLSSignalSafeRemoveHandlers(true);
  if (!signal) return false;
  if (signal->previousStack.ss_sp) {
    if (sigaltstack(&signal->previousStack, nullptr) != 0) {
      CLS_LOG_WARN("Unable to setup stack %s\n", strerror(errno));
      return false;
    }
  }
  bool ok = true;
  for (int i = 0; i < kCLSSignalCount; ++i) {
    if (!signal->previousActions[i].saved) continue;
    if (sigaction(kHandledSignals[i], &signal->previousActions[i].action, nullptr) != 0) {
      CLS_LOG_WARN("Unable to install handler for %d (%s)\n", i, strerror(errno));
      ok = false;
    }
  }
  return ok;
}

void CLSSignalInitialize(CLSSignalReadOnlyContext* signal) {
  if (!signal) return;
  if (!CLSUnlinkIfExists(CLSContextLaunchFolder(), signal->path)) {
    CLS_LOG_WARN("Unable to reset the signal log file %s\n", strerror(errno));
  }
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = _clsContext.readonly ? _clsContext.readonly->signalStack : nullptr;
  stack.ss_size = kCLSStackSize;
  stack.ss_flags = 0;
  stack_t previous;
  memset(&previous, 0, sizeof previous);
  if (stack.ss_sp && sigaltstack(&stack, &previous) == 0) {
    signal->previousStack = previous;
  } else {
    CLS_LOG_WARN("Unable to setup stack %s\n", strerror(errno));
  }
  static std::atomic<bool> threadStacksAsked{false};
  if (!threadStacksAsked.exchange(true)) {
    os::dispatch::addThreadHooks(&giveThreadAnAlternateStack, &takeBackThreadAlternateStack);
  }
  for (int i = 0; i < kCLSSignalCount; ++i) {
    struct sigaction action, previousAction;
    memset(&action, 0, sizeof action);
    memset(&previousAction, 0, sizeof previousAction);
    action.sa_sigaction = CLSSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    signal->previousActions[i].saved = false;
    if (sigaction(kHandledSignals[i], &action, &previousAction) != 0) {
      CLS_LOG_WARN("Unable to install handler for %d (%s)\n", kHandledSignals[i], strerror(errno));
      continue;
    }
    const bool hadHandler =
        (previousAction.sa_flags & SA_SIGINFO)
            ? previousAction.sa_sigaction != nullptr
            : (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != nullptr);
    if (hadHandler) {
      signal->previousActions[i].action = previousAction;
      signal->previousActions[i].saved = true;
    }
  }
}

bool CLSSignalRecordSignal(CLSFile* file, const siginfo_t* info, int savedErrno) {
  CLSFileWriteSectionStart(file, "signal");
  CLSFileWriteHashStart(file);
  if (reinterpret_cast<uintptr_t>(info) >= 4096) {
    CLSFileWriteHashEntryUint64(file, "number", static_cast<uint32_t>(info->si_signo));
    CLSFileWriteHashEntryUint64(file, "code", static_cast<uint32_t>(info->si_code));
    CLSFileWriteHashEntryUint64(file, "address", reinterpret_cast<uintptr_t>(info->si_addr));
    CLSFileWriteHashEntryString(file, "name", CLSSignalNameLookup(info->si_signo));
    CLSFileWriteHashEntryString(file, "code_name", CLSSignalCodeNameLookup(info->si_signo));
  }
  CLSFileWriteHashEntryUint64(file, "errno", static_cast<uint32_t>(savedErrno));
  CLSFileWriteHashEntryUint64(file, "time", static_cast<uint64_t>(time(nullptr)));
  CLSFileWriteHashEnd(file);
  return CLSFileWriteSectionEnd(file);
}

void CLSSignalHandler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  errno = 0;
  CLS_LOG_WARN("Signal: %d\n", signal);
  // The handlers stay in place while the first fault records: a second
  // thread faulting meanwhile must not meet the default action, which would
  // end the process in the middle of the record. It waits below instead.
  sigset_t all;
  sigfillset(&all);
  if (sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0) {
    CLS_LOG_WARN("Unable to unmask signals - we risk infinite recursion here\n");
  }
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  if (readonly) {
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    if (CLSContextMarkAndCheckIfCrashed()) {
      CLS_LOG_WARN("Error: aborting signal handler because crash has already occurred");
      if (gRecordingThread.load() == self) dieOfRecordedSignal(signal);
      // Another thread records: the process ends when it is done (its
      // signal takes its course); should it not within five seconds, this
      // thread ends it.
      for (int i = 0; i < 500; ++i) {
        timespec pause = {0, 10'000'000};
        nanosleep(&pause, nullptr);
      }
      _exit(1);
    }
    gRecordedSignal.store(signal);
    gRecordingThread.store(self);
    CLSFile file;
    if (CLSFileInitWithPath(&file, CLSContextLaunchFolder(), readonly->signal.path, false)) {
      file.write = readonly->signal.write;
      CLSSignalRecordSignal(&file, info, savedErrno);
      const auto* uctx = reinterpret_cast<uintptr_t>(context) >= 4096
                             ? static_cast<const ucontext_t*>(context)
                             : nullptr;
      CLSHandler(&file, self, uctx);
      CLSFileClose(&file);
    } else {
      CLS_LOG_WARN("Unable to open signal file\n");
    }
    CLSSignalSafeInstallPreexistingHandlers(&readonly->signal);
  } else {
    CLSSignalSafeRemoveHandlers(true);
  }
  errno = savedErrno;
  // A fault comes again when the handler returns; a signal that would not
  // (sent by a process, a trap, a refused system call) is raised again.
  const bool comesAgain =
      info && info->si_code > 0 && signal != SIGTRAP && signal != SIGSYS && signal != SIGABRT;
  if (!comesAgain) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
}

void CLSSignalCheckHandlers() {
  if (_clsContext.readonly && _clsContext.readonly->debuggerAttached) return;
  for (int signal : kHandledSignals) {
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) != 0) {
      fprintf(stderr, "Unable to read signal handler\n");
      continue;
    }
    void* handler = (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(action.sa_sigaction)
                                                   : reinterpret_cast<void*>(action.sa_handler);
    if (handler == reinterpret_cast<void*>(CLSSignalHandler)) continue;
    Dl_info where;
    const char* symbol = dladdr(handler, &where) && where.dli_sname ? where.dli_sname : nullptr;
    fprintf(stderr,
            "[Dozedudezar] The signal %s has a non-Dozedudezar handler (%s).  This will interfere "
            "with reporting.\n",
            CLSSignalNameLookup(signal), symbol ? symbol : "(null)");
  }
}
