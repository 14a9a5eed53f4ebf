// The measurement store that stops taking writes in the middle of a run, on
// the virtual clock and against the loopback measurement service: its disk
// full (a small tmpfs filled), its quota reached (a btrfs quota group at
// its limit) or the store swapped for a link to a file that is not its own
// (and a read-only mount put over its folder's path, which the store,
// holding its folder, never writes through, so it stops nothing). The
// events that meet it are kept and the store is tried again; given its room
// back (within an end's wait) every event is stored and uploaded once, and
// an end that comes first says in one line how many are lost, with the file
// and the reason. Mounting needs root: a machine that cannot mount skips.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/ProcessActivities.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"
#include "tests/measurement/engine/UploadHarness.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace stopped_store_test {
namespace {

namespace fs = std::filesystem;
using engine_test::EngineHarness;
using engine_test::UploadHarness;

enum class Stop { kReadOnly, kFull, kQuota, kLink };

struct StopCase {
  const char* name;
  Stop stop;
  // The store gets its room back while the run's end waits for it.
  bool roomBack;
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

// How the store's folder stops taking writes, and takes them again.
class StoppedStore {
 public:
  StoppedStore(Stop stop, fs::path store, fs::path scratch)
      : stop_(stop), store_(std::move(store)), scratch_(std::move(scratch)) {}
  ~StoppedStore() {
    if (bound_) unmount(store_.parent_path());
    disk_.reset();
  }
  StoppedStore(const StoppedStore&) = delete;
  StoppedStore& operator=(const StoppedStore&) = delete;

  // Before the engine starts: the store's folder on its small disk.
  bool prepare(std::string* why) {
    const fs::path folder = store_.parent_path();
    if (stop_ == Stop::kFull) {
      disk_ = std::make_unique<morvi_test::SmallDisk>(folder, 2u << 20);
      if (!disk_->mounted()) *why = disk_->why();
      return disk_->mounted();
    }
    if (stop_ == Stop::kQuota) {
      disk_ = std::make_unique<morvi_test::SmallDisk>(scratch_ / "btrfs", 32u << 20,
                                                      morvi_test::SmallDisk::Kind::kBtrfs);
      if (!disk_->mounted()) {
        *why = disk_->why();
        return false;
      }
      subvolume_ = disk_->makeSubvolume("store", why);
      if (subvolume_.empty()) return false;
      return bind(subvolume_, folder, 0, why);
    }
    return true;
  }

  // After some events: the store takes no more writes. The reason its
  // lines give, in part.
  bool stop(std::string* why, std::string* reason) {
    const fs::path folder = store_.parent_path();
    switch (stop_) {
      case Stop::kReadOnly:
        *reason = "Read-only file system: " + folder.string();
        return bind(folder, folder, MS_RDONLY, why);
      case Stop::kFull:
        disk_->fill();
        *reason = "No space left on device";
        return true;
      case Stop::kQuota:
        *reason = "Disk quota exceeded";
        return disk_->limitQuota(subvolume_, 0, why);
      case Stop::kLink: {
        // The store moved away; in its place a link to a copy of it.
        std::error_code ec;
        fs::rename(store_, scratch_ / "moved.sql", ec);
        if (!ec) fs::copy_file(scratch_ / "moved.sql", scratch_ / "other.sql", ec);
        if (!ec) fs::create_symlink(scratch_ / "other.sql", store_, ec);
        if (ec) *why = "swap the store for a link: " + ec.message();
        *reason = "a symbolic link";
        return !ec;
      }
    }
    return false;
  }

