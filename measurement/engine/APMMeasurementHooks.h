// APMRegisterMeasurementHooks: registers what the measurement engine hooks
// into at class-load time, for the app (and tests) to call once before the
// load hooks run: the screen-tracking appearance hooks, the launch observer
// that stores the link the app was launched with, the analytics connector's
// library class, and the payment-queue observer that reports purchases.
// Idempotent; thread-safe.
#pragma once

void APMRegisterMeasurementHooks();
