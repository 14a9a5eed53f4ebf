#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "Analytics/Library/ZORDataStore.h"
#include "TrackerTestSupport.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Strings.h"
#include "tests/support/FailingReads.h"
#include "tests/support/SpawnSelf.h"
#include "tests/support/SqliteLock.h"

namespace {

class ZORDataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_test::freshEnvironment(&root_);
    logger_ = tracker_test::installLogger();
  }
  static os::Dictionary hit(const std::string& tag, double when) {
    return {{"timestamp", os::Date{when}},
            {"parameters", os::Dictionary{{"&t", "event"}, {"&el", tag}}}};
  }
  static std::vector<std::string> tags(const std::vector<os::Dictionary>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) {
      out.push_back(h.at("parameters")["&el"].asString());
    }
    return out;
  }
  std::string root_;
  std::shared_ptr<tracker_test::RecordingLogger> logger_;
};

// A client id that cannot be read for now is not "none": a launch one of
// whose reads of the store fails never writes a new id over the kept
// one, and the next launch reads the kept one.
TEST_F(ZORDataStoreTest, AClientIdThatCannotBeReadForNowIsKept) {
  MORVI_UNDER_FAILING_READS();
  std::string kept;
  {
    auto store = ZORDataStore::dataStore();
    ASSERT_TRUE(store->isSetUp());
    kept = store->clientId();
    ASSERT_EQ(kept.size(), 36u);
    ASSERT_TRUE(store->save());
  }
  unsigned long failed = 0;
  for (int error : {EIO, ENOMEM}) {
    // One read failing, at each moment of the launch in turn.
    for (unsigned long after = 0; after <= 40; ++after) {
      SCOPED_TRACE(std::string(std::strerror(error)) + ", read " + std::to_string(after + 1));
      {
        morvi_test::ScopedFailingReads failing({kZOROldStoreFileName, "read", error, 1, after, 1});
        auto store = ZORDataStore::dataStore();
        store->clientId();
        store->save();
        failed += morvi_test::FailingReads::failed();
      }
      auto store = ZORDataStore::dataStore();
      ASSERT_TRUE(store->isSetUp());
      EXPECT_EQ(store->fetchClientId(), kept);
      EXPECT_EQ(store->clientId(), kept);
    }
  }
  EXPECT_GT(failed, 0u);
}

