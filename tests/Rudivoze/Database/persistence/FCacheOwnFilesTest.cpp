// What stands in the disk cache's folders between two runs and is not the
// cache's own: LevelDB's files (a log, a table, CURRENT, the MANIFEST, LOCK)
// in "writes" and in "server_data" as a symbolic link or a hard link to a
// file of another cache outside the app's container, or as a FIFO; and the
// cache's folder, "writes" or "server_data" as a link to a folder of that
// other cache. The next start runs in a child process against the stand-in
// database service: it must not be held, nothing of the other cache may
// reach the service or the app, the file or folder outside is never opened
// (inotify on it) and stays as it was, the entry is kept (moved aside) and
// named in exactly one line, and the cache goes on working: the writes of
// its own that are still there reach the service, and a new one does too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/persistence/FTrackedQuery.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/api/ChildClient.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/support/SpawnSelf.h"
#include "tests/support/TempDir.h"

namespace own_files_test {

namespace fs = std::filesystem;
using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;

constexpr const char* kSession = "own-files-session";
constexpr const char* kChildVariable = "MORVI_CACHE_OWN_FILES_CHILD";
// What the other cache holds, everywhere: its writes' values and paths and
// its cached server data.
constexpr const char* kNeedle = "NEEDLE-of-another-cache";

// The child: starts the client with its cache, listens at /needle, writes
// /mine/c and reports what it saw, then waits to be killed.
TEST(CacheOwnFilesChild, StartsWritesAndReports) {
  const std::optional<morvi_test::ParentSetting> parent =
      morvi_test::adoptParentSetting(kChildVariable);
  if (!parent) GTEST_SKIP() << "only run as the own files case's child";
  os::dispatch::VirtualTime vt;
  morvi_test::DatabaseLogLines log;
  std::shared_ptr<FIRDatabaseConfig> config;
  auto database = morvi_test::openPersistentDatabase(parent->host, kSession, &config);
  auto seen = std::make_shared<morvi_test::SeenValues>();
  database->reference().child("needle").observeEventType(
      FIRDataEventTypeValue, [seen](const FIRDataSnapshot& s) { seen->add(s.value()); });
  morvi_test::Completion written;
  database->reference().child("mine").child("c").setValue(os::Value("ours-3"), written.block());
  auto done = [&] { return written.isDone() && seen->size() > 0 && seen->last().isNull(); };
  for (int i = 0; i < 2400 && !done(); ++i) {
    if (!os::dispatch::waitUntil(done, 0.05)) vt.advance(0.5);
  }
  bool persistence = false;
  auto repo = database->ensureRepo();
  FIRDatabaseQuery::sharedQueue()->sync(
      [&] { persistence = repo->persistenceManager() != nullptr; });
  {
    std::lock_guard<std::mutex> g(written.mu);
    morvi_test::say(std::string("write ") + (!written.done   ? "pending"
                                             : written.error ? "failed"
                                                             : "ok"));
  }
  morvi_test::say(std::string("persistence ") + (persistence ? "on" : "off"));
  for (const os::Value& value : seen->copy()) morvi_test::say("needle " + value.description());
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(log.mu);
    lines = log.lines;
  }
  for (std::string line : lines) {
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at))
      line.replace(at, 1, "\\n");
    morvi_test::say("line " + line);
  }
  morvi_test::say("end");
  for (;;) pause();
}

// Watches files and folders for any use of them (inotify): an open, a
// read, a write, a change of their entries.
class Watch {
 public:
  Watch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~Watch() {
    if (fd_ >= 0) close(fd_);
  }
  void add(const fs::path& path) {
    const int wd =
        inotify_add_watch(fd_, path.c_str(),
                          IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE |
                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW);
    EXPECT_GE(wd, 0) << path;
    watched_[wd] = path.string();
  }
  // Every event since, "<path>: <what>".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        std::string what;
        if (e->mask & IN_OPEN) what += " open";
        if (e->mask & IN_ACCESS) what += " read";
        if (e->mask & IN_MODIFY) what += " write";
        if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) what += " close";
        if (e->mask & IN_CREATE) what += " create";
        if (e->mask & IN_DELETE) what += " delete";
        if (e->mask & (IN_MOVED_FROM | IN_MOVED_TO)) what += " move";
        out.push_back(watched_[e->wd] + (e->len ? "/" + std::string(e->name) : "") + ":" + what);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> watched_;
};

