// The program itself, headless from this build: the main path script (start
// screen, list, a new alarm through the editor and its screens, selection,
// launch, countdown, armed, movement, PIN pop-up, fired, the right PIN,
// disarmed, back at the list) passes; the outside libraries' event files
// hold the named events in order (read back by python's json); every screen
// was saved as a PNG of the phone's size.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/Headless/ScriptRunner.h"
#include "tests/support/ExternalTool.h"

namespace {

namespace fs = std::filesystem;

// An independent PNG reader for the judges below: rgb(path) gives the rows
// of (r, g, b) pixels of an 8-bit RGB or RGBA picture.
constexpr const char* kPngReader = R"(
import struct, sys, zlib
def rgb(path):
    data = open(path, "rb").read()
    pos, idat = 8, b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    assert depth == 8 and ctype in (2, 6), (depth, ctype)
    bpp = 4 if ctype == 6 else 3
    raw, stride, rows, prev = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return rows
)";

class MainPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(morvi_test::tempDir()) /
           ("morvi main path " + std::to_string(::getpid()) + " " +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  morvi_test::ToolResult morvi(const std::string& script,
                               const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{MORVI_PROGRAM, "--headless",  "--script",
                                  script,        "--container", (dir_ / "data").string()};
    argv.insert(argv.end(), more.begin(), more.end());
    // The script's PNG paths are relative: run it from the test's folder.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    auto result = morvi_test::runTool(argv);
    fs::current_path(previous);
    return result;
  }

  static void writeFile(const fs::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  fs::path dir_;
};

TEST_F(MainPathTest, CreatesArmsFiresAndDisarmsAnAlarm) {
  const auto result = morvi(std::string(MORVI_TEST_FIXTURES) + "/main_path.morvi");
  ASSERT_EQ(result.exitCode(), 0) << result.output;

  // The events, in order, as each outside library wrote them.
  const char* script = R"(
import json, sys
for path in sys.argv[1:]:
    names = [json.loads(l).get("event") for l in open(path) if l.strip()]
    print(",".join(n for n in names if n))
)";
  const fs::path outside = dir_ / "data" / "Library" / "Caches" / "outside";
  const auto events = morvi_test::runPython(script, {(outside / "social-events.jsonl").string(),
                                                     (outside / "event-analytics.jsonl").string()});
  ASSERT_EQ(events.exitCode(), 0) << events.output;
  const std::string expected =
      "App Open,Opened MyAlarms,Opened Creating Alarm,Opened Timer,Opened Creating Alarm,"
      "Opened Movement,Opened Creating Alarm,Opened Action,Opened Creating Alarm,Alarm Created,"
      "Opened MyAlarms,Alarm Armed,Alarm Fired,Opened MyAlarms,Alarm Disarmed\n";
  // The store and the shared event sender are made before the event-analytics
  // tracker is started at launch, so their events ("App Open", "Alarm
  // Created") reach only the social SDK's logger.
  const std::string tracked =
      "Opened MyAlarms,Opened Creating Alarm,Opened Timer,Opened Creating Alarm,"
      "Opened Movement,Opened Creating Alarm,Opened Action,Opened Creating Alarm,"
      "Opened MyAlarms,Alarm Armed,Alarm Fired,Opened MyAlarms,Alarm Disarmed\n";
  EXPECT_EQ(events.output, expected + tracked);

  // Every named event carries a dictionary of properties, the empty one for
  // the screens' events; none is recorded without.
  const char* payloads = R"(
import json, sys
for path in sys.argv[1:]:
    for l in open(path):
        line = json.loads(l) if l.strip() else {}
        if line.get("event") and not isinstance(line.get("payload"), dict):
            print(path.rsplit("/", 1)[-1], line["event"], json.dumps(line.get("payload")))
)";
  const auto withoutDictionary = morvi_test::runPython(
      payloads,
      {(outside / "social-events.jsonl").string(), (outside / "event-analytics.jsonl").string()});
  ASSERT_EQ(withoutDictionary.exitCode(), 0) << withoutDictionary.output;
  EXPECT_EQ(withoutDictionary.output, "");

  const char* pngs = R"(