TEST_F(ZORDataStoreTest, HitsComeBackOldestFirstAndTheCapDeletesExactlyTheOldest) {
  auto store = ZORDataStore::dataStore();
  ASSERT_TRUE(store->isSetUp());
  EXPECT_EQ(store->clientId().size(), 36u);
  EXPECT_EQ(store->fetchClientId(), store->clientId());
  ASSERT_TRUE(store->addHit(hit("b", 200)));
  ASSERT_TRUE(store->addHit(hit("a", 100)));
  ASSERT_TRUE(store->addHit({{"parameters", os::Dictionary{{"&el", "now"}, {"&x", os::Value()}}}}));
  EXPECT_EQ(store->hitCount(), 3);  // pending ones count
  ASSERT_TRUE(store->save());
  auto hits = store->fetchHitsWithLimit(0);
  ASSERT_TRUE(hits);
  EXPECT_EQ(tags(*hits), (std::vector<std::string>{"a", "b", "now"}));
  // A hit without a time is stored with the current one; explicit nulls are
  // left out of what is stored.
  EXPECT_GT(hits->back().at("timestamp").getDate()->secondsSince1970, 1e9);
  EXPECT_FALSE(hits->back().at("parameters").find("&x"));
  EXPECT_EQ(tags(*store->fetchHitsWithLimit(2)), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(store->deleteHitsWithIds({hits->at(1).at("objectID")}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(tags(*store->fetchHitsWithLimit(0)), (std::vector<std::string>{"a", "now"}));

  // The cap: 2001 hits and the cap 2000 leave the 2000 newest.
  ASSERT_TRUE(store->deleteAllHits());
  for (int i = 0; i < 2001; ++i) store->addHit(hit("h" + std::to_string(i), 1000 + i));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(store->hitCount(), 2000);
  EXPECT_EQ(tags(*store->fetchHitsWithLimit(1)), (std::vector<std::string>{"h1"}));
  EXPECT_EQ(logger_->count("Deleting excess hits."), 1u);
  // A cap of 0 keeps every hit.
  store->setMaxHitCount(0);
  store->addHit(hit("extra", 5000));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(store->hitCount(), 2001);
}

TEST_F(ZORDataStoreTest, OldModelHitsAreHandedOutFirstThenTheNewFile) {
  os::dispatch::VirtualTime clock(1700000000.0);
  const std::string oldPath = ZORDataStore::databaseFullPath(kZOROldStoreFileName);
  // An earlier version's file, written by python: properties, a stale hit,
  // a plain one and a secure one, parameters in binary keyed archives.
  auto r = morvi_test::runPython(R"PY(
import sqlite3, plistlib, sys
def archive(values):
    objs = ['$null', None]
    root = {}
    for k, v in values.items():
        objs.append(v)
        root[k] = plistlib.UID(len(objs) - 1)
    objs.append({'$classname': 'NSDictionary', '$classes': ['NSDictionary', 'NSObject']})
    root['$class'] = plistlib.UID(len(objs) - 1)
    objs[1] = root
    return plistlib.dumps({'$archiver': 'NSKeyedArchiver', '$version': 100000,
                           '$top': {'root': plistlib.UID(1)}, '$objects': objs},
                          fmt=plistlib.FMT_BINARY)
now = 1700000000.0 - 978307200.0
db = sqlite3.connect(sys.argv[1])
db.execute('CREATE TABLE Z_METADATA (Z_UUID TEXT NOT NULL)')
db.execute("INSERT INTO Z_METADATA VALUES ('OLD-STORE')")
db.execute('CREATE TABLE ZORProperty (Z_PK INTEGER PRIMARY KEY, name TEXT, string TEXT, number INTEGER, zorVersion TEXT)')
db.execute("INSERT INTO ZORProperty VALUES (1, 'ClientId', 'old-client', NULL, '2.0')")
db.execute('CREATE TABLE ZORHit (Z_PK INTEGER PRIMARY KEY, timestamp REAL, parametersData BLOB, dispatchUrl TEXT, zorVersion TEXT)')
rows = [(1, now - 40 * 86400, archive({'t': 'event', 'el': 'stale'}), 'https://old/collect', '2.0'),
        (2, now - 86400, archive({'t': 'event', 'el': 'plain', 'tid': 'UA-OLD'}), 'http://old/collect', '2.0'),
        (3, now - 3600, archive({'t': 'event', 'el': 'secure'}), 'https://old/collect', '2.1')]
db.executemany('INSERT INTO ZORHit VALUES (?, ?, ?, ?, ?)', rows)
db.commit()
)PY",
                                 {oldPath});
  ASSERT_EQ(r.exitCode(), 0) << r.output;

  auto store = ZORDataStore::dataStore();
  ASSERT_TRUE(store->isSetUp());
  EXPECT_TRUE(store->readsOldStore());
  EXPECT_EQ(store->clientId(), "old-client");
  store->addHit(hit("new", 1700000000.0));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(store->hitCount(), 3);  // the stale one went at set-up
  auto hits = *store->fetchHitsWithLimit(0);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].at("parameters"), os::Value(os::Dictionary{{"&t", "event"},
                                                               {"&el", "plain"},
                                                               {"&tid", "UA-OLD"},
                                                               {"useSecure", "0"},
                                                               {"zorVersion", "2.0"}}));
  EXPECT_EQ(hits[1].at("parameters"),
            os::Value(os::Dictionary{{"&t", "event"}, {"&el", "secure"}, {"zorVersion", "2.1"}}));
  EXPECT_DOUBLE_EQ(hits[0].at("timestamp").getDate()->secondsSince1970, 1700000000.0 - 86400);

  ASSERT_TRUE(store->deleteHitsWithIds({hits[0].at("objectID"), hits[1].at("objectID")}));
  ASSERT_TRUE(store->save());
  EXPECT_FALSE(store->readsOldStore());
  EXPECT_EQ(tags(*store->fetchHitsWithLimit(0)), (std::vector<std::string>{"new"}));
}

