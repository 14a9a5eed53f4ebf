// Writes the server acknowledged while the disk was full are never sent
// again: not when the process ends before there is room again, nor when it
// is killed then. After the restart with room, every write reached the
// server once and what another client wrote meanwhile stays.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "Rudivoze/Database/persistence/FAcknowledgedWrites.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "os/foundation/FileManager.h"
#include "os/net/Resolver.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/api/ChildClient.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"
#include "tests/support/SpawnSelf.h"

namespace {

using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;

constexpr const char* kFullDiskSession = "full-disk-session";
constexpr const char* kFullDiskChildVariable = "MORVI_FULL_DISK_CHILD";
constexpr int kFullDiskWrites = 8;

std::string fullDiskItemPath(int i) {
  return "/items/" + std::to_string(i);
}

// How many of the database log lines begin with `code`.
size_t countFullDiskLines(morvi_test::DatabaseLogLines& log, const std::string& code) {
  std::lock_guard<std::mutex> g(log.mu);
  return std::count_if(log.lines.begin(), log.lines.end(),
                       [&](const std::string& l) { return l.rfind(code + " ", 0) == 0; });
}

class FullDiskTest : public DatabaseApiTest {
 protected:
  // The cache's folder on the small disk.
  std::string cacheFolder() {
    return os::FileManager::join(
        FLevelDBStorageEngine::rudivozeDir(),
        FLevelDBStorageEngine::sessionFolder(kFullDiskSession, host + "_" + kNamespace));
  }

  // Waits until the server applied the first value of every item (each
  // write is stored in the cache before it is sent).
  void waitForItemsAtServer() {
    ASSERT_TRUE(eventually([&] {
      for (int i = 0; i < kFullDiskWrites; ++i)
        if (db.server->data(kNamespace, fullDiskItemPath(i)) != os::Value("first")) return false;
      return true;
    }));
  }

  // Space is back and the app starts again: it sends nothing but a new
  // write, every item reached the server once, and the value another
  // client set meanwhile stays.
  void restartAndExpectEachWriteOnce(morvi_test::SmallDisk& disk) {
    std::map<std::string, int> perPath;
    for (const auto& write : db.server->appliedWrites()) ++perPath[write["p"].asString()];
    for (int i = 0; i < kFullDiskWrites; ++i)
      EXPECT_EQ(perPath["items/" + std::to_string(i)], 1) << i;
    db.server->write(kNamespace, fullDiskItemPath(0), os::Value("newer"));
    disk.makeRoom();
    EXPECT_EQ(pathsSentAtARestart(kFullDiskSession), std::vector<std::string>{"marker"});
    EXPECT_EQ(db.server->data(kNamespace, fullDiskItemPath(0)), os::Value("newer"));
    closeAll();
  }

  // The app starts again and makes one write, "marker": the paths of what
  // reaches the server until that write is acknowledged.
  std::vector<std::string> pathsSentAtARestart(const char* session) {
    const size_t before = db.server->appliedWrites().size();
    auto database = open(true, session);
    morvi_test::Completion marker;
    database->reference().child("marker").setValue(2, marker.block());
    EXPECT_TRUE(eventually([&] { return marker.isDone(); }));
    EXPECT_EQ(marker.error, nullptr);
    std::vector<std::string> sent;
    const auto applied = db.server->appliedWrites();
    for (size_t i = before; i < applied.size(); ++i) sent.push_back(applied[i]["p"].asString());
    return sent;
  }
};

TEST_F(FullDiskTest, WritesAcknowledgedOnAFullDiskAreNotSentAgainAfterTheProcessEnded) {
  morvi_test::SmallDisk disk(container.path() / "disk", 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  os::Container::setRoot(disk.path().string());
  auto database = open(true, kFullDiskSession);
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  db.server->setWithholdReplies(true);
  std::vector<std::unique_ptr<morvi_test::Completion>> done;
  for (int i = 0; i < kFullDiskWrites; ++i) {
    done.push_back(std::make_unique<morvi_test::Completion>());
    database->reference().child("items").child(std::to_string(i)).setValue("first",
                                                                           done.back()->block());
  }
  waitForItemsAtServer();
  // The record of acknowledged writes is made while the disk has room.
  const std::string record = cacheFolder() + "/" + FAcknowledgedWrites::kFileName;
  EXPECT_EQ(os::FileManager::fileSize(record),
            std::optional<uint64_t>(FAcknowledgedWrites::kFileBytes));

  disk.fill();
  morvi_test::DatabaseLogLines log;
  // A write the full disk refuses: the next removal meets the refusal. It
  // too is acknowledged before the process ends, or it would rightly be
  // sent again at the next start.
  done.push_back(std::make_unique<morvi_test::Completion>());
  database->reference().child("large").setValue(std::string(32 * 1024, 'x'),
                                                done.back()->block());
  db.server->setWithholdReplies(false);
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : done)
      if (!d->isDone()) return false;
    return true;
  }));
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  // The disk refused a removal, and the record of acknowledged writes took it.
  ASSERT_GE(countFullDiskLines(log, "I-RDB076040"), 1u);
  EXPECT_TRUE(log.has("I-RDB076060 The disk refused to remove acknowledged writes "));
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines) {
      if (l.rfind("I-RDB076040 ", 0) == 0) {
        EXPECT_NE(l.find("No space left on device"), std::string::npos) << l;
        break;
      }
    }
  }
  // The process ends while the disk is still full.
  closeAll();
  restartAndExpectEachWriteOnce(disk);
  // With room again, the removals are in LevelDB and the record is empty.
  FAcknowledgedWrites emptied(cacheFolder());
  ASSERT_TRUE(emptied.open());
  EXPECT_TRUE(emptied.empty());
}

