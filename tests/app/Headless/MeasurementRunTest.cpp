// The run command's measurement leg: scripts/with-measurement-service starts
// the loopback measurement service and, through scripts/with-database, the
// program gets one hosts file naming the measurement hosts next to the
// database's, one authority file trusting both test authorities, and the
// endpoints of the service. Python plays the program: it uploads a batch by
// the upload host's name, trusting only that authority file, and the
// service logs it as text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/ExternalTool.h"

namespace {

namespace fs = std::filesystem;

const char* const kProgram = R"PY(
import os, socket, ssl, sys
from urllib.parse import urlsplit
env = os.environ
print('args', ' '.join(sys.argv[1:2]))
print('hosts', ' '.join(open(env['MORVI_HOSTS_FILE']).read().split()))
print('authorities', open(env['MORVI_EXTRA_CA_FILE']).read().count('BEGIN CERTIFICATE'))
print('config', env['MORVI_MEASUREMENT_CONFIG_HOST'].split(':')[0])
url = urlsplit(env['MORVI_MEASUREMENT_UPLOAD_URL'])
print('upload', url.scheme, url.hostname, url.path)
body = bytes.fromhex(env['BATCH_HEX'])
context = ssl.create_default_context(cafile=env['MORVI_EXTRA_CA_FILE'])
with socket.create_connection(('127.0.0.1', url.port), timeout=60) as raw:
    with context.wrap_socket(raw, server_hostname=url.hostname) as tls:
        tls.sendall(b'POST /a HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-protobuf\r\n'
                    b'Content-Length: %d\r\nConnection: close\r\n\r\n' % (url.hostname.encode(), len(body)) + body)
        answer = b''
        while True:
            chunk = tls.recv(4096)
            if not chunk:
                break
            answer += chunk
print('status', answer.split(b'\r\n')[0].decode())
)PY";

TEST(MeasurementRunTest, TheRunScriptsHandTheServiceToTheProgram) {
  const fs::path dir =
      fs::path(morvi_test::tempDir()) / ("morvi measurement run " + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string schemaDir = std::string(MORVI_SOURCE_DIR) + "/tests/measurement/fixtures";
  auto encoded = morvi_test::runTool(
      {"protoc", "--proto_path=" + schemaDir, "--encode=measurement.MeasurementBatch",
       "measurement.proto"},
      "bundles { events { name: \"_err\" params { name: \"_ev\" string_value: \"App Open\" } } }",
      false);
  ASSERT_EQ(0, encoded.exitCode());
  std::string hex;
  for (unsigned char c : encoded.output) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  // The program: a python script that with-database hands "--resources DIR"
  // first, as it does the app.
  const fs::path program = dir / "program.py";
  std::ofstream(program) << "#!/usr/bin/python3\n" << kProgram;
  fs::permissions(program, fs::perms::owner_all);
  const std::string log = (dir / "uploads.log").string();
  const auto result = morvi_test::runTool(
      {"/usr/bin/env", "BATCH_HEX=" + hex, "MORVI_MEASUREMENT_LOG=" + log,
       std::string(MORVI_SCRIPTS_DIR) + "/with-measurement-service",
       MORVI_MEASUREMENT_SERVICE_PROGRAM, std::string(MORVI_SCRIPTS_DIR) + "/with-database",
       MORVI_DATABASE_SERVER_PROGRAM, program.string()});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("args --resources")) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("127.0.0.1 upload.measurement.rarivu.example "
                                                  "config.measurement.rarivu.example"))
      << result.output;
  EXPECT_NE(std::string::npos, result.output.find("127.0.0.1 morvi-local.morvi.test"))
      << result.output;
  EXPECT_NE(std::string::npos, result.output.find("authorities 2")) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("config config.measurement.rarivu.example"))
      << result.output;
  EXPECT_NE(std::string::npos,
            result.output.find("upload https upload.measurement.rarivu.example /a"))
      << result.output;
  EXPECT_NE(std::string::npos, result.output.find("status HTTP/1.1 204")) << result.output;

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(std::string::npos, text.str().find("POST /a: " + std::to_string(encoded.output.size()) +
                                               " bytes, answered 204"))
      << text.str();
  EXPECT_NE(std::string::npos, text.str().find("string_value: \"App Open\"")) << text.str();
  fs::remove_all(dir);
}

}  // namespace
