// The disk cache in a btrfs subvolume whose quota group is at its limit
// while the client runs, on a disk with plenty of room: a quota is a full
// disk. Acknowledged writes do not come back after a kill, a lifted quota
// is noticed though it frees no byte, a run of refused writes is a few
// lines with counts, and an earlier build's cache folder that another
// process holds is left where it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/rarivu/GULLogger.h"
#include "platform/core/FIRLogger.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/api/ChildClient.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"
#include "tests/support/SpawnSelf.h"

namespace {

namespace fs = std::filesystem;
using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;

constexpr const char* kQuotaChildVariable = "MORVI_QUOTA_CACHE_CHILD";

// A sparse btrfs image (it takes what it holds) with a subvolume "home" in
// a quota group: the quota is reached by limiting the group to what it
// holds now and a little more, and lifted again.
struct QuotaDisk {
  morvi_test::SmallDisk disk;
  fs::path home;
  std::string why;
  explicit QuotaDisk(const fs::path& folder)
      : disk(folder, 256u << 20, morvi_test::SmallDisk::Kind::kBtrfs) {
    if (!disk.mounted()) {
      why = disk.why();
      return;
    }
    home = disk.makeSubvolume("home", &why);
  }
  bool ready() const { return !home.empty(); }
  bool reach(std::string* failure) { return disk.limitQuota(home, 16 * 1024, failure); }
  bool lift(std::string* failure) { return disk.liftQuota(home, failure); }
};

// A child of one of the cases below, with the pipes it talks through.
struct QuotaChild {
  pid_t pid = -1;
  int out = -1;  // what the child says
  int in = -1;   // what the parent answers
  std::unique_ptr<morvi_test::ChildLines> lines;

