// A disk cache damaged between two runs of the client: pending writes made
// while the server was down, the cache's files then damaged, and the next
// start with the server up, in a child process, so that an abort shows as
// one. The client must not end, must send every pending write LevelDB can
// still recover with its checksums checked (judged by LevelDB's Python
// binding on a copy of the damaged files), must never send a write that
// differs from what the app wrote, and must say in one warning line how
// many writes it kept and what it could not read.
//
// Server data damaged between runs is not served as complete before the
// server answers again. And a cache folder that cannot be made or flagged
// names the folder and the reason.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/persistence/FTrackedQuery.h"
#include "Rudivoze/Database/persistence/FTrackedQueryManager.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FQueryParams.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/net/Resolver.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/api/ChildClient.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/SpawnSelf.h"

namespace damaged_cache_test {

namespace fs = std::filesystem;
using morvi_test::DatabaseApiTest;
using morvi_test::pendingWrites;
using morvi_test::SessionCacheTest;
using morvi_test::DatabaseLogLines;
using morvi_test::kNamespace;

constexpr int kWrites = 89;
constexpr const char* kSession = "damage-session";
constexpr const char* kChildVariable = "MORVI_DAMAGED_CACHE_CHILD";
constexpr const char* kBigPath = "/persist/big";

// Text that does not compress: hex digits of a seeded generator.
std::string noise(uint64_t seed, size_t length) {
  std::string text;
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  while (text.size() < length) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (int i = 0; i < 16 && text.size() < length; ++i)
      text.push_back("0123456789abcdef"[(z >> (4 * i)) & 15]);
  }
  return text;
}

// Path (without trailing slash) -> value of every pending write the app made.
std::map<std::string, std::string> writtenWhileOffline() {
  std::map<std::string, std::string> written;
  for (int i = 0; i < kWrites; ++i) written["/df/w" + std::to_string(100 + i)] = noise(i, 300);
  // Spans blocks of the writes log.
  written[kBigPath] = noise(7777, 40000);
  return written;
}

// The write ids LevelDB can recover from a copy of a damaged database: it
// is opened as it is (LevelDB's recovery) and read to the end; when that
// fails it is repaired first, as LevelDB's repair tool does. Prints the
// "path" of every record kept, one a line.
constexpr const char* kJudge = R"(
import json, os, sys, plyvel
path = sys.argv[1]
def record(k, v):
    # A record LevelDB hands back damaged is no write either.
    try:
        r = json.loads(v)
        return r["path"] if str(r["id"]).encode() == k else None
    except Exception:
        return None
def read():
    db = plyvel.DB(path, create_if_missing=False)
    try:
        found = [record(k, v) for k, v in db.iterator(verify_checksums=True)
                 if not k.startswith(b"legacy/")]
        return [p for p in found if p]
    finally:
        db.close()
try:
    if not os.path.exists(os.path.join(path, "CURRENT")):
        raise Exception("no CURRENT")
    paths = read()
except Exception:
    plyvel.repair_db(path, paranoid_checks=True)
    paths = read()
for p in paths:
    print(p)
)";

void flipBytes(const std::string& file, double at, size_t count) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << file;
  f.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(f.tellg());
  ASSERT_GT(size, count) << file;
  const size_t offset = std::min(static_cast<size_t>(size * at), size - count);
  std::string bytes(count, '\0');
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(bytes.data(), static_cast<std::streamsize>(count));
  for (char& c : bytes) c = static_cast<char>(~c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(count));
}

std::string readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAt(const std::string& file, size_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << file;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Flips the lowest bit of the byte at `offset`.
void flipBit(const std::string& file, size_t offset) {
  const std::string bytes = readAll(file);
  ASSERT_LT(offset, bytes.size()) << file;
  writeAt(file, offset, std::string(1, static_cast<char>(bytes[offset] ^ 1)));
}

// The one file of the folder, not empty, whose name holds `part`.
std::string onlyFile(const std::string& folder, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos && entry.file_size() > 0)
      found.push_back(entry.path().string());
  }
  EXPECT_EQ(found.size(), 1u) << folder << " " << part;
  return found.empty() ? std::string() : found.front();
}

