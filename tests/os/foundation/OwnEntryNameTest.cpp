// Every function that reaches an entry of a held folder by its name takes
// one entry and nothing more: a name that is empty, "." or "..", that holds
// a '/' (through a link in the folder to a folder elsewhere) or a NUL (the
// system would stop reading it there) is refused with EINVAL, reported as
// that function reports a failure, before anything is looked at. Nothing
// outside the folder, nor in it, changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/OwnFile.h"
#include "tests/support/FolderFacts.h"
#include "tests/support/TempDir.h"

namespace os {
namespace own_entry_name {

namespace fs = std::filesystem;

// The names that reach past one entry. "sub" is a link in the held folder
// to a folder outside holding "x".
const std::vector<std::string> kNames = {"sub/x", "..", ".", "", std::string("..\0x", 4)};

std::string shownName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out + "\"";
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// One case's tree: TOP/held (held open) with "ours", a file of our own, and
// "sub", a link to TOP/outside, which holds "x", a file that is not ours to
// reach from here.
struct Place {
  explicit Place(const fs::path& top) : top(top) {
    fs::create_directories(top / "held");
    fs::create_directories(top / "outside");
    writeFile(top / "outside" / "x", "the user's bytes");
    writeFile(top / "held" / "ours", "ours");
    fs::create_directory_symlink(top / "outside", top / "held" / "sub");
    auto opened = HeldFolder::open((top / "held").string());
    if (opened.isHere()) held.emplace(std::move(opened).value());
    outsideX = {};
    ::lstat((top / "outside" / "x").c_str(), &outsideX);
  }
  fs::path top;
  std::optional<HeldFolder> held;
  struct stat outsideX {};
};

// What a call answered: whether it failed, its errno or error, and whether
// it answers by an ErrorPtr (whose path and line are checked) or by errno.
struct Outcome {
  bool failed = false;
  int err = 0;
  ErrorPtr error;
  bool byError = false;
};

Outcome ofError(bool failed, ErrorPtr error) {
  Outcome out;
  out.failed = failed;
  out.error = std::move(error);
  out.err = posixCode(out.error);
  out.byError = true;
  return out;
}

// What a system-call-like form answered: -1 and errno on failure.
Outcome ofCall(int rc) {
  Outcome out;
  out.err = rc < 0 ? errno : 0;
  out.failed = rc < 0;
  return out;
}

// A descriptor a call answered is used as its caller uses it: written into
// where it was opened to write, then closed.
Outcome ofDescriptor(int fd, bool writes) {
  const Outcome out = ofCall(fd);
  if (fd >= 0) {
    if (writes) {
      EXPECT_GT(::write(fd, "the caller's", 12), 0);
    }
    ::close(fd);
  }
  return out;
}

Outcome ofFile(std::optional<OwnFile> file, ErrorPtr error, bool writes) {
  if (file && writes) file->write(std::string_view("the caller's"));
  return ofError(!file, std::move(error));
}

// What a look, a read or an open of the home found: failed unless here.
template <typename T>
Outcome ofFound(const Found<T>& found) {
  return ofError(!found.isHere(), found.error());
}

Outcome ofFile(Found<OwnFile> file, bool writes) {
  if (file.isHere() && writes) file->write(std::string_view("the caller's"));
  return ofFound(file);
}

struct Row {
  const char* what;
  std::function<Outcome(Place& p, const std::string& name)> call;
  bool takesDot = false;  // "." names the folder itself here, by design
};

std::vector<Row> rows() {
  using A = OwnFile::Access;
  const auto shown = [](Place& p, const std::string& name) { return p.held->pathOf(name); };
  return {
      {"OwnFile::openAt to read",
       [=](Place& p, const std::string& n) {
         return ofFile(OwnFile::openAt(p.held->fd(), n, A::Read, shown(p, n)), false);
       }},
      {"OwnFile::openAt to truncate",
       [=](Place& p, const std::string& n) {
         return ofFile(OwnFile::openAt(p.held->fd(), n, A::Truncate, shown(p, n)), true);
       }},
      {"OwnFile::openAt to append",
       [=](Place& p, const std::string& n) {
         return ofFile(OwnFile::openAt(p.held->fd(), n, A::Append, shown(p, n)), true);
       }},
      {"moveAsideAt",
       [=](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool moved = moveAsideAt(p.held->fd(), n, shown(p, n), &e).has_value();
         return ofError(!moved, e);
       }},
      {"writeOwnFileAtomicallyAt",
       [=](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool ok = writeOwnFileAtomicallyAt(p.held->fd(), n, shown(p, n), "new", &e);
         return ofError(!ok, e);
       }},
      {"removeOwnFileAt, left",
       [=](Place& p, const std::string& n) {
         ErrorPtr e;
         std::string movedTo = "stale";
         const bool ok =
             removeOwnFileAt(p.held->fd(), n, shown(p, n), NotOursThere::Leave, &movedTo, &e);
         EXPECT_EQ(movedTo, "");
         return ofError(!ok, e);
       }},
      {"removeOwnFileAt, moved aside",
       [=](Place& p, const std::string& n) {
         ErrorPtr e;
         std::string movedTo = "stale";
         const bool ok =
             removeOwnFileAt(p.held->fd(), n, shown(p, n), NotOursThere::MoveAside, &movedTo, &e);
         EXPECT_EQ(movedTo, "");
         return ofError(!ok, e);
       }},
      {"HeldFolder::openFolder",
       [](Place& p, const std::string& n) { return ofFound(p.held->openFolder(n)); }},
      {"HeldFolder::kindOf",
       [](Place& p, const std::string& n) { return ofFound(p.held->kindOf(n)); }},
      {"HeldFolder::sizeOf",
       [](Place& p, const std::string& n) { return ofFound(p.held->sizeOf(n)); }},
      {"HeldFolder::createdAt",
       [](Place& p, const std::string& n) { return ofFound(p.held->createdAt(n)); }},
      {"HeldFolder::openFile to truncate",
       [](Place& p, const std::string& n) {
         return ofFile(p.held->openFile(n, A::Truncate), true);
       }},
      {"HeldFolder::createFile",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         auto f = p.held->createFile(n, &e);
         return ofFile(std::move(f), e, true);
       }},
      {"HeldFolder::readFile",
       [](Place& p, const std::string& n) { return ofFound(p.held->readFile(n, 1024)); }},
      {"HeldFolder::removeEntry",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->removeEntry(n, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::removeOwnFile",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->removeOwnFile(n, NotOursThere::MoveAside, nullptr, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::removeMadeFile",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed =
             !p.held->removeMadeFile(n, p.outsideX, NotOursThere::MoveAside, nullptr, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::moveAside",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->moveAside(n, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::writeFileAtomically",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->writeFileAtomically(n, "new", &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::makeFolder",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->makeFolder(n, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::createFolder",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->createFolder(n, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::removeFolder",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->removeFolder(n, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::rename from the name",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->rename(n, "in", HeldFolder::Onto::Nothing, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::rename onto the name",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->rename("ours", n, HeldFolder::Onto::OwnFile, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::rename exchanging with the name",
       [](Place& p, const std::string& n) {
         ErrorPtr e;
         const bool failed = !p.held->rename("ours", n, HeldFolder::Onto::Exchange, &e);
         return ofError(failed, e);
       }},
      {"HeldFolder::canAccess",
       [](Place& p, const std::string& n) {
         Outcome out;
         out.failed = !p.held->canAccess(n, W_OK);
         out.err = out.failed ? EINVAL : 0;  // answers only yes or no
         return out;
       },
       true},
      {"HeldFolder::accessError",
       [](Place& p, const std::string& n) {
         Outcome out;
         out.err = p.held->accessError(n, W_OK);
         out.failed = out.err != 0;
         return out;
       },
       true},
      {"openOwnAtSignalSafe to read",
       [](Place& p, const std::string& n) {
         errno = 0;
         return ofDescriptor(openOwnAtSignalSafe(p.held->fd(), n.c_str(), O_RDONLY, 0), false);
       }},
      {"openOwnAtSignalSafe to truncate",
       [](Place& p, const std::string& n) {
         errno = 0;
         return ofDescriptor(openOwnAtSignalSafe(p.held->fd(), n.c_str(), O_WRONLY | O_TRUNC, 0),
                             true);
       }},
      {"openOwnAtSignalSafe to make or append",
       [](Place& p, const std::string& n) {
         errno = 0;
         return ofDescriptor(
             openOwnAtSignalSafe(p.held->fd(), n.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644),
             true);
       }},
      {"removeOwnAtSignalSafe",
       [](Place& p, const std::string& n) {
         errno = 0;
         return ofCall(removeOwnAtSignalSafe(p.held->fd(), n.c_str()));
       }},
      {"renameOwnAtSignalSafe from the name",
       [](Place& p, const std::string& n) {
         errno = 0;
         return ofCall(renameOwnAtSignalSafe(p.held->fd(), n.c_str(), p.held->fd(), "in"));
       }},
      {"renameOwnAtSignalSafe onto the name",
       [](Place& p, const std::string& n) {
         errno = 0;
         return ofCall(renameOwnAtSignalSafe(p.held->fd(), "ours", p.held->fd(), n.c_str()));
       }},
  };
}

TEST(OwnEntryNameTest, EveryNamedActRefusesANameOfMoreThanOneEntryAndTouchesNothing) {
  morvi_test::ScopedTempDir temp("own-entry-name");
  int number = 0;
  for (const Row& row : rows()) {
    for (const std::string& name : kNames) {
      SCOPED_TRACE(std::string(row.what) + " with " + shownName(name));
      const fs::path top = temp.path() / ("case-" + std::to_string(++number));
      Place place(top);
      ASSERT_TRUE(place.held.has_value());
      const auto before = morvi_test::folderFacts(top, true);
      ASSERT_EQ(before.count("outside/x"), 1u);

      const Outcome out = row.call(place, name);

      const bool refused = !(row.takesDot && name == ".");
      if (refused) {
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.err, EINVAL) << std::strerror(out.err);
        if (out.byError) {
          // The function's usual line: the path it names, the system's reason.
          const std::string path = place.held->pathOf(name);
          EXPECT_EQ(filePath(out.error), path);
          const std::string line = out.error ? out.error->localizedDescription() : "";
          EXPECT_NE(line.find("\u201c" + path + "\u201d"), std::string::npos) << line;
          EXPECT_NE(line.find(std::strerror(EINVAL)), std::string::npos) << line;
        }
      } else {
        EXPECT_FALSE(out.failed) << "the folder itself, " << std::strerror(out.err);
      }
      // Nothing changed, outside or in: the outside file keeps its bytes,
      // inode and link count, and no entry came or went anywhere.
      struct stat x {};
      const bool there = ::lstat((top / "outside" / "x").c_str(), &x) == 0;
      EXPECT_TRUE(there) << "outside/x: " << std::strerror(errno);
      if (there) {
        EXPECT_EQ(x.st_ino, place.outsideX.st_ino);
        EXPECT_EQ(x.st_nlink, place.outsideX.st_nlink);
      }
      EXPECT_EQ(morvi_test::factsChanged(before, morvi_test::folderFacts(top, true)), "");
      place.held.reset();
      std::error_code ec;
      fs::remove_all(top, ec);
    }
  }
}

}  // namespace own_entry_name
}  // namespace os