  bool start(const std::string& test, const std::string& setting) {
    return start(test, std::vector<std::string>{setting});
  }
  // With one environment variable for each value.
  bool start(const std::string& test, const std::vector<std::string>& settings) {
    int fromChild[2], toChild[2];
    if (pipe(fromChild) != 0) return false;
    if (pipe(toChild) != 0) {
      close(fromChild[0]);
      close(fromChild[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    pid = morvi_test::spawnSelf(test, settings, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fromChild[1]);
    close(toChild[0]);
    out = fromChild[0];
    in = toChild[1];
    lines = std::make_unique<morvi_test::ChildLines>(out, 120);
    return pid > 0;
  }
  void answer(const std::string& text) { morvi_test::say(text, in); }
  // Kills it; true when it died of the kill.
  bool kill() {
    if (pid <= 0) return false;
    ::kill(pid, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(pid, &status, 0) == pid;
    pid = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  ~QuotaChild() {
    if (pid > 0) kill();
    if (out >= 0) close(out);
    if (in >= 0) close(in);
  }
};

// The child's side: pumps the main queue (where completions are raised)
// until it is killed.
[[noreturn]] void pumpQuotaChildUntilKilled() {
  for (;;) os::dispatch::waitUntil([] { return false; }, 1.0);
}

std::string quotaRunItem(int run, int i) {
  return "runs/" + std::to_string(run) + "/items/" + std::to_string(i);
}

// ---- Killed while the quota refuses the acknowledgements' removals ----------
//
// Each run: a child stores its writes while the quota has room, the server
// holds its replies until it holds every write, the quota is reached, and
// the replies go out; the child is killed once it has seen a number of
// completions picked at random. Another client then sets every location to
// a newer value, the quota is lifted, and the cache starts again: no write
// whose completion the child saw is sent again, and none of the newer
// values is turned back.

constexpr int kKillRuns = 20;
constexpr int kKillWrites = 120;

TEST(QuotaCacheChild, AcknowledgesUntilKilled) {
  os::dispatch::VirtualTime vt;
  const std::optional<morvi_test::ParentSetting> parent =
      morvi_test::adoptParentSetting(kQuotaChildVariable);
  if (!parent) GTEST_SKIP() << "only run as the quota kill case's child";
  const std::string& session = parent->extra.at(0);
  const int run = std::stoi(parent->extra.at(1));
  auto database = morvi_test::openPersistentDatabase(parent->host, session);
  // The server's echoes go into the cache too, refused by the quota as well.
  database->reference()
      .child("runs")
      .child(std::to_string(run))
      .observeEventType(FIRDataEventTypeValue, [](const FIRDataSnapshot&) {});
  for (int i = 0; i < kKillWrites; ++i) {
    database->reference()
        .child(quotaRunItem(run, i))
        .setValue("first " + std::to_string(i),
                  [i](const os::ErrorPtr& error, const FIRDatabaseReference&) {
                    morvi_test::say((error ? "failed " : "acked ") + std::to_string(i));
                  });
  }
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  morvi_test::say("stored");
  pumpQuotaChildUntilKilled();
}

class QuotaCacheTest : public DatabaseApiTest {
 protected:
  int itemsAtServer(int run) {
    const os::Value items = db.server->data(kNamespace, "/runs/" + std::to_string(run) + "/items");
    const os::Dictionary* d = items.getDictionary();
    return d ? static_cast<int>(d->size()) : 0;
  }

  // The app starts again on `session` and makes one write at `marker`: the
  // paths of what reaches the server until that write is acknowledged.
  std::vector<std::string> pathsSentAtARestart(const std::string& session,
                                               const std::string& marker) {
    const size_t before = db.server->appliedWrites().size();
    auto database = open(true, session);
    morvi_test::Completion done;
    database->reference().child(marker).setValue(2, done.block());
    EXPECT_TRUE(eventually([&] { return done.isDone(); }));
    EXPECT_EQ(done.error, nullptr);
    std::vector<std::string> sent;
    const auto applied = db.server->appliedWrites();
    for (size_t i = before; i < applied.size(); ++i) sent.push_back(applied[i]["p"].asString());
    closeAll();
    return sent;
  }
};

TEST_F(QuotaCacheTest, AcknowledgedWritesDoNotComeBackAfterAKillUnderAQuota) {
  QuotaDisk quota(container.path() / "disk");
  if (!quota.ready()) GTEST_SKIP() << quota.why;
  os::Container::setRoot(quota.home.string());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::string why;
  int sentAgain = 0, turnedBack = 0, acknowledged = 0;
  std::string shown;
  for (int run = 0; run < kKillRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string session = "quota-kill-" + std::to_string(run);
    db.server->setWithholdReplies(true);
    QuotaChild child;
    ASSERT_TRUE(child.start("QuotaCacheChild.AcknowledgesUntilKilled",
                            morvi_test::childSetting(kQuotaChildVariable, quota.home.string(), db,
                                                     host, {session, std::to_string(run)})));
    ASSERT_EQ(child.lines->next(), "stored") << child.lines->runner();
    // Every write is stored and at the server; its reply waits.
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return itemsAtServer(run) == kKillWrites; }, 120));
    ASSERT_TRUE(quota.reach(&why)) << why;
    db.server->setWithholdReplies(false);
    // Killed after a number of completions picked at random.
    const int killAfter = std::uniform_int_distribution<int>(1, kKillWrites - 1)(random);
    std::set<int> acked;
    while (static_cast<int>(acked.size()) < killAfter) {
      const std::string said = child.lines->next();
      ASSERT_EQ(said.rfind("acked ", 0), 0u) << said << "\n" << child.lines->runner();
      acked.insert(std::stoi(said.substr(6)));
    }
    ASSERT_TRUE(child.kill());
    // What it said before the kill and is still in the pipe.
    for (std::string said = child.lines->next(); said != "ended"; said = child.lines->next()) {
      ASSERT_NE(said, "stalled");
      if (said.rfind("acked ", 0) == 0) acked.insert(std::stoi(said.substr(6)));
    }
    acknowledged += static_cast<int>(acked.size());
    // Another client sets every location to a newer value; the quota goes.
    for (int i = 0; i < kKillWrites; ++i)
      db.server->write(kNamespace, "/" + quotaRunItem(run, i),
                       os::Value("newer " + std::to_string(i)));
    ASSERT_TRUE(quota.lift(&why)) << why;
    const std::string marker = "runs/" + std::to_string(run) + "/marker";
    for (const std::string& path : pathsSentAtARestart(session, marker)) {
      const std::string prefix = "runs/" + std::to_string(run) + "/items/";
      if (path.rfind(prefix, 0) != 0) continue;
      const int i = std::stoi(path.substr(prefix.size()));
      if (acked.count(i) && ++sentAgain < 10) shown += path + " sent again\n";
    }
    for (int i : acked) {
      if (db.server->data(kNamespace, "/" + quotaRunItem(run, i)) !=
          os::Value("newer " + std::to_string(i)))
        ++turnedBack;
    }
  }
  EXPECT_GT(acknowledged, 0);
  EXPECT_EQ(sentAgain, 0) << "of " << acknowledged << " acknowledged\n" << shown;
  EXPECT_EQ(turnedBack, 0) << "of " << acknowledged << " acknowledged";
}

// ---- A quota lifted while the client runs -----------------------------------
//
// The child works offline (nothing is acknowledged): writes refused while
// the quota holds, then the quota is lifted and it makes 100 more writes,
// lets a few seconds pass, and is killed. The writes made after the lift
// were stored: at the next start each reaches the server once.

constexpr int kLiftedWrites = 100;

TEST(QuotaCacheChild, WritesAcrossALiftedQuota) {
  os::dispatch::VirtualTime vt;
  const std::optional<morvi_test::ParentSetting> parent =
      morvi_test::adoptParentSetting(kQuotaChildVariable);
  if (!parent) GTEST_SKIP() << "only run as the lifted quota case's child";
  const std::string& session = parent->extra.at(0);
  morvi_test::ChildLines fromParent(0, 120);
  auto database = morvi_test::openPersistentDatabase(parent->host, session);
  database->goOffline();
  // The first write opens the cache; it is stored.
  database->reference().child("opened").setValue(1);
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  morvi_test::say("open");
  if (fromParent.next() != "reached") pumpQuotaChildUntilKilled();
  // A kilobyte each: none fits.
  const std::string value(1000, 'v');
  for (int i = 0; i < 20; ++i)
    database->reference().child("refused").child(std::to_string(i)).setValue(value);
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  vt.advance(3);
  morvi_test::say("refused");
  if (fromParent.next() != "lifted") pumpQuotaChildUntilKilled();
  for (int i = 0; i < kLiftedWrites; ++i) {
    database->reference().child("after").child(std::to_string(i)).setValue(i);
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    // Writes come while the seconds pass.
    if (i % 10 == 9) vt.advance(1);
  }
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  morvi_test::say("written");
  pumpQuotaChildUntilKilled();
}

TEST_F(QuotaCacheTest, ALiftedQuotaIsNoticedAndLaterWritesAreStored) {
  QuotaDisk quota(container.path() / "disk");
  if (!quota.ready()) GTEST_SKIP() << quota.why;
  os::Container::setRoot(quota.home.string());
  std::string why;
  const std::string session = "quota-lifted";
  {
    QuotaChild child;
    ASSERT_TRUE(child.start(
        "QuotaCacheChild.WritesAcrossALiftedQuota",
        morvi_test::childSetting(kQuotaChildVariable, quota.home.string(), db, host, {session})));
    ASSERT_EQ(child.lines->next(), "open") << child.lines->runner();
    ASSERT_TRUE(quota.reach(&why)) << why;
    // At its limit: not a byte more goes in.
    morvi_test::SmallDisk::fillFolder(quota.home);
    child.answer("reached");
    ASSERT_EQ(child.lines->next(), "refused") << child.lines->runner();
    ASSERT_TRUE(quota.lift(&why)) << why;
    child.answer("lifted");
    ASSERT_EQ(child.lines->next(), "written") << child.lines->runner();
    ASSERT_TRUE(child.kill());
  }
  std::map<std::string, int> sent;
  for (const std::string& path : pathsSentAtARestart(session, "marker")) ++sent[path];
  int once = 0;
  std::string shown;
  for (int i = 0; i < kLiftedWrites; ++i) {
    const int n = sent["after/" + std::to_string(i)];
    once += n == 1;
    if (n != 1 && shown.size() < 400)
      shown += "after/" + std::to_string(i) + ": " + std::to_string(n) + "\n";
  }
  EXPECT_EQ(once, kLiftedWrites) << shown;
  for (int i = 0; i < kLiftedWrites; ++i)
    EXPECT_EQ(db.server->data(kNamespace, "/after/" + std::to_string(i)), os::Value(i)) << i;
}

// ---- The lines of a run of writes the quota refuses -------------------------
//
// 1,500 writes made and acknowledged while the quota refuses every write of
// the cache: a few lines with counts, and no write named as one that may be
// sent again, since none of them was stored.

struct QuotaWarningLines {
  std::mutex mu;
  std::vector<GULLoggerLine> lines;
  QuotaWarningLines() {
    GULLoggerReset();
    FIRLoggerResetForTesting();
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard<std::mutex> g(mu);
      if (line.service == kFIRLoggerDatabase && line.level != GULLoggerLevelDebug)
        lines.push_back(line);
    });
  }
  ~QuotaWarningLines() {
    GULLoggerSetSink({});
    GULLoggerReset();
    FIRLoggerResetForTesting();
  }
  std::vector<GULLoggerLine> copy() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

TEST_F(QuotaCacheTest, ARunOfWritesTheQuotaRefusesIsAFewLinesWithCounts) {
  QuotaDisk quota(container.path() / "disk");
  if (!quota.ready()) GTEST_SKIP() << quota.why;
  os::Container::setRoot(quota.home.string());
  auto database = open(true, "quota-lines");
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  morvi_test::Completion first;
  database->reference().child("before").setValue("stored", first.block());
  ASSERT_TRUE(eventually([&] { return first.isDone(); }));
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  std::string why;
  ASSERT_TRUE(quota.reach(&why)) << why;
  // At its limit: not a byte more goes in.
  morvi_test::SmallDisk::fillFolder(quota.home);

  QuotaWarningLines log;
  constexpr int kWrites = 1500;
  std::vector<std::unique_ptr<morvi_test::Completion>> done;
  // A kilobyte each: what the log's last page still takes is a few of them.
  const std::string value(1000, 'v');
  for (int i = 0; i < kWrites; ++i) {
    done.push_back(std::make_unique<morvi_test::Completion>());
    database->reference()
        .child("items")
        .child(std::to_string(i))
        .setValue(value, done.back()->block());
  }
  ASSERT_TRUE(morvi_test::waitWhileMoving(
      vt, [&] { return morvi_test::completed(done); }, kWrites));
  for (const auto& d : done) ASSERT_EQ(d->error, nullptr);
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  closeAll();

  const std::vector<GULLoggerLine> lines = log.copy();
  std::string shown;
  size_t unstoredLines = 0, namingLines = 0;
  long firstRefused = -1, counted = 0, from = -1, to = -1;
  for (const GULLoggerLine& l : lines) {
    if (shown.size() < 6000) shown += l.code + " " + l.message + "\n";
    if (l.code == "I-RDB038026") {
      ++unstoredLines;
      if (std::sscanf(l.message.c_str(), "Write %ld at ", &firstRefused) != 1)
        std::sscanf(l.message.c_str(), "%ld writes (ids %ld to %ld)", &counted, &from, &to);
    }
    if (l.code == "I-RDB076061") ++namingLines;
  }
  // The first refused write, and one line that counts them all: what the
  // log's last page still takes is stored, the rest are refused.
  EXPECT_EQ(unstoredLines, 2u) << shown;
  EXPECT_GE(counted, kWrites - 100) << shown;
  EXPECT_EQ(from, firstRefused) << shown;
  EXPECT_EQ(to - from + 1, counted) << shown;
  EXPECT_EQ(namingLines, 0u) << shown;
  EXPECT_LE(lines.size(), 12u) << shown;
}

// ---- The record of acknowledged writes under the quota -----------------------
//
// Stored writes acknowledged one by one while the quota refuses every
// write: after each acknowledgement the cache folder is copied as a kill
// would leave it and opened elsewhere. With the room the record keeps in
// reserve, no acknowledged write comes back; with that room gone (another
// writer in the quota group took it), each one that comes back was named
// as such before its removal was answered, not a second later.

struct RecordCase {
  const char* name;
  bool reserveGone;
};

void PrintTo(const RecordCase& c, std::ostream* out) {
  *out << c.name;
}

const RecordCase kRecordCases[] = {
    {"WithTheRoomKeptInReserve", false},
    {"WithoutIt", true},
};

class QuotaRecordTest : public ::testing::TestWithParam<RecordCase> {};

// The ids of "3, 7-9, 12".
std::set<int64_t> quotaIdsOf(const std::string& ranges) {
  std::set<int64_t> ids;
  std::istringstream in(ranges);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    long long from = 0, to = 0;
    const int n = std::sscanf(piece.c_str(), " %lld-%lld", &from, &to);
    if (n < 1) continue;
    if (n == 1) to = from;
    for (long long id = from; id <= to; ++id) ids.insert(id);
  }
  return ids;
}

TEST_P(QuotaRecordTest, NoAcknowledgedWriteComesBackUnnamedAfterAKill) {
  const RecordCase& c = GetParam();
  morvi_test::ScopedTempDir container("rdb quota record");
  QuotaDisk quota(container.path() / "disk");
  if (!quota.ready()) GTEST_SKIP() << quota.why;
  os::Container::setRoot(quota.home.string());
  constexpr const char* kFolder = "quota-record";
  // The first removals may fit in what the log's last page still takes:
  // enough of them for the quota to refuse the rest.
  constexpr int64_t kWrites = 600;
  constexpr int kChecked = 20;
  const fs::path base = fs::path(FLevelDBStorageEngine::rudivozeDir()) / kFolder;
  auto engine = FLevelDBStorageEngine::engineWithPath(kFolder);
  ASSERT_TRUE(engine);
  for (int64_t id = 1; id <= kWrites; ++id) {
    ASSERT_TRUE(
        engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(os::Value(std::string(100, 'v'))),
                                  FPath("w/" + std::to_string(id)), id));
  }
  if (c.reserveGone) {
    ASSERT_TRUE(fs::remove(base / "reserve-room"));
  }
  std::string why;
  ASSERT_TRUE(quota.reach(&why)) << why;
  morvi_test::SmallDisk::fillFolder(quota.home);