// The largest file of the folder whose name holds `part`.
std::string largestFile(const std::string& folder, const std::string& part) {
  std::string found;
  uintmax_t size = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos && entry.file_size() > size) {
      size = entry.file_size();
      found = entry.path().string();
    }
  }
  EXPECT_FALSE(found.empty()) << folder << " " << part;
  return found;
}

// Where a table's index block lies: the footer's second block handle
// (two varints after the metaindex handle's two), 48 bytes from the end.
std::pair<size_t, size_t> indexBlockOf(const std::string& table) {
  const std::string bytes = readAll(table);
  if (bytes.size() < 48) return {0, 0};
  size_t at = bytes.size() - 48;
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; at < bytes.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(bytes[at++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return static_cast<size_t>(v);
  };
  varint();
  varint();
  const size_t offset = varint();
  const size_t size = varint();
  return {offset, size};
}

// The offset of the `n`-th (from 0) occurrence of `needle` in the file.
size_t offsetOf(const std::string& file, const std::string& needle, size_t n = 0) {
  const std::string bytes = readAll(file);
  size_t at = bytes.find(needle);
  while (at != std::string::npos && n-- > 0) at = bytes.find(needle, at + 1);
  EXPECT_NE(at, std::string::npos) << file << " holds no " << needle;
  return at == std::string::npos ? 0 : at;
}

// The write batches of a LevelDB log (unchecked) and where each begins.
std::vector<std::pair<size_t, std::string>> batchesOf(const std::string& log) {
  std::vector<std::pair<size_t, std::string>> batches;
  std::string open;
  size_t start = 0;
  size_t pos = 0;
  while (pos + 7 <= log.size()) {
    const size_t left = 32768 - pos % 32768;
    if (left < 7) {
      pos += left;
      continue;
    }
    const size_t length = static_cast<unsigned char>(log[pos + 4]) |
                          (static_cast<size_t>(static_cast<unsigned char>(log[pos + 5])) << 8);
    const int type = log[pos + 6];
    const std::string fragment = log.substr(pos + 7, length);
    if (type == 1) batches.emplace_back(pos, fragment);
    if (type == 2) {
      open = fragment;
      start = pos;
    }
    if (type == 3) open += fragment;
    if (type == 4) batches.emplace_back(start, open + fragment);
    pos += 7 + length;
  }
  return batches;
}

uint64_t sequenceOf(const std::string& batch) {
  uint64_t sequence = 0;
  for (int i = 7; i >= 0; --i) sequence = (sequence << 8) | static_cast<unsigned char>(batch[i]);
  return sequence;
}

// Two zero bytes in the log that turn a batch's sequence number into that
// of an earlier batch of the same writes, 65536 before it.
void zeroASequenceOnto(const std::string& log) {
  const auto batches = batchesOf(readAll(log));
  std::map<uint64_t, std::string> bySequence;
  for (const auto& [offset, batch] : batches) bySequence[sequenceOf(batch)] = batch.substr(12);
  for (const auto& [offset, batch] : batches) {
    const uint64_t sequence = sequenceOf(batch);
    if (sequence >> 16 != 1) continue;
    auto earlier = bySequence.find(sequence - 65536);
    if (earlier == bySequence.end() || earlier->second != batch.substr(12)) continue;
    writeAt(log, offset + 7 + 2, std::string(2, '\0'));
    return;
  }
  FAIL() << log << " holds no two batches of the same writes 65536 apart";
}

struct Damage {
  const char* name;
  // The databases have been opened again once (their logs turned into
  // tables) before the damage.
  bool compacted;
  // Damages the cache folder.
  void (*apply)(const std::string& cache);
  // The code of the line that counts what was kept and lost, and texts it
  // must hold besides the count; null when the writes are not damaged.
  const char* code;
  std::vector<std::string> says;
  // What the line about the server cache must hold, when it is damaged.
  const char* serverCacheSays = nullptr;
  // The judge reads the writes with the CURRENT and MANIFEST of before the
  // damage: LevelDB's recovery then checks every log record it reads.
  bool judgeWithSoundManifest = false;
  // Hundreds of server values are written to the server data's log last.
  bool serverDataInLog = false;
};

void PrintTo(const Damage& damage, std::ostream* os) {
  *os << damage.name;
}

class DamagedCacheFixture : public SessionCacheTest {
 protected:
  DamagedCacheFixture() : SessionCacheTest(kSession) {}

  // Server data an earlier session cached, then a run of the client with
  // the server down that leaves the pending writes in the cache.
  void writeWhileOffline(bool compacted, bool serverDataInLog = false) {
    auto cache = engine();
    ASSERT_TRUE(cache);
    os::Dictionary cached;
    for (int i = 0; i < 400; ++i) cached["c" + std::to_string(i)] = noise(10000 + i, 60);
    ASSERT_TRUE(cache->updateServerCache(FSnapshotUtilities::nodeFrom(os::Value(cached)),
                                         FPath("/cached"), false));
    cache->close();
    // Kept as a complete query, so the next start reads it from the disk;
    // stored later, in a small table of its own.
    cache = engine();
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->saveTrackedQuery(
        FTrackedQuery(1,
                      std::make_shared<const FQuerySpec>(FPath::pathWithString("/cached"),
                                                         FQueryParams::defaultInstance()),
                      1, false, true)));
    cache->close();
    cache.reset();
    setServerUp(false);
    auto database = open(true, kSession);
    const auto written = writtenWhileOffline();
    for (const auto& [path, value] : written) database->reference().child(path).setValue(value);
    ASSERT_TRUE(eventually([&] { return pendingWrites(database) == written.size(); }, 0));
    database.reset();
    closeAll();
    if (compacted) {
      // Opened again: LevelDB turns the logs into tables.
      cache = engine();
      ASSERT_TRUE(cache);
      cache->close();
    }
    if (serverDataInLog) {
      // The server data's last writes, left in its log: a listen's data of
      // 254 children, refreshed 130 times.
      cache = engine();
      ASSERT_TRUE(cache);
      os::Dictionary more;
      for (int i = 0; i < 254; ++i) more["k" + std::to_string(i)] = "v";
      for (int round = 0; round < 130; ++round) {
        ASSERT_TRUE(cache->updateServerCache(FSnapshotUtilities::nodeFrom(os::Value(more)),
                                             FPath("/m"), false));
      }
      cache->close();
    }
  }

  // The record paths LevelDB can recover from the damaged writes database;
  // with `sound`, the CURRENT and MANIFEST of that folder are put back first.
  std::set<std::string> judged(const std::string& sound = {}) {
    const std::string copy = container.path().string() + "/judge";
    fs::remove_all(copy);
    fs::copy(cacheFolder() + "/writes", copy, fs::copy_options::recursive);
    if (!sound.empty()) {
      for (const auto& entry : fs::directory_iterator(copy)) {
        const std::string name = entry.path().filename().string();
        if (name == "CURRENT" || name.starts_with("MANIFEST-")) fs::remove(entry.path());
      }
      for (const auto& entry : fs::directory_iterator(sound)) {
        const std::string name = entry.path().filename().string();
        if (name == "CURRENT" || name.starts_with("MANIFEST-"))
          fs::copy_file(entry.path(), copy + "/" + name);
      }
    }
    morvi_test::ToolResult result = morvi_test::runPython(kJudge, {copy});
    EXPECT_EQ(result.exitCode(), 0) << result.output;
    std::set<std::string> paths;
    size_t start = 0;
    while (start < result.output.size()) {
      size_t end = result.output.find('\n', start);
      if (end == std::string::npos) end = result.output.size();
      if (end > start) {
        std::string path = result.output.substr(start, end - start);
        if (path.ends_with('/')) path.pop_back();
        paths.insert(path);
      }
      start = end + 1;
    }
    return paths;
  }

  // The client started once more, with the server up, in a child process:
  // its log lines, and how it ended ("closed" when it closed its cache).
  struct ChildRun {
    std::vector<std::string> lines;
    std::string end;
  };
  ChildRun startInChild() {
    ChildRun run;
    int output = -1;
    const pid_t pid = morvi_test::spawnSelfWithOutput(
        "DamagedCacheChild.StartsOnceWithTheServerUp",
        {morvi_test::childSetting(kChildVariable, container.path().string(), db, host)}, &output);
    EXPECT_GT(pid, 0);
    if (pid <= 0) {
      run.end = "the child could not be started";
      return run;
    }
    morvi_test::ChildLines lines(output);
    for (;;) {
      std::string line = lines.next();
      if (line.starts_with("line ")) {
        run.lines.push_back(line.substr(5));
        continue;
      }
      run.end = line;
      break;
    }
    if (run.end == "closed") kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(output);
    if (run.end != "closed" && WIFSIGNALED(status))
      run.end += ", the client ended with signal " + std::to_string(WTERMSIG(status));
    return run;
  }
};