import struct, sys
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    w, h = struct.unpack(">II", data[16:24])
    print(w, h)
)";
  std::vector<std::string> files;
  for (const char* name : {"start", "list_empty", "timers", "sensitivity", "actions", "editor",
                           "list_selected", "arming", "armed", "pin", "list_after"})
    files.push_back((dir_ / (std::string(name) + ".png")).string());
  const auto sizes = morvi_test::runPython(pngs, files);
  ASSERT_EQ(sizes.exitCode(), 0) << sizes.output;
  std::string all;
  for (size_t i = 0; i < files.size(); i++) all += "750 1334\n";
  EXPECT_EQ(sizes.output, all);

  // Read at pixels (@2x) by an independent PNG reader: the editor's action
  // icons end inside the right margin (the separator's end, 345 pt), and the
  // action tiles' labels sit beside their icons, centred on them, clear of
  // the selection ring.
  const std::string layout = std::string(kPngReader) + R"(
editor, actions = rgb(sys.argv[1]), rgb(sys.argv[2])
# Editor: the action row's icons (gray on near black), rows 248-296 pt.
xs = [x for y in range(496, 592) for x, p in enumerate(editor[y]) if min(p) > 60 and x > 400]
print("editor icons end", max(xs) / 2 if xs else None)
# Actions: the third tile (rows 416-568 pt). Orange icon pixels left of
# 140 pt, the ring right of 280 pt; the label is light gray in between.
def orange(p): return p[0] > 200 and 120 < p[1] < 200 and p[2] < 90
def gray(p): return min(p) > 150 and max(p) - min(p) < 30
icon = [(x, y) for y in range(832, 1136) for x in range(0, 280) if orange(actions[y][x])]
ring = [x for y in range(832, 1136) for x in range(560, 750) if orange(actions[y][x])]
label = [(x, y) for y in range(832, 1136) for x in range(280, 560) if gray(actions[y][x])]
icy = (min(y for _, y in icon) + max(y for _, y in icon)) / 4
lcy = (min(y for _, y in label) + max(y for _, y in label)) / 4
print("label centre off icon centre", abs(lcy - icy) <= 4)
print("label clear of icon", min(x for x, _ in label) / 2 - max(x for x, _ in icon) / 2 >= 12)
print("label clear of ring", min(ring) / 2 - max(x for x, _ in label) / 2 >= 12)
)";
  const auto judged = morvi_test::runPython(
      layout, {(dir_ / "editor.png").string(), (dir_ / "actions.png").string()});
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  std::istringstream lines(judged.output);
  std::string iconsEnd;
  std::getline(lines, iconsEnd);
  ASSERT_EQ(iconsEnd.rfind("editor icons end ", 0), 0u) << judged.output;
  EXPECT_LE(std::stod(iconsEnd.substr(17)), 345.0) << judged.output;
  std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest,
            "label centre off icon centre True\nlabel clear of icon True\n"
            "label clear of ring True\n");

  // The editor's three PIN wheels: the selected digit is centred in its
  // disc, the digits above and below it show alike (cut alike), and nothing
  // is drawn across the ring (every point of the ring keeps its grey).
  const std::string wheels = std::string(kPngReader) + R"(
