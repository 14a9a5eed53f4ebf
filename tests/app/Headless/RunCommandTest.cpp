// The run command (scripts/run) as a person uses it, with this build's
// programs: the build step is stood in for by a `cmake` that does nothing,
// so the command runs the programs of this build folder through every
// wrapper, as it runs a release build.
//  - A bad option, a script that cannot be read and a missing or silent
//    display are named before anything is built or started; --version
//    needs no build and says the project's version, as the program and its
//    bundle do.
//  - A first run configures its build as the release preset does: the
//    preset, configured afterwards on that build, changes no command (so
//    nothing is built again).
//  - Ctrl-C typed at its terminal (a pseudo-terminal made by python) ends
//    the app and every service: status 130, no process of the run left, the
//    temporary folder as it was.
//  - A user signed up on the login screen is still signed in at the next
//    launch on the same (default) data folder, there through the installed
//    app's morvi-run (`cmake --install`), and the database serves that user
//    the announcement; every service's log is kept in the folder given,
//    each line with its time. The event kit's packages reach the loopback
//    events service (the kit settings point the kit at it) and none is
//    refused. After the README's reset the next launch has no user.
//  - A service that does not start makes its wrapper print what it said.
//  - A service that ends on its own before the program leaves its number
//    free: a process of another parent that takes it (in a process-number
//    space of the test's own, where the next number can be set) is neither
//    signalled nor waited for when the wrapper ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvi/MorviVersion.h"
#include "tests/support/ExternalTool.h"