class DamagedCacheTest : public DamagedCacheFixture,
                         public ::testing::WithParamInterface<Damage> {};

// The child of the damage cases: starts the client on the damaged cache,
// reads the server cache and waits until every restored write is
// acknowledged; reports its log lines and waits to be ended once the cache
// is closed.
TEST(DamagedCacheChild, StartsOnceWithTheServerUp) {
  os::dispatch::VirtualTime vt;
  const std::optional<morvi_test::ParentSetting> parent =
      morvi_test::adoptParentSetting(kChildVariable);
  if (!parent) GTEST_SKIP() << "only run as the damage cases' child";
  DatabaseLogLines log;
  std::shared_ptr<FIRDatabaseConfig> config;
  auto database = morvi_test::openPersistentDatabase(parent->host, kSession, &config);
  auto seen = std::make_shared<morvi_test::SeenValues>();
  database->reference().child("cached").observeEventType(
      FIRDataEventTypeValue, [seen](const FIRDataSnapshot& s) { seen->add(s.value()); });
  auto done = [&] { return seen->size() > 0 && pendingWrites(database) == 0; };
  // Real waits for the server; virtual time for the back-off.
  for (int i = 0; i < 2400 && !done(); ++i) {
    if (!os::dispatch::waitUntil(done, 0.05)) vt.advance(0.5);
  }
  const bool finished = done();
  database.reset();
  FRepoManager::disposeRepos(config);
  for (int i = 0; i < 20; ++i) {
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    if (os::dispatch::drainMain() == 0) break;
  }
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const std::string& line : log.lines) morvi_test::say("line " + line);
  }
  morvi_test::say(finished ? "closed" : "stalled");
  for (;;) pause();
}

