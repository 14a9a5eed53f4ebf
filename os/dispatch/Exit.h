// The process's one way out.
//
// Every program of the project (the app, the stand-in services, test
// children) ends through exitProcess(): it stops the dispatch layer taking
// new work, gives running work a short bounded time, runs the registered end
// steps once each in reverse order of registration, flushes the standard
// streams and ends the process without running static destructors (threads
// that are still running can never see a destroyed object).
//
// What a caller may rely on:
//  - exitProcess() never returns. The first call wins; a call from another
//    thread while the way out is under way waits for it (its status is
//    ignored); a call from inside an end step ends the process at once.
//  - From the moment it begins the dispatch layer takes no new work: pool
//    jobs, queue blocks, run loop tasks and timers are dropped, a queue
//    stops before its next block and a thread that comes back for more work
//    parks for good. Pool work already running gets a short time (half a
//    second) to finish before the end steps run.
//  - End steps run on the exiting thread, each once, newest first. A step
//    must not wait for queue work (the queues take no new work by then) and
//    must finish quickly: the whole way out is bounded (kExitBudgetSeconds);
//    past it the process ends with the same status.
//  - Files are made durable by their writers (rename into place, SQLite),
//    never by end steps or destructors.
//  - Leak checking, when the program is built with it, runs last, once the
//    way out has ended ("exit: ends" below), with a bound of its own (a
//    minute) so that a slow check on a loaded machine is not cut short.
//  - MORVI_EXIT_TRACE=1 (for tests) writes "exit: begins at <seconds of
//    CLOCK_MONOTONIC> with status <n>", then "exit: end step <name>" as
//    each step begins and, last, "exit: ends at <seconds>" to standard
//    error; when the bound ends the process instead, "exit: out of time at
//    <seconds>".
//  - MORVI_EXIT_DELAY_MS (for tests) makes the way out wait that long after
//    the end steps, budget included, so that a thread still running into
//    something has the time to report it before the process ends.
//  - exitOnSignals() makes SIGINT and SIGTERM end the process through the
//    same way out with status 128 + signal (130, 143). A second signal
//    during the way out ends the process at once with that status.
#pragma once

#include <functional>

namespace os::dispatch {

inline constexpr double kExitBudgetSeconds = 3.0;

// Registers a step to run when the process ends through exitProcess().
// `name` must be a string literal (it is kept, not copied). Safe from any
// thread; a step added once the way out has begun is not run.
void addEndStep(const char* name, std::function<void()> step);

// Ends the process through the way out described above.
[[noreturn]] void exitProcess(int status);

// True once exitProcess() has begun.
bool exiting();

// Routes SIGINT and SIGTERM into exitProcess(128 + signal). Idempotent.
// Call it from main() before starting threads, so that every thread inherits
// the signal mask this sets up.
void exitOnSignals();

}  // namespace os::dispatch