// The child of the killed case: connects to the parent's server with the
// cache on the parent's small disk and writes every item; once they are
// stored it fills the disk, makes a write the disk refuses and says
// "full"; once every write is acknowledged it says "refused" when the disk
// refused a removal (else "not refused"), and waits to be killed.
TEST(FullDiskChild, WritesUntilKilled) {
  os::dispatch::VirtualTime vt;
  const std::optional<morvi_test::ParentSetting> parent =
      morvi_test::adoptParentSetting(kFullDiskChildVariable);
  if (!parent) GTEST_SKIP() << "only run as the killed case's child";
  const std::string& root = parent->root;
  morvi_test::DatabaseLogLines log;
  auto database = morvi_test::openPersistentDatabase(parent->host, kFullDiskSession);
  std::vector<std::unique_ptr<morvi_test::Completion>> done;
  for (int i = 0; i < kFullDiskWrites; ++i) {
    done.push_back(std::make_unique<morvi_test::Completion>());
    database->reference().child("items").child(std::to_string(i)).setValue("first",
                                                                           done.back()->block());
  }
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  morvi_test::SmallDisk::fillFolder(root);
  // Acknowledged before the kill too, like every other write.
  done.push_back(std::make_unique<morvi_test::Completion>());
  database->reference().child("large").setValue(std::string(32 * 1024, 'x'),
                                                done.back()->block());
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  morvi_test::say("full");
  auto allDone = [&] {
    for (const auto& d : done)
      if (!d->isDone()) return false;
    return true;
  };
  // Real waits for the server; virtual time for the back-off.
  for (int i = 0; i < 2400 && !allDone(); ++i) {
    if (!os::dispatch::waitUntil(allDone, 0.05)) vt.advance(0.5);
  }
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  morvi_test::say(allDone() && countFullDiskLines(log, "I-RDB076040") > 0 ? "refused" : "not refused");
  for (;;) pause();
}

TEST_F(FullDiskTest, WritesAcknowledgedOnAFullDiskAreNotSentAgainAfterTheProcessWasKilled) {
  morvi_test::SmallDisk disk(container.path() / "disk", 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  os::Container::setRoot(disk.path().string());
  db.server->setWithholdReplies(true);
  int output = -1;
  const pid_t pid = morvi_test::spawnSelfWithOutput(
      "FullDiskChild.WritesUntilKilled",
      {morvi_test::childSetting(kFullDiskChildVariable, disk.path().string(), db, host)},
      &output);
  ASSERT_GT(pid, 0);
  morvi_test::ChildLines lines(output, 120);
  // The child's writes are stored and at the server; the disk is full
  // before they are acknowledged.
  const std::string full = lines.next();
  std::string refused;
  if (full == "full") {
    db.server->setWithholdReplies(false);
    refused = lines.next();
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(output);
  ASSERT_EQ(full, "full");
  ASSERT_EQ(refused, "refused");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  waitForItemsAtServer();

  os::Container::setRoot(disk.path().string());
  restartAndExpectEachWriteOnce(disk);
}

// ---- Writes that fill the disk themselves ----------------------------------
//
// Values that do not compress, acknowledged while the disk they filled
// stays full; the process then ends in order or is killed two seconds
// later. Space comes back, another client sets every location to a newer
// value, and the next start sends none of the acknowledged writes again.
// On a 1 MB tmpfs, and on a 32 MB btrfs (mixed mode: data and metadata
// share the room), filled once the cache is open but for a stretch the
// values then fill: there a block written over takes new room unless its
// file is marked not to.

constexpr const char* kFillingChildVariable = "MORVI_FILLING_DISK_CHILD";
constexpr const char* kFillingSession = "filling-disk-session";

struct FillingCase {
  const char* name;
  int writes;
  size_t bytes;
  // A listener on the writes' parent: the server's echoes go into the cache.
  bool listener;
  bool killed;
  // On a btrfs image, filled but for this much once the cache is open.
  size_t btrfsRoomLeft = 0;
};

constexpr size_t kBtrfsDiskBytes = 32u << 20;

void PrintTo(const FillingCase& c, std::ostream* out) {
  *out << c.name;
}

std::string fillingPath(int i) {
  return "/items/" + std::to_string(i);
}

// Letters and digits at random: nothing compresses them much.
std::string fillingValue(std::mt19937& random, size_t bytes) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text(bytes, ' ');
  for (char& c : text) c = kLetters[random() % (sizeof kLetters - 1)];
  return text;
}

// Whether the cache on the disk at `root` made its record of acknowledged
// writes: it is open then.
bool cacheOpenAt(const std::string& root) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == FAcknowledgedWrites::kFileName) return true;
  }
  return false;
}

