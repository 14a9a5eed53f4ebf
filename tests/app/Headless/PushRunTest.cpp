// The run command's push leg: scripts/with-push-service starts the loopback
// push relay and hands its address to the program in MORVI_PUSH_RELAY.
// Python plays the program: as a server it posts a payload for a device
// token, and as that device it asks the relay for its next payload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/ExternalTool.h"

namespace {

namespace fs = std::filesystem;

const char* const kRelayProgram = R"PY(
import json, os, sys, urllib.request
relay = os.environ['MORVI_PUSH_RELAY']
print('relay', relay.split(':')[0], relay.split(':')[1].lstrip('/'))
token = '00ab' * 16
post = urllib.request.Request(relay + '/v1/push/' + token.upper(), method='POST',
                              data=json.dumps({'alert': 'wake up'}).encode(),
                              headers={'Content-Type': 'application/json'})
with urllib.request.urlopen(post, timeout=60) as answer:
    print('posted', answer.status, json.load(answer)['id'])
with urllib.request.urlopen(relay + '/v1/devices/' + token + '/next?after=0', timeout=60) as answer:
    got = json.load(answer)
    print('next', answer.status, got['id'], got['payload']['alert'])
print('args', ' '.join(sys.argv[1:]))
)PY";

TEST(PushRunTest, TheRunScriptHandsTheRelayToTheProgram) {
  const fs::path dir =
      fs::path(morvi_test::tempDir()) / ("morvi push run " + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path program = dir / "program.py";
  std::ofstream(program) << "#!/usr/bin/python3\n" << kRelayProgram;
  fs::permissions(program, fs::perms::owner_all);
  const auto result =
      morvi_test::runTool({std::string(MORVI_SCRIPTS_DIR) + "/with-push-service",
                           MORVI_PUSH_SERVICE_PROGRAM, program.string(), "--one", "two words"});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("relay http 127.0.0.1")) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("posted 200 1")) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("next 200 1 wake up")) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("args --one two words")) << result.output;

  // A relay that cannot start stops the command before the program runs.
  const auto failed = morvi_test::runTool(
      {std::string(MORVI_SCRIPTS_DIR) + "/with-push-service", "/bin/false", program.string()});
  EXPECT_NE(0, failed.exitCode());
  EXPECT_NE(std::string::npos, failed.output.find("the push relay did not start")) << failed.output;
  EXPECT_EQ(std::string::npos, failed.output.find("posted")) << failed.output;
  fs::remove_all(dir);
}

}  // namespace