TEST_F(ZORDataStoreTest, DamagedFilesAreRecreatedAndLockedOnesKept) {
  const std::string path = ZORDataStore::databaseFullPath(kZORStoreFileName);
  os::FileManager::createDirectories(os::Container::library());
  {
    // Held by another process while the store opens: nothing is deleted, the
    // store is unusable for this process.
    ASSERT_TRUE(os::FileManager::writeAtomically(path, std::string()));
    morvi_test::SqliteLock lock(path);
    ASSERT_TRUE(lock.held());
    auto store = ZORDataStore::dataStore();
    EXPECT_FALSE(store->isSetUp());
    EXPECT_FALSE(store->addHit(hit("x", 1)));
    EXPECT_EQ(store->hitCount(), 0);
    EXPECT_TRUE(os::FileManager::exists(path));
    EXPECT_EQ(logger_->count("Corrupted database"), 0u);
    EXPECT_EQ(logger_->count("Can not setup Core Data stack"), 1u);
  }
  ASSERT_TRUE(os::FileManager::remove(path));
  // Not a database: replaced by an empty store.
  ASSERT_TRUE(os::FileManager::writeAtomically(path, std::string(4096, 'Q')));
  auto store = ZORDataStore::dataStore();
  EXPECT_TRUE(store->isSetUp());
  EXPECT_EQ(logger_->count("Corrupted database with URL"), 1u);
  EXPECT_TRUE(store->addHit(hit("x", 1)));
  EXPECT_TRUE(store->save());
  EXPECT_EQ(store->hitCount(), 1);

  // In a folder whose name holds a byte that is not UTF-8, the line shows
  // the byte as \xNN and stays valid text.
  os::Container::setRoot(os::FileManager::join(root_, "caf\xE9"));
  os::FileManager::createDirectories(os::Container::library());
  const std::string odd = ZORDataStore::databaseFullPath(kZORStoreFileName);
  ASSERT_TRUE(os::FileManager::writeAtomically(odd, std::string(4096, 'Q')));
  logger_->clear();
  auto oddStore = ZORDataStore::dataStore();
  EXPECT_TRUE(oddStore->isSetUp());
  const std::string shown = os::Strings::escapingStrayBytes(odd);
  EXPECT_NE(shown.find("/caf\\xe9/"), std::string::npos) << shown;
  EXPECT_EQ(logger_->count("Corrupted database with URL " + shown + ": "), 1u);
  for (const auto& line : logger_->lines()) {
    EXPECT_TRUE(os::Strings::isValidUTF8(line)) << os::Strings::escapingStrayBytes(line);
  }
}

// In a folder whose name holds a newline, a tab, an escape and a carriage
// return, the lines about a store another process holds and about a damaged
// one show them as \xNN: each stays one line with no control character.
TEST_F(ZORDataStoreTest, AFolderNameWithControlCharactersIsShownEscapedInOneLine) {
  os::Container::setRoot(os::FileManager::join(root_, "tra\ncker\t\x1b[1m\r"));
  ASSERT_TRUE(os::FileManager::createDirectories(os::Container::library()));
  const std::string path = ZORDataStore::databaseFullPath(kZORStoreFileName);
  const std::string shown = root_ + "/tra\\x0acker\\x09\\x1b[1m\\x0d" +
                            path.substr(root_.size() + std::string("/tra\ncker\t\x1b[1m\r").size());
  ASSERT_EQ(path.find('\n'), root_.size() + 4) << path;
  {
    ASSERT_TRUE(os::FileManager::writeAtomically(path, std::string()));
    morvi_test::SqliteLock lock(path);
    ASSERT_TRUE(lock.held());
    auto store = ZORDataStore::dataStore();
    EXPECT_FALSE(store->isSetUp());
  }
  EXPECT_EQ(logger_->count("Error creating database with URL " + shown + ": "), 1u)
      << ::testing::PrintToString(logger_->lines());
  ASSERT_TRUE(os::FileManager::remove(path));
  ASSERT_TRUE(os::FileManager::writeAtomically(path, std::string(4096, 'Q')));
  auto store = ZORDataStore::dataStore();
  EXPECT_TRUE(store->isSetUp());
  EXPECT_EQ(logger_->count("Corrupted database with URL " + shown + ": "), 1u)
      << ::testing::PrintToString(logger_->lines());
  ASSERT_FALSE(logger_->lines().empty());
  for (const auto& line : logger_->lines()) {
    EXPECT_TRUE(os::Strings::isValidUTF8(line)) << ::testing::PrintToString(line);
    for (unsigned char c : line)
      EXPECT_FALSE(c < 0x20 || c == 0x7F) << ::testing::PrintToString(line);
  }
}

