#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/foundation/OwnFile.h"
#include "os/sqlite/OwnFilesVfs.h"
#include "tests/support/FailingReads.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FolderSwap.h"
#include "tests/support/TempDir.h"

namespace {

using os::sqlite::Refusal;

// What a statement that might wait gets: the longest a refusal may take.
constexpr auto kCap = std::chrono::seconds(30);

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What stands at a path, itself: its type and inode, "" when nothing.
std::string entryAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_nlink);
}

// A connection through the file layer, and the refusals it was told of.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    rc_ = os::sqlite::openOwnDatabase(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (rc_ == SQLITE_OK) {
      os::sqlite::setRefusalHandler(db_, [this](const Refusal& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        refusals_.push_back(r);
      });
    }
  }
  ~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  int openCode() const { return rc_; }
  sqlite3* db() const { return db_; }

  // Runs `sql` on a thread of its own and answers its extended result
  // code, or -1 when it has not ended within the cap (it waits on
  // something; the thread is left to the end of the process).
  int run(const std::string& sql) {
    auto done = std::make_shared<std::promise<int>>();
    auto answer = done->get_future();
    sqlite3* db = db_;
    std::thread worker([db, sql, done] {
      const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      done->set_value(rc == SQLITE_OK ? SQLITE_OK : sqlite3_extended_errcode(db));
    });
    if (answer.wait_for(kCap) != std::future_status::ready) {
      worker.detach();
      db_ = nullptr;  // in use by the thread that waits
      return -1;
    }
    worker.join();
    return answer.get();
  }

  int64_t count(const std::string& table) {
    sqlite3_stmt* s = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db_, ("SELECT count(*) FROM " + table).c_str(), -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return n;
  }

  std::vector<Refusal> refusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }
  void forgetRefusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.clear();
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_ERROR;
  std::mutex mutex_;
  std::vector<Refusal> refusals_;
};

enum class Kind { SymbolicLink, HardLink, Fifo, Device, Folder };

struct KindCase {
  Kind kind;
  const char* name;
  const char* said;  // what the refusal calls it
  int systemError;
};

const std::vector<KindCase>& kindCases() {
  static const auto* cases = new std::vector<KindCase>{
      {Kind::SymbolicLink, "a symbolic link", "a symbolic link", ELOOP},
      {Kind::HardLink, "a hard link", "a file with 2 links", EMLINK},
      {Kind::Fifo, "a FIFO", "a FIFO", EINVAL},
      {Kind::Device, "a device", "a device", EINVAL},
      {Kind::Folder, "a folder", "a folder", EISDIR},
  };
  return *cases;
}

// Puts an entry of `kind` at `path`, reaching `outside` where it is a link.
// False (with the reason printed) when this system does not let the test
// make it (a device without the right to make one).
bool makeEntry(Kind kind, const std::string& path, const std::string& outside) {
  switch (kind) {
    case Kind::SymbolicLink:
      return ::symlink(outside.c_str(), path.c_str()) == 0;
    case Kind::HardLink:
      return ::link(outside.c_str(), path.c_str()) == 0;
    case Kind::Fifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case Kind::Folder:
      return ::mkdir(path.c_str(), 0700) == 0;
    case Kind::Device:
      if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return true;
      std::printf("no device made at %s: %s; that case is left out\n", path.c_str(),
                  std::strerror(errno));
      return false;
  }
  return false;
}

void removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

class OwnFilesVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = root() + "/outside";
    writeFile(outside_, kOutsideBytes);
  }
  std::string root() const { return dir_.path().string(); }

  static constexpr const char* kOutsideBytes = "not the store's: an outside file\n";
  morvi_test::ScopedTempDir dir_{"own-files-vfs"};
  std::string outside_;
};

