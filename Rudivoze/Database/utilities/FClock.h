// Clocks of the database client: FClock answers the current time in seconds
// since 1970. FSystemClock reads the process clock (os::dispatch::now(), so
// tests that install virtual time drive it); FOffsetClock adds a fixed offset
// to another clock (the repo's server-corrected time). Both are immutable and
// may be read from any thread; the owner replaces an FOffsetClock to change
// its offset.
#pragma once

#include <memory>

class FClock {
 public:
  virtual ~FClock() = default;
  virtual double currentTime() const = 0;
};
using FClockPtr = std::shared_ptr<const FClock>;

class FSystemClock : public FClock {
 public:
  // The shared instance, made once.
  static const std::shared_ptr<const FSystemClock>& clock();
  double currentTime() const override;
};

class FOffsetClock : public FClock {
 public:
  FOffsetClock(FClockPtr clock, double offset) : clock_(std::move(clock)), offset_(offset) {}
  double currentTime() const override { return clock_->currentTime() + offset_; }
  const FClockPtr& clock() const { return clock_; }
  double offset() const { return offset_; }

 private:
  FClockPtr clock_;
  double offset_;
};
