// The program itself, headless, on a container holding the alarms "Car" and
// "Bike" with their settings and the PIN 583 (saved by a first launch),
// then launches in which the user adds an alarm "Boat", each on a copy of
// that container: one as it is, and one for each kind of call the app makes
// on its own files (its opens, reads, writes, listings, locks and renames)
// in which every second such call under the container is interrupted
// (EINTR), as a signal arriving in the call interrupts it; once the odd
// calls, once the even ones. An interrupted call is made again, so each of
// these launches leaves what the uninterrupted one leaves: the same files
// with the same contents (the stores' rows read by Python's sqlite3, read
// only, the property lists by plistlib, the logs line by line), and says
// the same lines, the ids each launch draws afresh, its times and its pid
// masked.
//
// Only the container's files are interrupted: the libraries of the system
// and the dispatch layer's own waits see no interrupted call. The events
// kit compresses its log through the system's compression library, which
// writes the file itself and, as its callers know, stops at the first
// interrupted write: that file's writes are let through.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"
#include "tests/support/HeadlessProgram.h"
#include "tests/support/LaunchesAtOnce.h"
#include "tests/support/TempDir.h"

namespace interrupted_calls_run_test {

namespace fs = std::filesystem;

// A headless launch takes seconds even on two busy cores under the
// sanitizers; one still going after this is held by something.
constexpr double kRunCap = 240;
// Launches running at once: each keeps about one core busy.
constexpr size_t kAtOnce = 4;

// What two launches left and said, compared: the arguments are each
// launch's container and output file, the uninterrupted one first; what
// differs is printed (nothing when they are alike). A launch is shown by
// every folder and file of its container by its path, each file by what it
// holds (a store's tables and rows, read only; a property list's values; a
// text's lines, a compressed one's once inflated; else its size), and by
// its lines, sorted (the app's queues say theirs in any order). Masked: the
// container's own path, the ids a launch draws afresh (UUIDs, 32 hex
// digits, a temporary's tail), times and other long numbers, a blob's bytes
// (a row's recorded event, which holds its ids and times), the pid in the
// lock file, and the measurement health monitor's last message, which its
// own queue records after the run's last change or not, as the run's end
// comes. Left out: the kit's line on its settings' download, which has no
// service here and fails before the run's end or not.
constexpr const char* kCompare = R"PY(
import difflib, json, os, plistlib, re, sqlite3, sys, zlib
uuid = re.compile(r'[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}')
def masker(container):
    def mask(text):
        text = uuid.sub('<uuid>', text.replace(container, '<container>'))
        text = re.sub(r'[0-9A-Fa-f]{32}', '<id>', text)
        text = re.sub(r'\.tmp\.[0-9A-Za-z]{6}', '.tmp.<x>', text)
        text = re.sub(r'\d+\.\d{3,}', '<t>', text)
        return re.sub(r'\d{5,}', '<n>', text)
    return mask
def plain(value):
    return json.dumps(value, sort_keys=True,
                      default=lambda o: '<blob>' if isinstance(o, bytes) else repr(o))
def shown(path, mask):
    data = open(path, 'rb').read()
    if os.path.basename(path) == 'morvi.lock':
        return ['a pid' if re.fullmatch(rb'\d+\n', data) else mask(repr(data))]
    if data.startswith(b'SQLite format 3\0'):
        # Read only: a store left to be rolled back (a hot journal) is not
        # rolled back here, but shown so.
        lines = []
        db = sqlite3.connect('file:' + path + '?mode=ro', uri=True)
        try:
            for (table,) in db.execute("select name from sqlite_master where type = 'table' "
                                       "order by name"):
                rows = sorted(mask(plain(list(r))) for r in db.execute('select * from "%s"' % table))
                lines += ['table %s, %d rows' % (table, len(rows))] + ['  ' + r for r in rows]
        except sqlite3.Error as e:
            lines.append('a store that cannot be read as it is: %s' % e)
        db.close()
        return lines
    if data.startswith(b'bplist00') or (data.startswith(b'<?xml') and b'<plist' in data[:200]):
        values = plistlib.loads(data)
        if '/rarivu/measurement/health_monitor' in values:
            values['/rarivu/measurement/health_monitor'] = '<last message>'
        return [mask(plain(values))]
    at = data.find(b'\x1f\x8b')
    if at >= 0:
        try:
            data = data[:at] + zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data[at:])
        except zlib.error:
            pass
    try:
        return [mask(line) for line in data.decode('utf-8').splitlines()]
    except UnicodeDecodeError:
        return ['%d bytes' % len(data)]
def launch(container, output):
    mask = masker(container)
    out = []
    for folder, dirs, files in os.walk(container):
        for d in dirs:
            out.append('folder ' + mask(os.path.relpath(os.path.join(folder, d), container)))
        for f in files:
            path = os.path.join(folder, f)
            lines = shown(path, mask)
            out.append('file %s (%d lines)' % (mask(os.path.relpath(path, container)), len(lines)) +
                       ''.join('\n  ' + line for line in lines))
    said = [mask(line) for line in open(output, errors='replace').read().splitlines()
            if 'failed to download settings' not in line]
    return '\n'.join(sorted(out)).splitlines(), ['said: ' + line for line in sorted(said)]