// Each side file SQLite opens by name, as each kind of entry that is not
// ours, put there while the connection is open: the transaction that needs
// it fails at once with SQLITE_CANTOPEN, the connection is told the path
// and what it is, the entry and the outside file stay as they are, and
// once the entry is gone the next transaction goes through.
TEST_F(OwnFilesVfsTest, ASideFileThatIsNotOursFailsTheTransactionThatNeedsIt) {
  struct SideCase {
    const char* suffix;
    const char* mode;
  };
  const std::vector<SideCase> sides = {
      {"-journal", "DELETE"}, {"-journal", "TRUNCATE"}, {"-wal", "WAL"}, {"-shm", "WAL"}};
  int n = 0;
  for (const SideCase& side : sides) {
    for (const KindCase& k : kindCases()) {
      SCOPED_TRACE(std::string(side.suffix) + " (" + side.mode + ") as " + k.name);
      const std::string path = root() + "/case" + std::to_string(++n) + ".db";
      const std::string entry = path + side.suffix;
      const bool walSide = std::string(side.mode) == "WAL";
      {
        Connection made(path);
        ASSERT_EQ(made.openCode(), SQLITE_OK);
        ASSERT_EQ(made.run(std::string("PRAGMA journal_mode=") + side.mode), SQLITE_OK);
        ASSERT_EQ(made.run("CREATE TABLE t (x)"), SQLITE_OK);
      }
      // The write-ahead log and its index are opened when a connection
      // first reads; the journal at each write transaction.
      std::unique_ptr<Connection> c;
      if (!walSide) {
        c = std::make_unique<Connection>(path);
        ASSERT_EQ(c->run("INSERT INTO t VALUES (1)"), SQLITE_OK);
      }
      ASSERT_EQ(entryAt(entry), "");
      if (!makeEntry(k.kind, entry, outside_)) continue;
      const std::string before = entryAt(entry);
      if (walSide) c = std::make_unique<Connection>(path);
      ASSERT_EQ(c->openCode(), SQLITE_OK);
      const int rc = c->run("INSERT INTO t VALUES (2)");
      ASSERT_NE(rc, -1) << "the transaction waits";
      EXPECT_EQ(rc & 0xff, SQLITE_CANTOPEN) << sqlite3_errstr(rc);
      const auto told = c->refusals();
      ASSERT_FALSE(told.empty());
      for (const Refusal& r : told) {
        EXPECT_EQ(r.path, entry);
        EXPECT_EQ(r.kind, k.said);
        EXPECT_EQ(r.systemError, k.systemError);
      }
      EXPECT_EQ(entryAt(entry), before);
      EXPECT_EQ(bytesOf(outside_), kOutsideBytes);
      removeEntry(entry);
      c->forgetRefusals();
      EXPECT_EQ(c->run("INSERT INTO t VALUES (3)"), SQLITE_OK);
      EXPECT_EQ(c->count("t"), walSide ? 1 : 2);
      EXPECT_TRUE(c->refusals().empty());
    }
  }
}