import math
editor = rgb(sys.argv[1])
def white(p): return min(p) > 200
def ringish(p): return 45 < p[0] < 110 and max(p) - min(p) < 12
for cx in (185, 375, 565):
    column = [y for y in range(840, 1120) if ringish(editor[y][cx])]
    top, bottom = min(column), max(column)
    cy, r = (top + bottom) / 2, (bottom - top) / 2
    ring = [max(editor[round(cy + (r - 1) * math.sin(math.radians(a)))]
                      [round(cx + (r - 1) * math.cos(math.radians(a)))]) for a in range(0, 360, 2)]
    rows = [y for y in range(top, bottom + 1) if any(white(editor[y][x]) for x in range(cx - 80, cx + 80))]
    runs = []
    for y in rows:
        if runs and y <= runs[-1][1] + 1: runs[-1][1] = y
        else: runs.append([y, y])
    above, middle, below = runs if len(runs) == 3 else (None, None, None)
    print(cx // 2, "digits", len(runs),
          "centred", middle is not None and abs((middle[0] + middle[1]) / 2 - cy) <= 2,
          "alike", above is not None and abs((above[1] - above[0]) - (below[1] - below[0])) <= 3,
          "ring clear", max(ring) <= 110, max(ring))
)";
  const auto judgedWheels = morvi_test::runPython(wheels, {(dir_ / "editor.png").string()});
  ASSERT_EQ(judgedWheels.exitCode(), 0) << judgedWheels.output;
  EXPECT_EQ(judgedWheels.output.find("False"), std::string::npos) << judgedWheels.output;
  EXPECT_EQ(judgedWheels.output.find("digits 3 centred True alike True ring clear True"),
            judgedWheels.output.find("digits"))
      << judgedWheels.output;
}

// The run command's database: the loopback server over TLS, reached through
// the hosts override, publishes the announcement once the app watches; the
// about screen shows its text and its picture (both from the server), and
// tapping the card opens its link.
TEST_F(MainPathTest, ShowsTheAnnouncementOfTheLoopbackDatabase) {
  const std::vector<std::string> argv{std::string(MORVI_SCRIPTS_DIR) + "/with-database",
                                      MORVI_DATABASE_SERVER_PROGRAM,
                                      MORVI_PROGRAM,
                                      "--headless",
                                      "--script",
                                      std::string(MORVI_TEST_FIXTURES) + "/announcement.morvi",
                                      "--container",
                                      (dir_ / "data").string()};
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  const auto result = morvi_test::runTool(argv);
  fs::current_path(previous);
  ASSERT_EQ(result.exitCode(), 0) << result.output;
  EXPECT_NE(result.output.find("the app opens https://morvi-local.morvi.test:"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("/tips.txt"), std::string::npos) << result.output;
  ASSERT_TRUE(fs::exists(dir_ / "about_announcement.png"));

  // The card at pixels: the orange icon inside the screen's margin (15 pt),
  // the text right of it and inside the card (to 340 pt), on lines wider
  // than the 92 pt of a card split in equal halves, and whole: no line ends
  // in an ellipsis (three dots in a row).
  const std::string card = std::string(kPngReader) + R"(
about = rgb(sys.argv[1])
def orange(p): return p[0] > 200 and 120 < p[1] < 200 and p[2] < 90
def text(p): return 80 < p[0] < 130 and max(p) - min(p) < 12
icon = [(x, y) for y in range(len(about)) for x in range(0, 300) if orange(about[y][x])]
# The shield is the lowest orange thing at the left: the card's rows.
iy = max(y for _, y in icon)
icon = [(x, y) for x, y in icon if iy - 120 <= y]
top, bottom = min(y for _, y in icon) - 20, max(y for _, y in icon) + 20
ink = [(x, y) for y in range(top, bottom) for x in range(0, 750) if text(about[y][x])]
print("icon inside margin", min(x for x, _ in icon) / 2 >= 15)
print("text right of icon", min(x for x, _ in ink) > max(x for x, _ in icon))
print("text inside card", max(x for x, _ in ink) / 2 <= 340)
rows = sorted({y for _, y in ink})
lines = []
for y in rows:
    if lines and y <= lines[-1][1] + 3: lines[-1][1] = y
    else: lines.append([y, y])
widest, dotted = 0, False
for a, b in lines:
    xs = sorted({x for x, y in ink if a <= y <= b})
    widest = max(widest, (xs[-1] - xs[0]) / 2)
    clusters = []
    for x in xs:
        if clusters and x <= clusters[-1][1] + 1: clusters[-1][1] = x
        else: clusters.append([x, x])
    dotted = dotted or (len(clusters) >= 3 and all(c[1] - c[0] <= 4 for c in clusters[-3:]))
print("lines wider than a half card", widest > 100)
print("no ellipsis", not dotted)
)";
  const auto judged = morvi_test::runPython(card, {(dir_ / "about_announcement.png").string()});
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  EXPECT_EQ(judged.output,
            "icon inside margin True\ntext right of icon True\ntext inside card True\n"
            "lines wider than a half card True\nno ellipsis True\n");
}