// Writes every item, waits until each is acknowledged (the server holds its
// replies until all are there, so most acknowledgements meet a full disk),
// then lets two seconds pass. A btrfs case first fills the disk at `root`
// but for its stretch. `atServer` tells how many writes the server holds.
// Answers false when a step did not happen.
bool writeUntilAcknowledged(const std::shared_ptr<FIRDatabase>& database,
                            const FillingCase& c, const std::string& root,
                            os::dispatch::VirtualTime& vt,
                            const std::function<int()>& atServer,
                            const std::function<void()>& releaseReplies,
                            std::shared_ptr<morvi_test::SeenValues>* seen) {
  if (c.listener) {
    auto values = std::make_shared<morvi_test::SeenValues>();
    database->reference().child("items").observeEventType(
        FIRDataEventTypeValue, [values](const FIRDataSnapshot& s) { values->add(s.value()); });
    if (seen) *seen = values;
  }
  if (c.btrfsRoomLeft) {
    // The first reference makes the repo, which opens the cache.
    database->reference();
    if (!os::dispatch::waitUntil([&] { return cacheOpenAt(root); }, 30)) return false;
    morvi_test::SmallDisk::fillFolder(root);
    morvi_test::SmallDisk::freeUpFolder(root, c.btrfsRoomLeft);
  }
  std::mt19937 random(static_cast<unsigned>(c.writes));
  std::vector<std::unique_ptr<morvi_test::Completion>> done;
  for (int i = 0; i < c.writes; ++i) {
    done.push_back(std::make_unique<morvi_test::Completion>());
    database->reference().child("items").child(std::to_string(i)).setValue(
        fillingValue(random, c.bytes), done.back()->block());
  }
  if (!morvi_test::waitWhileMoving(vt, atServer, c.writes)) return false;
  releaseReplies();
  if (!morvi_test::waitWhileMoving(vt, [&] { return morvi_test::completed(done); }, c.writes))
    return false;
  for (const auto& d : done)
    if (d->error) return false;
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  vt.advance(2);
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  return true;
}

const FillingCase kFillingCases[] = {
    {"FortyLargeValuesClosed", 40, 40000, false, false},
    {"FortyLargeValuesKilled", 40, 40000, false, true},
    {"ThreeHundredEchoedValuesClosed", 300, 3000, true, false},
    {"ThreeHundredEchoedValuesKilled", 300, 3000, true, true},
    {"BtrfsFortyLargeValuesClosed", 40, 40000, false, false, 800u << 10},
    {"BtrfsFortyLargeValuesKilled", 40, 40000, false, true, 800u << 10},
    {"BtrfsTwoHundredFortyEchoedValuesClosed", 240, 8000, true, false, 1u << 20},
    {"BtrfsTwoHundredFortyEchoedValuesKilled", 240, 8000, true, true, 1u << 20},
    {"BtrfsSixHundredEchoedValuesClosed", 600, 3000, true, false, 1u << 20},
    {"BtrfsSixHundredEchoedValuesKilled", 600, 3000, true, true, 1u << 20},
};

class FillingDiskTest : public FullDiskTest, public ::testing::WithParamInterface<FillingCase> {
 protected:
  // How many of the writes the server holds.
  int atServer() {
    const os::Value items = db.server->data(kNamespace, "/items");
    const os::Dictionary* d = items.getDictionary();
    return d ? static_cast<int>(d->size()) : 0;
  }
};