TEST_P(DamagedCacheTest, RecoverableWritesAreSentAndTheLossIsCountedInOneLine) {
  const Damage& damage = GetParam();
  writeWhileOffline(damage.compacted, damage.serverDataInLog);
  const std::string sound = container.path().string() + "/sound";
  fs::copy(cacheFolder() + "/writes", sound, fs::copy_options::recursive);
  damage.apply(cacheFolder());
  const std::set<std::string> recoverable =
      judged(damage.judgeWithSoundManifest ? sound : std::string());
  // The damage costs something LevelDB can still read around, or nothing.
  ASSERT_GT(recoverable.size(), 0u);
  const auto written = writtenWhileOffline();

  setServerUp(true);
  const ChildRun run = startInChild();
  ASSERT_EQ(run.end, "closed") << ::testing::PrintToString(run.lines);

  // Every write LevelDB recovers reached the server, once.
  EXPECT_EQ(db.server->requestCount("p"), recoverable.size());
  for (const std::string& path : recoverable) {
    ASSERT_TRUE(written.count(path)) << path;
    EXPECT_EQ(db.server->data(kNamespace, path), os::Value(written.at(path))) << path;
  }
  // Nothing else reached it: no value the app did not write, at no place
  // it did not write to.
  const os::Value all = db.server->data(kNamespace, "/");
  if (const os::Dictionary* top = all.getDictionary()) {
    for (const auto& [key, child] : *top) {
      EXPECT_TRUE(key == "df" || key == "persist") << key;
      if (const os::Dictionary* below = child.getDictionary()) {
        for (const auto& [name, value] : *below) {
          const std::string path = "/" + key + "/" + name;
          ASSERT_TRUE(written.count(path)) << path << " was never written";
          EXPECT_EQ(value, os::Value(written.at(path))) << path;
        }
      }
    }
  }

  // One warning line counts what was kept and names what was lost.
  std::vector<std::string> lines;
  for (const auto& l : run.lines) {
    if (l.find("pending writes") != std::string::npos &&
        (l.starts_with("I-RDB0760") || l.starts_with("I-RDB038")))
      lines.push_back(l);
  }
  if (damage.code) {
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(run.lines);
    const std::string& line = lines.front();
    EXPECT_TRUE(line.starts_with(std::string(damage.code) + " ")) << line;
    EXPECT_NE(line.find("kept " + std::to_string(recoverable.size()) + " pending writes"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("could not read"), std::string::npos) << line;
    for (const std::string& text : damage.says)
      EXPECT_NE(line.find(text), std::string::npos) << line;
  } else {
    EXPECT_EQ(lines.size(), 0u) << ::testing::PrintToString(lines);
  }
  const auto has = [&](const std::string& prefix) {
    return std::any_of(run.lines.begin(), run.lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_FALSE(has("I-RDB038027")) << "the client ran without its cache";
  EXPECT_FALSE(has("I-RDB076038 Unrecognized"));
  if (damage.serverCacheSays) {
    // The server cache's damage has a line of its own.
    EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                            [&](const std::string& l) {
                              return l.starts_with("I-RDB076050") &&
                                     l.find("'server_data'") != std::string::npos &&
                                     l.find(damage.serverCacheSays) != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(run.lines);
  }

  // The next start finds a sound cache: nothing more to say, nothing sent
  // again.
  {
    DatabaseLogLines again;
    const size_t before = db.server->requestCount("p");
    auto next = open(true, kSession);
    ASSERT_TRUE(eventually([&] { return connected(next); }));
    EXPECT_EQ(pendingWrites(next), 0u);
    EXPECT_EQ(db.server->requestCount("p"), before);
    EXPECT_FALSE(again.has("I-RDB076050"));
    EXPECT_FALSE(again.has("I-RDB076009"));
    EXPECT_FALSE(again.has("I-RDB076038"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedCacheTest,
    ::testing::Values(
        Damage{"FlippedWritesTable",
               true,
               [](const std::string& cache) {
                 flipBytes(onlyFile(cache + "/writes", ".ldb"), 0.5, 64);
               },
               "I-RDB076050",
               {"Repaired", ".ldb", "Corruption"}},
        Damage{"WritesLogCutToHalf",
               false,
               [](const std::string& cache) {
                 const std::string log = onlyFile(cache + "/writes", ".log");
                 fs::resize_file(log, fs::file_size(log) / 2);
               },
               "I-RDB076050",
               // A log cut at its end opens without a repair.
               {"Opened the damaged", "writes/0000", ".log: the file ends inside a record"}},
        Damage{
            "ManifestRemoved",
            true,
            [](const std::string& cache) { fs::remove(onlyFile(cache + "/writes", "MANIFEST-")); },
            "I-RDB076050",
            {"Repaired", "writes/CURRENT: names MANIFEST-", "missing"}},
        Damage{"VersionGarbage",
               true,
               [](const std::string& cache) {
                 std::ofstream(cache + "/version", std::ios::trunc) << "garbage";
               },
               "I-RDB076038",
               {"'garbage'", "could not read 0"}},
        Damage{"CurrentRemovedAndServerCacheTableFlipped",
               true,
               [](const std::string& cache) {
                 fs::remove(cache + "/writes/CURRENT");
                 flipBytes(largestFile(cache + "/server_data", ".ldb"), 0.5, 64);
               },
               "I-RDB076050",
               {"Repaired", "writes/CURRENT: missing"},
               ".ldb: Corruption"},
        Damage{"ServerDataIndexZeroed",
               true,
               [](const std::string& cache) {
                 // A table whose index block is stored as it is (not
                 // compressed): its first entry's key lengths become 0.
                 bool zeroed = false;
                 for (const auto& entry : fs::directory_iterator(cache + "/server_data")) {
                   const std::string table = entry.path().string();
                   if (!table.ends_with(".ldb")) continue;
                   const auto [offset, size] = indexBlockOf(table);
                   const std::string bytes = readAll(table);
                   if (size < 16 || offset + size >= bytes.size() || bytes[offset + size] != 0)
                     continue;
                   writeAt(table, offset, std::string(16, '\0'));
                   zeroed = true;
                   break;
                 }
                 ASSERT_TRUE(zeroed) << "no table with an index block stored as it is";
               },
               nullptr,
               {},
               "Corruption"},
        Damage{"ServerDataLogZeroedAndCurrentRemoved",
               true,
               [](const std::string& cache) {
                 zeroASequenceOnto(onlyFile(cache + "/server_data", ".log"));
                 fs::remove(cache + "/server_data/CURRENT");
               },
               nullptr,
               {},
               "server_data/CURRENT: missing",
               false,
               true},
        Damage{"WritesLogValueBitFlippedAndCurrentRemoved",
               false,
               [](const std::string& cache) {
                 const std::string log = onlyFile(cache + "/writes", ".log");
                 const std::string big = writtenWhileOffline().at(kBigPath);
                 flipBit(log, offsetOf(log, big.substr(20000, 24)) + 5);
                 fs::remove(cache + "/writes/CURRENT");
               },
               "I-RDB076050",
               {"Repaired", "writes/CURRENT: missing", ".log: checksum mismatch"},
               nullptr,
               true},
        Damage{"WritesLogPathBitFlippedAndManifestDamaged",
               false,
               [](const std::string& cache) {
                 const std::string log = onlyFile(cache + "/writes", ".log");
                 // "/df/w150/" becomes "/df/w140/": a place the app wrote
                 // another value to.
                 flipBit(log, offsetOf(log, "\"/df/w150/\"") + 7);
                 flipBytes(onlyFile(cache + "/writes", "MANIFEST-"), 0.5, 4);
               },
               "I-RDB076050",
               {"Repaired", ".log: checksum mismatch"},
               nullptr,
               true},
        Damage{"CurrentStartsWithNul",
               true,
               [](const std::string& cache) {
                 writeAt(cache + "/writes/CURRENT", 0, std::string(1, '\0'));
               },
               "I-RDB076050",
               {"Repaired", "writes/CURRENT: does not name a MANIFEST"},
               nullptr,
               true}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// Server data cut in half between runs: the repair keeps what it can read,
// but a query it held as complete is complete no more. Offline, its
// listener gets nothing (neither null nor part of the value); once the
// server answers, the whole value.
TEST_F(DamagedCacheFixture, ServerDataCutInHalfIsNotServedAsCompleteUntilTheServerAnswers) {
  os::Dictionary children;
  for (int i = 0; i < 3000; ++i) children["k" + std::to_string(i)] = noise(30000 + i, 40);
  const os::Value value(children);
  db.server->setData(kNamespace, "/big", value);
  {
    auto database = open(true, kSession);
    auto seen = watch(database->reference().child("big"));
    ASSERT_TRUE(eventually([&] { return seen->size() > 0 && seen->last() == value; }));
    auto repo = database->ensureRepo();
    const auto query = FQuerySpec::defaultQueryAtPath(FPath::pathWithString("/big"));
    ASSERT_TRUE(eventually([&] {
      bool complete = false;
      FIRDatabaseQuery::sharedQueue()->sync([&] {
        complete = repo->persistenceManager()->trackedQueryManager()->isQueryComplete(query);
      });
      return complete;
    }));
    closeAll();
  }
  {
    // A later run used the query again: its record, complete, sits in a
    // table of its own beside the one that holds the data.
    auto cache = engine();
    ASSERT_TRUE(cache);
    for (const auto& query : cache->loadTrackedQueries()) {
      ASSERT_TRUE(query->isComplete());
      ASSERT_TRUE(cache->saveTrackedQuery(*query->updateLastUse(query->lastUse() + 1)));
    }
    cache->close();
    cache = engine();
    ASSERT_TRUE(cache);
    cache->close();
  }
  const std::string table = largestFile(cacheFolder() + "/server_data", ".ldb");
  fs::resize_file(table, fs::file_size(table) / 2);

  setServerUp(false);
  DatabaseLogLines log;
  auto database = open(true, kSession);
  auto seen = watch(database->reference().child("big"));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> g(log.mu);
        return std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
          return l.starts_with("I-RDB076050") && l.find("'server_data'") != std::string::npos;
        });
      },
      0));
  // Whatever the damaged cache would raise has been raised by now.
  for (int i = 0; i < 5; ++i) {
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    os::dispatch::drainMain();
  }
  EXPECT_EQ(seen->size(), 0u) << ::testing::PrintToString(seen->size() ? seen->last()
                                                                       : os::Value());

  // The server, started again, holds the value (before the client's
  // back-off lets it connect).
  setServerUp(true);
  db.server->setData(kNamespace, "/big", value);
  ASSERT_TRUE(eventually([&] { return seen->size() > 0; }));
  for (const os::Value& v : seen->copy()) {
    EXPECT_EQ(v, value) << (v.getDictionary() ? v.getDictionary()->size() : 0) << " children";
  }
}

// A cache on a disk that became read-only: the line that says the client
// runs without it names the folder and the system's reason.
TEST_F(DamagedCacheFixture, ReadOnlyCacheFolderIsNamedWithTheReason) {
  morvi_test::SmallDisk disk(container.path() / "disk", 4u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  os::Container::setRoot(disk.path().string());
  {
    auto database = open(true, kSession);
    database->reference().child("x").setValue(1);
    ASSERT_TRUE(eventually([&] { return pendingWrites(database) == 0; }));
    closeAll();
  }
  ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  DatabaseLogLines log;
  auto database = open(true, kSession);
  database->reference().child("x").setValue(2);
  ASSERT_TRUE(eventually([&] { return log.has("I-RDB038027"); }, 0));
  std::string line;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines)
      if (l.starts_with("I-RDB038027")) line = l;
  }
  EXPECT_NE(line.find(cacheFolder()), std::string::npos) << line;
  EXPECT_NE(line.find("Read-only file system"), std::string::npos) << line;
  closeAll();
  ::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT, nullptr);
}

TEST_F(DatabaseApiTest, CacheFolderThatCannotBeMadeIsNamedWithTheReason) {
  struct Case {
    const char* name;
    // Makes the folder impossible to create; false when this system cannot.
    bool (*prevent)(const std::string& documents);
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a file in the way",
       [](const std::string& documents) {
         fs::create_directories(documents);
         std::ofstream(documents + "/rudivoze") << "not a folder";
         return true;
       },
       "Not a directory"},
      {"a folder without write permission",
       [](const std::string& documents) {
         // The superuser writes anywhere: the case needs another user.
         if (geteuid() == 0) return false;
         fs::create_directories(documents);
         return chmod(documents.c_str(), 0555) == 0;
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    const std::string documents = os::Container::documents();
    fs::remove_all(documents);
    if (!c.prevent(documents)) continue;
    DatabaseLogLines log;
    auto database = open(true, "unmade");
    database->reference().child("x").setValue(1);
    ASSERT_TRUE(eventually([&] { return log.has("I-RDB038027"); }, 0)) << c.name;
    std::string line;
    {
      std::lock_guard<std::mutex> g(log.mu);
      for (const auto& l : log.lines)
        if (l.starts_with("I-RDB038027")) line = l;
    }
    EXPECT_NE(line.find(FLevelDBStorageEngine::rudivozeDir() + "/unmade"), std::string::npos)
        << c.name << ": " << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << c.name << ": " << line;
    closeAll();
    chmod(documents.c_str(), 0755);
  }
}

}  // namespace damaged_cache_test