  morvi_test::DatabaseLogLines log;
  int checked = 0;
  std::string shown;
  for (int64_t id = 1; id <= kWrites && checked < kChecked; ++id) {
    engine->removeUserWrite(id);
    // Named so far: the writes that may be sent again.
    std::set<int64_t> named;
    bool refused = false;
    {
      std::lock_guard<std::mutex> g(log.mu);
      for (const std::string& l : log.lines) {
        refused = refused || l.starts_with("I-RDB076040 ");
        constexpr std::string_view kNaming = "I-RDB076061 Could not keep the ";
        if (!l.starts_with(kNaming)) continue;
        const size_t from = l.find(" acknowledged writes ");
        const size_t to = l.find(" in the record");
        ASSERT_NE(from, std::string::npos) << l;
        ASSERT_NE(to, std::string::npos) << l;
        const std::set<int64_t> ids = quotaIdsOf(l.substr(from + 21, to - from - 21));
        named.insert(ids.begin(), ids.end());
      }
    }
    // Until the quota refuses a removal, LevelDB holds each.
    if (!refused) continue;
    ++checked;
    // The folder as a kill now leaves it, opened where there is room.
    const fs::path image = container.path() / ("image-" + std::to_string(id));
    const fs::path copy = image / "Documents" / "rudivoze" / kFolder;
    fs::create_directories(copy);
    fs::copy(base, copy, fs::copy_options::recursive);
    os::Container::setRoot(image.string());
    {
      auto restarted = FLevelDBStorageEngine::engineWithPath(kFolder);
      ASSERT_TRUE(restarted);
      for (const auto& write : restarted->userWrites()) {
        const int64_t back = write->writeId();
        if (back > id || shown.size() > 2000) continue;
        if (!named.count(back))
          shown += "write " + std::to_string(back) + " comes back unnamed after " +
                   std::to_string(id) + " acknowledgements\n";
        else if (!c.reserveGone)
          shown += "write " + std::to_string(back) + " comes back after " + std::to_string(id) +
                   " acknowledgements\n";
      }
      restarted->close();
    }
    os::Container::setRoot(quota.home.string());
  }
  // The quota refused the removals: the record was needed. Without the
  // room it keeps, the record was refused too, and said so.
  EXPECT_EQ(checked, kChecked);
  EXPECT_TRUE(shown.empty()) << shown;
  EXPECT_EQ(log.has("I-RDB076061 "), c.reserveGone);
  engine->close();
}

