/*
 * Builds the crash engine's shared state and gives the rest of the engine its fault-tolerant
 * reads, hex, symbol and dispatch helpers. CLSContextBaseInit makes the queues, chooses how memory
 * is read, fills both contexts from the arena and publishes their pointers last. It leaves the
 * initialized flag at 0, so crash marking answers false until that flag is set. CLSReadMemory
 * relies on the mode chosen by CLSReadMemoryPrepare, and within a session it also uses a small
 * cache of pages already proved readable.
 */
#include "crash/CLSContext.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crash/CLSSDKLog.h"

CLSContext _clsContext = {};

namespace {

// The live launch's folder: set before the crash handlers are installed,
// read by them (handed to the record helpers and, through the read-only
// context, to the SDK log).
constinit CLSLaunchFolder gLaunchFolder;

// How CLSReadMemory() reaches memory: process_vm_readv on the own process,
// or, where the kernel refuses that, a write of the bytes into a pipe (the
// kernel answers EFAULT for an unreadable source instead of faulting) and a
// read back.
std::atomic<int> gReadMode{0};  // 0 not prepared, 1 process_vm_readv, 2 pipe
// Index 0 is the read end and 1 the write end; both stay -1 unless the pipe mode is needed.
int gProbePipe[2] = {-1, -1};

// Each piece is drained before the next is written, so the non-blocking pipe never has to hold
// more than 4096 bytes. A read of 10000 bytes goes as 4096, 4096 and 1808. A short write just
// advances by what was taken.
bool readThroughPipe(const void* source, void* destination, size_t length) {
  auto* from = static_cast<const uint8_t*>(source);
  auto* to = static_cast<uint8_t*>(destination);
  while (length > 0) {
    size_t piece = length < 4096 ? length : 4096;
    ssize_t w = write(gProbePipe[1], from, piece);
    if (w <= 0) return false;
    size_t got = 0;
    while (got < static_cast<size_t>(w)) {
      ssize_t r = read(gProbePipe[0], to + got, static_cast<size_t>(w) - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    from += w;
    to += w;
    length -= static_cast<size_t>(w);
  }
  return true;
}

bool readThroughKernel(const void* source, void* destination, size_t length) {
  iovec local = {destination, length};
  iovec remote = {const_cast<void*>(source), length};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  // The kernel may copy only the part before an unmapped page; that counts as failure, though
  // destination may already be partly written.
  return n == static_cast<ssize_t>(length);
}

// Pages known readable in the current session (page addresses; 0 free).
constexpr int kKnownPages = 16;
std::atomic<bool> gSession{false};
uint64_t gKnownPages[kKnownPages];
int gNextKnownPage = 0;

// Free slots hold 0, which cannot match a real query because CLSReadMemory turns away addresses
// below 4096 first.
bool knownReadable(uint64_t page) {
  for (uint64_t known : gKnownPages) {
    if (known == page) return true;
  }
  return false;
}

}  // namespace

// The cache is emptied before the session opens, since a page known from an earlier session may
// have been unmapped since.
void CLSReadMemoryBeginSession() {
  for (auto& page : gKnownPages) page = 0;
  gNextKnownPage = 0;
  gSession.store(true);
}

void CLSReadMemoryEndSession() {
  gSession.store(false);
  for (auto& page : gKnownPages) page = 0;
}

void CLSReadMemoryPrepare() {
  if (gReadMode.load() != 0) return;
  // Copies a known local value through the kernel and compares it, which shows that the call is
  // both permitted and working.
  uint64_t probe = 0x5eed, copy = 0;
  iovec local = {&copy, sizeof copy};
  iovec remote = {&probe, sizeof probe};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == sizeof copy && copy == probe) {
    gReadMode.store(1);
    return;
  }
  // If this fails too, the mode stays 0: reads then return false, and a later call to prepare
  // tries again.
  if (pipe2(gProbePipe, O_CLOEXEC | O_NONBLOCK) == 0) gReadMode.store(2);
}

bool CLSReadMemory(const void* source, void* destination, size_t length) {
  const auto address = reinterpret_cast<uintptr_t>(source);
  if (address < 4096 || !destination) return false;
  if (length == 0) return true;
  const bool session = gSession.load(std::memory_order_relaxed);
  const uint64_t page = address & ~uint64_t{4095};
  // With address 0x7ff8, 8 bytes remain in the page, so a length of 8 qualifies and 9 does not.
  // Longer reads go through the kernel even in a session, as the next page is unproved.
  const bool onePage = length <= 4096 - (address & 4095);
  if (session && onePage && knownReadable(page)) {
    memcpy(destination, source, length);
    return true;
  }
  bool ok;
  switch (gReadMode.load()) {
    case 1:
      ok = readThroughKernel(source, destination, length);
      break;
    case 2:
      ok = readThroughPipe(source, destination, length);
      break;
    default:
      ok = false;
  }
  // The slots form a ring, so the 17th page remembered replaces the first.
  if (ok && session && onePage) {
    gKnownPages[gNextKnownPage] = page;
    gNextKnownPage = (gNextKnownPage + 1) % kKnownPages;
  }
  return ok;
}

// Probes byte by byte, because a string may end just before an unmapped page. The result points at
// the original memory, not a copy. Reaching maximumLength without a terminator still succeeds, so
// the caller must keep to that bound when reading.
bool CLSReadStringSafely(const void* address, const char** out, size_t maximumLength) {
  if (reinterpret_cast<uintptr_t>(address) < 4096 || !out) return false;
  const auto* at = static_cast<const char*>(address);
  for (size_t i = 0; i < maximumLength; ++i) {
    char c;
    if (!CLSReadMemory(at + i, &c, 1)) return false;
    if (c == 0) break;
  }
  *out = at;
  return true;
}

bool CLSProcessDebuggerAttached() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    CLS_LOG_WARN("Unable to read the process status\n");
    return false;
  }
  char buffer[4096];
  // One byte is held back for the terminator that strstr needs.
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = 0;
  const char* tracer = strstr(buffer, "TracerPid:");
  if (!tracer) return false;
  tracer += strlen("TracerPid:");
  while (*tracer == ' ' || *tracer == '\t') ++tracer;
  // The field is 0 when nothing traces the process, so a first digit of 1 to 9 is enough to tell.
  return *tracer >= '1' && *tracer <= '9';
}