// Every entry below `folder` (itself included), links not followed: its
// kind, its bytes for a file, and its modification time.
std::map<std::string, std::string> everythingBelow(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  auto note = [&](const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    std::string entry = std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_nlink) +
                        " ";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      entry += "file " + bytes.str();
    } else if (S_ISDIR(st.st_mode)) {
      entry += "folder";
    } else {
      entry += "other";
    }
    seen[fs::relative(path, folder.parent_path()).string()] = entry;
  };
  note(folder);
  for (const auto& e : fs::recursive_directory_iterator(folder)) note(e.path());
  return seen;
}

// The lines that name `path` itself: it followed by no more of a path.
std::vector<std::string> linesNaming(const std::vector<std::string>& lines,
                                     const std::string& path) {
  std::vector<std::string> naming;
  for (const std::string& line : lines) {
    for (size_t at = line.find(path); at != std::string::npos; at = line.find(path, at + 1)) {
      const size_t end = at + path.size();
      const char next = end < line.size() ? line[end] : ' ';
      if (next == '/' || next == '.' || std::isalnum(static_cast<unsigned char>(next)) ||
          next == '_' || next == '-')
        continue;
      naming.push_back(line);
      break;
    }
  }
  return naming;
}

// The one entry of `folder` whose name starts with `prefix` and ends with
// `suffix`, the newest (highest number) when there are several.
fs::path newestEntry(const fs::path& folder, const std::string& prefix, const std::string& suffix) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    if (found.empty() || name > found.filename().string()) found = e.path();
  }
  return found;
}

// What the child reported.
struct ChildReport {
  bool held = false;
  std::string write;
  std::string persistence;
  std::vector<std::string> needle;
  std::vector<std::string> lines;
  std::string runner;
};

enum class Kind { kSymbolicLink, kHardLink, kFifo };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kSymbolicLink:
      return "SymbolicLink";
    case Kind::kHardLink:
      return "HardLink";
    case Kind::kFifo:
      return "Fifo";
  }
  return "";
}

class CacheOwnFilesTest : public DatabaseApiTest {
 protected:
  morvi_test::ScopedTempDir outside{"rdb other cache"};

  std::string cacheFolder() const {
    return os::FileManager::join(
        FLevelDBStorageEngine::rudivozeDir(),
        FLevelDBStorageEngine::sessionFolder(kSession, host + "_" + kNamespace));
  }

  std::shared_ptr<FLevelDBStorageEngine> engine(const std::string& session = kSession) {
    return FLevelDBStorageEngine::engineForSession(session, host + "_" + kNamespace);
  }

