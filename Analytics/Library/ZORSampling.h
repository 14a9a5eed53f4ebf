// ZORSampling: whether a hit is within its sample.
//
// A hit with "&sf" (the sample rate, a percentage written as a whole
// floating-point number, "50" or "12.5") is kept when the sampling hash of
// its "&cid" (ZORHitUtil::gaHash, "" without one) modulo 10000 is below
// rate x 100; the same client is always in or always out. A hit without
// "&sf", or whose "&sf" does not parse whole ("50%"), is kept.
#pragma once

#include "os/foundation/Value.h"

class ZORSampling {
 public:
  ZORSampling() = delete;
  static bool isInSample(const os::Dictionary& hit);
};