  // The room is back: the store takes writes again.
  bool giveBack(std::string* why) {
    switch (stop_) {
      case Stop::kReadOnly:
        bound_ = false;
        return unmount(store_.parent_path(), why);
      case Stop::kFull:
        disk_->makeRoom();
        return true;
      case Stop::kQuota:
        // The group raised by more than the disk holds (its limit set
        // through the disk's top: a limit set through the subvolume's own
        // path is charged to the group, which refuses it).
        return disk_->limitQuota(subvolume_, 1u << 30, why);
      case Stop::kLink: {
        std::error_code ec;
        fs::remove(store_, ec);
        if (!ec) fs::rename(scratch_ / "moved.sql", store_, ec);
        if (ec) *why = "put the store back: " + ec.message();
        return !ec;
      }
    }
    return false;
  }

 private:
  // Mounts `from` over `to` (bound), read-only when `flags` says so.
  bool bind(const fs::path& from, const fs::path& to, unsigned long flags, std::string* why) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *why = "bind " + from.string() + " over " + to.string() + ": " + std::strerror(errno);
      return false;
    }
    bound_ = true;
    if (flags != 0 &&
        ::mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0) {
      *why = "remount " + to.string() + " read-only: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  static bool unmount(const fs::path& folder, std::string* why = nullptr) {
    // The store's open file may keep the mount busy: it goes once released.
    if (::umount2(folder.c_str(), 0) == 0 || ::umount2(folder.c_str(), MNT_DETACH) == 0) {
      return true;
    }
    if (why) *why = "unmount " + folder.string() + ": " + std::strerror(errno);
    return false;
  }

  Stop stop_;
  fs::path store_;
  fs::path scratch_;
  std::unique_ptr<morvi_test::SmallDisk> disk_;
  fs::path subvolume_;
  bool bound_ = false;
};

// Every uploaded event's name, each with how often it came.
std::map<std::string, int> uploadedCounts(services::MeasurementService& service) {
  std::map<std::string, int> counts;
  for (const auto& batch : service.batches()) {
    for (const auto* bundle : batch.messages("bundles")) {
      for (const auto* event : bundle->messages("events")) ++counts[event->stringValue("name")];
    }
  }
  return counts;
}

// The lines of `text` that begin with `start`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind(start, 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

struct EndWaitGuard {
  EndWaitGuard() { os::ProcessActivities::beginEndWait(); }
  ~EndWaitGuard() { os::ProcessActivities::endEndWait(); }
};

class StoppedStoreTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedStoreTest, NoEventIsLostWithoutALine) {
  const StopCase& c = GetParam();
  UploadHarness h;
  morvi_test::ScopedTempDir dir("store stops");
  const std::string path = EngineHarness::databasePath();
  fs::create_directories(fs::path(path).parent_path());
  StoppedStore store(c.stop, path, dir.path());
  std::string why;
  if (!store.prepare(&why)) GTEST_SKIP() << "this machine cannot stop the store: " << why;
  auto engine = h.start();
  ASSERT_TRUE(engine);

  // Five events go into the store; then it stops taking writes, and ten
  // more come, one a second, while the upload (due 15 s after the first
  // event) falls due.
  for (int i = 1; i <= 5; ++i) APMAnalytics::logEventWithName("before_" + std::to_string(i), {});
  h.time().runUntilIdle();
  ASSERT_EQ(EngineHarness::query("SELECT count(*) FROM raw_events WHERE name LIKE 'before_%'"),
            std::vector<std::string>{"5"});
  std::optional<morvi_test::StderrCapture> console;
  console.emplace(dir.path() / "stderr");
  std::string reason;
  if (!store.stop(&why, &reason)) GTEST_SKIP() << "this machine cannot stop the store: " << why;
  for (int i = 1; i <= 10; ++i) {
    APMAnalytics::logEventWithName("during_" + std::to_string(i), {});
    h.advanceAndSettle(1);
  }
  h.advanceAndSettle(10);
  const std::string said = "measurement: the event store " + path + " cannot be used now (";
  // The store holds its folder from its open: a read-only mount put over
  // the folder's path afterwards is not the folder it writes in, and it goes
  // on storing every event there, with nothing to say.
  const bool stops = c.stop != Stop::kReadOnly;
  EXPECT_EQ(stops, engine->isAwaitingStore());
  EXPECT_EQ(stops ? 10u : 0u, engine->heldEventCount());