// The database itself swapped while the connection holds it: for a link
// (even to the very file), a hard link made to it, a FIFO or another file
// in its place, the next transaction fails with an I/O error and the
// connection is told; undone, the connection goes on with every row.
TEST_F(OwnFilesVfsTest, ADatabaseSwappedDuringARunFailsTheNextTransaction) {
  enum class Swap { LinkToItself, LinkOutside, HardLink, Fifo, AnotherFile };
  struct SwapCase {
    Swap swap;
    const char* name;
    const char* said;
  };
  const std::vector<SwapCase> swaps = {
      {Swap::LinkToItself, "a link to the file it was", "a symbolic link"},
      {Swap::LinkOutside, "a link to an outside file", "a symbolic link"},
      {Swap::HardLink, "given a second name", "a file with 2 links"},
      {Swap::Fifo, "a FIFO in its place", "a FIFO"},
      {Swap::AnotherFile, "another file in its place",
       "another file than the one the store opened"},
  };
  int n = 0;
  for (const char* mode : {"DELETE", "WAL"}) {
    for (const SwapCase& s : swaps) {
      SCOPED_TRACE(std::string(mode) + ", the database " + s.name);
      const std::string path = root() + "/swap" + std::to_string(++n) + ".db";
      const std::string aside = path + ".aside";
      Connection c(path);
      ASSERT_EQ(c.openCode(), SQLITE_OK);
      ASSERT_EQ(c.run(std::string("PRAGMA journal_mode=") + mode), SQLITE_OK);
      ASSERT_EQ(c.run("CREATE TABLE t (x); INSERT INTO t VALUES (1)"), SQLITE_OK);
      std::function<void()> undo;
      switch (s.swap) {
        case Swap::LinkToItself:
        case Swap::LinkOutside:
        case Swap::Fifo:
        case Swap::AnotherFile:
          ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
          if (s.swap == Swap::LinkToItself) {
            ASSERT_EQ(::symlink(aside.c_str(), path.c_str()), 0);
          } else if (s.swap == Swap::LinkOutside) {
            ASSERT_EQ(::symlink(outside_.c_str(), path.c_str()), 0);
          } else if (s.swap == Swap::Fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          } else {
            writeFile(path, bytesOf(aside));
          }
          undo = [&] {
            ::unlink(path.c_str());
            ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
          };
          break;
        case Swap::HardLink:
          ASSERT_EQ(::link(path.c_str(), aside.c_str()), 0);
          undo = [&] { ASSERT_EQ(::unlink(aside.c_str()), 0); };
          break;
      }
      const int rc = c.run("INSERT INTO t VALUES (2)");
      ASSERT_NE(rc, -1) << "the transaction waits";
      EXPECT_EQ(rc, std::string(mode) == "WAL" ? SQLITE_IOERR_SHMLOCK : SQLITE_IOERR_LOCK)
          << sqlite3_errstr(rc);
      const auto told = c.refusals();
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(told.front().path, path);
      EXPECT_EQ(told.front().kind, s.said);
      EXPECT_EQ(bytesOf(outside_), kOutsideBytes);
      undo();
      EXPECT_EQ(c.run("INSERT INTO t VALUES (3)"), SQLITE_OK);
      EXPECT_EQ(c.count("t"), 2);
    }
  }
}

// Entries come and go at the journal's name while the connection writes,
// at any moment: each transaction either commits or fails with
// SQLITE_CANTOPEN, none waits, every committed row is there and the file
// stays sound, and nothing outside changes.
TEST_F(OwnFilesVfsTest, EntriesSwappedAtTheJournalBetweenTransactionsNeverHoldOrHurtIt) {
  const std::string path = root() + "/race.db";
  const std::string journal = path + "-journal";
  Connection c(path);
  ASSERT_EQ(c.openCode(), SQLITE_OK);
  // What is at stake is which file is opened, not what reaches the disk.
  ASSERT_EQ(c.run("PRAGMA synchronous=OFF; CREATE TABLE t (x)"), SQLITE_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> placed{0};
  // Transactions ended so far: the swapper keeps each entry there, or
  // none, for a few of them, and acts whenever one ends, while the next
  // may already be under way.
  std::atomic<int> finished{0};
  std::thread swapper([&] {
    std::mt19937 random(12345);
    const std::string staged = root() + "/staged";
    const auto waitFor = [&](int transactions) {
      const int target = finished.load() + transactions;
      while (!stop.load() && finished.load() < target) std::this_thread::yield();
    };
    while (!stop.load()) {
      waitFor(static_cast<int>(random() % 3));
      ::unlink(staged.c_str());
      const Kind kind = kindCases()[random() % 3].kind;  // link, hard link, FIFO
      if (!makeEntry(kind, staged, outside_)) continue;
      // Only where no journal stands: SQLite's own is never touched.
      if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, journal.c_str(), RENAME_NOREPLACE) != 0) {
        continue;
      }
      ++placed;
      waitFor(1 + static_cast<int>(random() % 2));
      // What stands there is the entry placed: SQLite cannot make its own
      // journal while it does, and never removes what is not its own.
      ::unlink(journal.c_str());
    }
    ::unlink(staged.c_str());
  });
  int committed = 0;
  int refused = 0;
  int waited = 0;
  for (int i = 0; i < 400; ++i) {
    const int rc = c.run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    if (rc == -1) {
      ++waited;
      break;
    }
    if (rc == SQLITE_OK) {
      ++committed;
    } else {
      EXPECT_EQ(rc & 0xff, SQLITE_CANTOPEN) << sqlite3_errstr(rc);
      ++refused;
    }
    ++finished;
  }
  stop = true;
  swapper.join();
  ASSERT_EQ(waited, 0);
  std::printf("%d committed, %d refused, %d entries placed\n", committed, refused, placed.load());
  EXPECT_GT(committed, 0);
  EXPECT_EQ(c.count("t"), committed);
  for (const Refusal& r : c.refusals()) EXPECT_EQ(r.path, journal);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(c.db(), "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  const unsigned char* text = sqlite3_column_text(check, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(text), "ok");
  sqlite3_finalize(check);
  EXPECT_EQ(bytesOf(outside_), kOutsideBytes);
}

