// The disk cache's folders changed under it during a run. The cache's
// folder, "writes" and "server_data" renamed and a link to an outside copy
// put at their name at a random moment while the cache writes: nothing
// outside is created, written, read or removed (inotify on all of it), and
// one line names the link. A link, a hard link and a FIFO planted at the
// next log, table or MANIFEST names during a run of 700 writes: a few lines
// at most, every write stored, none lost at a kill. With 999 entries
// already named "LOCK.moved-aside*", a link at LOCK still goes aside. What
// the cache removes of its own is removed only when it is its own. An entry
// put at a new file's name between the look at that name and the open goes
// aside, and no write fails for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FOwnFilesEnv.h"
#include "Rudivoze/Database/persistence/FOwnTree.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/support/SpawnSelf.h"

namespace held_folders_test {

namespace fs = std::filesystem;

// Any use of a file or folder: an open, a read, a write, a change of its
// entries.
class Watch {
 public:
  Watch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~Watch() {
    if (fd_ >= 0) close(fd_);
  }
  // Listed before any watch is set: the listing is no use of it.
  void addTree(const fs::path& folder) {
    std::vector<fs::path> below;
    for (const auto& e : fs::recursive_directory_iterator(folder)) below.push_back(e.path());
    add(folder);
    for (const fs::path& path : below) add(path);
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        out.push_back(watched_[e->wd] + (e->len ? "/" + std::string(e->name) : "") + " " +
                      std::to_string(e->mask));
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  void add(const fs::path& path) {
    const int wd = inotify_add_watch(fd_, path.c_str(),
                                     IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CREATE |
                                         IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW);
    EXPECT_GE(wd, 0) << path;
    watched_[wd] = path.string();
  }
  int fd_;
  std::map<int, std::string> watched_;
};

// Every entry below `folder`, links not followed: kind, links, size, bytes.
std::map<std::string, std::string> everythingBelow(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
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

// The lines that name `path` itself (not a path below it or longer).
size_t linesNaming(const std::vector<std::string>& lines, const std::string& path) {
  size_t count = 0;
  for (const std::string& line : lines) {
    for (size_t at = line.find(path); at != std::string::npos; at = line.find(path, at + 1)) {
      const size_t end = at + path.size();
      const char next = end < line.size() ? line[end] : ' ';
      if (next == '/' || next == '.' || next == '_' || next == '-' ||
          std::isalnum(static_cast<unsigned char>(next)))
        continue;
      ++count;
      break;
    }
  }
  return count;
}

// LevelDB starts a new log and writes a table past 64 KiB held in memory
// instead of 4 MiB: a run rolls its log many times for a few hundred KiB.
class SmallWriteBuffer {
 public:
  SmallWriteBuffer() { APLevelDB::setWriteBufferSizeForTesting(64 * 1024); }
  ~SmallWriteBuffer() { APLevelDB::setWriteBufferSizeForTesting(0); }
  SmallWriteBuffer(const SmallWriteBuffer&) = delete;
  SmallWriteBuffer& operator=(const SmallWriteBuffer&) = delete;
};

// Highest file number in a database folder.
unsigned long highestNumber(const fs::path& folder) {
  unsigned long highest = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    unsigned long number = 0;
    if (std::sscanf(n.c_str(), "MANIFEST-%lu", &number) == 1 ||
        std::sscanf(n.c_str(), "%lu.", &number) == 1)
      highest = std::max(highest, number);
  }
  return highest;
}

FNodePtr leaf(const std::string& text) {
  return FSnapshotUtilities::nodeFrom(os::Value(text));
}

struct HeldFoldersTest : ::testing::Test {
  void SetUp() override { root = os::Container::useTemporaryRoot(); }
  void TearDown() override { os::FileManager::remove(root); }
  std::string root;
  std::string base(const std::string& name) {
    return os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(), name);
  }
};

// ---- Folders swapped for a link at random moments of a run

struct SwapCase {
  const char* name;
  const char* folder;  // "" for the cache's folder
};

class FolderSwapTest : public HeldFoldersTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(FolderSwapTest, NothingOutsideIsTouchedAndOneLineNamesTheLink) {
  const SwapCase& c = GetParam();
  constexpr int kTries = 100;
  // Enough after the swap for each database to start a new log and table
  // a few times and drop the old ones.
  const SmallWriteBuffer smallWriteBuffer;
  constexpr int kAfterSwap = 18;
  const std::string value(16 * 1024, 'v');
  std::mt19937 random(20261216u + static_cast<unsigned>(std::string(c.folder).size()));
  const fs::path outside = fs::path(root) / "outside";
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    const std::string name = "swap" + std::to_string(attempt);
    morvi_test::DatabaseLogLines log;
    auto engine = FLevelDBStorageEngine::engineWithPath(name);
    ASSERT_TRUE(engine);
    const fs::path cache = base(name);
    const fs::path swapped = *c.folder ? cache / c.folder : cache;
    // The outside copy: what the folder held when the run began.
    fs::remove_all(outside);
    fs::copy(swapped, outside, fs::copy_options::recursive);
    const auto outsideBefore = everythingBelow(outside);
    Watch watch;
    watch.addTree(outside);
    const int before = std::uniform_int_distribution<int>(0, 6)(random);
    int64_t id = 1;
    auto write = [&] {
      const std::string n = std::to_string(id);
      ASSERT_TRUE(engine->saveUserOverwrite(leaf(value + n), FPath("/w/" + n), id));
      ASSERT_TRUE(engine->updateServerCache(leaf(value + n), FPath("/s/" + n), false));
      ++id;
    };
    for (int i = 0; i < before; ++i) write();
    // The database folders in the swapped one, and their highest file
    // number: the run goes on past it in the folder the cache holds.
    const std::vector<std::string> databases =
        *c.folder ? std::vector<std::string>{""}
                  : std::vector<std::string>{"writes", "server_data"};
    std::vector<unsigned long> highestAtSwap;
    for (const std::string& d : databases) highestAtSwap.push_back(highestNumber(swapped / d));
    fs::rename(swapped, swapped.string() + ".renamed");
    ASSERT_EQ(symlink(outside.c_str(), swapped.c_str()), 0) << strerror(errno);
    for (int i = 0; i < kAfterSwap; ++i) write();
    engine->close();
    engine.reset();

