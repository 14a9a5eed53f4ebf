// CLSAllocator: the crash engine's one memory arena, prepared at start so that
// crash-time code never touches the heap.
//
// Layout, in address order: a no-access page, the writable region, a
// no-access page, the read-only region (the allocator record is its first
// 64 bytes), a no-access page. Allocation is a lock-free bump of a cursor and
// memory is never freed. After CLSAllocatorProtect() the read-only region
// cannot be written; every later request (of either kind) and any request the
// region cannot hold falls back to malloc() with a warning in the SDK log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct CLSAllocatorRegion {
  size_t capacity;
  uintptr_t start;
  std::atomic<uintptr_t> cursor;
};

struct CLSAllocator {
  void* base;
  bool isProtected;
  CLSAllocatorRegion writable;
  CLSAllocatorRegion readOnly;
};

enum CLSAllocationType : int {
  kCLSAllocationTypeReadOnly = 0,
  kCLSAllocationTypeWritable = 1,
};

CLSAllocator* CLSAllocatorCreate(size_t writableSize, size_t readOnlySize);
void* CLSAllocatorSafeAllocate(CLSAllocator* allocator, size_t size, int kind);
void* CLSAllocatorSafeAllocateFromRegion(CLSAllocatorRegion* region, size_t size);
bool CLSAllocatorProtect(CLSAllocator* allocator);

// The page size, clamped to 4096 ... 16384 (so 65536 gives 16384 and 2048
// gives 4096).
size_t CLSHostGetPageSize();
size_t CLSHostClampPageSize(long reported);
