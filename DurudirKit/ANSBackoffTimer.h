// ANSBackoffTimer: the exponentially growing wait between upload attempts
// of one package: max(initial, 2) ^ retryCount x jitter in [1 - c, 1 + c),
// run on the main queue on the process clock.
//
// What a caller may rely on:
//  - executeBlockAfterNextInterval() counts the retry first, so the first
//    wait is about the base, then base^2, ...
//  - One wait is at most a day; a non-finite or negative wait counts as 0.
//  - Jitter comes from the clock's random source (scripted in tests).
//  - A jitter coefficient outside [0, 1) is a programming error
//    (NSInternalInconsistencyException).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class ANSBackoffTimer {
 public:
  static constexpr double kDefaultJitter = 0.10000000149011612;
  static constexpr double kMaximumWait = 24 * 3600.0;
  explicit ANSBackoffTimer(double initialValue = 0.0, double jitterCoefficient = kDefaultJitter);
  void executeBlockAfterNextInterval(std::function<void()> block);
  static double randomDoubleWithMin(double min, double max);
  static bool jitterCoefficientIsValid(double c) { return c >= 0 && c < 1; }
  double generateRandomJitter() const;
  double computeDelayForInitialValue(double initialValue, uint64_t retryCount) const;
  uint64_t retryCount() const { return retryCount_; }
  void setRetryCount(uint64_t count) { retryCount_ = count; }
  double initialValue() const { return initialValue_; }
  double jitterCoefficient() const { return jitterCoefficient_; }

 private:
  std::atomic<uint64_t> retryCount_{0};
  double initialValue_;
  double jitterCoefficient_;
};