// A connection opened without the layer is as SQLite makes it: a database
// with two names opens and is written, and it has no refusal handler.
// A look at the database's path that fails for now (an I/O error, no
// memory, no descriptor) is no move: SQLite's own layer would take the
// path it cannot look at for a database moved away and refuse every later
// write of the connection. Each write answers done or an I/O error, never
// "moved", and once the looks succeed again the same connection writes;
// also when every look fails until then.
TEST_F(OwnFilesVfsTest, ALookThatFailsForNowIsNoMove) {
  MORVI_UNDER_FAILING_READS();
  struct Case {
    int error;
    unsigned long every;
  };
  for (const Case& k : {Case{EIO, 2}, Case{ENOMEM, 2}, Case{EMFILE, 2}, Case{EMFILE, 1},
                        Case{EIO, 1}}) {
    SCOPED_TRACE(std::string(std::strerror(k.error)) + ", every " + std::to_string(k.every));
    const std::string path =
        root() + "/looked" + std::to_string(k.error) + "-" + std::to_string(k.every) + ".db";
    Connection c(path);
    ASSERT_EQ(c.openCode(), SQLITE_OK);
    ASSERT_EQ(c.run("PRAGMA journal_mode=DELETE"), SQLITE_OK);
    ASSERT_EQ(c.run("CREATE TABLE t (x)"), SQLITE_OK);
    int done = 0;
    {
      morvi_test::ScopedFailingReads failing({path, "fstatat", k.error, k.every});
      for (int i = 0; i < 40; ++i) {
        const int rc = c.run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
        ASSERT_TRUE(rc == SQLITE_OK || (rc & 0xff) == SQLITE_IOERR) << i << ": " << rc;
        if (rc == SQLITE_OK) ++done;
      }
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    ASSERT_EQ(c.run("INSERT INTO t VALUES (40)"), SQLITE_OK);
    EXPECT_EQ(c.count("t"), done + 1);
  }
}

TEST_F(OwnFilesVfsTest, ConnectionsOutsideTheLayerAreUntouched) {
  ASSERT_NE(os::sqlite::ownFilesVfsName(), nullptr);
  const std::string path = root() + "/plain.db";
  {
    Connection made(path);
    ASSERT_EQ(made.run("CREATE TABLE t (x)"), SQLITE_OK);
  }
  ASSERT_EQ(::link(path.c_str(), (path + ".second").c_str()), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_FALSE(os::sqlite::setRefusalHandler(db, [](const Refusal&) {}));
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Through the layer, the same file is not its own.
  sqlite3* own = nullptr;
  const int rc = os::sqlite::openOwnDatabase(path, &own, SQLITE_OPEN_READWRITE);
  EXPECT_EQ(rc & 0xff, SQLITE_CANTOPEN);
  if (own != nullptr) {
    EXPECT_EQ(sqlite3_system_errno(own), EMLINK);
    sqlite3_close(own);
  }
}

}  // namespace

namespace {

// What a folder holds, each entry with its kind and bytes, as a value.
std::string contentsOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& name : names) {
    all += name + "=" + entryAt(folder + "/" + name) + ":" + bytesOf(folder + "/" + name) + "\n";
  }
  return all;
}

