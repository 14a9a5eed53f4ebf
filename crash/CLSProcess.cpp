/*
 * Captures the state of the whole process into a report. CLSHandler lists the threads, stops the
 * others with a realtime signal, writes one section after another, then lets them run again and
 * calls the crash callback. A stopped thread stores its own registers in a slot of gSlots and
 * sleeps on a futex until gResumeGeneration moves on; the capturing thread later reads those
 * slots. CLSProcessCaptureInit has to run first, since it picks the signal and installs the
 * handler. Sections about threads write one entry per thread in the order of process->threads, so
 * entries match by position.
 */
#include "crash/CLSProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crash/CLSBinaryImage.h"
#include "crash/CLSContext.h"
#include "crash/CLSSDKLog.h"
#include "crash/CLSUnwind.h"
#include "os/dispatch/Dispatch.h"

namespace {

// How long the capture waits for all threads to stop, in all.
constexpr int64_t kSuspendWaitNanos = 2'000'000'000;

// One stopped thread's mailbox. The capturing thread fills state, generation and tid; the thread
// named by tid fills registers and then sets state to 1, after which the registers may be read.
struct SuspendSlot {
  std::atomic<int32_t> tid;
  std::atomic<uint32_t> state;  // 0 asked, 1 registers stored
  uint32_t generation;          // the resume generation it waits past
  CLSThreadContext registers;
};

// Handed out in the order of process->threads with the capturing thread left out, so a slot's
// index is not the thread's index. Static storage keeps the handler from having to allocate.
SuspendSlot gSlots[kCLSMaximumThreads];
// Counts finished captures. A stopped thread sleeps for as long as this still equals the
// generation in its slot.
std::atomic<uint32_t> gResumeGeneration{0};
int gSuspendSignal = 0;

// The raw system call, made directly because libc offers no futex wrapper. A null timeout makes a
// wait unlimited.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

pid_t currentThread() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Monotonic rather than wall time, so a clock change during the capture cannot stretch or shorten
// the deadline.
int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Runs on each thread being stopped. It looks for a slot that carries its own thread id and is
// still unanswered, stores the registers there, reports, and stays inside the handler until the
// resume. With no such slot it returns at once, so a signal delivered after the resume does no
// more than interrupt the thread briefly.
void suspendHandler(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  const int32_t self = currentThread();
  for (auto& slot : gSlots) {
    if (slot.tid.load() != self || slot.state.load() != 0) continue;
    CLSThreadContextFromUserContext(static_cast<const ucontext_t*>(context), &slot.registers);
    // Stopped inside a system call that restarts, the thread's pc was moved
    // back onto the `syscall` instruction, to run it again after this
    // handler. The thread is in that call: show it where the call returns,
    // as a debugger does.
    uint8_t code[2];
    // The two bytes 0f 05 encode `syscall`, so a pc of 0x1000 on it becomes 0x1002, just past it.
    // The bytes are fetched through CLSReadMemory because pc may hold a wild address.
    if (CLSReadMemory(reinterpret_cast<const void*>(slot.registers.pc), code, 2) &&
        code[0] == 0x0f && code[1] == 0x05) {
      slot.registers.pc += 2;
    }
    // Copied before the thread reports, because a later capture may write a new generation into
    // the slot while this thread is still on its way out of the loop.
    const uint32_t generation = slot.generation;
    // Must come after the registers are complete: the capturing thread reads them as soon as it
    // sees 1.
    slot.state.store(1);
    futex(&slot.state, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    // The kernel sleeps only if the word still equals `generation`, so a resume that happens
    // between the test and the wait is not missed. The loop covers waits that end early for other
    // reasons.
    while (gResumeGeneration.load() == generation) {
      futex(&gResumeGeneration, FUTEX_WAIT_PRIVATE, generation, nullptr);
    }
    break;
  }
  // The interrupted code may be about to look at errno, which the calls above can change.
  errno = savedErrno;
}

// Reads a whole small file into `buffer` (NUL-terminated); its length or -1.
ssize_t readSmallFile(const char* path, char* buffer, size_t size) {
  // `size` must be at least 1, as the terminator is stored even when nothing was read. Longer
  // content is cut to size - 1 bytes, and a read error after some bytes returns what was read so
  // far; -1 means the file did not open.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used + 1 < size) {
    ssize_t n = read(fd, buffer + used, size - 1 - used);
    // A signal that interrupts the read is no error: the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  buffer[used] = 0;
  return static_cast<ssize_t>(used);
}

// Appends `text` to the `*used` bytes of `out` (`size` bytes in all), cut
// short to leave room for the terminator, which it stores. A plain loop: a
// bounded library append (strncat) whose bound exceeds the source array is
// taken by GCC 12's optimiser as reading that many bytes, so it dropped the
// zero fill that terminated the digits as a dead store.
void appendText(char* out, size_t size, size_t* used, const char* text) {
  while (*text && *used + 1 < size) out[(*used)++] = *text++;
  out[*used] = 0;
}

// "/proc/self/task/<tid>/<leaf>" into `out`.
void taskPath(char* out, size_t size, pid_t tid, const char* leaf) {
  // Room for the longest 64-bit number, 20 digits, and its terminator.
  char number[21];
  const char* digits = CLSFileFormatUInt64(number, static_cast<uint64_t>(tid), false);
  size_t used = 0;
  out[0] = 0;
  appendText(out, size, &used, "/proc/self/task/");
  appendText(out, size, &used, digits);
  appendText(out, size, &used, "/");
  appendText(out, size, &used, leaf);
}

// The number after `key` in /proc/meminfo's text (in kB), or false.
bool meminfoValue(const char* text, const char* key, uint64_t* kilobytes) {
  // The first match counts, so the key must be specific: its colon keeps "\nActive:" from matching
  // "Active(anon):", and its leading newline ties it to the start of a line.
  const char* at = strstr(text, key);
  if (!at) return false;
  at += strlen(key);
  while (*at == ' ') ++at;
  uint64_t value = 0;
  bool any = false;
  while (*at >= '0' && *at <= '9') {
    value = value * 10 + static_cast<uint64_t>(*at - '0');
    ++at;
    any = true;
  }
  *kilobytes = value;
  // False when no digit followed the key, so a malformed line is not taken for a value of 0.
  return any;
}

// Prefers the size kept in the read-only context and asks the system when there is no context or
// it holds 0.
size_t pageSize() {
  if (_clsContext.readonly && _clsContext.readonly->host.pageSize) {
    return _clsContext.readonly->host.pageSize;
  }
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Leaves the thread's hash open, so that the caller can still add "crashed"; the caller must close
// it with CLSFileWriteHashEnd.
void writeEmptyThread(CLSFile* file) {
  CLSFileWriteHashStart(file);
  CLSFileWriteHashKey(file, "registers");
  CLSFileWriteHashStart(file);
  CLSFileWriteHashEnd(file);
  CLSFileWriteHashKey(file, "stacktrace");
  CLSFileWriteArrayStart(file);
  CLSFileWriteArrayEnd(file);
}

}  // namespace

// 0 until CLSProcessCaptureInit has run; with 0, no thread is asked to stop.
int CLSProcessSuspendSignal() {
  return gSuspendSignal;
}

bool CLSProcessCaptureInit() {
  // Set at run time because glibc's SIGRTMIN is a function call, not a constant. A second call
  // keeps the number already chosen.
  if (gSuspendSignal == 0) gSuspendSignal = SIGRTMIN + 2;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = suspendHandler;
  // SA_SIGINFO gives the handler the interrupted registers. SA_RESTART lets many interrupted
  // system calls carry on after the resume instead of failing with EINTR in the program's own
  // code.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(gSuspendSignal, &action, nullptr) != 0) {
    CLS_LOG_WARN("Unable to install the thread suspension handler %s\n", strerror(errno));
    return false;
  }
  return true;
}

// Stores the registers in DWARF order, which is not the order of their names: rdx is 1, rcx is 2
// and rbx is 3. CLSProcessWriteRegisters uses the same indexes, so both tables must change
// together. On another architecture than x86-64 all values stay 0.
void CLSThreadContextFromUserContext(const ucontext_t* uctx, CLSThreadContext* registers) {
  memset(registers, 0, sizeof *registers);
  registers->architecture = CLSArchitecture::X86_64;
#if defined(__x86_64__)
  const greg_t* g = uctx->uc_mcontext.gregs;
  registers->gpr[0] = static_cast<uint64_t>(g[REG_RAX]);
  registers->gpr[1] = static_cast<uint64_t>(g[REG_RDX]);
  registers->gpr[2] = static_cast<uint64_t>(g[REG_RCX]);
  registers->gpr[3] = static_cast<uint64_t>(g[REG_RBX]);
  registers->gpr[4] = static_cast<uint64_t>(g[REG_RSI]);
  registers->gpr[5] = static_cast<uint64_t>(g[REG_RDI]);
  registers->gpr[6] = static_cast<uint64_t>(g[REG_RBP]);
  registers->gpr[7] = static_cast<uint64_t>(g[REG_RSP]);
  const int high[] = {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  for (int i = 0; i < 8; ++i) registers->gpr[8 + i] = static_cast<uint64_t>(g[high[i]]);
  registers->pc = static_cast<uint64_t>(g[REG_RIP]);
  registers->flags = static_cast<uint64_t>(g[REG_EFL]);
#endif
}

bool CLSProcessWriteRegisters(CLSFile* file, const CLSThreadContext* registers) {
  static const struct {
    const char* name;
    int index;
  } kNames[] = {{"rax", 0},  {"rbx", 3},  {"rcx", 2},  {"rdx", 1}, {"rsi", 4},  {"rdi", 5},
                {"rbp", 6},  {"rsp", 7},  {"r8", 8},   {"r9", 9},  {"r10", 10}, {"r11", 11},
                {"r12", 12}, {"r13", 13}, {"r14", 14}, {"r15", 15}};
  bool ok = CLSFileWriteHashKey(file, "registers");
  // The call stands before `&& ok` so that it still runs after an earlier failure; the other way
  // round, one failed write would skip the rest and leave the hash unclosed.
  ok = CLSFileWriteHashStart(file) && ok;
  for (const auto& r : kNames)
    ok = CLSFileWriteHashEntryUint64(file, r.name, registers->gpr[r.index]) && ok;
  ok = CLSFileWriteHashEntryUint64(file, "rip", registers->pc) && ok;
  ok = CLSFileWriteHashEntryUint64(file, "rflags", registers->flags) && ok;
  return CLSFileWriteHashEnd(file) && ok;
}

// Fills the thread list from /proc/self/task. On failure the list is empty but the other fields
// are set, so the recording functions still work and write empty arrays. `uctx` may be null when
// there is no signal context.
bool CLSProcessInit(CLSProcess* process, pid_t crashedThread, const ucontext_t* uctx) {
  memset(process, 0, sizeof *process);
  process->thisThread = currentThread();
  process->crashedThread = crashedThread;
  process->uctx = uctx;
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    CLS_LOG_WARN("Error: unable to get task threads\n");
    return false;
  }
  // The kernel writes records with 64-bit fields into this buffer, hence the alignment. Reading
  // the directory by system call avoids the heap allocation of opendir, which could hang if the
  // crash happened inside malloc.
  alignas(8) char buffer[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    // 0 is the end of the directory and a negative value an error; in both cases the threads found
    // so far are kept.
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      // Skips "." and "..", as the threads' entries are named by number.
      if (name[0] < '0' || name[0] > '9') continue;
      pid_t tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      // Threads beyond kCLSMaximumThreads are left out, which also guarantees that gSlots has a
      // slot for every thread listed.
      if (process->threadCount < kCLSMaximumThreads) process->threads[process->threadCount++] = tid;
    }
  }
  close(fd);
  return true;
}