  // Two runs of a cache: the first one's writes and server data end in
  // tables (the second run's open turns its logs into tables), the second
  // one's stay in the logs.
  void fill(const std::string& session, const std::string& first, const std::string& second,
            int64_t firstId, const std::string& at) {
    {
      auto cache = engine(session);
      ASSERT_TRUE(cache);
      ASSERT_TRUE(cache->saveUserOverwrite(FSnapshotUtilities::nodeFrom(os::Value(first)),
                                           FPath(at + "/a"), firstId));
      ASSERT_TRUE(cache->updateServerCache(FSnapshotUtilities::nodeFrom(os::Value(first)),
                                           FPath(at + "/cached"), false));
      ASSERT_TRUE(cache->saveTrackedQuery(FTrackedQuery(
          1, FQuerySpec::defaultQueryAtPath(std::make_shared<FPath>(at)), 1, false, true)));
      cache->close();
    }
    auto cache = engine(session);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->saveUserOverwrite(FSnapshotUtilities::nodeFrom(os::Value(second)),
                                         FPath(at + "/b"), firstId + 1));
    ASSERT_TRUE(cache->updateServerCache(FSnapshotUtilities::nodeFrom(os::Value(second)),
                                         FPath(at + "/cached2"), false));
    cache->close();
  }

  // This app's cache with two pending writes of its own (/mine/a in a
  // table, /mine/b in a log), and another cache outside the container with
  // the needle everywhere; answers the other cache's folder.
  fs::path prepare() {
    fill("other-cache", std::string(kNeedle) + "-1", std::string(kNeedle) + "-2", 7, "/needle");
    const fs::path other = outside.path() / "cache";
    fs::rename(os::FileManager::join(
                   FLevelDBStorageEngine::rudivozeDir(),
                   FLevelDBStorageEngine::sessionFolder("other-cache", host + "_" + kNamespace)),
               other);
    fill(kSession, "ours-1", "ours-2", 1, "/mine");
    return other;
  }

  // Starts the client in a child process and reads its report.
  ChildReport start() {
    ChildReport report;
    int output = -1;
    const pid_t pid = morvi_test::spawnSelfWithOutput(
        "CacheOwnFilesChild.StartsWritesAndReports",
        {morvi_test::childSetting(kChildVariable, container.path().string(), db, host)}, &output);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return report;
    morvi_test::ChildLines lines(output, 120);
    for (;;) {
      const std::string line = lines.next();
      if (line == "stalled" || line == "ended") {
        report.held = true;
        break;
      }
      if (line == "end") break;
      if (line.rfind("write ", 0) == 0) report.write = line.substr(6);
      if (line.rfind("persistence ", 0) == 0) report.persistence = line.substr(12);
      if (line.rfind("needle ", 0) == 0) report.needle.push_back(line.substr(7));
      if (line.rfind("line ", 0) == 0) report.lines.push_back(line.substr(5));
    }
    report.runner = lines.runner();
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(output);
    return report;
  }

  // Nothing of the other cache at the service; what the app wrote there.
  void expectAtTheService(bool mineA, bool mineB) {
    for (const std::string& message : db.server->receivedMessages())
      EXPECT_EQ(message.find("NEEDLE"), std::string::npos) << message;
    EXPECT_TRUE(db.server->data(kNamespace, "/needle").isNull());
    EXPECT_EQ(db.server->data(kNamespace, "/mine/a"), mineA ? os::Value("ours-1") : os::Value());
    EXPECT_EQ(db.server->data(kNamespace, "/mine/b"), mineB ? os::Value("ours-2") : os::Value());
    EXPECT_EQ(db.server->data(kNamespace, "/mine/c"), os::Value("ours-3"));
  }

  // The child was not held, kept its cache and never saw the needle.
  void expectWorking(const ChildReport& report) {
    EXPECT_FALSE(report.held) << report.runner;
    EXPECT_EQ(report.write, "ok") << report.runner;
    EXPECT_EQ(report.persistence, "on") << ::testing::PrintToString(report.lines);
    for (const std::string& value : report.needle)
      EXPECT_EQ(value.find("NEEDLE"), std::string::npos) << value;
    for (const std::string& line : report.lines)
      EXPECT_EQ(line.find("NEEDLE"), std::string::npos) << line;
  }
};

struct FileCase {
  const char* database;
  // "log", "ldb", "CURRENT", "MANIFEST", "LOCK".
  const char* file;
  Kind kind;
};

std::string caseName(const FileCase& c) {
  std::string db = c.database == std::string("writes") ? "Writes" : "ServerData";
  std::string file = c.file;
  if (file == "log") file = "Log";
  if (file == "ldb") file = "Table";
  if (file == "CURRENT") file = "Current";
  if (file == "MANIFEST") file = "Manifest";
  if (file == "LOCK") file = "Lock";
  return db + file + "As" + kindName(c.kind);
}

void PrintTo(const FileCase& c, std::ostream* out) {
  *out << caseName(c);
}

std::vector<FileCase> fileCases() {
  std::vector<FileCase> cases;
  for (const char* database : {"writes", "server_data"})
    for (const char* file : {"log", "ldb", "CURRENT", "MANIFEST", "LOCK"})
      for (Kind kind : {Kind::kSymbolicLink, Kind::kHardLink, Kind::kFifo})
        cases.push_back({database, file, kind});
  return cases;
}

// The file of kind `file` in a database folder.
fs::path fileOf(const fs::path& folder, const std::string& file) {
  if (file == "log") return newestEntry(folder, "", ".log");
  if (file == "ldb") return newestEntry(folder, "", ".ldb");
  if (file == "MANIFEST") {
    std::ifstream in(folder / "CURRENT");
    std::string name;
    std::getline(in, name);
    return folder / name;
  }
  return folder / file;
}