    EXPECT_EQ(watch.events(), std::vector<std::string>());
    EXPECT_EQ(everythingBelow(outside), outsideBefore);
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> g(log.mu);
      lines = log.lines;
    }
    EXPECT_EQ(linesNaming(lines, swapped.string()), 1u) << ::testing::PrintToString(lines);
    // The cache's writes went into the folder it held.
    const fs::path held = swapped.string() + ".renamed";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(held)));
    for (size_t d = 0; d < databases.size(); ++d)
      EXPECT_GT(highestNumber(held / databases[d]), highestAtSwap[d] + 2) << databases[d];
    fs::remove(swapped);
    fs::remove_all(cache);
    fs::remove_all(cache.string() + ".renamed");
    if (HasFailure()) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d swaps of %s in %.1f s\n", kTries, *c.folder ? c.folder : "the cache's folder",
              seconds);
}

const SwapCase kSwapCases[] = {
    {"CacheFolder", ""},
    {"Writes", "writes"},
    {"ServerData", "server_data"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FolderSwapTest, ::testing::ValuesIn(kSwapCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Entries planted at the next names during a run of 700 writes

// One variable for each value the child is given, each passed whole: the
// root may hold a space or any other letter.
constexpr const char* kPlantVariable = "MORVI_CACHE_PLANT_CHILD";  // the root
constexpr const char* kPlantDatabaseVariable = "MORVI_CACHE_PLANT_DATABASE";
constexpr const char* kPlantFileVariable = "MORVI_CACHE_PLANT_FILE";
constexpr const char* kPlantKindVariable = "MORVI_CACHE_PLANT_KIND";
constexpr int kWrites = 700;
constexpr int kPlantAfter = 100;

// The name of the file of `file` ("log", "ldb", "MANIFEST") numbered `n`.
std::string numberedName(const std::string& file, unsigned long n) {
  char name[64];
  if (file == "MANIFEST")
    std::snprintf(name, sizeof name, "MANIFEST-%06lu", n);
  else
    std::snprintf(name, sizeof name, "%06lu.%s", n, file.c_str());
  return name;
}

// The child: 700 writes to both databases; after the first 100 the
// entries are planted; reports each count, then waits to be killed.
TEST(CachePlantChild, WritesAndPlants) {
  const char* given = std::getenv(kPlantVariable);
  if (!given) GTEST_SKIP() << "only run as the planted names case's child";
  const auto variable = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  const std::string root = given, database = variable(kPlantDatabaseVariable),
                    file = variable(kPlantFileVariable), kind = variable(kPlantKindVariable);
  os::Container::setRoot(root);
  morvi_test::DatabaseLogLines log;
  const SmallWriteBuffer smallWriteBuffer;
  auto engine = FLevelDBStorageEngine::engineWithPath("planted");
  if (!engine) std::abort();
  const fs::path folder = fs::path(FLevelDBStorageEngine::rudivozeDir()) / "planted" / database;
  const fs::path target = fs::path(root) / "outside-file";
  std::ofstream(target) << "not the cache's";
  // About 20 new logs and tables in each database after the planting.
  const std::string value(2 * 1024, 'p');
  int stored = 0;
  std::vector<std::string> planted;
  for (int i = 1; i <= kWrites; ++i) {
    if (i == kPlantAfter + 1) {
      // The next four free numbers: the cache's own work may take one of
      // them while they are planted, and then the one after it is used.
      for (unsigned long n = highestNumber(folder) + 1; planted.size() < 4; ++n) {
        const fs::path at = folder / numberedName(file, n);
        int made = kind == "link"   ? symlink(target.c_str(), at.c_str())
                   : kind == "hard" ? link(target.c_str(), at.c_str())
                                    : mkfifo(at.c_str(), 0600);
        if (made != 0 && errno == EEXIST) continue;
        if (made != 0) {
          std::fprintf(stderr, "%s: %s\n", at.c_str(), std::strerror(errno));
          std::abort();
        }
        planted.push_back(at.string());
      }
      std::printf("planted\n");
      std::fflush(stdout);
    }
    const std::string n = std::to_string(i);
    if (engine->saveUserOverwrite(leaf(value + n), FPath("/w/" + n), i) &&
        engine->updateServerCache(leaf(value + n), FPath("/s/" + n), false))
      ++stored;
  }
  size_t naming = 0, reopens = 0;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const std::string& path : planted) naming += linesNaming(log.lines, path);
    for (const std::string& line : log.lines) {
      if (line.find("again") != std::string::npos) ++reopens;
      for (const std::string& path : planted)
        if (linesNaming({line}, path)) {
          std::printf("line %s\n", line.c_str());
          break;
        }
    }
  }
  std::printf("stored %d\nnaming %zu\nreopens %zu\ndone\n", stored, naming, reopens);
  std::fflush(stdout);
  for (;;) pause();
}

struct PlantCase {
  const char* database;
  const char* file;
  const char* kind;
};

std::string plantName(const PlantCase& c) {
  std::string name = std::string(c.database) == "writes" ? "Writes" : "ServerData";
  name += std::string(c.file) == "log"   ? "Log"
          : std::string(c.file) == "ldb" ? "Table"
                                         : "Manifest";
  name += std::string(c.kind) == "link"   ? "AsSymbolicLink"
          : std::string(c.kind) == "hard" ? "AsHardLink"
                                          : "AsFifo";
  return name;
}

void PrintTo(const PlantCase& c, std::ostream* out) {
  *out << plantName(c);
}

std::vector<PlantCase> plantCases() {
  std::vector<PlantCase> cases;
  for (const char* database : {"writes", "server_data"})
    for (const char* file : {"log", "ldb", "MANIFEST"})
      for (const char* kind : {"link", "hard", "fifo"}) cases.push_back({database, file, kind});
  return cases;
}

class PlantedNameTest : public HeldFoldersTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedNameTest, IsDealtWithOnceAndNoWriteIsLostAtAKill) {
  const PlantCase& c = GetParam();
  int output = -1;
  const std::vector<std::string> setting = {
      std::string(kPlantVariable) + "=" + root,
      std::string(kPlantDatabaseVariable) + "=" + c.database,
      std::string(kPlantFileVariable) + "=" + c.file,
      std::string(kPlantKindVariable) + "=" + c.kind,
  };
  const pid_t pid =
      morvi_test::spawnSelfWithOutput("CachePlantChild.WritesAndPlants", setting, &output);
  ASSERT_GT(pid, 0);
  std::map<std::string, long> report;
  std::vector<std::string> lines;
  std::string buffer;
  std::string heard;
  std::chrono::steady_clock::time_point plantedAt{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    pollfd p{output, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(output, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line == "planted") plantedAt = std::chrono::steady_clock::now();
      if (line == "done") done = true;
      if (line.rfind("line ", 0) == 0) lines.push_back(line.substr(5));
      heard += line + "\n";
      const size_t space = line.find(' ');
      if (space != std::string::npos)
        report[line.substr(0, space)] = std::atol(line.c_str() + space + 1);
    }
  }
  // The kill comes 5 s after the entries were planted, at the earliest.
  while (done && std::chrono::steady_clock::now() < plantedAt + std::chrono::seconds(5))
    poll(nullptr, 0, 100);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(output);
  ASSERT_TRUE(done) << "the child did not finish its writes; "
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit " + std::to_string(WEXITSTATUS(status)))
                    << "; it printed:\n"
                    << heard;
  EXPECT_EQ(report["stored"], kWrites);
  EXPECT_LE(report["naming"], 4) << ::testing::PrintToString(lines);
  EXPECT_LE(report["reopens"], 2);

