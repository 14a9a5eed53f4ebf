// The line that says which address the app opens names it escaped, as every
// line of the program does: an announcement whose link holds C1 controls,
// U+2028, a backslash and a newline, tapped in a headless run against the
// loopback database server, gives one line that reads back to the link.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/EscapedLineJudge.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace opens_line_test {

namespace fs = std::filesystem;

// The database server publishes the announcement (its link as given), the
// app runs the script against it, and the app's output is printed last,
// after a line "app output:".
constexpr const char* kDriver = R"PY(
import json, os, plistlib, shutil, socket, subprocess, sys, time, urllib.parse
server, morvi, resources, work, path = sys.argv[1:6]
os.makedirs(work + "/bundle")
os.makedirs(work + "/files")
os.makedirs(work + "/tmp")
for entry in os.listdir(resources):
    if entry != "RarivuService-Info.plist":
        os.symlink(os.path.join(resources, entry), os.path.join(work, "bundle", entry))
shutil.copy(resources + "/images/morviLogo@2x.png", work + "/files/announcement.png")
with open(resources + "/RarivuService-Info.plist", "rb") as f:
    info = plistlib.load(f)
host = urllib.parse.urlsplit(info["DATABASE_URL"]).hostname
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
base = "https://%s:%d" % (host, port)
info["DATABASE_URL"] = base
with open(work + "/bundle/RarivuService-Info.plist", "wb") as f:
    plistlib.dump(info, f)
link = base + bytes.fromhex(path).decode("utf-8")
with open(work + "/publish.json", "w") as f:
    json.dump({host.split(".")[0]: {"Messages/Notification": {
        "text": "Tips for guarding your phone: tap here.",
        "image": base + "/announcement.png", "url": link, "notificationMark": "true"}}}, f)
with open(work + "/hosts", "w") as f:
    f.write("127.0.0.1 %s\n" % host)
with open(work + "/announcement.morvi", "w") as f:
    f.write('wait 1\nexpect title "My Alarms"\ntap info\nexpect title About\n'
            'within 60 expect text notificationLabel "Tips for guarding your phone: tap here."\n'
            'within 60 expect visible notificationIconView\n'
            'swipe verticalStackView up 300\ntap notificationLabel\n')
env = dict(os.environ, TMPDIR=work + "/tmp")
log = open(work + "/server.log", "wb")
srv = subprocess.Popen([server, "--port", str(port), "--tls", "--host", host,
                        "--files", work + "/files", "--publish", work + "/publish.json"],
                       stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
authority = None
deadline = time.monotonic() + 60
while time.monotonic() < deadline and srv.poll() is None:
    text = open(work + "/server.log", "rb").read().decode("utf-8", "replace")
    if "serving on " in text:
        for line in text.splitlines():
            if line.startswith("trusted authority: "):
                authority = line[len("trusted authority: "):]
        break
    time.sleep(0.05)
if authority is None:
    srv.kill()
    print("the server did not start:", open(work + "/server.log", "rb").read())
    sys.exit(3)
app_env = dict(env, MORVI_HOSTS_FILE=work + "/hosts", MORVI_EXTRA_CA_FILE=authority)
try:
    app = subprocess.run([morvi, "--resources", work + "/bundle", "--headless", "--script",
                          work + "/announcement.morvi", "--container", work + "/data"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, env=app_env, timeout=150)
    output, status = app.stdout, app.returncode
except subprocess.TimeoutExpired as e:
    output, status = e.stdout or b"", "timed out"
srv.terminate()
srv.wait()
print("app status:", status)
print("app output:")
sys.stdout.flush()
sys.stdout.buffer.write(output)
)PY";

TEST(OpensLineTest, TheOpenedAddressIsEscapedOnOneLine) {
  morvi_test::ScopedTempDir dir("morvi opens line");
  // After the server's address: C1 controls (U+0085, U+009B), U+2028, a
  // backslash before "x0a", a newline, ESC and DEL.
  const std::string path =
      "/tips\xC2\x85\xC2\x9B\xE2\x80\xA8\\x0a\nnext\x1B[1m\x7F"
      ".txt";
  std::string hex;
  for (unsigned char c : path) {
    static const char* const kDigits = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  const auto result =
      morvi_test::runPython(kDriver, {MORVI_DATABASE_SERVER_PROGRAM, MORVI_PROGRAM,
                                      MORVI_RESOURCES_DIR, (dir.path() / "work").string(), hex});
  ASSERT_EQ(result.exitCode(), 0) << result.output;
  const size_t at = result.output.find("app output:\n");
  ASSERT_NE(at, std::string::npos) << result.output;
  EXPECT_NE(result.output.find("app status: 0\n"), std::string::npos) << result.output;
  const std::string output = result.output.substr(at);
  // One line says it, and it reads back to the whole path.
  size_t lines = 0;
  for (size_t from = 0; (from = output.find("the app opens ", from)) != std::string::npos; ++from) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << output;
  EXPECT_TRUE(morvi_test::linesEscapeOnce(output, "the app opens https://", path));
}

}  // namespace opens_line_test