class CacheOwnFileTest : public CacheOwnFilesTest,
                         public ::testing::WithParamInterface<FileCase> {};

TEST_P(CacheOwnFileTest, IsMovedAsideUnreadAndNamedOnceAndTheCacheGoesOn) {
  const FileCase& c = GetParam();
  const fs::path other = prepare() / c.database;
  const fs::path folder = fs::path(cacheFolder()) / c.database;
  const fs::path entry = fileOf(folder, c.file);
  const fs::path target = fileOf(other, c.file);
  ASSERT_FALSE(entry.empty());
  ASSERT_TRUE(fs::is_regular_file(entry)) << entry;
  ASSERT_TRUE(fs::is_regular_file(target)) << target;

  ASSERT_TRUE(fs::remove(entry));
  switch (c.kind) {
    case Kind::kSymbolicLink:
      ASSERT_EQ(symlink(target.c_str(), entry.c_str()), 0) << strerror(errno);
      break;
    case Kind::kHardLink:
      ASSERT_EQ(link(target.c_str(), entry.c_str()), 0) << strerror(errno);
      break;
    case Kind::kFifo:
      ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0) << strerror(errno);
      break;
  }
  const auto otherBefore = everythingBelow(other);
  Watch watch;
  watch.add(c.kind == Kind::kFifo ? entry : target);
  watch.add(other);

  const ChildReport report = start();
  // Nothing opened the file outside (or the FIFO), nor listed its folder.
  EXPECT_EQ(watch.events(), std::vector<std::string>());
  expectWorking(report);
  // The app's own writes that are still there went out: all but the one
  // whose file was replaced.
  const bool writes = c.database == std::string("writes");
  expectAtTheService(!(writes && c.file == std::string("ldb")),
                     !(writes && c.file == std::string("log")));

  // Named once, with its kind, and kept: moved aside as it is.
  const std::vector<std::string> naming = linesNaming(report.lines, entry.string());
  ASSERT_EQ(naming.size(), 1u) << ::testing::PrintToString(report.lines);
  const char* kind = c.kind == Kind::kSymbolicLink ? "a symbolic link"
                     : c.kind == Kind::kHardLink   ? "a file with 2 links"
                                                   : "a FIFO";
  EXPECT_NE(naming[0].find(kind), std::string::npos) << naming[0];
  const fs::path aside = entry.string() + ".moved-aside";
  EXPECT_NE(naming[0].find(aside.string()), std::string::npos) << naming[0];
  struct stat st {};
  ASSERT_EQ(lstat(aside.c_str(), &st), 0) << aside;
  switch (c.kind) {
    case Kind::kSymbolicLink:
      EXPECT_EQ(fs::read_symlink(aside), target);
      break;
    case Kind::kHardLink:
      EXPECT_TRUE(fs::equivalent(aside, target));
      break;
    case Kind::kFifo:
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      break;
  }
  // The other cache as it was (the hard link's count included).
  EXPECT_EQ(everythingBelow(other), otherBefore);

  // A later start opens the cache as it is now, with no line about it.
  morvi_test::DatabaseLogLines log;
  auto cache = engine();
  ASSERT_TRUE(cache);
  cache->close();
  std::lock_guard<std::mutex> g(log.mu);
  EXPECT_EQ(linesNaming(log.lines, entry.string()), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheOwnFileTest, ::testing::ValuesIn(fileCases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                           return caseName(info.param);
                         });

struct FolderCase {
  const char* name;
  // The folder below the cache's folder ("" for the cache's folder).
  const char* folder;
  bool mineA;
  bool mineB;
};

void PrintTo(const FolderCase& c, std::ostream* out) {
  *out << c.name;
}

const FolderCase kFolderCases[] = {
    {"CacheFolder", "", false, false},
    {"Writes", "writes", false, false},
    {"ServerData", "server_data", true, true},
};

class CacheOwnFolderTest : public CacheOwnFilesTest,
                           public ::testing::WithParamInterface<FolderCase> {};

