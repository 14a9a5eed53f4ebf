// How the program `morvi` ends, tried as a user ends it, by python3 (pty,
// signals, and libX11 through ctypes against a private Xvfb server):
//  - Ctrl-C through its terminal, or SIGTERM, during a headless script:
//    status 130 or 143 within the way out's bounded time, also when it was
//    started with the signal ignored (as a non-interactive shell starts
//    background jobs);
//  - the window (a real X server): SIGINT gives 130; closing the window
//    ends it with 0 after the app heard it will terminate (the event kit
//    logged "app_terminated");
//  - no usable display: one line saying so, status 1, also without a
//    session's runtime folder (XDG_RUNTIME_DIR).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ExternalTool.h"

namespace {

namespace fs = std::filesystem;

// One case per run: argv is the program, a folder of the test's own, and
// the case's name. Prints "exit N after S" (N negative for a signal), or
// what went wrong.
const char* kJudge = R"PY(
import ctypes, os, pty, select, shutil, signal, subprocess, sys, tempfile, time

morvi, folder, case = sys.argv[1], sys.argv[2], sys.argv[3]
container = os.path.join(folder, "data")
START_CAP = 240  # seconds: starting under the sanitizers on a loaded machine
END_CAP = 60     # seconds: the way out itself is bounded far below this
# Leak checking, in a sanitizer build, runs once the way out has ended, with
# a bound of its own (a minute); on a loaded machine it takes tens of
# seconds. A window program is judged by when its way out ended (its exit
# trace), and only waited for this much longer.
LEAK_CHECK_CAP = 90

def drain(fd, out, done, cap):
    end = time.monotonic() + cap
    while not done(out) and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if not ready:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        out += data
    return out

def wait_exit(pid, fd, since, again=None, cap=END_CAP):
    end = since + cap
    next_again = since + 2
    while time.monotonic() < end:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got:
            return os.waitstatus_to_exitcode(status), time.monotonic() - since
        if again and time.monotonic() >= next_again:
            again()
            next_again = time.monotonic() + 2
        if fd is not None:
            drain(fd, b"", lambda b: False, 0.05)
        else:
            time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None, None

def report(code, seconds, output=b"", cap=END_CAP):
    if code is None:
        print("still running after %d s" % cap)
    else:
        print("exit %d after %.2f" % (code, seconds))
    sys.stdout.flush()
    sys.stderr.write(output.decode("utf-8", "replace")[-3000:])

def headless(how, ignored):
    script = os.path.join(folder, "pause.morvi")
    with open(script, "w") as f:
        f.write("dump\npause 600\n")
    pid, fd = pty.fork()
    if pid == 0:
        if ignored:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        os.execv(morvi, [morvi, "--headless", "--script", script, "--container", container])
    out = drain(fd, b"", lambda b: b"UIWindow" in b, START_CAP)
    if b"UIWindow" not in out:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("the script never ran")
        sys.stderr.write(out.decode("utf-8", "replace"))
        return
    since = time.monotonic()
    if how == "ctrl-c":
        os.write(fd, b"\x03")  # the terminal sends SIGINT to its foreground job
    else:
        os.kill(pid, signal.SIGTERM)
    code, seconds = wait_exit(pid, fd, since)
    report(code, seconds, out)

class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]

X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ignore_x_error = X_ERROR_HANDLER(lambda display, event: 0)

def x11():
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    # A window may go between listing it and asking for its name (the
    # program makes and drops windows while it starts): such an error only
    # means "not this one", not the end of the judge.
    x.XSetErrorHandler.argtypes = [X_ERROR_HANDLER]
    x.XSetErrorHandler(ignore_x_error)
    return x

def find_window(x, display, name):
    def walk(w):
        text = ctypes.c_char_p()
        if x.XFetchName(display, w, ctypes.byref(text)) and text.value == name:
            return w
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x.XQueryTree(display, w, ctypes.byref(root), ctypes.byref(parent),
                            ctypes.byref(children), ctypes.byref(count)):
            return None
        found = None
        for i in range(count.value):
            found = found or walk(children[i])
        if children:
            x.XFree(children)
        return found
    return walk(x.XDefaultRootWindow(display))