  if (stops && !c.roomBack) {
    // The run ends with the store still stopped: one line counts the loss.
    engine->sayWhatTheEndLoses();
    const std::string text = console->text();
    const auto lost = linesStartingWith(text, "measurement: the run ends");
    ASSERT_EQ(1u, lost.size()) << text;
    EXPECT_EQ(0u, lost[0].find("measurement: the run ends before the event store " + path +
                               " could be used again; 10 events kept for it are lost ("))
        << text;
    EXPECT_NE(std::string::npos, lost[0].find(reason)) << text;
    const auto waits = linesStartingWith(text, said);
    ASSERT_EQ(1u, waits.size()) << text;
    EXPECT_NE(std::string::npos, waits[0].find(reason)) << text;
    return;
  }

  // The run's end waits for the events kept; two seconds in, the room is
  // back, and the store is tried again within a second.
  constexpr double kStep = 0.25;
  double afterBack = 0;
  if (stops) {
    EndWaitGuard waiting;
    for (double waited = 0; waited < 2; waited += kStep) h.advanceAndSettle(kStep);
    ASSERT_TRUE(engine->isAwaitingStore());
    ASSERT_TRUE(store.giveBack(&why)) << why;
    while (engine->isAwaitingStore() && afterBack < 10) {
      h.advanceAndSettle(kStep);
      afterBack += kStep;
    }
  }
  EXPECT_FALSE(engine->isAwaitingStore());
  EXPECT_LE(afterBack, APMMeasurementEngine::kStoreRetryWhileEndWaitsSeconds + kStep);
  EXPECT_EQ(0u, engine->heldEventCount());

  // Every event reaches the service once (the upload is due within the
  // upload interval, an hour), and the store ends empty.
  auto left = [] {
    return EngineHarness::query(
               "SELECT (SELECT count(*) FROM queue) + (SELECT count(*) FROM raw_events)")
        .at(0);
  };
  for (int step = 0; step < 130 && left() != "0"; ++step) h.advanceAndSettle(30);
  EXPECT_EQ("0", left());
  const auto counts = uploadedCounts(h.service());
  for (const char* prefix : {"before_", "during_"}) {
    for (int i = 1; i <= (prefix[0] == 'b' ? 5 : 10); ++i) {
      const std::string name = prefix + std::to_string(i);
      EXPECT_EQ(1, counts.contains(name) ? counts.at(name) : 0) << name;
    }
  }
  for (const auto& [name, count] : counts) EXPECT_EQ(1, count) << name;

  engine->sayWhatTheEndLoses();
  const std::string text = console->text();
  const auto waits = linesStartingWith(text, said);
  ASSERT_EQ(stops ? 1u : 0u, waits.size()) << text;
  if (stops) EXPECT_NE(std::string::npos, waits[0].find(reason)) << text;
  EXPECT_EQ(stops ? 1u : 0u,
            linesStartingWith(text, "measurement: the event store " + path + " can be used again; ")
                .size())
      << text;
  EXPECT_EQ(0u, linesStartingWith(text, "measurement: the run ends").size()) << text;
}

const StopCase kStopCases[] = {
    {"ReadOnlyMountOverItsPath", Stop::kReadOnly, true},
    {"FullDiskGivenBack", Stop::kFull, true},
    {"FullDiskToTheEnd", Stop::kFull, false},
    {"QuotaRaisedAgain", Stop::kQuota, true},
    {"QuotaToTheEnd", Stop::kQuota, false},
    {"SwappedForALinkPutBack", Stop::kLink, true},
    {"SwappedForALinkToTheEnd", Stop::kLink, false},
};

INSTANTIATE_TEST_SUITE_P(Stops, StoppedStoreTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace stopped_store_test
