// os::net::TLSLibrary: the process-wide state of the TLS and crypto library
// that every secure connection, digest and random number goes through.
//
// By default the library frees that state from an exit handler of its own.
// Threads that the program never joins (the dispatch pool's workers, the
// database's network thread, a transfer's lookup) may still be using it at
// that moment: the state is then freed under them, which ends the process
// on a crash, or leaves a thread's own generator and error state pointed at
// by nothing (reported as a leak by leak checking).
//
// What a caller may rely on:
//  - keepForWholeProcess(), called by a program's main before anything else
//    uses the library, keeps that state until the process is gone; the
//    system takes it back then. Threads may use the library through exit.
//    A thread that ends still frees its own state.
//  - Called after the library was first used, it changes nothing (the exit
//    handler is in place by then). Calling it again is harmless.
//  - Answers false only when the library could not be set up at all.
#pragma once

namespace os::net {

class TLSLibrary {
 public:
  static bool keepForWholeProcess();
};

}  // namespace os::net