namespace {

namespace fs = std::filesystem;

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(morvi_test::tempDir()) /
           ("morvi run command " + std::to_string(::getpid()) + " " +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    // The build folder scripts/run is pointed at: this build's programs.
    const fs::path build = dir_ / "build";
    fs::create_directories(build / "app");
    fs::create_directories(build / "services");
    std::ofstream(build / "CMakeCache.txt") << "# stands for a configured build\n";
    fs::create_symlink(MORVI_PROGRAM, build / "app" / "morvi");
    for (const char* name :
         {"morvi-events-service", "morvi-kit-service", "morvi-reports-service",
          "morvi-measurement-service", "identity-service", "push-service",
          "morvi-database-server"}) {
      fs::create_symlink(fs::path(MORVI_SERVICES_DIR) / name, build / "services" / name);
    }
    // The build step: this build is current already.
    fs::create_directories(dir_ / "bin");
    writeExecutable(dir_ / "bin" / "cmake", "#!/bin/sh\nexit 0\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void writeExecutable(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all);
  }

  // The environment of a run: this test's temporary folder, the stand-in
  // build, no display.
  std::vector<std::string> environment() const {
    const char* path = getenv("PATH");
    return {"/usr/bin/env",
            "-u",
            "DISPLAY",
            "-u",
            "WAYLAND_DISPLAY",
            "TMPDIR=" + (dir_ / "tmp").string(),
            "MORVI_RUN_BUILD_DIR=" + (dir_ / "build").string(),
            "PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
            "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "XDG_DATA_HOME=" + (dir_ / "share").string()};
  }

  morvi_test::ToolResult run(const std::vector<std::string>& args) {
    auto argv = environment();
    argv.push_back(std::string(MORVI_SCRIPTS_DIR) + "/run");
    argv.insert(argv.end(), args.begin(), args.end());
    return morvi_test::runTool(argv);
  }

  // The app installed into a prefix of the test's own as `cmake --install`
  // lays it out: the run command, the wrappers and the bundle installed from
  // this build, its programs linked in (copies of the sanitized programs
  // would cost more than a gigabyte).
  fs::path install() const {
    const fs::path prefix = dir_ / "prefix";
    for (const char* component : {"scripts", "bundle"}) {
      const auto installed =
          morvi_test::runTool({MORVI_CMAKE_COMMAND, "--install", MORVI_BINARY_DIR, "--prefix",
                               prefix.string(), "--component", component});
      EXPECT_EQ(installed.exitCode(), 0) << installed.output;
    }
    fs::create_symlink(MORVI_PROGRAM, prefix / "bin" / "morvi");
    for (const char* name :
         {"morvi-events-service", "morvi-kit-service", "morvi-reports-service",
          "morvi-measurement-service", "identity-service", "push-service",
          "morvi-database-server"}) {
      fs::create_symlink(fs::path(MORVI_SERVICES_DIR) / name, prefix / "bin" / name);
    }
    return prefix;
  }

  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp"))
      names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// A display number no X server answers at.
std::string silentDisplay() {
  int number = 4000 + ::getpid() % 1000;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  return ":" + std::to_string(number);
}

TEST_F(RunCommandTest, NamesABadOptionAndTellsTheVersionWithoutABuild) {
  fs::remove_all(dir_ / "build");
  const std::string missing = (dir_ / "missing.morvi").string();
  const std::string display = silentDisplay();
  const std::string headlessHint =
      "; run headless: scripts/run --headless --script FILE [--container DIR]\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
    std::string display = "";  // DISPLAY, unset when empty
  };
  for (const Case& c : {
           Case{{"--bogus"},
                2,
                "scripts/run: unknown option --bogus (scripts/run --help lists the options)\n"},
           Case{{"--headless", "--script"},
                2,
                "scripts/run: --script needs a value (scripts/run --help lists the options)\n"},
           Case{{"--logs"}, 2, "scripts/run: --logs needs a folder\n"},
           Case{{"--headless", "stray"},
                2,
                "scripts/run: unknown option stray (scripts/run --help lists the options)\n"},
           Case{{"--version"}, 0, std::string("morvi ") + MORVI_VERSION + "\n"},
           Case{{"--headless", "--script", missing},
                1,
                "scripts/run: cannot read the script " + missing +
                    ": No such file or directory\n"},
           Case{{"--headless", "--script", dir_.string()},
                1,
                "scripts/run: cannot read the script " + dir_.string() + ": it is a folder\n"},
           Case{{"--script", missing}, 2, "scripts/run: --script needs --headless\n"},
           Case{{"--headless"}, 2, "scripts/run: --headless needs --script FILE\n"},
           Case{{},
                1,
                "scripts/run: no display for the simulator window (DISPLAY is not set)" +
                    headlessHint},
           Case{{"--container", (dir_ / "data").string()},
                1,
                "scripts/run: no display for the simulator window (no display server answers "
                "at DISPLAY=" +
                    display + ")" + headlessHint,
                display},
       }) {
    auto argv = environment();
    if (!c.display.empty()) argv.push_back("DISPLAY=" + c.display);
    argv.push_back(std::string(MORVI_SCRIPTS_DIR) + "/run");
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = morvi_test::runTool(argv);
    EXPECT_EQ(result.exitCode(), c.exitCode) << (c.args.empty() ? "" : c.args.front());
    EXPECT_EQ(result.output, c.said);
  }
  EXPECT_FALSE(fs::exists(dir_ / "build")) << "nothing was built";
  EXPECT_FALSE(fs::exists(dir_ / "state")) << "no log folder was made";

  const auto version = morvi_test::runTool({MORVI_PROGRAM, "--version"});
  EXPECT_EQ(version.exitCode(), 0);
  EXPECT_EQ(version.output, std::string("morvi ") + MORVI_VERSION + "\n");
  // The bundle says the same version and names an icon that is there.
  const auto bundle = morvi_test::runPython(
      "import os, plistlib, sys\n"
      "root = sys.argv[1]\n"
      "info = plistlib.load(open(os.path.join(root, 'Info.plist'), 'rb'))\n"
      "print(info['CFBundleShortVersionString'], info['CFBundleVersion'])\n"
      "for name in info['CFBundleIcons']['CFBundlePrimaryIcon']['CFBundleIconFiles']:\n"
      "    data = open(os.path.join(root, name + '@2x.png'), 'rb').read()\n"
      "    print(data[:8] == b'\\x89PNG\\r\\n\\x1a\\n', int.from_bytes(data[16:20], 'big'))\n",
      {std::string(MORVI_SOURCE_DIR) + "/resources"});
  EXPECT_EQ(bundle.output, std::string(MORVI_VERSION) + " " + MORVI_VERSION + "\nTrue 120\n");
}

TEST_F(RunCommandTest, ItsFirstBuildIsTheReleasePresetsBuild) {
  // The build step fails at once (nothing is compiled here), after scripts/run
  // has configured its build; ccache is found on PATH, as where it is
  // installed.
  writeExecutable(dir_ / "bin" / "cmake",
                  "#!/bin/sh\nif [ \"$1\" = --build ]; then exit 3; fi\nexec '" MORVI_CMAKE_COMMAND
                  "' \"$@\"\n");
  writeExecutable(dir_ / "bin" / "ccache", "#!/bin/sh\nexec \"$@\"\n");
  const fs::path build = dir_ / "release";
  const fs::path script = dir_ / "first.morvi";
  std::ofstream(script) << "wait 1\n";
  auto argv = environment();
  argv.push_back("MORVI_RUN_BUILD_DIR=" + build.string());
  argv.insert(argv.end(), {std::string(MORVI_SCRIPTS_DIR) + "/run", "--headless", "--script",
                           script.string(), "--logs", (dir_ / "logs").string()});
  const auto first = morvi_test::runTool(argv);
  ASSERT_EQ(first.exitCode(), 3) << first.output;
  const auto before = morvi_test::runTool({"ninja", "-C", build.string(), "-t", "commands"});
  ASSERT_EQ(before.exitCode(), 0) << before.output;
  EXPECT_NE(before.output.find("ccache "), std::string::npos) << "the compiler cache is used";

  // The README's way, from the source folder, without MORVI_COMPILER_LAUNCHER.
  const auto preset = morvi_test::runTool({"/usr/bin/env", "-u", "MORVI_COMPILER_LAUNCHER", "-C",
                                           MORVI_SOURCE_DIR, MORVI_CMAKE_COMMAND, "--preset",
                                           "release", "-B", build.string()});
  ASSERT_EQ(preset.exitCode(), 0) << preset.output;
  const auto after = morvi_test::runTool({"ninja", "-C", build.string(), "-t", "commands"});
  EXPECT_TRUE(before.output == after.output) << "the preset changed the build's commands";
}

// Runs scripts/run on a pseudo-terminal, waits until the app has saved
// `started` (the script's first picture, then it pauses), types Ctrl-C and
// reports the exit status, the seconds it took, the processes of the run
// still alive (found by a mark in their environment) and what is left in
// TMPDIR.
const char* const kInterrupt = R"PY(
import os, pty, select, sys, time
started, tmp, mark = sys.argv[1], sys.argv[2], sys.argv[3]
command = sys.argv[4:]
pid, fd = pty.fork()
if pid == 0:
    os.environ['MORVI_TEST_MARK'] = mark
    os.execvp(command[0], command)
said = b''
def drain(seconds):
    global said
    ready, _, _ = select.select([fd], [], [], seconds)
    if ready:
        try:
            said += os.read(fd, 65536)
        except OSError:
            return False
    return True
deadline = time.monotonic() + 240
while not os.path.exists(started) and time.monotonic() < deadline:
    if not drain(0.1):
        break
if not os.path.exists(started):
    print('never started:', said.decode(errors='replace'))
os.write(fd, b'\x03')
typed = time.monotonic()
status = None
while status is None and time.monotonic() < typed + 120:
    drain(0.05)
    done, code = os.waitpid(pid, os.WNOHANG)
    if done:
        status = code
ended = time.monotonic()
while drain(0.05):
    pass
def marked():
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            environ = open('/proc/%s/environ' % entry, 'rb').read()
            name = open('/proc/%s/comm' % entry).read().strip()
        except OSError:
            continue
        if ('MORVI_TEST_MARK=' + mark).encode() in environ.split(b'\0'):
            found.append(name)
    return found
print('exit', os.waitstatus_to_exitcode(status) if status is not None else 'none')
print('stray', marked())
print('left', sorted(os.listdir(tmp)))
sys.stderr.write('ended %.2f s after Ctrl-C\n' % (ended - typed))
sys.stderr.write(said.decode(errors='replace'))
)PY";

TEST_F(RunCommandTest, CtrlCEndsTheAppAndEveryService) {
  const fs::path started = dir_ / "started.png";
  const fs::path script = dir_ / "pause.morvi";
  std::ofstream(script) << "wait 1\npng \"" << started.string() << "\"\npause 600\n";
  std::vector<std::string> args{kInterrupt, started.string(), (dir_ / "tmp").string(),
                                "run-" + std::to_string(::getpid())};
  for (const auto& word : environment()) args.push_back(word);
  for (const std::string& word :
       {std::string(MORVI_SCRIPTS_DIR) + "/run", std::string("--headless"), std::string("--script"),
        script.string(), std::string("--container"), (dir_ / "data").string(),
        std::string("--logs"), (dir_ / "logs").string()})
    args.push_back(word);
  std::vector<std::string> argv{"/usr/bin/python3", "-c"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto interrupted = morvi_test::runTool(argv, {}, false);
  EXPECT_EQ(interrupted.output, "exit 130\nstray []\nleft []\n");
  // Every service had started and logged.
  for (const char* log : {"events", "kit", "reports", "measurement", "identity", "push", "database"})
    EXPECT_TRUE(fs::exists(dir_ / "logs" / (std::string(log) + ".log"))) << log;
}

TEST_F(RunCommandTest, ASignedUpUserIsServedAtTheNextLaunchUntilTheReadmesReset) {
  const std::string email = "kept" + std::to_string(::getpid()) + "@example.com";
  const fs::path signup = dir_ / "signup.morvi";
  std::ofstream(signup) << "type userTextField " << email
                        << "\ntype passwordTextField \"a long secret\"\ntap loginButton\n"
                           "within 60 expect user "
                        << email << "\n";
  // The default data folder, under XDG_DATA_HOME.
  const fs::path share = dir_ / "share";
  const auto first = run({"--headless", "--script", signup.string(), "--open-screen",
                          "LoginScreenVC", "--logs", (dir_ / "logs first").string()});
  ASSERT_EQ(first.exitCode(), 0) << first.output;
  EXPECT_NE(first.output.find("scripts/run: logs in " + (dir_ / "logs first").string() + "\n"),
            std::string::npos)
      << first.output;
  EXPECT_TRUE(fs::exists(share / "morvi-identity.json")) << "the identity service's state";

  // The next launch, through the installed app's run command.
  const fs::path prefix = install();
  const fs::path again = dir_ / "again.morvi";
  std::ofstream(again) << "expect user " << email
                       << "\nwait 1\nexpect title \"My Alarms\"\ntap info\nexpect title About\n"
                          "within 60 expect text notificationLabel "
                          "\"Tips for guarding your phone: tap here.\"\n";
  auto argv = environment();
  argv.insert(argv.end(), {(prefix / "bin" / "morvi-run").string(), "--headless", "--script",
                           again.string(), "--logs", (dir_ / "logs second").string()});
  const auto second = morvi_test::runTool(argv);
  EXPECT_EQ(second.exitCode(), 0) << second.output;
  EXPECT_NE(second.output.find("morvi-run: logs in "), std::string::npos) << second.output;
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});