TEST_P(CacheOwnFolderTest, ALinkIsMovedAsideNotEnteredAndNamedOnce) {
  const FolderCase& c = GetParam();
  const fs::path otherCache = prepare();
  const fs::path other = *c.folder ? otherCache / c.folder : otherCache;
  const fs::path folder = *c.folder ? fs::path(cacheFolder()) / c.folder : fs::path(cacheFolder());
  // A note of the user's beside the other cache's files.
  std::ofstream(other / "note.txt") << "not the cache's";
  fs::remove_all(folder);
  ASSERT_EQ(symlink(other.c_str(), folder.c_str()), 0) << strerror(errno);
  const auto otherBefore = everythingBelow(other);
  std::vector<fs::path> below;
  for (const auto& e : fs::recursive_directory_iterator(other)) below.push_back(e.path());
  Watch watch;
  watch.add(other);
  for (const fs::path& path : below) watch.add(path);

  const ChildReport report = start();
  EXPECT_EQ(watch.events(), std::vector<std::string>());
  EXPECT_EQ(everythingBelow(other), otherBefore);
  expectWorking(report);
  expectAtTheService(c.mineA, c.mineB);

  const std::vector<std::string> naming = linesNaming(report.lines, folder.string());
  ASSERT_EQ(naming.size(), 1u) << ::testing::PrintToString(report.lines);
  EXPECT_NE(naming[0].find("a symbolic link"), std::string::npos) << naming[0];
  const fs::path aside = folder.string() + ".moved-aside";
  EXPECT_NE(naming[0].find(aside.string()), std::string::npos) << naming[0];
  EXPECT_TRUE(fs::is_symlink(aside));
  EXPECT_EQ(fs::read_symlink(aside), other);
  // The cache made its own in its place.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheOwnFolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- What a kill leaves of the cache's own writes and removals ------------
//
// An atomic write's temporary (".NAME.tmp.XXXXXX") and a checked removal's
// hidden name (".NAME.removing.TOKEN") are what a kill leaves in the cache's
// folders. The next start takes away those that are files of the cache's
// own, once it holds the folder locked, in one line per folder that also
// names anything else bearing such a name (a link, a hard link, a FIFO),
// left as it is; LevelDB's files and what is outside stay as they were.

// A file of `bytes` bytes at `path`.
void plantFile(const fs::path& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'k');
}

// Whether `name` is one of the forms a stopped write or removal leaves:
// judged by the name alone, as a person reading the folder would.
bool looksLeftOver(const std::string& name) {
  return name.size() > 1 && name[0] == '.' &&
         (name.find(".removing.") != std::string::npos || name.find(".tmp.") != std::string::npos);
}

// Every entry below `folder` that looks left over, relative to it.
std::vector<std::string> leftOverBelow(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (looksLeftOver(e.path().filename().string()))
      found.push_back(fs::relative(e.path(), folder).string());
  return found;
}

// The bytes the files below `folder` hold.
uint64_t bytesBelow(const fs::path& folder) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

struct CacheLeftoversTest : ::testing::Test {
  void SetUp() override { root = os::Container::useTemporaryRoot(); }
  void TearDown() override { os::FileManager::remove(root); }
  fs::path base(const std::string& name) const {
    return fs::path(FLevelDBStorageEngine::rudivozeDir()) / name;
  }
  // A cache with `writes` pending writes, closed.
  void makeCache(const std::string& name, int writes) {
    auto engine = FLevelDBStorageEngine::engineWithPath(name);
    ASSERT_TRUE(engine);
    for (int64_t id = 1; id <= writes; ++id)
      ASSERT_TRUE(engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(os::Value("pending")),
                                            FPath("/p/" + std::to_string(id)), id));
    engine->close();
  }
  std::string root;
};

