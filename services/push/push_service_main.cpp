// push-service: the loopback push relay as a program, for people trying the
// phone sign-in against it.
//
//   push-service [--cert FILE --key FILE] [--poll SECONDS]
//
// Prints its address; a device finds it through MORVI_PUSH_RELAY. Logs each
// post (token prefix and size only) to standard error. Runs until
// interrupted.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "os/dispatch/Exit.h"
#include "services/push/PushService.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) {
  gStop = 1;
}
int usage() {
  std::cerr << "usage: push-service [--cert FILE --key FILE] [--poll SECONDS]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  services::PushService::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--cert" && value) {
      options.certificateFile = argv[++i];
    } else if (arg == "--key" && value) {
      options.privateKeyFile = argv[++i];
    } else if (arg == "--poll" && value) {
      char* end = nullptr;
      options.pollSeconds = strtod(argv[++i], &end);
      if (!end || *end || options.pollSeconds <= 0) return usage();
    } else {
      return usage();
    }
  }
  if (options.certificateFile.empty() != options.privateKeyFile.empty()) return usage();
  options.log = [](const std::string& line) { std::cerr << line << std::endl; };
  services::PushService service(options);
  if (!service.start()) {
    std::cerr << "push-service: cannot start\n";
    return 1;
  }
  std::cout << "push relay at " << service.baseURL() << std::endl;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  while (!gStop) pause();
  service.stop();
  os::dispatch::exitProcess(0);
}
