/*
 * Hands out memory from two regions of a single anonymous mapping, with inaccessible guard pages
 * around them so that an overrun faults instead of reaching the other region. Creation maps
 * everything, sets the guards, then places the allocator record inside the read-only region
 * itself. Requests pick a region by kind and advance its atomic cursor. Protecting comes last,
 * since the record becomes unwritable along with its region.
 */
#include "crash/CLSAllocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crash/CLSSDKLog.h"

static_assert(sizeof(CLSAllocator) <= 64, "the allocator record takes 64 bytes of its region");

size_t CLSHostClampPageSize(long reported) {
  if (reported <= 4096) return 4096;
  if (reported > 16384) return 16384;
  return static_cast<size_t>(reported);
}

// A failed sysconf gives the largest page size of the clamped range, 16384.
size_t CLSHostGetPageSize() {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) {
    CLS_LOG_WARN("sysconf failed while trying to get the page size\n");
    return 16384;
  }
  return CLSHostClampPageSize(page);
}

CLSAllocator* CLSAllocatorCreate(size_t writableSize, size_t readOnlySize) {
  const size_t page = CLSHostGetPageSize();
  // Always one spare page, also for an exact multiple of the page size.
  const size_t writable = (writableSize / page + 1) * page;
  size_t readOnly = 0;
  // The extra 64 bytes hold the allocator record. With 4096-byte pages a request of 4032 makes
  // exactly 4096 and so gets two pages. A size too large for the addition leaves the region empty.
  if (readOnlySize <= SIZE_MAX - 64) readOnly = ((readOnlySize + 64) / page + 1) * page;
  // The three extra pages are the guards before, between and after the regions.
  const size_t total = writable + readOnly + 3 * page;
  // The system maps whole pages of the host's own size: the guards must lie
  // on its page boundaries, whatever the clamped figure.
  const size_t hostPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A host with 65536-byte pages is refused here: the clamped 16384 is not a multiple of it, and
  // mprotect needs addresses on host page boundaries.
  if (page % hostPage != 0) {
    CLS_LOG_ERROR("Mapping failed %s\n", "page size mismatch");
    return nullptr;
  }
  void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (mapped == MAP_FAILED) {
    CLS_LOG_ERROR("Mapping failed %s\n", strerror(errno));
    return nullptr;
  }
  auto* base = static_cast<uint8_t*>(mapped);
  uint8_t* writableStart = base + page;
  uint8_t* middleGuard = writableStart + writable;
  uint8_t* readOnlyStart = middleGuard + page;
  uint8_t* lastGuard = readOnlyStart + readOnly;
  CLS_LOG_INFO("Mapping: %p %p %p, total: %zu K\n", base, writableStart, readOnlyStart,
               total / 1024);
  if (mprotect(base, page, PROT_NONE) != 0) {
    CLS_LOG_ERROR("First guard protection failed %s\n", strerror(errno));
    return nullptr;
  }
  if (mprotect(middleGuard, page, PROT_NONE) != 0) {
    CLS_LOG_ERROR("Middle guard protection failed %s\n", strerror(errno));
    return nullptr;
  }
  if (mprotect(lastGuard, page, PROT_NONE) != 0) {
    CLS_LOG_ERROR("Last guard protection failed %s\n", strerror(errno));
    return nullptr;
  }
  // A temporary record on the stack lets the ordinary region allocator hand out the space for the
  // final one.
  CLSAllocator record{};
  record.base = base;
  record.isProtected = false;
  record.writable.capacity = writable;
  record.writable.start = reinterpret_cast<uintptr_t>(writableStart);
  record.writable.cursor.store(record.writable.start);
  record.readOnly.capacity = readOnly;
  record.readOnly.start = reinterpret_cast<uintptr_t>(readOnlyStart);
  record.readOnly.cursor.store(record.readOnly.start);
  // The record is the first allocation of the read-only region (malloc'd
  // when that region is empty).
  void* place = CLSAllocatorSafeAllocateFromRegion(&record.readOnly, 64);
  if (!place) return nullptr;
  auto* allocator = new (place) CLSAllocator{};
  allocator->base = record.base;
  allocator->isProtected = false;
  allocator->writable.capacity = record.writable.capacity;
  allocator->writable.start = record.writable.start;
  allocator->writable.cursor.store(record.writable.cursor.load());
  allocator->readOnly.capacity = record.readOnly.capacity;
  allocator->readOnly.start = record.readOnly.start;
  // This cursor has already moved past the record's 64 bytes, so copying it keeps later
  // allocations from overwriting the record.
  allocator->readOnly.cursor.store(record.readOnly.cursor.load());
  CLS_LOG_DEBUG("Allocator successfully created %p", allocator);
  return allocator;
}

// Safe to call from several threads at once: the compare-and-swap succeeds only if the cursor is
// still the value that was checked, otherwise the loop reloads it and checks the room again.
void* CLSAllocatorSafeAllocateFromRegion(CLSAllocatorRegion* region, size_t size) {
  for (;;) {
    uintptr_t cursor = region->cursor.load();
    // The first test keeps the subtraction in the second from wrapping below zero. Comparing size
    // with the room left, instead of adding it to the cursor, avoids overflow for huge sizes.
    if (cursor - region->start > region->capacity ||
        size > region->capacity - (cursor - region->start)) {
      CLS_LOG_WARN("Unable to allocate sufficient memory, falling back to malloc\n");
      return malloc(size);
    }
    if (region->cursor.compare_exchange_weak(cursor, cursor + size)) {
      return reinterpret_cast<void*>(cursor);
    }
  }
}

// A missing or protected allocator still yields heap memory, but an unknown kind yields nullptr,
// so callers must pass one of the two enum values.
void* CLSAllocatorSafeAllocate(CLSAllocator* allocator, size_t size, int kind) {
  if (!allocator) {
    CLS_LOG_WARN("Allocator invalid, falling back to malloc\n");
    return malloc(size);
  }
  if (allocator->isProtected) {
    CLS_LOG_WARN("Allocator already protected, falling back to malloc\n");
    return malloc(size);
  }
  switch (kind) {
    case kCLSAllocationTypeReadOnly:
      return CLSAllocatorSafeAllocateFromRegion(&allocator->readOnly, size);
    case kCLSAllocationTypeWritable:
      return CLSAllocatorSafeAllocateFromRegion(&allocator->writable, size);
    default:
      return nullptr;
  }
}

bool CLSAllocatorProtect(CLSAllocator* allocator) {
  // Rejects null and any other address within the first 4096 bytes before the record is read.
  if (reinterpret_cast<uintptr_t>(allocator) < 4096) {
    CLS_LOG_ERROR("Invalid allocator");
    return false;
  }
  if (allocator->isProtected) {
    CLS_LOG_WARN("Write protection already enabled");
    return true;
  }
  // Must be set before mprotect: the record normally lies in the region being protected, and
  // writing the flag afterwards would fault. If mprotect fails, the flag stays set and later
  // requests go to malloc.
  allocator->isProtected = true;
  return mprotect(reinterpret_cast<void*>(allocator->readOnly.start), allocator->readOnly.capacity,
                  PROT_READ) == 0;
}