  // Every service's log, each line with its time; the identity service's
  // shows the sign-up, the database server's the announcement.
  const auto logs = morvi_test::runPython(
      "import os, re, sys\n"
      "stamp = re.compile(r'\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ')\n"
      "for folder in sys.argv[1:]:\n"
      "    for name in ['events', 'kit', 'reports', 'measurement', 'identity', 'push',\n"
      "                 'database']:\n"
      "        lines = open(os.path.join(folder, name + '.log')).read().splitlines()\n"
      "        bad = [l for l in lines if not stamp.match(l)]\n"
      "        print(name, len(lines) > 0, bad)\n"
      "print('signup' , 'signupNewUser' in open(os.path.join(sys.argv[1], "
      "'identity.log')).read())\n"
      "print('published', 'published ' in open(os.path.join(sys.argv[2], "
      "'database.log')).read())\n"
      "events = [open(os.path.join(folder, 'events.log')).read() for folder in sys.argv[1:]]\n"
      "print('package', any(re.search(r'^\\S+ \\S+ package [0-9A-F-]+: [1-9]\\d* lines$', "
      "text, re.M) for text in events), [t for t in events if 'refused: ' in t])\n",
      {(dir_ / "logs first").string(), (dir_ / "logs second").string()});
  std::string expected;
  for (int run = 0; run < 2; ++run)
    for (const char* name :
         {"events", "kit", "reports", "measurement", "identity", "push", "database"})
      expected += std::string(name) + " True []\n";
  EXPECT_EQ(logs.output, expected + "signup True\npublished True\npackage True []\n");

