// The stand-in programs as a person runs them: each answers --version with
// the project's version and --help with its usage, names an option it does
// not know, and ends on SIGTERM (143) and on SIGINT (130, also when it was
// started with SIGINT ignored, as a shell's background job is) with nothing
// left in its temporary folder. The database server names the system's
// reason when its port is taken, and the way to a free one. The kit service
// adds the settings given with --settings to its settings answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvi/MorviVersion.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct Program {
  std::string name;
  std::vector<std::string> args;  // what it needs to serve
  std::string ready;              // the line that says it serves
  bool makesFolder;               // a certificate folder under TMPDIR
};

std::string path(const Program& p) {
  return std::string(MORVI_BINARY_DIR) + "/services/" + p.name;
}

const std::vector<Program>& programs() {
  static const auto* all = new std::vector<Program>{
      {"morvi-kit-service", {}, "trusted authority: ", true},
      {"morvi-events-service", {}, "trusted authority: ", true},
      {"morvi-graph-service", {}, "trusted authority: ", true},
      {"morvi-reports-service", {}, "trusted authority: ", true},
      {"morvi-measurement-service", {}, "trusted authority: ", true},
      {"identity-service",
       {"--api-key", "some-key", "--tls-host", "identity.example"},
       "identity service at ",
       true},
      {"push-service", {}, "push relay at ", false},
      {"collect-service", {}, "http: ", true},
      {"morvi-database-server", {"--port", "0", "--tls"}, "serving on ", true},
  };
  return *all;
}

TEST(StandInProgramsTest, AnswerVersionAndHelpAndNameABadOption) {
  for (const auto& p : programs()) {
    const auto version = morvi_test::runTool({path(p), "--version"});
    EXPECT_EQ(version.exitCode(), 0) << p.name;
    EXPECT_EQ(version.output, p.name + " " + MORVI_VERSION + "\n");

    const auto help = morvi_test::runTool({path(p), "--help"});
    EXPECT_EQ(help.exitCode(), 0) << p.name;
    EXPECT_EQ(help.output.rfind("usage: " + p.name + " ", 0), 0u) << help.output;
    EXPECT_GT(help.output.size(), 200u) << "a description follows: " << help.output;

    const auto bogus = morvi_test::runTool({path(p), "--bogus"});
    EXPECT_EQ(bogus.exitCode(), 2) << p.name;
    EXPECT_NE(bogus.output.find(p.name + ": --bogus: "), std::string::npos) << bogus.output;
    EXPECT_NE(bogus.output.find("usage: " + p.name), std::string::npos) << bogus.output;
  }
}

// Starts the program with TMPDIR set, waits for its ready line, sends the
// signal and reports the exit status and what is left under TMPDIR.
const char* const kEndBySignal = R"PY(
import os, signal, subprocess, sys
program, ready, name, tmp = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
number = getattr(signal, 'SIG' + name)
def start():
    # As a background job of a non-interactive shell: SIGINT ignored.
    if number == signal.SIGINT:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
p = subprocess.Popen([program] + sys.argv[5:], stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT, env=dict(os.environ, TMPDIR=tmp),
                     text=True, preexec_fn=start)
said = ''
for line in p.stdout:
    said += line
    if line.startswith(ready):
        break
else:
    print('never ready:', said)
print('made', len(os.listdir(tmp)) > 0)
p.send_signal(number)
p.stdout.read()
p.wait(timeout=120)
print('exit', p.returncode)
print('left', sorted(os.listdir(tmp)))
)PY";

TEST(StandInProgramsTest, EndOnSignalsAndRemoveTheirFolders) {
  morvi_test::ScopedTempDir dir("stand-in programs");
  for (const auto& p : programs()) {
    for (const auto& [signal, status] :
         std::vector<std::pair<std::string, int>>{{"TERM", 143}, {"INT", 130}}) {
      const fs::path tmp = dir.path() / (p.name + "-" + signal);
      fs::create_directories(tmp);
      std::vector<std::string> args{path(p), p.ready, signal, tmp.string()};
      args.insert(args.end(), p.args.begin(), p.args.end());
      const auto result = morvi_test::runPython(kEndBySignal, args);
      ASSERT_EQ(result.exitCode(), 0) << result.output;
      const std::string expected = std::string("made ") + (p.makesFolder ? "True" : "False") +
                                   "\nexit " + std::to_string(status) + "\nleft []\n";
      EXPECT_EQ(result.output, expected) << p.name << " on SIG" << signal;
    }
  }
}