// The rating alert at pixels: the stars sit below the title and close above
// the buttons (the band between them is no wider than the alert's own
// margins), not above a wide empty band.
TEST_F(MainPathTest, TheRatingAlertsStarsSitJustAboveItsButtons) {
  const fs::path script = dir_ / "rating.morvi";
  writeFile(script,
            "wait 1\ntap info\nexpect title About\nswipe verticalStackView up 300\n"
            "tap \"Do you like Morvi?\" at 300 30\nexpect title \"How do you like it?\"\n"
            "png rating.png\n");
  const auto result = morvi(script.string());
  ASSERT_EQ(result.exitCode(), 0) << result.output;
  const std::string alert = std::string(kPngReader) + R"(
shot = rgb(sys.argv[1])
def box(p): return all(abs(c - 247) <= 3 for c in p)
rows = [y for y in range(len(shot)) if box(shot[y][125]) and box(shot[y][625])]
top, bottom = min(rows), max(rows)
# The line above the buttons: one grey across the box.
line = min(y for y in range(top, bottom)
           if all(185 <= shot[y][x][0] <= 215 for x in range(175, 575, 10)))
marked = [y for y in range(top, line) if any(max(shot[y][x]) < 200 for x in range(145, 605))]
groups = []
for y in marked:
    if groups and y <= groups[-1][1] + 2: groups[-1][1] = y
    else: groups.append([y, y])
title, stars = groups[0], groups[-1]
print("title and stars", len(groups) == 2)
print("stars below the title", (stars[0] - title[1]) / 2 >= 8)
print("band above the buttons", 8 <= (line - stars[1]) / 2 <= 28, (line - stars[1]) / 2)
)";
  const auto judged = morvi_test::runPython(alert, {(dir_ / "rating.png").string()});
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  EXPECT_EQ(judged.output.rfind("title and stars True\nstars below the title True\n"
                                "band above the buttons True",
                                0),
            0u)
      << judged.output;
}

// The names the README gives scripts, screen by screen, all reach their
// views; the about screen's rating row answers a tap at its right end only.
TEST_F(MainPathTest, TheReadmesScreenNamesReachTheirViews) {
  const auto result = morvi(std::string(MORVI_TEST_FIXTURES) + "/screen_names.morvi");
  EXPECT_EQ(result.exitCode(), 0) << result.output;
}

TEST_F(MainPathTest, AFailedExpectationNamesItsLineAndExitsOne) {
  const fs::path script = dir_ / "wrong title.morvi";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("wait 1\n# the list is not the settings screen\nexpect title About\n", f);
    std::fclose(f);
  }
  const auto result = morvi(script.string());
  EXPECT_EQ(result.exitCode(), 1);
  EXPECT_NE(result.output.find("line 3: the title is \"My Alarms\", not \"About\""),
            std::string::npos)
      << result.output;
}