INSTANTIATE_TEST_SUITE_P(Cases, QuotaRecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- An earlier build's cache folder another process holds ------------------

TEST(EarlierBuildFolderTest, AFolderAnotherProcessHoldsIsNotMoved) {
  morvi_test::ScopedTempDir container("rdb earlier folder");
  os::Container::setRoot(container.path().string());
  const std::string session = "earlier";
  const std::string repoKey = "host.example_ns";
  const fs::path earlier =
      fs::path(FLevelDBStorageEngine::rudivozeDir()) / (session + "_" + repoKey);
  const fs::path today = fs::path(FLevelDBStorageEngine::rudivozeDir()) / session / repoKey;
  // The earlier build's cache, with a pending write.
  for (const char* name : {"writes", "server_data"}) {
    // The folder and its LOCK, as the cache makes them before LevelDB opens.
    fs::create_directories(earlier / name);
    { std::ofstream touch(earlier / name / "LOCK"); }
    os::ErrorPtr error;
    auto made = APLevelDB::levelDBWithPath((earlier / name).string(), &error);
    ASSERT_TRUE(made) << (error ? error->localizedDescription() : "");
    if (std::string(name) == "writes") {
      ASSERT_TRUE(made->setData(R"({"id":1,"path":"/a/","o":1})", "1"));
    }
    made->close();
  }
  // Another process holds its writes folder as LevelDB does: a lock on
  // LOCK, until its standard input closes.
  int toHolder[2], fromHolder[2];
  ASSERT_EQ(pipe(toHolder), 0);
  ASSERT_EQ(pipe(fromHolder), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toHolder[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromHolder[1], 1);
  posix_spawn_file_actions_addclose(&actions, toHolder[1]);
  posix_spawn_file_actions_addclose(&actions, fromHolder[0]);
  const std::string lock = (earlier / "writes" / "LOCK").string();
  const std::string script =
      "import fcntl, sys\n"
      "f = open(sys.argv[1], 'r+')\n"
      "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "print('@held', flush=True)\n"
      "sys.stdin.read()\n";
  const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), lock.c_str(), nullptr};
  pid_t holder = -1;
  ASSERT_EQ(
      posix_spawn(&holder, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(toHolder[0]);
  close(fromHolder[1]);
  morvi_test::ChildLines fromIt(fromHolder[0], 60);
  ASSERT_EQ(fromIt.next(), "held") << fromIt.runner();

  morvi_test::DatabaseLogLines log;
  const auto engine = FLevelDBStorageEngine::engineForSession(session, repoKey);
  close(toHolder[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  close(fromHolder[0]);

  // Not moved: the other process keeps it, and this client runs without
  // its disk cache.
  EXPECT_EQ(engine, nullptr);
  EXPECT_TRUE(fs::is_directory(earlier / "writes"));
  EXPECT_TRUE(fs::exists(earlier / "writes" / "CURRENT"));
  EXPECT_FALSE(fs::exists(today));
  std::vector<std::string> about;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const std::string& l : log.lines)
      if (l.find(earlier.string()) != std::string::npos ||
          l.find(today.string()) != std::string::npos)
        about.push_back(l);
  }
  ASSERT_EQ(about.size(), 1u) << (about.empty() ? "" : about[0]);
  EXPECT_NE(about[0].find("held by another process"), std::string::npos) << about[0];

  // Let go, the folder moves at the next start, with its write.
  const auto later = FLevelDBStorageEngine::engineForSession(session, repoKey);
  ASSERT_NE(later, nullptr);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_EQ(later->userWrites().size(), 1u);
  later->close();
}

// What stands at the earlier build's folder's name, or at the session's
// folder it moves into, that is not a folder of the app's own is looked at
// itself, never followed: an outside folder behind a link is neither moved
// nor changed, and a link or a file at the session's name stops the move,
// named in one line, the earlier folder left where it is.
TEST(EarlierBuildFolderTest, WhatIsNotAFolderOfTheAppsOwnIsNeverFollowedNorMoved) {
  struct Case {
    const char* name;
    const char* at;  // "earlier" or "session"
    bool link;       // a link to the outside folder, else a file
    const char* said;
  };
  const Case cases[] = {
      {"a link at the earlier folder's name", "earlier", true, nullptr},
      {"a link at the session's name", "session", true, "a symbolic link stands at earlier"},
      {"a file at the session's name", "session", false, "a file stands at earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvi_test::ScopedTempDir container("rdb earlier odd");
    os::Container::setRoot(container.path().string());
    const std::string session = "earlier";
    const std::string repoKey = "host.example_ns";
    const fs::path rudivoze = FLevelDBStorageEngine::rudivozeDir();
    const fs::path earlier = rudivoze / (session + "_" + repoKey);
    const fs::path today = rudivoze / session / repoKey;
    const fs::path outside = container.path() / "outside";
    const fs::path cache = std::string(c.at) == "earlier" ? outside : earlier;
    // An earlier build's cache with a pending write, where the case keeps it.
    for (const char* name : {"writes", "server_data"}) {
      fs::create_directories(cache / name);
      { std::ofstream touch(cache / name / "LOCK"); }
      os::ErrorPtr error;
      auto made = APLevelDB::levelDBWithPath((cache / name).string(), &error);
      ASSERT_TRUE(made) << (error ? error->localizedDescription() : "");
      if (std::string(name) == "writes") {
        ASSERT_TRUE(made->setData(R"({"id":1,"path":"/a/","o":1})", "1"));
      }
      made->close();
    }
    fs::create_directories(outside);
    fs::create_directories(rudivoze);
    const fs::path odd = std::string(c.at) == "earlier" ? earlier : rudivoze / session;
    if (c.link) {
      ASSERT_EQ(0, symlink(outside.c_str(), odd.c_str()));
    } else {
      std::ofstream(odd) << "not a folder";
    }
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      auto bytes = os::FileManager::readFile(e.path().string());
      before[e.path().string()] = bytes ? std::string(bytes->begin(), bytes->end()) : "(folder)";
    }

    morvi_test::DatabaseLogLines log;
    std::shared_ptr<FLevelDBStorageEngine> engine;
    try {
      // What the cache then makes of the session's name for its own
      // folder is its own matter (it moves a link aside, and fails on a
      // file); the move is what is looked at here.
      engine = FLevelDBStorageEngine::engineForSession(session, repoKey);
    } catch (const os::Exception&) {
    }
    if (engine) engine->close();

    // The outside folder is as it was: nothing moved into it, nothing of
    // it moved out.
    std::map<std::string, std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      auto bytes = os::FileManager::readFile(e.path().string());
      after[e.path().string()] = bytes ? std::string(bytes->begin(), bytes->end()) : "(folder)";
    }
    EXPECT_EQ(before, after);
    std::vector<std::string> moves;
    {
      std::lock_guard<std::mutex> g(log.mu);
      for (const std::string& l : log.lines)
        if (l.starts_with("I-RDB076042") || l.starts_with("I-RDB076043")) moves.push_back(l);
    }
    if (!c.said) {
      // Nothing to move: today's cache starts empty beside the link.
      EXPECT_TRUE(moves.empty()) << (moves.empty() ? "" : moves[0]);
      EXPECT_TRUE(fs::is_symlink(odd));
      ASSERT_TRUE(engine);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(today)));
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(earlier / "writes")));
      ASSERT_EQ(1u, moves.size());
      EXPECT_EQ("I-RDB076042 Could not move the disk cache from " + earlier.string() + " to " +
                    today.string() + ": " + c.said,
                moves[0]);
    }
  }
}