TEST_F(CacheLeftoversTest, OwnLeftoversGoAndWhatIsNotOursIsNamedOnceAndLeft) {
  makeCache("planted", 3);
  const fs::path cache = base("planted");
  const fs::path outside = fs::path(root) / "outside-file";
  std::ofstream(outside) << "not the cache's";
  struct stat outsideBefore {};
  ASSERT_EQ(stat(outside.c_str(), &outsideBefore), 0);
  struct Folder {
    const char* folder;  // "" for the cache's folder
    // Files of the cache's own a kill left: temporaries and hidden names,
    // one hidden twice (a temporary caught in its removal).
    std::vector<std::string> own;
    // Not the cache's own, bearing such names.
    std::string link, hard, fifo;
  };
  const Folder folders[] = {
      {"",
       {".version.tmp.ab12cd", ".reserve.removing.k3j4h5g6", ".reserve-room.removing.z9y8x7w6",
        "..acknowledged.tmp.zz11yy.removing.q1w2e3r4"},
       ".reserve-room.tmp.l1n2k3",
       ".acknowledged.removing.h1a2r3d4",
       ".version.removing.f1i2f3o4"},
      {"writes",
       {".CURRENT.tmp.ab12cd", ".000003.log.removing.k3j4h5g6", ".MANIFEST-000002.removing.m4n5",
        "..000005.log.tmp.zz11yy.removing.q1w2e3r4"},
       ".000007.ldb.tmp.l1n2k3",
       ".LOG.removing.h1a2r3d4",
       ".000009.log.removing.f1i2f3o4"},
      {"server_data",
       {".CURRENT.tmp.cd34ef", ".000004.ldb.removing.p0o9i8u7"},
       ".MANIFEST-000001.tmp.l1n2k3",
       ".000003.log.removing.h1a2r3d4",
       ".LOG.old.tmp.f1f0f0"},
  };
  // A name of such a form for a file the cache never makes: not its to take.
  const std::string foreign = ".notes.tmp.abc123";
  // An earlier build made the record's temporary at one fixed name.
  plantFile(cache / "acknowledged.tmp", 64 * 1024);
  for (const Folder& f : folders) {
    const fs::path folder = *f.folder ? cache / f.folder : cache;
    for (const std::string& name : f.own) plantFile(folder / name, 4096);
    ASSERT_EQ(symlink(outside.c_str(), (folder / f.link).c_str()), 0) << strerror(errno);
    ASSERT_EQ(link(outside.c_str(), (folder / f.hard).c_str()), 0) << strerror(errno);
    ASSERT_EQ(mkfifo((folder / f.fifo).c_str(), 0600), 0) << strerror(errno);
    plantFile(folder / foreign, 10);
  }
  const uint64_t linksPlanted = 1 + std::size(folders);

  morvi_test::DatabaseLogLines log;
  auto engine = FLevelDBStorageEngine::engineWithPath("planted");
  ASSERT_TRUE(engine);
  // LevelDB's own files are the database as it was.
  EXPECT_EQ(engine->userWrites().size(), 3u);
  ASSERT_TRUE(engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(os::Value("after")),
                                        FPath("/p/after"), 4));
  engine->close();
  engine.reset();

  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const std::string& l : log.lines)
      if (l.starts_with("I-RDB076083 ")) lines.push_back(l);
  }
  EXPECT_EQ(lines.size(), std::size(folders)) << ::testing::PrintToString(lines);
  for (const Folder& f : folders) {
    SCOPED_TRACE(*f.folder ? f.folder : "the cache's folder");
    const fs::path folder = *f.folder ? cache / f.folder : cache;
    for (const std::string& name : f.own)
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name))) << name;
    EXPECT_TRUE(fs::is_symlink(folder / f.link));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / f.hard)));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / f.fifo)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / foreign)));
    // One line for the folder: how many went, and each entry left, named
    // with what it is.
    const std::string taken = std::to_string(f.own.size() + (*f.folder ? 0 : 1)) +
                              " files a stopped write or removal left in " + folder.string();
    std::vector<std::string> about;
    for (const std::string& l : lines)
      if (l.find(" left in " + folder.string() + ";") != std::string::npos ||
          l.ends_with(" left in " + folder.string()))
        about.push_back(l);
    ASSERT_EQ(about.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(about[0].find("took away " + taken), std::string::npos) << about[0];
    EXPECT_NE(about[0].find((folder / f.link).string() + " is a symbolic link"), std::string::npos)
        << about[0];
    EXPECT_NE(about[0].find((folder / f.hard).string() + " is a file with " +
                            std::to_string(linksPlanted) + " links"),
              std::string::npos)
        << about[0];
    EXPECT_NE(about[0].find((folder / f.fifo).string() + " is a FIFO"), std::string::npos)
        << about[0];
    EXPECT_EQ(about[0].find(foreign), std::string::npos) << about[0];
  }
  EXPECT_FALSE(fs::exists(cache / "acknowledged.tmp"));
  // Nothing outside changed: its bytes, its links, its times.
  struct stat outsideAfter {};
  ASSERT_EQ(stat(outside.c_str(), &outsideAfter), 0);
  EXPECT_EQ(outsideAfter.st_nlink, linksPlanted);
  EXPECT_EQ(outsideAfter.st_size, outsideBefore.st_size);
  EXPECT_EQ(outsideAfter.st_mtim.tv_sec, outsideBefore.st_mtim.tv_sec);
  EXPECT_EQ(outsideAfter.st_mtim.tv_nsec, outsideBefore.st_mtim.tv_nsec);
  std::ifstream in(outside);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not the cache's");
}

