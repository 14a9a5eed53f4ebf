// FAtomicNumber: a counter that hands out 1, 2, 3, ... to any thread, each
// value exactly once (request numbers, put ids, query tags, observer handles).
#pragma once

#include <atomic>
#include <cstdint>

class FAtomicNumber {
 public:
  FAtomicNumber() = default;
  // The current number; the counter moves on by one.
  uint64_t getAndIncrement() { return number_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> number_{1};
};