// ---- The session's folder exchanged with an outside copy during a run -----
//
// A child acknowledges writes while the quota refuses their removals: the
// record of acknowledged writes gives up the room it keeps in reserve. The
// quota is lifted and the session's folder ("default", which holds the
// cache's folder) is exchanged (RENAME_EXCHANGE) with a copy of it beside
// the container's folders; the disk takes writes again, so the cache takes
// its room back; the quota is reached again and more writes are
// acknowledged; the child is killed. The copy stays as it was, and no
// acknowledged write comes back at the next start.

constexpr const char* kExchangeRootVariable = "MORVI_QUOTA_EXCHANGE_ROOT";
constexpr const char* kExchangeRepoKey = "exchange.example_ns";
constexpr int64_t kExchangeWrites = 1500;
// Removals acknowledged after the disk first refused one, in each stretch
// under the quota.
constexpr int kPastRefusal = 20;

TEST(QuotaCacheChild, AcknowledgesAcrossAnExchangedFolder) {
  const char* root = std::getenv(kExchangeRootVariable);
  if (!root) GTEST_SKIP() << "only run as the exchanged folder case's child";
  os::dispatch::VirtualTime vt;
  os::Container::setRoot(root);
  morvi_test::ChildLines fromParent(0, 120);
  morvi_test::DatabaseLogLines log;
  auto engine = FLevelDBStorageEngine::engineForSession("default", kExchangeRepoKey);
  if (!engine) {
    morvi_test::say("no cache");
    pumpQuotaChildUntilKilled();
  }
  const std::string value(100, 'v');
  for (int64_t id = 1; id <= kExchangeWrites; ++id) {
    if (!engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(os::Value(value)),
                                   FPath("w/" + std::to_string(id)), id)) {
      morvi_test::say("not stored");
      pumpQuotaChildUntilKilled();
    }
  }
  morvi_test::say("stored");
  int64_t next = 1;
  auto acknowledge = [&] {
    engine->removeUserWrite(next);
    morvi_test::say("acked " + std::to_string(next));
    ++next;
  };
  // Acknowledges writes until the disk refused a removal, then a few more.
  auto acknowledgeUntilRefused = [&] {
    size_t from = 0;
    {
      std::lock_guard<std::mutex> g(log.mu);
      from = log.lines.size();
    }
    int past = -1;
    while (next <= kExchangeWrites && past < kPastRefusal) {
      acknowledge();
      if (past >= 0) {
        ++past;
        continue;
      }
      std::lock_guard<std::mutex> g(log.mu);
      for (size_t i = from; i < log.lines.size() && past < 0; ++i)
        if (log.lines[i].starts_with("I-RDB076040 ")) past = 0;
    }
    if (past < kPastRefusal) {
      morvi_test::say("never refused");
      pumpQuotaChildUntilKilled();
    }
  };
  if (fromParent.next() != "reached") pumpQuotaChildUntilKilled();
  acknowledgeUntilRefused();
  const fs::path base =
      fs::path(FLevelDBStorageEngine::rudivozeDir()) / "default" / kExchangeRepoKey;
  morvi_test::say(fs::exists(fs::symlink_status(base / "reserve-room")) ? "reserve kept"
                                                                        : "reserve given up");
  if (fromParent.next() != "exchanged") pumpQuotaChildUntilKilled();
  // The disk takes writes again once the retry's wait has passed: the next
  // acknowledgements land with what was owed, and the room is taken back.
  vt.advance(10);
  for (int i = 0; i < 5; ++i) acknowledge();
  morvi_test::say("landed");
  if (fromParent.next() != "reached") pumpQuotaChildUntilKilled();
  acknowledgeUntilRefused();
  morvi_test::say("done");
  pumpQuotaChildUntilKilled();
}

