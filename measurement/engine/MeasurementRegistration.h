// The measurement library's one entry for the app's start code: it puts the
// public facade class "RIRUzuvededu" into the os::runtime class table (with
// the class operations the platform core's start and the app's event fan-out
// look up by name: "startWithConfiguration:options:" and
// "logEventWithName:parameters:"), adds the facade's load hook (its load
// timestamp) and the engine's own hooks (screen tracking, the launch
// observer, the analytics connector, the payment-queue observer; see
// APMMeasurementHooks.h) and runs the load hooks, standing in for class-load
// time. Call it before the first screen appears so that it is tracked.
//
// What a caller may rely on:
//  - Idempotent and thread-safe; call it before configuring the platform
//    core, so that the core finds the facade and starts measurement.
//  - The endpoints come from the environment when it names them:
//    MORVI_MEASUREMENT_UPLOAD_URL (an https URL whose path is "/a") and
//    MORVI_MEASUREMENT_CONFIG_HOST ("host[:port]"), as the local run's
//    measurement service sets them; otherwise the built-in vendor hosts.
//    An upload URL that is not https is ignored with a line on standard
//    error: uploads are never sent in the clear.
#pragma once

namespace measurement {

void registerRuntimeClasses();

}  // namespace measurement