plain_files, plain_lines = launch(sys.argv[1], sys.argv[2])
files, lines = launch(sys.argv[3], sys.argv[4])
for before, after, what in ((plain_files, files, 'files'), (plain_lines, lines, 'lines')):
    for line in difflib.unified_diff(before, after, 'uninterrupted ' + what, 'interrupted ' + what,
                                     n=2, lineterm=''):
        print(line)
)PY";

// One kind of call interrupted, and a piece of a name whose files it spares.
struct Interrupted {
  const char* calls;
  const char* spared;
};

constexpr Interrupted kInterrupted[] = {
    {"open", ""},    {"read", ""}, {"write", ".gz.partial"},
    {"listing", ""}, {"lock", ""}, {"rename", ""},
};

TEST(InterruptedCallsRunTest,
     EveryCallInterruptedEverySecondTimeLeavesWhatAnUninterruptedLaunchLeaves) {
  morvi_test::ScopedTempDir dir("morvi interrupted calls run");
  const fs::path saved = dir.path() / "saved";
  const auto launch = [&](const std::string& name, const fs::path& container,
                          const std::string& script, std::vector<std::string> env) {
    return morvi_test::headlessLaunch(MORVI_PROGRAM, dir.path(), name, container, script,
                                      std::move(env));
  };

  // Car and Bike, saved.
  {
    const auto first =
        morvi_test::runLaunches({launch("first", saved, morvi_test::savingCarAndBike(), {})}, 1,
                                kRunCap)[0];
    ASSERT_TRUE(first.ended) << "held past its usual time:\n" << first.output;
    ASSERT_EQ(first.exitCode, 0) << first.output;
  }

  // The launch in which the user adds Boat, on a copy of that container:
  // uninterrupted (with the library loaded and armed, letting every call
  // through, as the interrupted launches have it), then each kind of call
  // interrupted, the odd ones and the even ones.
  const std::string adding = morvi_test::addingBoat();
  struct Run {
    std::string name;
    fs::path container;
    std::string counts;
  };
  std::vector<Run> runs;
  std::vector<morvi_test::Launch> launches;
  // Calls first, first + 2, first + 4, ... interrupted; none when first is 0.
  const auto add = [&](const std::string& name, const Interrupted& what, unsigned long first) {
    const fs::path container = dir.path() / name;
    fs::copy(saved, container, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    morvi_test::FailingCalls calls{container.string() + "/", what.calls, EINTR, 2};
    calls.first = first;
    if (first == 0) calls.after = ~0ul >> 1;
    calls.countFile = (dir.path() / (name + ".counts")).string();
    calls.spared = what.spared;
    runs.push_back({name, container, calls.countFile});
    launches.push_back(launch(name, container, adding, morvi_test::failingReadsEnvironment(calls)));
  };
  add("uninterrupted", {"open,read,write,listing,lock,rename", ""}, 0);
  for (const Interrupted& what : kInterrupted) {
    add(std::string(what.calls) + "-odd", what, 1);
    add(std::string(what.calls) + "-even", what, 2);
  }
  const auto ended = morvi_test::runLaunches(launches, kAtOnce, kRunCap);

  const morvi_test::EndedProgram& plain = ended[0];
  ASSERT_TRUE(plain.ended) << "held past its usual time:\n" << plain.output;
  ASSERT_EQ(plain.exitCode, 0) << plain.output;
  {
    // The uninterrupted launch saved Boat after Car and Bike.
    const auto listed = morvi_test::runPython(
        "import plistlib, sys\n"
        "print(plistlib.load(open(sys.argv[1], 'rb'))['TavrelNames'])\n",
        {(runs[0].container / "Library/Preferences/net.morvi.alarm.plist").string()});
    ASSERT_EQ(listed.output, "['Car', 'Bike', 'Boat']\n") << plain.output;
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    const Run& run = runs[i];
    const morvi_test::EndedProgram& interrupted = ended[i];
    SCOPED_TRACE(run.name);
    const morvi_test::CountedCalls counted = morvi_test::countedCalls(run.counts);
    // A launch in which nothing was interrupted shows nothing.
    EXPECT_GT(counted.failed, 0u) << counted.matched << " calls matched";
    EXPECT_TRUE(interrupted.ended) << "held past its usual time:\n" << interrupted.output;
    EXPECT_EQ(interrupted.exitCode, 0) << interrupted.output;
    const auto compared =
        morvi_test::runPython(kCompare, {runs[0].container.string(), launches[0].output.string(),
                                         run.container.string(), launches[i].output.string()});
    EXPECT_EQ(compared.exitCode(), 0) << compared.output;
    EXPECT_TRUE(compared.output.empty())
        << counted.failed << " of " << counted.matched
        << " calls interrupted; what the launch left and said differs from the uninterrupted "
           "one's:\n"
        << compared.output;
  }
}

}  // namespace interrupted_calls_run_test
