#include "services/http/StandInProgram.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace services {
namespace {

volatile sig_atomic_t gStandInStop = 0;
void onStandInSignal(int) {
  gStandInStop = 1;
}

}  // namespace

std::optional<ProgramCertificates> makeProgramCertificates(const std::string& program,
                                                           const std::vector<std::string>& hosts) {
  const char* tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + program + "-XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::cerr << program << ": cannot make a folder " << folder << ": " << std::strerror(errno)
              << "\n";
    return std::nullopt;
  }
  auto authority = TestCertificateAuthority::make(folder);
  std::string leafName = program.rfind("morvi-", 0) == 0 ? program.substr(6) : program;
  auto leaf = authority ? authority->issue(hosts, leafName, true) : std::nullopt;
  if (!leaf) {
    std::cerr << program << ": cannot make certificates in " << folder << "\n";
    return std::nullopt;
  }
  return ProgramCertificates{folder, authority->certificateFile(), *leaf};
}

void serveUntilInterrupted(const std::function<void()>& poll) {
  signal(SIGINT, onStandInSignal);
  signal(SIGTERM, onStandInSignal);
  while (!gStandInStop) {
    usleep(200 * 1000);
    poll();
  }
}

}  // namespace services