def window(how):
    r, w = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x1400x24",
                               "-nolisten", "tcp"], pass_fds=[w], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    os.close(w)
    number = drain(r, b"", lambda b: b"\n" in b, START_CAP).strip()
    os.close(r)
    try:
        if not number:
            print("Xvfb did not start")
            return
        name = ":" + number.decode()
        env = dict(os.environ, DISPLAY=name, SDL_AUDIODRIVER="dummy", MORVI_EXIT_TRACE="1")
        env.pop("SDL_VIDEODRIVER", None)
        env.pop("WAYLAND_DISPLAY", None)
        x = x11()
        display = x.XOpenDisplay(name.encode())
        if not display:
            print("cannot reach the X server")
            return
        log = open(os.path.join(folder, "morvi.log"), "wb")
        app = subprocess.Popen([morvi, "--container", container], env=env,
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        end = time.monotonic() + START_CAP
        found = None
        while found is None and time.monotonic() < end and app.poll() is None:
            found = find_window(x, display, b"morvi")
            if found is None:
                time.sleep(0.05)
        if found is None:
            app.kill()
            app.wait()
            print("no window appeared")
            sys.stderr.write(open(os.path.join(folder, "morvi.log"), errors="replace").read())
            return
        def close(window):
            # What a window manager sends when the user closes the window.
            event = XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
            x.XFlush(display)
        def close_again():
            # While it starts, the program may drop the window first found
            # and make its own anew: the close then went to a window that is
            # gone, and a user would click the new one's close again.
            window = find_window(x, display, b"morvi")
            if window is not None:
                close(window)
        since = time.monotonic()
        cap = END_CAP + LEAK_CHECK_CAP
        if how == "sigint":
            app.send_signal(signal.SIGINT)
            code, seconds = wait_exit(app.pid, None, since, cap=cap)
        else:
            close(found)
            code, seconds = wait_exit(app.pid, None, since, close_again, cap=cap)
        x.XCloseDisplay(display)
        said = open(os.path.join(folder, "morvi.log"), "rb").read()
        # The seconds until the way out ended ("exit: ends at <seconds of
        # CLOCK_MONOTONIC>", the clock of time.monotonic()); the leak check
        # that follows is not the program's ending.
        ended = [line for line in said.splitlines() if line.startswith(b"exit: ends at ")]
        if code is not None and ended:
            seconds = float(ended[-1].split()[3]) - since
        report(code, seconds, said, cap)
        if how == "close":
            # The event kit's logs under the data folder.
            heard = False
            for top, _, files in os.walk(container):
                for f in files:
                    if f.endswith(".log") and os.sep + "events" in top:
                        if b"app_terminated" in open(os.path.join(top, f), "rb").read():
                            heard = True
            print("app_terminated logged" if heard else "app_terminated not logged")
    finally:
        server.terminate()
        server.wait()

def no_display(how):
    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    for key in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"):
        env.pop(key, None)
    # A session's own runtime folder, as a login gives one, or none (as in
    # a container or a cron job, where the display libraries would complain
    # of it on their own). Its name is kept short: a socket path inside it
    # must fit in 108 bytes.
    how, _, runtime_kind = how.partition(",")
    env.pop("XDG_RUNTIME_DIR", None)
    runtime = tempfile.mkdtemp(prefix="rt", dir=os.environ.get("TMPDIR") or "/tmp")
    os.chmod(runtime, 0o700)
    if runtime_kind != "no-runtime-folder":
        env["XDG_RUNTIME_DIR"] = runtime
    if how == "unanswered":
        number = 4000 + os.getpid() % 1000
        while os.path.exists("/tmp/.X11-unix/X%d" % number):
            number += 1
        env["DISPLAY"] = ":%d" % number
    since = time.monotonic()
    done = subprocess.run([morvi, "--container", container], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=START_CAP)
    shutil.rmtree(runtime, ignore_errors=True)
    report(done.returncode, time.monotonic() - since)
    sys.stdout.write(done.stdout.decode("utf-8", "replace"))

kind, _, how = case.partition(":")
if kind == "headless":
    headless(how.split(",")[0], how.endswith(",ignored"))
elif kind == "window":
    window(how)
else:
    no_display(how)
)PY";