// ---- Kills in the windows the cache's own acts leave

constexpr const char* kKilledRootVariable = "MORVI_CACHE_KILLED_ROOT";

// The child: one start of the cache; MORVI_TEST_KILL_AT, set by the
// parent, ends it in the window the case picks.
TEST(CacheLeftoversChild, Starts) {
  const char* root = std::getenv(kKilledRootVariable);
  if (!root) GTEST_SKIP() << "only run as the killed starts case's child";
  os::Container::setRoot(root);
  auto engine = FLevelDBStorageEngine::engineWithPath("killed");
  ASSERT_TRUE(engine);
  engine->close();
}

struct KillCase {
  const char* name;
  const char* window;  // MORVI_TEST_KILL_AT's window
  const char* entry;   // the entry whose act is stopped
};

void PrintTo(const KillCase& c, std::ostream* out) {
  *out << c.name;
}

const KillCase kKillCases[] = {
    // An earlier build's 1 MiB room, given up at each start.
    {"RemovalOfTheEarlierReserve", "removal", "reserve"},
    // The version, written again at each start that finds it missing.
    {"AtomicWriteOfTheVersion", "atomic-write", "version"},
};

class CacheKilledStartsTest : public CacheLeftoversTest,
                              public ::testing::WithParamInterface<KillCase> {};

TEST_P(CacheKilledStartsTest, NothingOfTheCachesOwnIsLeftAndTheFolderDoesNotGrow) {
  const KillCase& c = GetParam();
  constexpr int kKills = 30;
  makeCache("killed", 5);
  const fs::path cache = base("killed");
  const uint64_t before = bytesBelow(cache);
  const bool removal = std::string(c.window) == "removal";
  for (int start = 0; start < kKills; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // The start finds what it acts on: the earlier build's room, or no
    // version.
    if (removal)
      plantFile(cache / c.entry, 1 << 20);
    else
      fs::remove(cache / c.entry);
    // The act on the entry itself is stopped, not the taking away of what
    // an earlier kill left, which comes first: one act per such leftover.
    size_t leftBefore = 0;
    for (const auto& e : fs::directory_iterator(cache)) {
      const std::string name = e.path().filename().string();
      leftBefore += looksLeftOver(name) && name.find(c.entry) != std::string::npos;
    }
    const std::string at =
        std::string(c.window) + ":" + c.entry + ":" + std::to_string(removal ? leftBefore + 1 : 1);
    int output = -1;
    const pid_t pid = morvi_test::spawnSelfWithOutput(
        "CacheLeftoversChild.Starts",
        {std::string(kKilledRootVariable) + "=" + root, "MORVI_TEST_KILL_AT=" + at}, &output);
    ASSERT_GT(pid, 0);
    morvi_test::ChildLines lines(output, 120);
    const std::string last = lines.next();
    int status = 0;
    if (last == "stalled") kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(output);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the start was not stopped in its " << c.window << " of " << c.entry << " (" << at
        << "); status " << status << "\n"
        << lines.runner();
  }
  // The next start, not stopped.
  morvi_test::DatabaseLogLines log;
  auto engine = FLevelDBStorageEngine::engineWithPath("killed");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->userWrites().size(), 5u);
  engine->close();
  engine.reset();
  EXPECT_EQ(leftOverBelow(cache), std::vector<std::string>());
  // LevelDB's logs and tables come and go with each start: a few
  // kilobytes, far less than one leftover.
  const uint64_t after = bytesBelow(cache);
  EXPECT_LE(after, before + 64 * 1024) << "from " << before << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheKilledStartsTest, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace own_files_test