// Never destroyed, so the reference stays valid even while static objects are torn down at exit.
CLSContextQueueSet& CLSContextQueues() {
  static auto* queues = new CLSContextQueueSet();
  return *queues;
}

void CLSContextBaseInit() {
  CLSContextQueueSet& queues = CLSContextQueues();
  queues.logging = os::dispatch::Queue::serial("com.morvi.crash.logging");
  queues.binaryImages = os::dispatch::Queue::serial("com.morvi.crash.binary-images");
  queues.exception = os::dispatch::Queue::serial("com.morvi.crash.exception");
  CLSReadMemoryPrepare();
  // Cleared first, so CLSContextIsInitialized answers false while the state is being built.
  _clsContext.readonly = nullptr;
  _clsContext.writable = nullptr;
  _clsContext.allocator = CLSAllocatorCreate(kCLSWritableSize, kCLSReadOnlySize);
  CLSAllocator* allocator = _clsContext.allocator;
  auto* readonly = static_cast<CLSReadOnlyContext*>(
      CLSAllocatorSafeAllocate(allocator, sizeof(CLSReadOnlyContext), kCLSAllocationTypeReadOnly));
  memset(static_cast<void*>(readonly), 0, sizeof(CLSReadOnlyContext));
  readonly->machServerStack =
      CLSAllocatorSafeAllocate(allocator, kCLSStackSize, kCLSAllocationTypeWritable);
  memset(readonly->machServerStack, 0, kCLSStackSize);
  readonly->signalStack =
      CLSAllocatorSafeAllocate(allocator, kCLSStackSize, kCLSAllocationTypeWritable);
  memset(readonly->signalStack, 0, kCLSStackSize);
  auto* writable = static_cast<CLSWritableContext*>(
      CLSAllocatorSafeAllocate(allocator, sizeof(CLSWritableContext), kCLSAllocationTypeWritable));
  memset(static_cast<void*>(writable), 0, sizeof(CLSWritableContext));
  // The zero fill would otherwise leave descriptor 0, which is a valid one; -1 means no log is
  // open.
  writable->sdkLogFd = -1;
  writable->sdkLogMinimumLevel = 1;
  readonly->launchFolder = &gLaunchFolder;
  readonly->debuggerAttached = CLSProcessDebuggerAttached();
  readonly->initialized.store(0);
  // Published only once both contexts are filled; readonly goes last because it is the pointer
  // CLSContextIsInitialized tests.
  _clsContext.writable = writable;
  _clsContext.readonly = readonly;
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool CLSContextIsInitialized() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return _clsContext.readonly && _clsContext.readonly->initialized.load() != 0;
}