  // The README's reset of the default data folder, as a person pastes it:
  // nothing of the app is left, and the next launch starts with no user.
  const auto reset = morvi_test::runPython(
      "import re, subprocess, sys\n"
      "lines = [l.strip() for l in open(sys.argv[1]) if re.match(r'    +rm -rf .*XDG_DATA_HOME', l)]\n"
      "print(len(lines), 'reset')\n"
      "for line in lines:\n"
      "    subprocess.run(['/bin/bash', '-c', line], cwd=sys.argv[2], check=True,\n"
      "                   env={'XDG_DATA_HOME': sys.argv[3], 'HOME': sys.argv[4],\n"
      "                        'PATH': '/usr/bin:/bin'})\n",
      {std::string(MORVI_SOURCE_DIR) + "/README.md", dir_.string(), share.string(),
       (dir_ / "home").string()});
  ASSERT_EQ(reset.output, "1 reset\n");
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(share))
    kept.push_back(entry.path().filename().string());
  EXPECT_EQ(kept, std::vector<std::string>{});
  const fs::path none = dir_ / "none.morvi";
  std::ofstream(none) << "expect user none\nwait 1\nexpect title \"My Alarms\"\n";
  const auto third =
      run({"--headless", "--script", none.string(), "--logs", (dir_ / "logs third").string()});
  EXPECT_EQ(third.exitCode(), 0) << third.output;
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

