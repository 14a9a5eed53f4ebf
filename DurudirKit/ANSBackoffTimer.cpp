/*
 * Delays a block on the main queue by a power of the retry count, randomly spread so that waits
 * differ; each call moves the count on, and setRetryCount() sets where the growth resumes.
 */
#include "DurudirKit/ANSBackoffTimer.h"

#include <cmath>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"

ANSBackoffTimer::ANSBackoffTimer(double initialValue, double jitterCoefficient)
    : initialValue_(initialValue), jitterCoefficient_(jitterCoefficient) {
  if (!jitterCoefficientIsValid(jitterCoefficient)) {
    throw os::Exception(os::kInternalInconsistencyException,
                        "Invalid parameter not satisfying: [ANSBackoffTimer "
                        "jitterCoefficientIsValid:jitterCoefficient]");
  }
}

double ANSBackoffTimer::randomDoubleWithMin(double min, double max) {
  // The top 53 bits fill a double's precision exactly, giving a unit in [0, 1) that never reaches
  // 1.
  const double unit = static_cast<double>(os::dispatch::random64() >> 11) * 0x1.0p-53;
  return min + (max - min) * unit;
}

double ANSBackoffTimer::generateRandomJitter() const {
  const double c =
      jitterCoefficientIsValid(jitterCoefficient_) ? jitterCoefficient_ : kDefaultJitter;
  return randomDoubleWithMin(1 - c, 1 + c);
}

double ANSBackoffTimer::computeDelayForInitialValue(double initialValue, uint64_t count) const {
  // A base of 0 or 1 would never grow, hence at least 2: the third wait is 2^3 = 8 seconds, 7.2 to
  // 8.8 with default jitter.
  const double base = std::isfinite(initialValue) ? std::max(initialValue, 2.0) : 2.0;
  return std::pow(base, static_cast<double>(count)) * generateRandomJitter();
}

void ANSBackoffTimer::executeBlockAfterNextInterval(std::function<void()> block) {
  const uint64_t count = ++retryCount_;
  double delay = computeDelayForInitialValue(initialValue_, count);
  // Overflow to infinity waits the full day; only NaN becomes 0. With base 2 the 17th retry, about
  // 131072 seconds, is the first cut to 86400.
  if (!std::isfinite(delay) || delay > kMaximumWait) delay = std::isnan(delay) ? 0 : kMaximumWait;
  if (delay < 0) delay = 0;
  os::dispatch::Queue::main()->after(delay, std::move(block));
}