// Each test names a case to judge(), which runs the Python script in a new process; that script
// starts the program, ends it or lets it fail, and prints what it saw. The tests then read the
// text with parseExit() and check status, time and any further lines. The Python text and these
// tests share a contract: the case names, the "exit N after S" line, the folder name "data" and
// the "app_terminated logged" line must change on both sides together.
class ProgramEndTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before each test body, on a new fixture object, so every TEST_F begins
  // with an empty folder. The cases inside one test share that folder, and a test that needs a
  // fresh start between cases has to clear "data" itself.
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test's name keeps
    // the tests of one process apart. The name holds spaces, so the program also gets container
    // and script paths with spaces in them; they travel as single argv entries, never through a
    // shell.
    dir_ = fs::path(morvi_test::tempDir()) /
           ("morvi program end " + std::to_string(::getpid()) + " " +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have been killed before its TearDown and left its
    // folder behind. Removing a path that does not exist is no error, so the usual first run
    // passes through here too.
    fs::remove_all(dir_);
    // The judge opens pause.morvi and morvi.log directly in this folder without creating it, so it
    // must exist before the first judge() call.
    fs::create_directories(dir_);
  }
  // This also runs when an ASSERT has left the test body early, so a failed test keeps no files:
  // what is needed to understand a failure has to be in the assertion messages, which is why they
  // print the judge's output.
  void TearDown() override { fs::remove_all(dir_); }

  // The judge's answer for one case: standard output and error together.
  morvi_test::ToolResult judge(const std::string& name) {
    // The three arguments become sys.argv[1] to [3] in the script: program, folder, case. The
    // script splits the case at its first colon, so "headless:term,ignored" calls headless() with
    // how "term" and ignored true. A kind other than "headless" or "window" falls through to
    // no_display(), so a misspelt kind is not reported as such.
    return morvi_test::runPython(kJudge, {MORVI_PROGRAM, dir_.string(), name});
  }

  // The status and seconds from the judge's "exit N after S" line.
  static bool parseExit(const std::string& output, int* code, double* seconds) {
    // The first match counts. The judge flushes its own line before it passes on the program's
    // output, so its line comes ahead of that text. The exit trace in a window's log, "exit: ends
    // at ...", cannot match, as a colon follows "exit" there and not a space.
    const auto at = output.find("exit ");
    // "exit 130 after 0.42" fills in 130 and 0.42 and gives true; "exit -9 after 1.00" parses as
    // well, with -9 for a signal. "still running after 60 s" or "no window appeared" has no such
    // line and gives false. After false the two values may be unset or only half written, so
    // callers assert on the result before using them.
    return at != std::string::npos &&
           std::sscanf(output.c_str() + at, "exit %d after %lf", code, seconds) == 2;
  }

  // The judge puts the program's container in "data" below this folder; the tests remove it by
  // that same name.
  fs::path dir_;
};

// The way out is bounded at a few seconds; the cap only says it did not
// hang (a loaded machine may take far longer than the idle 2 s: a window
// found early belongs to a program still starting under the sanitizers).
// Below the judge's own 60 s. For the window the seconds run until its way
// out ended: the leak check a sanitizer build runs after it has a bound of
// its own, and on two loaded cores takes as long as the rest together.
constexpr double kEndCap = 50;