TEST_F(RunCommandTest, AServiceThatDoesNotStartIsQuoted) {
  const fs::path broken = dir_ / "broken-service";
  writeExecutable(broken,
                  "#!/bin/sh\necho 'cannot listen on 127.0.0.1: Address already in use' >&2\n"
                  "exit 3\n");
  auto argv = environment();
  argv.insert(argv.end(), {std::string(MORVI_SCRIPTS_DIR) + "/with-kit-service", broken.string(),
                           "/bin/echo", "the program ran"});
  const auto result = morvi_test::runTool(argv);
  EXPECT_EQ(result.exitCode(), 1);
  EXPECT_NE(result.output.find("scripts/with-kit-service: the kit service did not start (it "
                               "ended with status 3); it said:\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find(" cannot listen on 127.0.0.1: Address already in use\n"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("the program ran"), std::string::npos) << result.output;
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

// Run as the first process of a new process-number space (unshare), with
// the source root and a folder of the test's own: a wrapper whose service
// ends once the program has started (so the wrapper saw it ready, however
// slow the machine) runs a program that waits until the wrapper has reaped the
// service, then starts a process of its own (so not the wrapper's child)
// under the service's old number and ends. Prints whether that process
// outlived the wrapper.
const char* const kReusedNumber = R"SH(
set -eu
root="$1"
cd "$2"
printf '#!/bin/bash\necho ready\nwhile [ ! -e started ]; do sleep 0.05; done\n' >service
cat >program <<'END'
#!/bin/bash
: >started
while [ -e "/proc/$SERVICE_PID" ]; do sleep 0.05; done
echo $((SERVICE_PID - 1)) >/proc/sys/kernel/ns_last_pid
sleep 60 &
echo "$!" >other
END
cat >wrapper <<END
#!/bin/bash
source "$root/scripts/lib/wrapper.bash"
wrapper_begin reuse "the stand-in service"
wrapper_start ready "$PWD/service"
export SERVICE_PID=\$wrapper_service_pid
echo "\$wrapper_service_pid" >service.pid
wrapper_run "$PWD/program"
END
chmod +x service program wrapper
./wrapper
other="$(cat other)"
if [ "$other" != "$(cat service.pid)" ]; then
  echo "the number was not taken again"
elif kill -0 "$other" 2>/dev/null; then
  echo "alive"
else
  echo "signalled"
fi
kill -KILL "$other" 2>/dev/null || true
)SH";

TEST(RunWrapperTest, AProcessThatTookAnEndedServicesNumberIsLeftAlone) {
  const fs::path folder =
      fs::path(morvi_test::tempDir()) / ("morvi reused number " + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const auto result = morvi_test::runTool({"unshare", "--pid", "--fork", "--mount-proc", "bash",
                                           "-c", kReusedNumber, "judge", MORVI_SOURCE_DIR,
                                           folder.string()});
  fs::remove_all(folder);
  EXPECT_EQ(result.exitCode(), 0) << result.output;
  EXPECT_EQ(result.output, "alive\n");
}

}  // namespace