bool CLSContextMarkAndCheckIfCrashed() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!CLSContextIsInitialized() || !_clsContext.writable) return false;
  // One exchange, so that of two threads faulting together only one records.
  return _clsContext.writable->crashed.exchange(1) != 0;
}

// The copy is placed in the arena's read-only region, so it has to be made after
// CLSContextBaseInit and before that region is protected.
const char* CLSDuplicateString(const char* string) {
  if (!string) return nullptr;
  size_t length = strlen(string) + 1;
  auto* copy = static_cast<char*>(
      CLSAllocatorSafeAllocate(_clsContext.allocator, length, kCLSAllocationTypeReadOnly));
  if (!copy) return nullptr;
  memcpy(copy, string, length);
  return copy;
}

void CLSContextSetLaunchFolder(int folder, const char* path) {
  CLSLaunchFolderHold(&gLaunchFolder, folder, path);
}

const CLSLaunchFolder* CLSContextLaunchFolder() {
  return &gLaunchFolder;
}

// Writes two lowercase digits and no terminator: 0xaf gives 'a' then 'f'.
void CLSHexByte(uint8_t byte, char output[2]) {
  static const char kDigits[] = "0123456789abcdef";
  output[0] = kDigits[byte >> 4];
  output[1] = kDigits[byte & 0xf];
}

// The output needs 2 * length + 1 bytes, so 3 bytes of input take 7. Null bytes give an empty
// string with the whole output zeroed.
void CLSHexEncode(const uint8_t* bytes, size_t length, char* output) {
  if (!output) return;
  // The terminator is stored where the text ends, never left to a fill
  // that an optimiser may judge dead.
  if (!bytes) {
    memset(output, 0, 2 * length + 1);
    return;
  }
  for (size_t i = 0; i < length; ++i) CLSHexByte(bytes[i], output + 2 * i);
  output[2 * length] = 0;
}

// Accepts both cases; 255 marks a character that is no hex digit, so test for it before combining
// two values.
uint8_t CLSHexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 255;
}

// The block runs before this returns, and exactly once unless it is empty. An address inside an
// image but without a symbol still reports the image path, with "unknown" as the symbol.
void CLSDladdrNames(const void* address,
                    const std::function<void(const char* symbol, const char* path)>& block) {
  if (!block) return;
  Dl_info info;
  if (!address || !dladdr(address, &info)) {
    block(nullptr, nullptr);
    return;
  }
  block(info.dli_sname ? info.dli_sname : "unknown", info.dli_fname ? info.dli_fname : "unknown");
}

void CLSDispatchSync(const os::dispatch::QueuePtr& queue, const os::dispatch::Block& block) {
  if (!block) return;
  // Without a queue the block runs at once on the calling thread.
  if (!queue || os::dispatch::Queue::current() == queue) {
    block();
    return;
  }
  queue->sync(block);
}

// Unlike CLSDispatchSync, a missing queue here means the block is dropped, not run.
void CLSDispatchAfter(const os::dispatch::QueuePtr& queue, os::dispatch::Block block, float delay) {
  if (!queue || !block) return;
  queue->after(static_cast<double>(delay), std::move(block));
}

void CLSDispatchAfterOnGlobalQueue(const std::shared_ptr<os::dispatch::OperationQueue>& queue,
                                   os::dispatch::Block block, float delay) {
  if (!queue || !block) return;
  // The timer's closure holds the operation queue's shared pointer, keeping it alive until the
  // delay ends. It is mutable so that the stored block can be moved out.
  os::dispatch::Queue::global()->after(
      static_cast<double>(delay),
      [queue, block = std::move(block)]() mutable { queue->addOperation(std::move(block)); });
}
