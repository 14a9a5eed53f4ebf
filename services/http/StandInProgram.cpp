#include "services/http/StandInProgram.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "morvi/MorviVersion.h"
#include "os/dispatch/Exit.h"

namespace services {

std::optional<int> answerVersionOrHelp(int argc, char** argv, const std::string& program,
                                       const std::string& usage, const std::string& description) {
  // The whole line is scanned, so "--host --help" prints the help here, while readOptions() would
  // take "--help" as the value of "--host".
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::cout << program << " " << MORVI_VERSION << std::endl;
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << usage << "\n\n" << description << std::flush;
      return 0;
    }
  }
  return std::nullopt;
}

int refuseArgument(const std::string& program, const std::string& arg, const std::string& usage) {
  std::cerr << program << ": " << arg << ": an unknown option, or its value is missing\n"
            << usage << std::endl;
  return 2;
}

std::optional<ProgramOptions> readOptions(int argc, char** argv,
                                          const std::vector<std::string>& names,
                                          const std::string& program, const std::string& usage) {
  ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool known = false;
    for (const auto& name : names) known = known || arg == name;
    // A known name in last place has no value and is refused like an unknown word.
    if (!known || i + 1 >= argc) {
      refuseArgument(program, arg, usage);
      return std::nullopt;
    }
    // Takes the next word as the value whatever it looks like, and steps over it. "--host a --host
    // b" gives {"--host": {"a", "b"}}.
    options[arg].push_back(argv[++i]);
  }
  return options;
}

std::optional<std::string> makeProgramFolder(const std::string& program) {
  const char* tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + program + "-XXXXXX";
  // mkdtemp() replaces the X's in place, so from here on `folder` holds the real name.
  if (!mkdtemp(folder.data())) {
    std::cerr << program << ": cannot make a folder " << folder << ": " << std::strerror(errno)
              << std::endl;
    return std::nullopt;
  }
  // The step keeps its own copy of the path. The error_code overload reports a failed removal
  // without throwing while the process ends.
  os::dispatch::addEndStep("remove the program's temporary folder", [folder] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return folder;
}

std::optional<ProgramCertificates> makeProgramCertificates(const std::string& program,
                                                           const std::vector<std::string>& hosts) {
  auto folder = makeProgramFolder(program);
  if (!folder) return std::nullopt;
  auto authority = TestCertificateAuthority::make(*folder);
  // Drops the six characters of "morvi-": "morvi-push" names its leaf files "push.crt" and
  // "push.key".
  std::string leafName = program.rfind("morvi-", 0) == 0 ? program.substr(6) : program;
  auto leaf = authority ? authority->issue(hosts, leafName, true) : std::nullopt;
  if (!leaf) {
    std::cerr << program << ": cannot make certificates in " << *folder << std::endl;
    return std::nullopt;
  }
  return ProgramCertificates{*folder, authority->certificateFile(), *leaf};
}

void stopWhenEnding(StandInServer& server) {
  StandInServer* s = &server;
  os::dispatch::addEndStep("stop the server", [s] { s->stop(); });
}

void serveUntilInterrupted(const std::function<void()>& poll) {
  // Shared by this loop and the end step; never destroyed, because the loop
  // may still run while the process ends.
  struct Poller {
    std::mutex mu;
    bool ended = false;
    std::function<void()> poll;
  };
  auto* poller = new Poller;
  poller->poll = poll;
  os::dispatch::addEndStep("log what the server received last", [poller] {
    // Waits for a poll under way in the loop. Setting `ended` under the same lock makes the poll
    // below the last one, as the loop checks the flag before each of its own.
    std::lock_guard<std::mutex> lock(poller->mu);
    if (poller->ended) return;
    poller->ended = true;
    poller->poll();
  });
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(poller->mu);
      if (poller->ended) break;
      poller->poll();
    }
    // Sleeps outside the lock, so the end step need not wait out the pause.
    usleep(200 * 1000);
  }
  waitUntilInterrupted();
}

void waitUntilInterrupted() {
  // pause() returns after a handled signal, hence the loop.
  for (;;) pause();
}

}  // namespace services