// Works in two passes: it signals all the threads, then waits for them, so they stop in parallel
// and share one time limit. Returns true only if every thread asked has answered; answered[] tells
// which ones did.
bool CLSProcessSuspendAllOtherThreads(CLSProcess* process) {
  const uint32_t generation = gResumeGeneration.load();
  const pid_t pid = getpid();
  bool all = true;
  uint32_t slot = 0;
  for (uint32_t i = 0; i < process->threadCount; ++i) {
    const pid_t tid = process->threads[i];
    if (tid == process->thisThread || gSuspendSignal == 0) continue;
    SuspendSlot& s = gSlots[slot++];
    s.state.store(0);
    s.generation = generation;
    // Stored last because the handler finds its slot by tid: state and generation must already be
    // valid when it matches.
    s.tid.store(tid);
    if (syscall(SYS_tgkill, pid, tid, gSuspendSignal) != 0) {
      // The thread could not be signalled, for instance because it has ended. Without a tid in the
      // slot, the second pass does not wait for it and marks it unanswered.
      s.tid.store(0);
      all = false;
    }
  }
  // One deadline for all the threads together: if the first uses up 1.5 of the 2 seconds, the
  // others have 0.5 left between them.
  const int64_t deadline = monotonicNanos() + kSuspendWaitNanos;
  slot = 0;
  for (uint32_t i = 0; i < process->threadCount; ++i) {
    const pid_t tid = process->threads[i];
    if (tid == process->thisThread || gSuspendSignal == 0) continue;
    SuspendSlot& s = gSlots[slot++];
    while (s.tid.load() == tid && s.state.load() == 0) {
      int64_t left = deadline - monotonicNanos();
      if (left <= 0) break;
      timespec wait = {static_cast<time_t>(left / 1'000'000'000),
                       static_cast<long>(left % 1'000'000'000)};
      // Returns at once if the state is no longer 0, so an answer given just before the wait is
      // not slept through.
      futex(&s.state, FUTEX_WAIT_PRIVATE, 0, &wait);
    }
    process->answered[i] = s.tid.load() == tid && s.state.load() == 1;
    all = all && process->answered[i];
  }
  return all;
}

bool CLSProcessResumeAllOtherThreads(CLSProcess* process) {
  // Slots are released first, so that a thread answering late finds no slot
  // and returns at once.
  for (auto& s : gSlots) s.tid.store(0);
  // Changed before the wake, so a thread that is only now about to sleep sees a different value
  // and does not wait.
  gResumeGeneration.fetch_add(1);
  futex(&gResumeGeneration, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
  return true;
}

// The faked current thread below reads its caller's frame through this
// function's frame pointer. Clang keeps a frame pointer in any function that
// takes its frame's address; GCC is told so.
#if defined(__clang__)
#define CLS_KEEPS_FRAME_POINTER
#else
#define CLS_KEEPS_FRAME_POINTER __attribute__((optimize("no-omit-frame-pointer")))
#endif

// Takes the registers from one of three places: the signal context for the crashed thread, this
// call's own frame for the capturing thread, or the slot for a stopped one. `index` must be below
// threadCount. It must not be inlined, since the faked state relies on its own frame and return
// address.
__attribute__((noinline)) CLS_KEEPS_FRAME_POINTER bool CLSProcessGetThreadState(
    const CLSProcess* process, uint32_t index, CLSThreadContext* registers) {
  // Rejects null and also small values that come from an offset added to null, all of which lie in
  // the first page.
  if (reinterpret_cast<uintptr_t>(registers) < 4096) {
    CLS_LOG_ERROR("invalid context supplied");
    return false;
  }
  const pid_t tid = process->threads[index];
  if (tid == process->crashedThread && reinterpret_cast<uintptr_t>(process->uctx) >= 4096) {
    CLSThreadContextFromUserContext(process->uctx, registers);
    return true;
  }
  if (tid == process->thisThread) {
    CLS_LOG_WARN("Faking current thread\n");
    memset(registers, 0, sizeof *registers);
    registers->architecture = CLSArchitecture::X86_64;
    auto* frame = static_cast<uint64_t*>(__builtin_frame_address(0));
    registers->pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    // The caller's frame: its frame pointer was saved at ours, its stack
    // pointer is ours past the saved one and the return address.
    registers->gpr[kCLSX86RegisterRBP] = frame[0];
    registers->gpr[kCLSX86RegisterRSP] = reinterpret_cast<uintptr_t>(frame) + 16;
    return true;
  }
  // Without an answer the slot holds no registers of this thread, at best those of an earlier
  // capture.
  if (!process->answered[index]) {
    CLS_LOG_ERROR("failed to get thread state\n");
    return false;
  }
  // Repeats the numbering of CLSProcessSuspendAllOtherThreads. With threads {10, 11, 12} captured
  // by 10, index 2 passes over one own thread and gives slot 1.
  uint32_t slot = 0;
  for (uint32_t i = 0; i < index; ++i) {
    if (process->threads[i] != process->thisThread) ++slot;
  }
  *registers = gSlots[slot].registers;
  return true;
}

// Writes one hash per listed thread, with registers and stack trace. A thread without registers or
// without a usable unwind context still gets an entry, so that the positions match those of the
// queue and thread names.
bool CLSProcessRecordAllThreads(CLSProcess* process, CLSFile* file) {
  CLSFileWriteSectionStart(file, "threads");
  CLSFileWriteArrayStart(file);
  for (uint32_t i = 0; i < process->threadCount; ++i) {
    CLS_LOG_INFO("recording thread %d data\n", static_cast<int32_t>(i));
    CLSThreadContext registers;
    if (!CLSProcessGetThreadState(process, i, &registers)) {
      // The thread is written all the same, so the sections after this one
      // stay readable.
      CLS_LOG_ERROR("unable to get thread state");
      writeEmptyThread(file);
      if (process->threads[i] == process->crashedThread) {
        CLSFileWriteHashEntryBoolean(file, "crashed", true);
      }
      CLSFileWriteHashEnd(file);
      continue;
    }
    // The handler's own thread starts from its caller's return address.
    const bool own = process->threads[i] == process->thisThread &&
                     !(process->threads[i] == process->crashedThread && process->uctx);
    CLSUnwindContext unwind;
    if (!CLSUnwindInit(&unwind, &registers, own)) {
      CLS_LOG_WARN("unable to init unwind context\n");
      writeEmptyThread(file);
      CLSFileWriteHashEnd(file);
      continue;
    }
    CLSFileWriteHashStart(file);
    CLSProcessWriteRegisters(file, &registers);
    CLSFileWriteHashKey(file, "stacktrace");
    CLSFileWriteArrayStart(file);
    // Saved because a deep recursion raises the level below; it is put back when another pc turns
    // up and once more after the walk, in case the stack ended inside the recursion.
    const uint32_t savedLevel = _clsContext.writable ? _clsContext.writable->sdkLogMinimumLevel : 1;
    bool repeated = false;
    uint64_t repeatedPC = 0;
    uint32_t recursion = 0;
    while (CLSUnwindNextFrame(&unwind)) {
      const uint64_t pc = CLSUnwindGetPC(&unwind);
      const uint32_t repeat = CLSUnwindGetRepeatCount(&unwind);
      // Further frames of the recursion are not written; they only bring the count up to date.
      if (repeated && pc == repeatedPC) {
        recursion = repeat;
        continue;
      }
      // At a repeat count of 10 the pc is remembered instead of written, which keeps an overflowed
      // stack from filling the report with thousands of equal entries. `repeated` stays set, so
      // one pc per thread is folded this way.
      if (!repeated && repeat >= 10) {
        CLS_LOG_WARN("Possible infinite recursion - suppressing logging\n");
        if (_clsContext.writable) _clsContext.writable->sdkLogMinimumLevel = 3;
        repeated = true;
        repeatedPC = pc;
        recursion = repeat;
        continue;
      }
      if (repeated && _clsContext.writable) _clsContext.writable->sdkLogMinimumLevel = savedLevel;
      CLSFileWriteArrayEntryUint64(file, pc);
    }
    CLSFileWriteArrayEnd(file);
    if (process->threads[i] == process->crashedThread) {
      CLSFileWriteHashEntryBoolean(file, "crashed", true);
    }
    // Tells the reader of the report which pc was folded and the last repeat count seen for it.
    if (repeated) {
      CLSFileWriteHashEntryUint64(file, "repeated_pc", repeatedPC);
      CLSFileWriteHashEntryUint64(file, "repeat_count", recursion);
    }
    if (_clsContext.writable) _clsContext.writable->sdkLogMinimumLevel = savedLevel;
    CLSFileWriteHashEnd(file);
  }
  CLS_LOG_INFO("completed recording all thread data\n");
  CLSFileWriteArrayEnd(file);
  return CLSFileWriteSectionEnd(file);
}

// Writes the crash messages that loaded images have left in memory. The addresses come from a
// process that may be damaged, so both the record and its text are copied through CLSReadMemory,
// and an unreadable record is passed over.
bool CLSProcessRecordRuntimeInfo(CLSProcess* process, CLSFile* file) {
  CLSFileWriteSectionStart(file, "runtime");
  CLSFileWriteHashStart(file);
  // No message-send function exists here: the selector is always empty.
  CLSFileWriteHashEntryString(file, "objc_selector", "");
  CLSFileWriteHashKey(file, "crash_info_entries");
  CLSFileWriteArrayStart(file);
  if (_clsContext.writable) {
    for (const auto& node : _clsContext.writable->binaryImages) {
      if (node.baseAddress.load() == 0 || node.crashInfo == 0) continue;
      CLSCrashInfoRecord record;
      if (!CLSReadMemory(reinterpret_cast<const void*>(node.crashInfo), &record, sizeof record)) {
        continue;
      }
      CLS_LOG_DEBUG("Found crash info with version %d\n", static_cast<int32_t>(record.version));
      if (record.version >= 6 || record.message == 0) continue;
      CLS_LOG_DEBUG("attempting to read crash info string\n");
      char message[257];
      size_t length = 0;
      // One byte at a time, so a string that ends just before an unreadable page can still be
      // copied. At most 256 bytes are taken, and `message` has one more for the terminator.
      while (length < 256 &&
             CLSReadMemory(reinterpret_cast<const void*>(record.message + length), message + length,
                           1) &&
             message[length] != 0) {
        ++length;
      }
      message[length] = 0;
      if (length == 256 || message[length] == 0) {
        CLSFileWriteArrayEntryHexEncodedString(file, message);
      } else {
        CLS_LOG_ERROR("Failed to copy crash info string\n");
      }
    }
  }
  CLSFileWriteArrayEnd(file);
  CLSFileWriteHashEnd(file);
  return CLSFileWriteSectionEnd(file);
}

// Writes each thread's queue label: null if the thread no longer exists, an empty string if the
// table has no label for it.
bool CLSProcessRecordDispatchQueueNames(CLSProcess* process, CLSFile* file) {
  CLSFileWriteSectionStart(file, "dispatch_queue_names");
  CLSFileWriteArrayStart(file);
  const os::dispatch::ThreadQueueLabel* table = os::dispatch::threadQueueLabels();
  for (uint32_t i = 0; i < process->threadCount; ++i) {
    char path[64];
    taskPath(path, sizeof path, process->threads[i], "stat");
    if (access(path, F_OK) != 0) {
      CLS_LOG_WARN("unable to get thread info\n");
      CLSFileWriteArrayEntryString(file, nullptr);
      continue;
    }
    char label[129];
    label[0] = 0;
    for (size_t s = 0; s < os::dispatch::kThreadQueueLabelCount; ++s) {
      if (table[s].tid.load() != process->threads[i]) continue;
      const char* text = table[s].label.load();
      size_t length = 0;
      // The label belongs to the running program and may be gone or unterminated, so it is copied
      // bytewise through CLSReadMemory and cut at 128 bytes.
      while (text && length < 128 && CLSReadMemory(text + length, label + length, 1) &&
             label[length] != 0) {
        ++length;
      }
      label[length] = 0;
      break;
    }
    CLSFileWriteArrayEntryString(file, label);
  }
  CLSFileWriteArrayEnd(file);
  return CLSFileWriteSectionEnd(file);
}

bool CLSProcessRecordThreadNames(CLSProcess* process, CLSFile* file) {
  CLSFileWriteSectionStart(file, "thread_names");
  CLSFileWriteArrayStart(file);
  for (uint32_t i = 0; i < process->threadCount; ++i) {
    char path[64], name[65];
    taskPath(path, sizeof path, process->threads[i], "comm");
    ssize_t n = readSmallFile(path, name, sizeof name);
    // A thread that has gone has no file and leaves `name` unset; length 0 turns that into an
    // empty name, which keeps its position in the array.
    if (n < 0) n = 0;
    name[n] = 0;
    // The kernel ends the name with a newline, which is not part of it.
    if (n > 0 && name[n - 1] == '\n') name[n - 1] = 0;
    CLSFileWriteArrayEntryString(file, name);
  }
  CLSFileWriteArrayEnd(file);
  return CLSFileWriteSectionEnd(file);
}

// System-wide figures in bytes, from the kB values of /proc/meminfo. The outputs are written only
// once all four were found, so a failure leaves them untouched.
bool CLSProcessGetMemoryUsage(uint64_t* active, uint64_t* inactive, uint64_t* wired,
                              uint64_t* freeMemory) {
  if (!active || !inactive || !wired || !freeMemory) {
    CLS_LOG_WARN("Invalid pointers\n");
    return false;
  }
  char text[8192];
  if (readSmallFile("/proc/meminfo", text, sizeof text) <= 0) {
    CLS_LOG_WARN("Failed to get vm statistics\n");
    return false;
  }
  uint64_t a, i, w, f;
  if (!meminfoValue(text, "\nActive:", &a) || !meminfoValue(text, "\nInactive:", &i) ||
      !meminfoValue(text, "\nMlocked:", &w) || !meminfoValue(text, "MemFree:", &f)) {
    CLS_LOG_WARN("Failed to get vm statistics\n");
    return false;
  }
  *active = a * 1024;
  *inactive = i * 1024;
  *wired = w * 1024;
  *freeMemory = f * 1024;
  return true;
}

// Sizes in bytes and CPU times in microseconds. The first two numbers of statm are the total and
// resident pages: 1000 pages of 4096 bytes give 4096000. A time of 2 s and 500000 µs gives
// 2500000. All four pointers must be valid.
bool CLSProcessGetInfo(uint64_t* virtualSize, uint64_t* residentSize, uint64_t* userTime,
                       uint64_t* systemTime) {
  char text[256];
  struct rusage usage;
  if (readSmallFile("/proc/self/statm", text, sizeof text) <= 0 ||
      getrusage(RUSAGE_SELF, &usage) != 0) {
    CLS_LOG_WARN("Failed to get task info\n");
    return false;
  }
  uint64_t pages[2] = {0, 0};
  const char* at = text;
  for (auto& value : pages) {
    while (*at == ' ') ++at;
    while (*at >= '0' && *at <= '9') value = value * 10 + static_cast<uint64_t>(*at++ - '0');
  }
  *virtualSize = pages[0] * pageSize();
  *residentSize = pages[1] * pageSize();
  *userTime = static_cast<uint64_t>(usage.ru_utime.tv_sec) * 1'000'000 +
              static_cast<uint64_t>(usage.ru_utime.tv_usec);
  *systemTime = static_cast<uint64_t>(usage.ru_stime.tv_sec) * 1'000'000 +
                static_cast<uint64_t>(usage.ru_stime.tv_usec);
  return true;
}

bool CLSProcessRecordStats(CLSProcess* process, CLSFile* file) {
  uint64_t active, inactive, wired, freeMemory, virtualSize, resident, user, system;
  const bool memory = CLSProcessGetMemoryUsage(&active, &inactive, &wired, &freeMemory);
  if (!memory) CLS_LOG_WARN("Unable to get process memory usage\n");
  const bool info = CLSProcessGetInfo(&virtualSize, &resident, &user, &system);
  if (!info) CLS_LOG_WARN("Unable to get process stats\n");
  // Decided before the section is opened, so a failure leaves the section out rather than half
  // written.
  if (!memory || !info) return false;
  CLSFileWriteSectionStart(file, "process_stats");
  CLSFileWriteHashStart(file);
  CLSFileWriteHashEntryUint64(file, "active", active);
  CLSFileWriteHashEntryUint64(file, "inactive", inactive);
  CLSFileWriteHashEntryUint64(file, "wired", wired);
  CLSFileWriteHashEntryUint64(file, "freeMem", freeMemory);
  CLSFileWriteHashEntryUint64(file, "free_mem", freeMemory);
  CLSFileWriteHashEntryUint64(file, "virtual", virtualSize);
  CLSFileWriteHashEntryUint64(file, "resident", resident);
  CLSFileWriteHashEntryUint64(file, "user_time", user);
  CLSFileWriteHashEntryUint64(file, "sys_time", system);
  CLSFileWriteHashEnd(file);
  return CLSFileWriteSectionEnd(file);
}

bool CLSHostRecordStorage(CLSFile* file) {
  CLSFileWriteSectionStart(file, "storage");
  CLSFileWriteHashStart(file);
  const CLSReadOnlyContext* ro = _clsContext.readonly;
  struct statfs fs;
  // Asks through a descriptor already held, so no path has to be resolved during a crash. When it
  // is unavailable the section is still written, with an empty hash.
  if (ro && ro->host.documentsPath && ro->host.documentsFd >= 0 &&
      fstatfs(ro->host.documentsFd, &fs) == 0) {
    // f_bavail counts the blocks open to unprivileged users, so the space reserved for root is not
    // reported as free.
    CLSFileWriteHashEntryUint64(file, "free", static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize);
    CLSFileWriteHashEntryUint64(file, "total", static_cast<uint64_t>(fs.f_blocks) * fs.f_bsize);
  }
  CLSFileWriteHashEnd(file);
  return CLSFileWriteSectionEnd(file);
}

// Results of the steps are not checked: a section that fails must not keep the later ones from
// being written.
void CLSHandler(CLSFile* file, pid_t crashedThread, const ucontext_t* uctx) {
  CLSProcess process;
  CLSProcessInit(&process, crashedThread, uctx);
  // Comes before any recording, so that stacks and labels do not change while they are read.
  // Threads that do not answer in time keep running and get an empty entry.
  CLSProcessSuspendAllOtherThreads(&process);
  CLSReadMemoryBeginSession();
  CLSProcessRecordAllThreads(&process, file);
  CLSProcessRecordRuntimeInfo(&process, file);
  CLSProcessRecordDispatchQueueNames(&process, file);
  CLSProcessRecordThreadNames(&process, file);
  CLSProcessRecordStats(&process, file);
  CLSHostRecordStorage(file);
  CLSReadMemoryEndSession();
  // Must come before the callback: a stopped thread may hold a lock, such as malloc's, that the
  // callback needs, and the callback would then wait forever.
  CLSProcessResumeAllOtherThreads(&process);
  if (_clsContext.readonly && _clsContext.readonly->crashCallback.function) {
    CLS_LOG_WARN("Performing syncrhonous crash callback - hold onto your butts\n");
    const CLSCrashCallback& callback = _clsContext.readonly->crashCallback;
    callback.function(callback.context);
  }
}