// A save the file refuses (here a trigger refuses hits from before 2001, as
// it would any row it cannot take) is rolled back with a warning, so the
// hits after it are saved. A save that meets a busy file keeps its hit
// pending: the next save stores it. A new store on the file then reads
// every hit that was said to be saved.
TEST_F(ZORDataStoreTest, ARefusedSaveIsRolledBackAndABusyOneKeptForTheNext) {
  auto store = ZORDataStore::dataStore();
  ASSERT_TRUE(store->isSetUp());
  const std::string path = ZORDataStore::databaseFullPath(kZORStoreFileName);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 30000);
  auto exec = [&](const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(other, sql, nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    return rc == SQLITE_OK ? std::string() : text;
  };
  ASSERT_EQ(exec("CREATE TRIGGER refuse BEFORE INSERT ON ZORHit WHEN NEW.timestamp < 0 "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");

  EXPECT_TRUE(store->addHit(hit("refused", 1000)));
  os::ErrorPtr error;
  EXPECT_FALSE(store->save(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(logger_->count("Dropping the changes that cannot be saved"), 1u);
  // The line names the file and the reason the file gave.
  for (const auto& line : logger_->lines()) {
    if (line.find("Dropping the changes") == std::string::npos) continue;
    EXPECT_NE(line.find("cannot be saved to " + path + ": "), std::string::npos) << line;
    EXPECT_NE(line.find("refused"), std::string::npos) << line;
  }
  for (const char* tag : {"a", "b"}) {
    EXPECT_TRUE(store->addHit(hit(tag, 1700000000)));
    EXPECT_TRUE(store->save(&error)) << tag << " " << error->localizedDescription();
  }
  EXPECT_EQ(tags(*store->fetchHitsWithLimit(0)), (std::vector<std::string>{"a", "b"}));

  ASSERT_EQ(exec("BEGIN IMMEDIATE"), "");
  // Pending either way, whether or not its key had to wait for the file.
  store->addHit(hit("c", 1700000001));
  EXPECT_FALSE(store->save(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, SQLITE_BUSY);
  EXPECT_EQ(logger_->count("Dropping the changes that cannot be saved"), 1u);
  ASSERT_EQ(exec("COMMIT"), "");
  EXPECT_TRUE(store->addHit(hit("d", 1700000002)));
  EXPECT_TRUE(store->save(&error)) << error->localizedDescription();
  sqlite3_close(other);

  auto reopened = ZORDataStore::dataStore();
  ASSERT_TRUE(reopened->isSetUp());
  EXPECT_EQ(tags(*reopened->fetchHitsWithLimit(0)),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The store keeps text as UTF-8 without NUL (its archive holds none): a hit
// added straight to it with a NUL or bytes that are not UTF-8, in values and
// in a name, is saved with U+FFFD for them, and each such parameter is said
// once, naming it, the hit and why. Python's sqlite3 and plistlib read the
// saved archive from the file.
TEST_F(ZORDataStoreTest, TextTheArchiveCannotHoldIsSavedWithReplacementsAndSaidOncePerParameter) {
  auto store = ZORDataStore::dataStore();
  ASSERT_TRUE(store->isSetUp());
  const os::Dictionary parameters{{"&t", "event"},
                                  {"&tid", "UA-S"},
                                  {"&_s", "4"},
                                  {"&el", std::string("a\0b", 3)},
                                  {std::string("&cd\0"
                                               "2",
                                               5),
                                   "x"},
                                  {"&ec", "caf\xE9"},
                                  {"&ea", std::string("\xFF\0", 2)},
                                  {"&cd3", "as given"}};
  ASSERT_TRUE(store->addHit({{"timestamp", os::Date{1700000000.0}}, {"parameters", parameters}}));
  os::ErrorPtr error;
  ASSERT_TRUE(store->save(&error)) << error->localizedDescription();

  auto reopened = ZORDataStore::dataStore();
  ASSERT_TRUE(reopened->isSetUp());
  auto hits = reopened->fetchHitsWithLimit(0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  const os::Value& saved = hits->at(0).at("parameters");
  const std::map<std::string, std::string> expected{
      {"&t", "event"},         {"&tid", "UA-S"},    {"&_s", "4"},
      {"&el", "a\uFFFDb"},     {"&cd\uFFFD2", "x"}, {"&ec", "caf\uFFFD"},
      {"&ea", "\uFFFD\uFFFD"}, {"&cd3", "as given"}};
  ASSERT_TRUE(saved.isDictionary());
  std::map<std::string, std::string> got;
  for (const auto& [name, value] : *saved.getDictionary()) got[name] = value.asString();
  EXPECT_EQ(got, expected);

  auto judged = morvi_test::runPython(R"(
import json, plistlib, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
(blob,) = db.execute("SELECT parameters FROM ZORHit").fetchone()
archive = plistlib.loads(blob)
objects = archive["$objects"]
uid = lambda ref: ref["CF$UID"] if isinstance(ref, dict) else ref.data
root = objects[uid(archive["$top"]["root"])]
print(json.dumps({k: objects[uid(v)] for k, v in root.items() if k != "$class"}, sort_keys=True))
)",
                                      {ZORDataStore::databaseFullPath(kZORStoreFileName)});
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  EXPECT_EQ(judged.output,
            R"({"&_s": "4", "&cd3": "as given", "&cd\ufffd2": "x", "&ea": "\ufffd\ufffd", )"
            R"("&ec": "caf\ufffd", "&el": "a\ufffdb", "&t": "event", "&tid": "UA-S"})"
            "\n");

  const std::string hit = " of the event hit #4 for UA-S ";
  const std::string nul =
      "holds a NUL character, which the hit store cannot keep; each NUL is sent as U+FFFD";
  const std::string bytes = "holds text that is not UTF-8; invalid bytes are sent as U+FFFD";
  EXPECT_EQ(logger_->count("Parameter &el" + hit + nul), 1u);
  EXPECT_EQ(logger_->count("Parameter &cd\uFFFD2" + hit + nul), 1u);
  EXPECT_EQ(logger_->count("Parameter &ec" + hit + bytes), 1u);
  EXPECT_EQ(logger_->count("Parameter &ea" + hit +
                           "holds text that is not UTF-8, and holds a NUL character, which the "
                           "hit store cannot keep; invalid bytes are sent as U+FFFD; each NUL is "
                           "sent as U+FFFD"),
            1u);
  EXPECT_EQ(logger_->count("Parameter "), 4u);
  EXPECT_EQ(logger_->count("Dropping"), 0u);
}

// A child queues hits, saying after each save; it is killed with SIGKILL at
// some point; every hit it said was saved is there on reopen.
TEST(ZORDataStoreCrashTest, EverySavedHitSurvivesSIGKILL) {
  std::string root;
  tracker_test::freshEnvironment(&root);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    auto store = ZORDataStore::dataStore();
    for (int i = 0;; ++i) {
      store->addHit({{"parameters", os::Dictionary{{"&el", "h" + std::to_string(i)}}}});
      if (!store->save()) _exit(3);
      char mark = 's';
      if (write(pipeFds[1], &mark, 1) != 1) _exit(4);
    }
  }
  close(pipeFds[1]);
  size_t acknowledged = 0;
  char buffer[64];
  while (acknowledged < 40) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    acknowledged += static_cast<size_t>(n);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  while (read(pipeFds[0], buffer, sizeof buffer) > 0) ++acknowledged;
  close(pipeFds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = ZORDataStore::dataStore();
  ASSERT_TRUE(store->isSetUp());
  auto hits = *store->fetchHitsWithLimit(0);
  ASSERT_GE(hits.size(), acknowledged);
  for (size_t i = 0; i < acknowledged; ++i) {
    EXPECT_EQ(hits[i].at("parameters")["&el"].asString(), "h" + std::to_string(i));
  }
}

// Two processes save hits to one tracker store at the same time: every hit
// of both is kept, each under a key of its own. Each writer is this
// executable again (the child test below), started with the container and
// its name; both open the store, say so, and start saving together when the
// parent writes to them.
constexpr const char* kWriterRootVariable = "MORVI_TRACKER_WRITER_ROOT";
constexpr const char* kWriterNameVariable = "MORVI_TRACKER_WRITER_NAME";
constexpr int kHitsPerWriter = 500;

TEST(ZORDataStoreWriterChild, SavesItsHits) {
  const char* root = std::getenv(kWriterRootVariable);
  const char* name = std::getenv(kWriterNameVariable);
  if (root == nullptr || name == nullptr) GTEST_SKIP() << "runs as the two writers' child only";
  os::Container::setRoot(root);
  os::Bundle::setMainBundlePath(root);
  os::Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", "com.example.morvi");
  os::UserDefaults::resetAll();
  auto store = ZORDataStore::dataStore();
  ASSERT_TRUE(store->isSetUp());
  // Without the cap a save does not count the stored hits first.
  store->setMaxHitCount(0);
  ASSERT_EQ(write(1, "ready\n", 6), 6);
  char go = 0;
  ASSERT_EQ(read(0, &go, 1), 1);
  for (int i = 0; i < kHitsPerWriter; ++i) {
    store->addHit(
        {{"parameters", os::Dictionary{{"&el", std::string(name) + "-" + std::to_string(i)}}}});
    store->save();
  }
  // A save that met the other writer's lock for longer than the store
  // waits left its hits pending: they go with a later save.
  bool saved = store->save();
  for (int tries = 0; !saved && tries < 20; ++tries) saved = store->save();
  EXPECT_TRUE(saved);
}

TEST(ZORDataStoreTwoWritersTest, BothProcessesKeepEveryHit) {
  std::string root;
  tracker_test::freshEnvironment(&root);
  // The files exist, with their client identifier, before the writers come.
  ASSERT_TRUE(ZORDataStore::dataStore()->isSetUp());

  struct Writer {
    pid_t pid = -1;
    int in = -1, out = -1;
  };
  std::vector<Writer> writers;
  for (const char* name : {"a", "b"}) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    Writer w;
    w.pid = morvi_test::spawnSelf("ZORDataStoreWriterChild.SavesItsHits",
                                  {std::string(kWriterRootVariable) + "=" + root,
                                   std::string(kWriterNameVariable) + "=" + name},
                                  &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    w.in = in[1];
    w.out = out[0];
    ASSERT_NE(w.pid, -1);
    writers.push_back(w);
  }
  // Everything a writer printed, read up to its end (or up to "ready").
  auto readFrom = [](int fd, bool untilReady) {
    std::string said;
    char buffer[4096];
    while (!untilReady || said.find("ready\n") == std::string::npos) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<size_t>(n));
    }
    return said;
  };
  std::vector<std::string> said;
  for (auto& w : writers) said.push_back(readFrom(w.out, true));
  for (auto& w : writers) {
    EXPECT_EQ(write(w.in, "g", 1), 1);
    close(w.in);
  }
  for (size_t i = 0; i < writers.size(); ++i) {
    said[i] += readFrom(writers[i].out, false);
    close(writers[i].out);
    int status = 0;
    waitpid(writers[i].pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said[i];
  }

  // python3's sqlite3 and plistlib judge the file: every hit of both
  // writers, each once, and the key table past every key.
  auto judged = morvi_test::runPython(
      "import plistlib, re, sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "tags = []\n"
      "for (blob,) in db.execute('SELECT parameters FROM ZORHit'):\n"
      "    objects = plistlib.loads(blob)['$objects']\n"
      "    tags += [o for o in objects if isinstance(o, str) and re.fullmatch(r'[ab]-\\d+', o)]\n"
      "print('rows', db.execute('SELECT count(*) FROM ZORHit').fetchone()[0])\n"
      "print('distinct', len(set(tags)), 'of', len(tags))\n"
      "top = db.execute(\"SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = 'ZORHit'\").fetchone()[0]\n"
      "print('keys covered', top >= db.execute('SELECT max(Z_PK) FROM ZORHit').fetchone()[0])\n",
      {ZORDataStore::databaseFullPath(kZORStoreFileName)});
  EXPECT_EQ(judged.output, "rows 1000\ndistinct 1000 of 1000\nkeys covered True\n")
      << said[0] << said[1];
}

}  // namespace