// Every entry below `folder` (links not followed): kind, links, size, times
// of change, bytes.
std::map<std::string, std::string> exchangedTreeOf(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
                        std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      entry += " " + bytes.str();
    }
    seen[fs::relative(e.path(), folder).string()] = entry;
  }
  return seen;
}

// The entries of `after` made, changed or gone since `before`, by name.
std::vector<std::string> changesBetween(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
  std::vector<std::string> changes;
  for (const auto& [name, entry] : after) {
    const auto was = before.find(name);
    if (was == before.end())
      changes.push_back(name + " made");
    else if (was->second != entry)
      changes.push_back(name + " changed");
  }
  for (const auto& [name, entry] : before)
    if (!after.count(name)) changes.push_back(name + " gone");
  return changes;
}

TEST(QuotaExchangedFolderTest, TheOutsideCopyStaysAndNoAcknowledgedWriteComesBack) {
  morvi_test::ScopedTempDir container("rdb quota exchange");
  QuotaDisk quota(container.path() / "disk");
  if (!quota.ready()) GTEST_SKIP() << quota.why;
  const fs::path home = quota.home;
  const fs::path session = home / "Documents" / "rudivoze" / "default";
  const fs::path outside = home / "outside-default";
  std::string why;
  std::set<int64_t> acked;
  QuotaChild child;
  ASSERT_TRUE(child.start(
      "QuotaCacheChild.AcknowledgesAcrossAnExchangedFolder",
      std::vector<std::string>{std::string(kExchangeRootVariable) + "=" + home.string()}));
  // The child's next line after its acknowledgements.
  auto afterAcks = [&] {
    for (;;) {
      const std::string said = child.lines->next();
      if (!said.starts_with("acked ")) return said;
      acked.insert(std::stoll(said.substr(6)));
    }
  };
  ASSERT_EQ(child.lines->next(), "stored") << child.lines->runner();
  ASSERT_TRUE(quota.reach(&why)) << why;
  morvi_test::SmallDisk::fillFolder(home);
  child.answer("reached");
  ASSERT_EQ(afterAcks(), "reserve given up") << child.lines->runner();
  ASSERT_TRUE(quota.lift(&why)) << why;
  fs::remove(home / "filler");
  // The copy, made now, then put in the session folder's place.
  fs::copy(session, outside, fs::copy_options::recursive);
  const auto copyBefore = exchangedTreeOf(outside);
  ASSERT_EQ(renameat2(AT_FDCWD, session.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE), 0)
      << strerror(errno);
  child.answer("exchanged");
  ASSERT_EQ(afterAcks(), "landed") << child.lines->runner();
  ASSERT_TRUE(quota.reach(&why)) << why;
  morvi_test::SmallDisk::fillFolder(home);
  child.answer("reached");
  ASSERT_EQ(afterAcks(), "done") << child.lines->runner();
  ASSERT_TRUE(child.kill());

  // The copy, at the session folder's name, is as it was made.
  EXPECT_EQ(changesBetween(copyBefore, exchangedTreeOf(session)), std::vector<std::string>());
  // The quota gone; the cache's folder back at its name; the next start.
  ASSERT_TRUE(quota.lift(&why)) << why;
  fs::remove(home / "filler");
  ASSERT_EQ(renameat2(AT_FDCWD, session.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE), 0)
      << strerror(errno);
  os::Container::setRoot(home.string());
  auto engine = FLevelDBStorageEngine::engineForSession("default", kExchangeRepoKey);
  ASSERT_TRUE(engine);
  std::vector<int64_t> back;
  size_t restored = 0;
  for (const auto& write : engine->userWrites()) {
    ++restored;
    if (acked.count(write->writeId())) back.push_back(write->writeId());
  }
  engine->close();
  EXPECT_GT(acked.size(), static_cast<size_t>(2 * kPastRefusal));
  EXPECT_EQ(restored + acked.size(), static_cast<size_t>(kExchangeWrites) + back.size());
  EXPECT_EQ(back, std::vector<int64_t>())
      << back.size() << " of " << acked.size() << " acknowledged writes come back";
}

}  // namespace
