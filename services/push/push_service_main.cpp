// push-service: the loopback push relay as a program, for people trying the
// phone sign-in against it.
//
//   push-service [--cert FILE --key FILE] [--poll SECONDS]
//
// Prints its address; a device finds it through MORVI_PUSH_RELAY. Logs each
// post (token prefix and size only) to standard error. Runs until
// interrupted.
#include <cstdlib>
#include <iostream>
#include <string>

#include "os/dispatch/Exit.h"
#include "services/http/StandInProgram.h"
#include "services/push/PushService.h"

namespace {
const char* const kProgram = "push-service";
const char* const kUsage = "usage: push-service [--cert FILE --key FILE] [--poll SECONDS]";
const char* const kDescription =
    "The loopback push relay. It serves on a free local port (over TLS with\n"
    "--cert and --key) and prints \"push relay at URL\"; a device finds it through\n"
    "MORVI_PUSH_RELAY and, once registered, polls it every --poll seconds for the\n"
    "payloads servers post for its token. Each post is logged to standard error\n"
    "(token prefix and size only). Runs until interrupted.\n";

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  auto given = services::readOptions(argc, argv, {"--cert", "--key", "--poll"}, kProgram, kUsage);
  if (!given) return 2;
  services::PushService::Options options;
  if (!(*given)["--cert"].empty()) options.certificateFile = (*given)["--cert"].back();
  if (!(*given)["--key"].empty()) options.privateKeyFile = (*given)["--key"].back();
  for (const auto& value : (*given)["--poll"]) {
    char* end = nullptr;
    options.pollSeconds = strtod(value.c_str(), &end);
    if (!end || *end || options.pollSeconds <= 0)
      return services::refuseArgument(kProgram, "--poll " + value, kUsage);
  }
  if (options.certificateFile.empty() != options.privateKeyFile.empty()) {
    std::cerr << "push-service: --cert and --key go together\n" << kUsage << std::endl;
    return 2;
  }
  options.log = [](const std::string& line) { std::cerr << line << std::endl; };
  // Never destroyed: the end steps stop it.
  static auto& service = *new services::PushService(options);
  if (!service.start()) {
    std::cerr << "push-service: cannot start\n";
    return 1;
  }
  services::stopWhenEnding(service);
  std::cout << "push relay at " << service.baseURL() << std::endl;
  services::waitUntilInterrupted();
}
}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitOnSignals();
  os::dispatch::exitProcess(run(argc, argv));
}