std::string inotifyEvents(int watch) {
  std::string seen;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      seen += std::to_string(e->mask) + ":" + (e->len > 0 ? e->name : ".") + " ";
      p += sizeof(inotify_event) + e->len;
    }
  }
  return seen;
}

}  // namespace

// The database's folder swapped for a link to an outside folder over and
// over while transactions run, in a rollback journal mode and in
// write-ahead-log mode: every file SQLite names (the journal made and
// removed at each transaction, the log, the index, the folder's sync) is
// reached in the folder held since the open, so every transaction goes
// through, every row is there, and nothing in the outside folder is
// opened, made or changed. heldFolderOf() answers that very folder.
TEST_F(OwnFilesVfsTest, AFolderSwappedForALinkDuringARunIsNeverReachedThroughIt) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    const std::string folder = root() + "/store-" + mode;
    const std::string outside = root() + "/outside-" + mode;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    writeFile(outside + "/theirs", kOutsideBytes);
    const std::string before = contentsOf(outside);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_ALL_EVENTS), 0);
    int rows = 0;
    {
      Connection c(folder + "/s.db");
      ASSERT_EQ(c.openCode(), SQLITE_OK);
      const auto held = os::sqlite::heldFolderOf(c.db());
      ASSERT_NE(held, nullptr);
      struct stat heldSt {
      }, folderSt{};
      ASSERT_EQ(::fstat(held->fd(), &heldSt), 0);
      ASSERT_EQ(::stat(folder.c_str(), &folderSt), 0);
      EXPECT_EQ(heldSt.st_ino, folderSt.st_ino);
      ASSERT_EQ(c.run(std::string("PRAGMA journal_mode=") + mode + "; CREATE TABLE t (x)"),
                SQLITE_OK);
      {
        morvi_test::FolderSwap swap(folder, outside);
        for (int i = 0; i < 120 || swap.rounds() < 50; ++i) {
          ASSERT_LT(i, 100000) << "the swaps did not come round";
          ASSERT_EQ(c.run("INSERT INTO t VALUES (" + std::to_string(i) + ")"), SQLITE_OK) << i;
          ++rows;
        }
      }
      EXPECT_EQ(c.count("t"), rows);
      EXPECT_TRUE(c.refusals().empty()) << c.refusals().front().path;
    }
    EXPECT_EQ(inotifyEvents(watch), "") << "the outside folder was reached";
    ::close(watch);
    EXPECT_EQ(contentsOf(outside), before);
    const auto counted = morvi_test::runPython(
        "import sqlite3, sys\n"
        "print(sqlite3.connect(sys.argv[1]).execute('SELECT count(*) FROM t').fetchone()[0])",
        {folder + "/s.db"});
    EXPECT_EQ(counted.output, std::to_string(rows) + "\n");
  }
}

// A database whose folder cannot be held (a link, a FIFO in its place) is
// not opened: SQLITE_CANTOPEN with the system's reason, nothing followed or
// waited on.
TEST_F(OwnFilesVfsTest, ADatabaseWhoseFolderIsNotAFolderIsNotOpened) {
  const std::string linked = root() + "/linked";
  const std::string fifo = root() + "/fifo";
  ASSERT_EQ(::mkdir((root() + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root() + "/real").c_str(), linked.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    int systemError;
  } cases[] = {{linked + "/s.db", ELOOP}, {fifo + "/s.db", ENOTDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sqlite3* db = nullptr;
    auto opened = std::async(std::launch::async, [&] {
      return os::sqlite::openOwnDatabase(c.path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    });
    ASSERT_EQ(opened.wait_for(kCap), std::future_status::ready) << "the open waited";
    EXPECT_EQ(opened.get() & 0xff, SQLITE_CANTOPEN);
    if (db != nullptr) {
      const int err = sqlite3_system_errno(db);
      EXPECT_TRUE(err == c.systemError || err == ENOTDIR) << std::strerror(err);
      sqlite3_close_v2(db);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root() + "/real/s.db"));
}