// Starts the kit service with the arguments given, reads its settings answer
// for the default app over TLS (trusting the authority it names) and prints
// the answer's members other than "app", then ends it.
const char* const kKitSettingsAnswer = R"PY(
import json, os, re, signal, ssl, subprocess, sys, urllib.request
p = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                     env=dict(os.environ, TMPDIR=sys.argv[1]), text=True)
port = authority = None
for line in p.stdout:
    m = re.match(r'serving on https://127\.0\.0\.1:(\d+)$', line.strip())
    if m:
        port = m.group(1)
    if line.startswith('trusted authority: '):
        authority = line[len('trusted authority: '):].strip()
        break
context = ssl.create_default_context(cafile=authority)
url = 'https://127.0.0.1:%s/spi/v2/platforms/ios/apps/net.morvi.alarm/settings' % port
answer = json.load(urllib.request.urlopen(url, context=context, timeout=60))
print(json.dumps({k: v for k, v in answer.items() if k != 'app'}, sort_keys=True))
print('app', sorted(answer['app']))
p.send_signal(signal.SIGTERM)
p.stdout.read()
print('exit', p.wait(timeout=120))
)PY";

// --settings: its members join the settings answer; what is not one JSON
// object is refused with status 2, naming what was given.
TEST(StandInProgramsTest, TheKitServiceAddsTheSettingsGiven) {
  const std::string kit = std::string(MORVI_BINARY_DIR) + "/services/morvi-kit-service";
  morvi_test::ScopedTempDir tmp("kit service settings");
  const std::string url = "https://e.example:8443/spi/v2/events";
  const auto served = morvi_test::runPython(
      kKitSettingsAnswer, {tmp.path().string(), kit, "--settings",
                           R"({"analytics": {"url": ")" + url + R"("}, "features": {}})"});
  EXPECT_EQ(served.output, R"({"analytics": {"url": ")" + url +
                               "\"}, \"features\": {}}\napp ['status', 'update_required']\n"
                               "exit 143\n");
  const auto none = morvi_test::runPython(kKitSettingsAnswer, {tmp.path().string(), kit});
  EXPECT_EQ(none.output, "{}\napp ['status', 'update_required']\nexit 143\n");

  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  for (const auto& c : std::vector<Case>{
           {{"--settings", "[1]"}, "morvi-kit-service: --settings needs a JSON object, not \"[1]\""},
           {{"--settings", "{\"a\": "}, "--settings needs a JSON object, not \"{\\\"a\\\": \""},
           {{"--settings", ""}, "--settings needs a JSON object, not \"\""},
           {{"--settings", "{}", "--settings", "{}"}, "morvi-kit-service: --settings is given once"},
       }) {
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + tmp.path().string(), kit};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto refused = morvi_test::runTool(argv);
    EXPECT_EQ(refused.exitCode(), 2) << refused.output;
    EXPECT_NE(refused.output.find(c.said), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("usage: morvi-kit-service"), std::string::npos) << refused.output;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(StandInProgramsTest, TheDatabaseServerSaysWhyItCannotListen) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // With --tls too: the one line, which names no certificate of the folder
  // that goes with the program, and the folder is gone.
  morvi_test::ScopedTempDir tmp("database server port taken");
  for (const bool tls : {false, true}) {
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + tmp.path().string(),
                                  std::string(MORVI_BINARY_DIR) + "/services/morvi-database-server",
                                  "--port", port};
    if (tls) argv.push_back("--tls");
    const auto result = morvi_test::runTool(argv);
    EXPECT_EQ(result.exitCode(), 1) << tls;
    EXPECT_EQ(result.output, "morvi-database-server: cannot listen on port " + port +
                                 ": bind: Address already in use (--port 0 takes a free one)\n")
        << tls;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << tls;
  }
  ::close(taken);

  const auto missing = morvi_test::runTool(
      {std::string(MORVI_BINARY_DIR) + "/services/morvi-database-server", "--port", "0",
       "--identity-key", "/nonexistent/key.pem", "--identity-project", "p"});
  EXPECT_EQ(missing.exitCode(), 1);
  EXPECT_EQ(missing.output,
            "morvi-database-server: cannot read the identity service's key /nonexistent/key.pem: "
            "No such file or directory\n");
}

}  // namespace