// The killed case's child: the same steps against the parent's server, on
// the parent's small disk; says "acknowledged" (or what failed) and waits
// to be killed.
TEST(FillingDiskChild, WritesUntilKilled) {
  os::dispatch::VirtualTime vt;
  const std::optional<morvi_test::ParentSetting> parent =
      morvi_test::adoptParentSetting(kFillingChildVariable);
  if (!parent) GTEST_SKIP() << "only run as the killed case's child";
  const FillingCase& c = kFillingCases[std::stoi(parent->extra.at(0))];
  morvi_test::DatabaseLogLines log;
  auto database = morvi_test::openPersistentDatabase(parent->host, kFillingSession);
  // The parent answers "at server" checks and releases the replies: the
  // child asks through its lines.
  morvi_test::ChildLines fromParent(0, 120);
  const bool ok = writeUntilAcknowledged(
      database, c, parent->root, vt,
      [&] {
        morvi_test::say("at server?");
        return std::atoi(fromParent.next().c_str());
      },
      [&] {
        morvi_test::say("release");
        fromParent.next();
      },
      nullptr);
  // Whether the disk filled under the writes (a removal or a write met
  // it: an acknowledged write the disk never took has nothing to remove),
  // and the record failed to keep a refused removal.
  morvi_test::say(!ok ? "failed"
                  : log.has("I-RDB076061 ") || log.has("I-RDB076062 ")
                      ? "acknowledged, not every refused removal recorded"
                  : !log.has("I-RDB076060 ") && !log.has("I-RDB038026 ")
                      ? "acknowledged, the disk never refused"
                      : "acknowledged");
  for (;;) pause();
}

TEST_P(FillingDiskTest, AcknowledgedWritesAreNeverSentAgainNorRevertNewerValues) {
  const FillingCase& c = GetParam();
  morvi_test::SmallDisk disk(container.path() / "disk", c.btrfsRoomLeft ? kBtrfsDiskBytes : 1u << 20,
                             c.btrfsRoomLeft ? morvi_test::SmallDisk::Kind::kBtrfs
                                             : morvi_test::SmallDisk::Kind::kTmpfs);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  os::Container::setRoot(disk.path().string());
  morvi_test::DatabaseLogLines log;
  db.server->setWithholdReplies(true);
  if (!c.killed) {
    auto database = open(true, kFillingSession);
    ASSERT_TRUE(eventually([&] { return connected(database); }));
    std::shared_ptr<morvi_test::SeenValues> seen;
    ASSERT_TRUE(writeUntilAcknowledged(
        database, c, disk.path().string(), vt, [&] { return atServer(); },
        [&] { db.server->setWithholdReplies(false); }, &seen));
    closeAll();
  } else {
    int out[2], in[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    size_t index = 0;
    while (std::string(kFillingCases[index].name) != c.name) ++index;
    const pid_t pid = morvi_test::spawnSelf(
        "FillingDiskChild.WritesUntilKilled",
        {morvi_test::childSetting(kFillingChildVariable, disk.path().string(), db, host,
                                  {std::to_string(index)})},
        &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    ASSERT_GT(pid, 0);
    morvi_test::ChildLines lines(out[0], 120);
    auto answer = [&](const std::string& text) { morvi_test::say(text, in[1]); };
    std::string said;
    for (;;) {
      said = lines.next();
      if (said == "at server?") {
        answer(std::to_string(atServer()));
      } else if (said == "release") {
        db.server->setWithholdReplies(false);
        answer("released");
      } else {
        break;
      }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    close(in[1]);
    ASSERT_EQ(said, "acknowledged") << lines.runner();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // The disk filled up under the writes: some writes or removals met it,
  // and the record took every refused removal (the killed child says so in
  // its last line).
  if (!c.killed) {
    EXPECT_TRUE(log.has("I-RDB076060 ") || log.has("I-RDB038026 "))
        << "the disk never refused";
    EXPECT_FALSE(log.has("I-RDB076061 "));
    EXPECT_FALSE(log.has("I-RDB076062 "));
  }

  // Each write reached the server once.
  std::map<std::string, int> perPath;
  for (const auto& write : db.server->appliedWrites()) ++perPath[write["p"].asString()];
  for (int i = 0; i < c.writes; ++i) ASSERT_EQ(perPath["items/" + std::to_string(i)], 1) << i;
  // Another client sets every location to a newer value; space comes back.
  for (int i = 0; i < c.writes; ++i)
    db.server->write(kNamespace, fillingPath(i), os::Value("newer " + std::to_string(i)));
  if (c.btrfsRoomLeft)
    disk.makeRoom();
  else
    ASSERT_TRUE(disk.resize(8u << 20));
  os::Container::setRoot(disk.path().string());
  EXPECT_EQ(pathsSentAtARestart(kFillingSession), std::vector<std::string>{"marker"});
  int kept = 0;
  for (int i = 0; i < c.writes; ++i)
    kept += db.server->data(kNamespace, fillingPath(i)) == os::Value("newer " + std::to_string(i));
  EXPECT_EQ(kept, c.writes);
  closeAll();
}

INSTANTIATE_TEST_SUITE_P(Cases, FillingDiskTest, ::testing::ValuesIn(kFillingCases),
                         [](const ::testing::TestParamInfo<FillingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