// Both statuses are 128 plus the signal's number: SIGINT is 2, giving 130, and SIGTERM is 15,
// giving 143. The program has to exit with them itself: if the signal's default action killed it,
// the judge would report -2 or -15.
TEST_F(ProgramEndTest, CtrlCAndSigtermEndAHeadlessRunWithTheirStatus) {
  // The name is handed to the judge as it stands, and the status is what the program must exit
  // with.
  struct Case {
    const char* name;
    int status;
  };
  // An ignored signal stays ignored across exec, so in the ",ignored" cases the program starts
  // deaf to it and must install its own handling regardless. If it did not, the script's "pause
  // 600" would outlast the judge's 60 s and no exit line would come.
  for (const Case& c : {Case{"headless:ctrl-c", 130}, Case{"headless:ctrl-c,ignored", 130},
                        Case{"headless:term", 143}, Case{"headless:term,ignored", 143}}) {
    // Each case starts without the data of the one before, which was cut off in the middle of its
    // script.
    fs::remove_all(dir_ / "data");
    const auto result = judge(c.name);
    int code = 0;
    double seconds = 0;
    // A failure here ends the whole test, so the remaining cases do not run; the EXPECTs below let
    // the loop go on.
    ASSERT_TRUE(parseExit(result.output, &code, &seconds)) << c.name << "\n" << result.output;
    EXPECT_EQ(code, c.status) << c.name << "\n" << result.output;
    // The clock starts just before the signal is sent, so start-up does not count. A run that ends
    // after 55 s still gets an exit line and fails here; one that passes 60 s is killed by the
    // judge and fails at the ASSERT above.
    EXPECT_LT(seconds, kEndCap) << c.name;
  }
}

// Both cases need Xvfb and libX11; without them the judge gives no exit line and the test fails
// rather than being skipped.
TEST_F(ProgramEndTest, TheWindowEndsOnSigintAndWhenClosedAfterTheAppHearsIt) {
  {
    const auto result = judge("window:sigint");
    int code = 0;
    double seconds = 0;
    ASSERT_TRUE(parseExit(result.output, &code, &seconds)) << result.output;
    EXPECT_EQ(code, 130) << result.output;
    // The judge waits up to 60 + 90 = 150 s for the process but reports the time of the last exit
    // trace line, if there is one. A way out that ends after 4 s, followed by a leak check of 80
    // s, therefore counts as 4.
    EXPECT_LT(seconds, kEndCap);
  }
  // The judge searches every events log below "data" for app_terminated. A log left by the SIGINT
  // run could answer for the close run, so the folder must go first.
  fs::remove_all(dir_ / "data");
  {
    // The judge repeats the close request about every 2 s until the program ends, and the seconds
    // count from the first request.
    const auto result = judge("window:close");
    int code = 0;
    double seconds = 0;
    ASSERT_TRUE(parseExit(result.output, &code, &seconds)) << result.output;
    EXPECT_EQ(code, 0) << result.output;
    EXPECT_LT(seconds, kEndCap);
    // When the event is missing the judge prints "app_terminated not logged", which does not
    // contain the text searched for here.
    EXPECT_NE(result.output.find("app_terminated logged"), std::string::npos) << result.output;
  }
}

TEST_F(ProgramEndTest, WithoutADisplayTheWindowSaysSoInOneLineAndExitsOne) {
  // "unset" runs without DISPLAY, "unanswered" with a display number that has no socket. The
  // suffix takes away XDG_RUNTIME_DIR, where display libraries might add a complaint of their own
  // to the output.
  for (const char* how : {"unset", "unanswered", "unset,no-runtime-folder",
                          "unanswered,no-runtime-folder"}) {
    const auto result = judge(std::string("no-display:") + how);
    int code = 0;
    double seconds = 0;
    ASSERT_TRUE(parseExit(result.output, &code, &seconds)) << how << "\n" << result.output;
    // The seconds are not checked here, since they cover the whole run with its start-up; the
    // judge's 240 s timeout is the bound.
    EXPECT_EQ(code, 1) << how << "\n" << result.output;
    // The program's whole output is that one line.
    const std::string printed = result.output.substr(result.output.find('\n') + 1);
    // The text after the judge's first line is the program's standard output and error merged, so
    // a library's warning line would raise the count to 2 and fail.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << how << "\n" << printed;
    // With a start position of 0, rfind tries only the beginning of the text, so this is a "starts
    // with" check.
    EXPECT_EQ(printed.rfind("morvi: no display for the simulator window (", 0), 0u) << printed;
    // The reason between the parentheses is left open, as it may differ between the cases. The
    // newline belongs to the searched text, so nothing may follow FILE on that line.
    EXPECT_NE(printed.find("); run it headless instead: morvi --headless --script FILE\n"),
              std::string::npos)
        << printed;
  }
}

}  // namespace