// Start-up mistakes: one line saying what is wrong and a non-zero exit
// before any screen opens (the script, which would save a picture, never
// runs).
TEST_F(MainPathTest, BadStartUpsSayWhyBeforeAnyScreen) {
  const fs::path script = dir_ / "picture.morvi";
  writeFile(script, "png shown.png\n");
  const fs::path plainLibrary = dir_ / "plain library";
  fs::create_directories(plainLibrary);
  writeFile(plainLibrary / "Library", "not a folder");
  const fs::path emptyBundle = dir_ / "no bundle";
  fs::create_directories(emptyBundle);
  const fs::path noHeader = dir_ / "no header.csv";
  writeFile(noHeader, "0,0,0,-1\n0.5,0.3,0,-1\n");
  const fs::path badRow = dir_ / "bad row.csv";
  writeFile(badRow, "time,ax,ay,az\n0,0,0,-1\n0.5,abc,0,-1\n");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  };
  const std::string headless[] = {MORVI_PROGRAM, "--headless", "--script", script.string()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv(std::begin(headless), std::end(headless));
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  const std::string data = (dir_ / "data").string();
  for (const Case& c : {
           Case{with({"--container", plainLibrary.string()}), 1,
                "morvi: cannot keep the app's data in " + plainLibrary.string() + ": Library: "},
           Case{with({"--container", data, "--resources", emptyBundle.string()}), 1,
                "morvi: no app bundle at " + emptyBundle.string() + " (see --resources)\n"},
           Case{with({"--container", ""}), 2,
                "morvi: --container needs a value, not an empty one\n"},
           Case{with({"--container", data, "--zoom", "big"}), 2,
                "morvi: --zoom needs a number above 0, not big\n"},
           Case{with({"--container", data, "--motion", noHeader.string()}), 1,
                "morvi: cannot read the motion file " + noHeader.string() +
                    ": line 1: no header line (time,ax,ay,az) before the first row\n"},
           Case{with({"--container", data, "--motion", badRow.string()}), 1,
                "morvi: cannot read the motion file " + badRow.string() +
                    ": line 3: not a number: \"abc\"\n"},
           Case{{MORVI_PROGRAM, "--headless", "--script", dir_.string(), "--container", data},
                1,
                dir_.string() + ": is a folder, not a script\n"},
       }) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    const auto result = morvi_test::runTool(c.args);
    fs::current_path(previous);
    EXPECT_EQ(result.exitCode(), c.exitCode) << c.args.back() << "\n" << result.output;
    EXPECT_EQ(result.output.rfind(c.said, 0), 0u) << result.output;
    EXPECT_FALSE(fs::exists(dir_ / "shown.png")) << c.args.back();
  }
}

// A script's motion file says what is wrong with it, with its line.
TEST_F(MainPathTest, AScriptsMotionFileSaysWhatIsWrong) {
  const fs::path csv = dir_ / "motion.csv";
  writeFile(csv, "time,ax,ay,az\n0,0,0,-1\n0.5,0,0\n");
  const fs::path script = dir_ / "motion.morvi";
  writeFile(script, "wait 1\nmotion-file \"" + csv.string() + "\"\n");
  const auto result = morvi(script.string());
  EXPECT_EQ(result.exitCode(), 1);
  EXPECT_NE(result.output.find("line 2: cannot read the motion file " + csv.string() +
                               ": line 3: expected 4 values"),
            std::string::npos)
      << result.output;
}

// The run command's help needs no build: on a build folder that does not
// exist it prints the program's options and its own, and builds nothing.
TEST_F(MainPathTest, RunHelpPrintsWithoutABuild) {
  const fs::path build = dir_ / "no build yet";
  const auto help = morvi_test::runTool({"/usr/bin/env", "MORVI_RUN_BUILD_DIR=" + build.string(),
                                         std::string(MORVI_SCRIPTS_DIR) + "/run", "--help"});
  EXPECT_EQ(help.exitCode(), 0) << help.output;
  EXPECT_EQ(help.output.rfind("usage: scripts/run [ARG...]\n", 0), 0u) << help.output;
  EXPECT_NE(help.output.find("MORVI_JOBS"), std::string::npos);
  const auto own = morvi_test::runTool({MORVI_PROGRAM, "--help"});
  EXPECT_NE(help.output.find(own.output), std::string::npos) << "the program's own help, whole";
  EXPECT_FALSE(fs::exists(build));
}

TEST_F(MainPathTest, BadCommandLinesAreRefused) {
  EXPECT_EQ(morvi_test::runTool({MORVI_PROGRAM, "--headless"}).exitCode(), 2);
  EXPECT_EQ(morvi_test::runTool({MORVI_PROGRAM, "--bogus"}).exitCode(), 2);
  const auto help = morvi_test::runTool({MORVI_PROGRAM, "--help"});
  EXPECT_EQ(help.exitCode(), 0);
  EXPECT_NE(help.output.find("--container DIR"), std::string::npos);
  EXPECT_EQ(morvi(dir_.string() + "/missing.morvi").exitCode(), 1);
}

}  // namespace
