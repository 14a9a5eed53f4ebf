#include "Rudivoze/Database/utilities/FNextPushId.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "os/dispatch/Dispatch.h"

namespace {

// Eight base-64 digits hold 2^48 milliseconds; later times would wrap.
constexpr int64_t kMaxTimeMillis = (int64_t{1} << 48) - 1;

struct PushIdState {
  std::mutex lock;
  bool hasLast = false;
  int64_t lastPushTime = 0;
  std::array<uint8_t, 12> lastRandChars{};
};

PushIdState& state() {
  // Never destroyed: work still running at exit may use it.
  static PushIdState* s = new PushIdState();
  return *s;
}

void drawRandomDigits(std::array<uint8_t, 12>& digits) {
  for (auto& d : digits) d = static_cast<uint8_t>(os::dispatch::random32() & 63);
}

// Adds one to the twelve-digit base-64 number; false when it overflowed.
bool incrementDigits(std::array<uint8_t, 12>& digits) {
  for (int i = 11; i >= 0; --i) {
    if (digits[i] < 63) {
      ++digits[i];
      return true;
    }
    digits[i] = 0;
  }
  return false;
}

}  // namespace

std::string FNextPushId::get(double now) {
  double millis = now * 1000.0;
  int64_t time = 0;
  if (millis >= static_cast<double>(kMaxTimeMillis)) {
    time = kMaxTimeMillis;
  } else if (millis > 0) {  // NaN and times before 1970 count as 0
    time = static_cast<int64_t>(millis);
  }

  PushIdState& s = state();
  std::array<uint8_t, 12> digits;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // A repeated millisecond, or a clock that went back, continues after the
    // last id so ids stay in the order they were made.
    if (s.hasLast && time <= s.lastPushTime) {
      time = s.lastPushTime;
      if (!incrementDigits(s.lastRandChars)) {
        time = s.lastPushTime + 1;
        drawRandomDigits(s.lastRandChars);
      }
    } else {
      drawRandomDigits(s.lastRandChars);
    }
    s.hasLast = true;
    s.lastPushTime = time;
    digits = s.lastRandChars;
  }

  std::string id(20, '-');
  for (int i = 7; i >= 0; --i) {
    id[static_cast<size_t>(i)] = kPushChars[time % 64];
    time /= 64;
  }
  for (size_t i = 0; i < 12; ++i) id[8 + i] = kPushChars[digits[i]];
  return id;
}

void FNextPushId::resetForTesting() {
  PushIdState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.hasLast = false;
  s.lastPushTime = 0;
  s.lastRandChars = {};
}
