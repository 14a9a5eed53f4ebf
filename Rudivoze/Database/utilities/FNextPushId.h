// FNextPushId: chronologically ordered child keys ("push ids").
//
// An id is 20 characters of the alphabet
// "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz" (ordered
// by character code): 8 characters of the time in milliseconds, most
// significant first, then 12 random characters. What a caller may rely on:
//  - get() may be called from any thread; the generator's state is shared
//    under a lock.
//  - Ids made in one process sort strictly in the order they were made: a
//    repeated (or earlier) millisecond increments the previous random digits,
//    and when all twelve are already at their maximum the time part moves on
//    by one millisecond with fresh random digits.
//  - A time before 1970 counts as time 0.
//  - Random digits come from the clock's random source (os::dispatch), so a
//    test with virtual time can script them.
#pragma once

#include <string>

class FNextPushId {
 public:
  static constexpr const char* kPushChars =
      "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

  // `now` is the current time in seconds since 1970.
  static std::string get(double now);
  // Tests: forget the last time and digits.
  static void resetForTesting();
};