  // Every write is there after the kill.
  auto engine = FLevelDBStorageEngine::engineWithPath("planted");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->userWrites().size(), static_cast<size_t>(kWrites));
  const FNodePtr cached = engine->serverCacheAtPath(FPath("/s"));
  EXPECT_EQ(cached->numChildren(), kWrites);
  engine->close();
  // The outside file as it was.
  std::ifstream in(fs::path(root) / "outside-file");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not the cache's");
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedNameTest, ::testing::ValuesIn(plantCases()),
                         [](const ::testing::TestParamInfo<PlantCase>& info) {
                           return plantName(info.param);
                         });

// ---- An entry put at a new file's name after the look, before the open

// What the seam puts in the window: the first new file of the kind asked
// for in the "writes" database once armed gets the entry, once. Set before
// the seam is set, read once it is unset and the databases are closed.
struct WindowPlant {
  std::string file;  // "log", "ldb", "MANIFEST"
  std::string kind;  // "link", "hard", "fifo"
  std::atomic<bool> armed{false};
  std::string target;
  std::string writes;  // the folder's path, as the lines name it
  std::mutex mu;
  std::vector<std::string> planted;  // paths
  std::string failure;
};
WindowPlant* windowPlant = nullptr;

// The folder open at descriptor `fd`.
std::string folderOf(int fd) {
  char path[4096];
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

void plantInTheWindow(int folder, const char* name) {
  WindowPlant& plant = *windowPlant;
  if (!plant.armed.load()) return;
  const std::string n = name;
  const bool matches =
      plant.file == "MANIFEST"
          ? n.rfind("MANIFEST-", 0) == 0
          : n.size() > plant.file.size() + 1 && n.compare(n.size() - plant.file.size() - 1,
                                                          std::string::npos, "." + plant.file) == 0;
  const std::string at = folderOf(folder);
  if (!matches || fs::path(at).filename() != "writes") return;
  std::lock_guard<std::mutex> g(plant.mu);
  if (!plant.planted.empty()) return;
  const int made = plant.kind == "link"   ? symlinkat(plant.target.c_str(), folder, name)
                   : plant.kind == "hard" ? linkat(AT_FDCWD, plant.target.c_str(), folder, name, 0)
                                          : mkfifoat(folder, name, 0600);
  if (made != 0) plant.failure = at + "/" + n + ": " + std::strerror(errno);
  plant.planted.push_back(plant.writes + "/" + n);
}

// The seam set for a scope: unset before the plant it points to goes.
class WindowSeam {
 public:
  explicit WindowSeam(WindowPlant* plant) {
    windowPlant = plant;
    fownfilesenv::setBeforeNewFileOpenForTesting(plantInTheWindow);
  }
  ~WindowSeam() {
    fownfilesenv::setBeforeNewFileOpenForTesting(nullptr);
    windowPlant = nullptr;
  }
  WindowSeam(const WindowSeam&) = delete;
  WindowSeam& operator=(const WindowSeam&) = delete;
};

struct WindowCase {
  const char* file;
  const char* kind;
  bool atOpen;  // the file the open makes, else one the run makes
};

std::string windowName(const WindowCase& c) {
  return plantName({"writes", c.file, c.kind}) + (c.atOpen ? "AtOpen" : "InTheRun");
}

void PrintTo(const WindowCase& c, std::ostream* out) {
  *out << windowName(c);
}

class WindowPlantTest : public HeldFoldersTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowPlantTest, GoesAsideInOneLineAndNoWriteFails) {
  const WindowCase& c = GetParam();
  const SmallWriteBuffer smallWriteBuffer;
  const fs::path target = fs::path(root) / "outside-file";
  std::ofstream(target) << "not the cache's";
  const std::string value(2 * 1024, 'w');
  constexpr int kBefore = 10, kAfter = 120;
  int stored = 0;
  const auto write = [&](FLevelDBStorageEngine& engine, int i) {
    const std::string n = std::to_string(i);
    if (engine.saveUserOverwrite(leaf(value + n), FPath("/w/" + n), i) &&
        engine.updateServerCache(leaf(value + n), FPath("/s/" + n), false))
      ++stored;
  };
  {
    auto engine = FLevelDBStorageEngine::engineWithPath("window");
    ASSERT_TRUE(engine);
    for (int i = 1; i <= kBefore; ++i) write(*engine, i);
    engine->close();
  }
  // A new log, a table of what the last log held and a MANIFEST at the
  // open; new logs and tables in the run.
  WindowPlant plant;
  plant.armed = c.atOpen;
  plant.file = c.file;
  plant.kind = c.kind;
  plant.target = target.string();
  plant.writes = base("window") + "/writes";
  std::vector<std::string> lines;
  std::string thrown;
  {
    morvi_test::DatabaseLogLines log;
    const WindowSeam seam(&plant);
    try {
      auto engine = FLevelDBStorageEngine::engineWithPath("window");
      plant.armed = true;
      if (engine) {
        for (int i = kBefore + 1; i <= kBefore + kAfter; ++i) write(*engine, i);
        engine->close();
      } else {
        thrown = "no engine";
      }
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    std::lock_guard<std::mutex> g(log.mu);
    lines = log.lines;
  }
  ASSERT_EQ(thrown, "") << ::testing::PrintToString(lines);
  EXPECT_EQ(stored, kBefore + kAfter);
  ASSERT_EQ(plant.planted.size(), 1u) << "nothing was planted";
  EXPECT_EQ(plant.failure, "");
  const std::string planted = plant.planted[0];
  // One line names it, the one that set it aside; LevelDB never met it.
  EXPECT_EQ(linesNaming(lines, planted), 1u) << ::testing::PrintToString(lines);
  for (const std::string& line : lines) {
    if (!linesNaming({line}, planted)) continue;
    EXPECT_NE(line.find(fownfilesenv::kSetAsideWord), std::string::npos) << line;
  }
  for (const std::string& line : lines)
    EXPECT_EQ(line.find(fownfilesenv::kRefusedWord), std::string::npos) << line;
  // It is kept beside, as it was; the outside file too.
  struct stat st {};
  ASSERT_EQ(lstat((planted + ".moved-aside").c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(c.kind == std::string("link")   ? S_ISLNK(st.st_mode)
              : c.kind == std::string("hard") ? S_ISREG(st.st_mode) && st.st_nlink == 2
                                              : S_ISFIFO(st.st_mode));
  std::ifstream in(target);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not the cache's");
  // Every write is there at the next start.
  auto engine = FLevelDBStorageEngine::engineWithPath("window");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->userWrites().size(), static_cast<size_t>(kBefore + kAfter));
  EXPECT_EQ(engine->serverCacheAtPath(FPath("/s"))->numChildren(), kBefore + kAfter);
  engine->close();
}

std::vector<WindowCase> windowCases() {
  std::vector<WindowCase> cases;
  for (const char* kind : {"link", "hard", "fifo"}) {
    cases.push_back({"log", kind, false});
    cases.push_back({"ldb", kind, false});
    cases.push_back({"ldb", kind, true});
    cases.push_back({"MANIFEST", kind, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowPlantTest, ::testing::ValuesIn(windowCases()),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           return windowName(info.param);
                         });

// ---- Out of names: 999 entries already set aside beside LOCK

TEST_F(HeldFoldersTest, ALinkAtLockGoesAsideWithEveryOldNameTakenAndThePendingWritesStay) {
  {
    auto engine = FLevelDBStorageEngine::engineWithPath("names");
    ASSERT_TRUE(engine);
    for (int64_t id = 1; id <= 20; ++id)
      ASSERT_TRUE(
          engine->saveUserOverwrite(leaf("pending"), FPath("/p/" + std::to_string(id)), id));
    engine->close();
  }
  const fs::path writes = fs::path(base("names")) / "writes";
  const fs::path lock = writes / "LOCK";
  std::ofstream(writes / "LOCK.moved-aside") << "taken";
  for (int n = 2; n <= 999; ++n)
    std::ofstream(writes / ("LOCK.moved-aside-" + std::to_string(n))) << "taken";
  const fs::path target = fs::path(root) / "outside-lock";
  std::ofstream(target) << "outside";
  fs::remove(lock);
  ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
  morvi_test::DatabaseLogLines log;
  auto engine = FLevelDBStorageEngine::engineWithPath("names");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->userWrites().size(), 20u);
  engine->close();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
  std::lock_guard<std::mutex> g(log.mu);
  EXPECT_EQ(linesNaming(log.lines, lock.string()), 1u) << ::testing::PrintToString(log.lines);
  std::ifstream in(target);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "outside");
}

// ---- Removals: only a file of the cache's own goes

TEST_F(HeldFoldersTest, WhatIsNotTheCachesOwnIsNotRemovedAndTheLineSaysItWasLeft) {
  const fs::path folder = fs::path(root) / "own";
  fs::create_directories(folder);
  const fs::path target = fs::path(root) / "outside-file";
  std::ofstream(target) << "outside";
  struct Case {
    const char* name;
    int (*make)(const char* target, const char* at);
    const char* kind;
  };
  const Case cases[] = {
      {"link", [](const char* t, const char* at) { return symlink(t, at); }, "a symbolic link"},
      {"hard", [](const char* t, const char* at) { return link(t, at); }, "a file with 2 links"},
      {"fifo", [](const char*, const char* at) { return mkfifo(at, 0600); }, "a FIFO"},
  };
  for (const Case& c : cases) {
    const fs::path at = folder / c.name;
    ASSERT_EQ(c.make(target.c_str(), at.c_str()), 0);
    std::string kind;
    EXPECT_FALSE(fowntree::removeOwnFile(at.string(), &kind)) << c.name;
    EXPECT_EQ(kind, c.kind);
    struct stat st {};
    EXPECT_EQ(lstat(at.c_str(), &st), 0) << c.name;
  }
  EXPECT_EQ(fs::hard_link_count(target), 2u);
  // A tree with them in it: the cache's own files go, the rest stays named.
  std::ofstream(folder / "own-file") << "ours";
  std::vector<std::string> left;
  std::string why;
  EXPECT_FALSE(fowntree::removeOwnFolder(folder.string(), &left, &why));
  EXPECT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  for (const std::string& entry : left)
    EXPECT_NE(entry.find("left as it is"), std::string::npos) << entry;
  EXPECT_FALSE(fs::exists(folder / "own-file"));
  EXPECT_EQ(fs::hard_link_count(target), 2u);
}

}  // namespace held_folders_test
