#include "Rudivoze/Database/persistence/FAcknowledgedWrites.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "Rudivoze/Database/persistence/FFolderLocks.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"

namespace {

// The header: a name, the layout's number and the slot size.
constexpr char kMagic[8] = {'R', 'D', 'B', 'A', 'C', 'K', 'S', '\0'};
constexpr uint32_t kLayout = 1;
// The last four bytes of a slot in use.
constexpr char kSlotMark[4] = {'A', 'C', 'K', '1'};

void putU32(unsigned char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void putU64(unsigned char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t getU64(const unsigned char* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

uint32_t getU32(const unsigned char* in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// FNV-1a over the id's bytes and the slot's index: a slot copied to
// another place or half written does not check.
uint32_t slotCheck(uint64_t id, size_t index) {
  uint32_t h = 2166136261u;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<unsigned char>(v >> (8 * i));
      h *= 16777619u;
    }
  };
  mix(id);
  mix(index);
  return h;
}

void header(unsigned char* out) {
  std::memcpy(out, kMagic, sizeof kMagic);
  putU32(out + 8, kLayout);
  putU32(out + 12, static_cast<uint32_t>(FAcknowledgedWrites::kSlotBytes));
}

// Writes all of `size` bytes at `offset`; false with errno set.
bool writeAll(int fd, const unsigned char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The file systems that write a changed block to a new place unless the
// file is marked not to: their name, or nullptr.
const char* copyOnWriteFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return nullptr;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x9123683Eu:
      return "btrfs";
    case 0xCA451A4Eu:
      return "bcachefs";
    case 0x2FC12FC1u:
      return "zfs";
    default:
      return nullptr;
  }
}

// A write refused for want of room: a full disk, a quota reached, a
// file-size limit.
bool isLackOfRoom(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

bool markedNoCopyOnWrite(int fd) {
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
}

}  // namespace

FAcknowledgedWrites::FAcknowledgedWrites(std::string folder)
    : folder_(std::move(folder)), path_(os::FileManager::join(folder_, kFileName)) {}

FAcknowledgedWrites::~FAcknowledgedWrites() {
  endFailures(true);
  if (fd_ >= 0) ::close(fd_);
}

bool FAcknowledgedWrites::claimFolder(std::string* failure) {
  if (held_) return true;
  os::ErrorPtr error;
  held_ = ffolderlocks::folder(folder_, &error);
  if (held_) return true;
  const int code = os::posixCode(error);
  *failure = !os::fileKind(error).empty() ? error->localizedDescription()
             : code != 0                  ? std::strerror(code)
                                          : "unknown error";
  return false;
}

bool FAcknowledgedWrites::open() {
  if (fd_ >= 0) return true;
  std::string unreached;
  if (!claimFolder(&unreached)) {
    if (!openFailureLogged_)
      FFWarn("I-RDB076062",
             "Failed to reach the folder of the record of acknowledged writes %s: %s",
             path_.c_str(), unreached.c_str());
    openFailureLogged_ = true;
    if (found_ == Found::kNotLooked) {
      found_ = Found::kDamaged;
      damage_ = "its folder cannot be reached: " + unreached;
    }
    return false;
  }
  // Only a file the cache made is read or written in place: anything else
  // there (a link, a FIFO, a hard link, a folder) goes aside, untouched,
  // for the cache's own.
  const os::Found<os::FileKind> looked = held_->kindOf(kFileName);
  // Only "not there" is missing: a look the system failed says nothing of
  // the record, which stays as it is.
  if (!looked.isHere() && !looked.isAbsent()) {
    unreadable(std::strerror(looked.code()));
    return false;
  }
  std::optional<std::string> kind;
  if (looked.isHere()) kind = *looked;
  if (kind && !kind->empty()) {
    os::ErrorPtr moved;
    if (const std::optional<std::string> aside = held_->moveAside(kFileName, &moved)) {
      FFWarn("I-RDB076062",
             "The record of acknowledged writes %s is %s, not a file of the cache's own: moved "
             "it aside to %s and made the record anew",
             path_.c_str(), kind->c_str(), aside->c_str());
      if (found_ == Found::kNotLooked) {
        found_ = Found::kDamaged;
        damage_ = *kind;
      }
      kind.reset();
    } else {
      if (!openFailureLogged_)
        FFWarn("I-RDB076062",
               "The record of acknowledged writes %s is %s, not a file of the cache's own, and "
               "could not be moved aside (%s): left as it is, nothing is recorded",
               path_.c_str(), kind->c_str(),
               moved ? moved->localizedDescription().c_str() : "unknown error");
      openFailureLogged_ = true;
      if (found_ == Found::kNotLooked) {
        found_ = Found::kDamaged;
        damage_ = *kind;
      }
      return false;
    }
  }
  const bool exists = kind.has_value();
  if (!exists && found_ == Found::kNotLooked) found_ = Found::kMissing;
  std::string failedRead;
  bool opened = exists && readFile(&failedRead);
  if (!failedRead.empty()) {
    // Not read, so not known to be damaged: kept as it is, read again at
    // the next open.
    unreadable(failedRead);
    return false;
  }
  if (found_ == Found::kNotLooked || found_ == Found::kUnreadable)
    found_ = opened ? Found::kSound : Found::kDamaged;
  unreadable_.clear();
  std::string failure;
  if (opened) {
    const char* fileSystem = copyOnWriteFileSystem(fd_);
    if (fileSystem && !markedNoCopyOnWrite(fd_)) {
      // Made before it was marked (or where the mark was refused): made
      // again, marked, with its ids; kept as it is when that fails.
      const int unmarked = fd_;
      fd_ = -1;
      if (makeFile(&failure)) {
        ::close(unmarked);
      } else {
        fd_ = unmarked;
        FFWarn("I-RDB076062",
               "Failed to make the record of acknowledged writes %s again with writes in place "
               "on %s (%s): kept as it is, its slots may need room to be written",
               path_.c_str(), fileSystem, failure.c_str());
      }
    }
  } else if (makeFile(&failure)) {
    opened = true;
  } else if (!openFailureLogged_) {
    FFWarn("I-RDB076062", "Failed to make the record of acknowledged writes %s (%s)", path_.c_str(),
           failure.c_str());
    openFailureLogged_ = true;
  }
  if (opened) {
    openFailureLogged_ = false;
    keepRoom();
  }
  return opened;
}

void FAcknowledgedWrites::unreadable(const std::string& reason) {
  if (found_ == Found::kNotLooked) found_ = Found::kUnreadable;
  unreadable_ = path_ + " cannot be read for now: " + reason;
  ids_.clear();
  used_ = 0;
}

bool FAcknowledgedWrites::readFile(std::string* failedRead) {
  os::Found<os::OwnFile> file = held_->openFile(kFileName, os::OwnFile::Access::ReadWrite);
  if (file.hasFailed()) {
    // An open the system refused (no descriptors, no memory, an I/O error,
    // no access): the file was not seen.
    *failedRead = std::strerror(file.code());
    return false;
  }
  if (!file.isHere()) {
    if (found_ == Found::kNotLooked)
      damage_ =
          "it cannot be opened: " + (file.error() ? file.reason() : std::string("unknown error"));
    return false;
  }
  const int fd = file->release();
  std::vector<unsigned char> bytes(kFileBytes);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read that failed is no short file: what it holds is not known.
      *failedRead = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *failedRead = std::strerror(errno);
    ::close(fd);
    return false;
  }
  const bool sized = static_cast<size_t>(st.st_size) == kFileBytes;
  unsigned char expected[kHeaderBytes];
  header(expected);
  const bool ours = std::memcmp(bytes.data(), expected, kHeaderBytes) == 0;
  // Every slot that checks counts, even in a file that is not whole: those
  // writes were acknowledged.
  for (size_t index = 0; (index + 1) * kSlotBytes + kHeaderBytes <= got; ++index) {
    const unsigned char* slot = bytes.data() + kHeaderBytes + index * kSlotBytes;
    if (std::memcmp(slot + 12, kSlotMark, sizeof kSlotMark) != 0) continue;
    const uint64_t id = getU64(slot);
    if (getU32(slot + 8) != slotCheck(id, index)) continue;
    ids_.insert(static_cast<int64_t>(id));
    used_ = index + 1;
  }
  if (sized && ours) {
    fd_ = fd;
    return true;
  }
  ::close(fd);
  if (found_ == Found::kNotLooked)
    damage_ = std::to_string(got) + " bytes, " + (ours ? "a sound" : "an unknown") + " header";
  return false;
}

void FAcknowledgedWrites::markWrittenInPlace(int fd, const char* fileSystem) {
  int flags = 0;
  int error = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = errno;
  } else {
    flags |= FS_NOCOW_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  if (error == 0 && markedNoCopyOnWrite(fd)) return;
  FFWarn("I-RDB076062",
         "The file system of the record of acknowledged writes %s (%s) refuses to write it in "
         "place (%s): writing its slots on a full disk may fail, and the writes they would name "
         "may then be sent again after a restart",
         path_.c_str(), fileSystem,
         error != 0 ? std::strerror(error) : "the no-copy-on-write attribute did not hold");
}

bool FAcknowledgedWrites::makeFile(std::string* failure) {
  // The whole file is written, not left as a hole: its room is taken now.
  std::vector<unsigned char> bytes(kFileBytes, 0);
  header(bytes.data());
  const std::vector<int64_t> kept(ids_.begin(), ids_.end());
  for (size_t index = 0; index < kept.size() && index < kCapacity; ++index) {
    unsigned char* slot = bytes.data() + kHeaderBytes + index * kSlotBytes;
    const auto id = static_cast<uint64_t>(kept[index]);
    putU64(slot, id);
    putU32(slot + 8, slotCheck(id, index));
    std::memcpy(slot + 12, kSlotMark, sizeof kSlotMark);
  }
  // Made, and renamed, in the folder the cache holds, never through its
  // path; under a fresh name of the form every stopped write leaves, made
  // here now (never one already there), so a kill before the rename leaves
  // what the next claim of the folder takes away.
  std::string temporaryName;
  std::string temporary;
  std::optional<os::OwnFile> made;
  int notMade = EIO;
  for (int attempt = 0; attempt < 16 && !made; ++attempt) {
    uint8_t random[6];
    if (::getentropy(random, sizeof random) != 0) {
      notMade = errno;
      break;
    }
    std::string suffix;
    for (uint8_t b : random) suffix += "0123456789abcdefghijklmnopqrstuv"[b % 32];
    temporaryName = "." + std::string(kFileName) + ".tmp." + suffix;
    temporary = held_->pathOf(temporaryName);
    os::ErrorPtr opened;
    made = held_->createFile(temporaryName, &opened);
    if (made) break;
    notMade = os::posixCode(opened) != 0 ? os::posixCode(opened) : EIO;
    if (notMade != EEXIST) break;
  }
  const int fd = made ? made->release() : -1;
  if (!made) errno = notMade;
  const char* step = "create";
  // What stands at the record's name when it is not the cache's own.
  std::string notOurs;
  bool ok = fd >= 0;
  if (ok) {
    // Only an empty file takes the mark: before its first byte.
    if (const char* fileSystem = copyOnWriteFileSystem(fd)) markWrittenInPlace(fd, fileSystem);
    step = "write";
    ok = writeAll(fd, bytes.data(), bytes.size(), 0);
  }
  if (ok) {
    step = "sync";
    ok = ::fsync(fd) == 0;
  }
  if (ok) {
    step = "rename";
    // Only over a file of the cache's own: anything else that took the
    // name since the record was looked at stays.
    os::ErrorPtr renamed;
    ok = held_->rename(temporaryName, kFileName, os::HeldFolder::Onto::OwnFile, &renamed);
    if (!ok) {
      errno = os::posixCode(renamed) != 0 ? os::posixCode(renamed) : EIO;
      if (!os::fileKind(renamed).empty()) notOurs = renamed->localizedDescription();
    }
  }
  if (!ok) {
    const int error = errno;
    if (fd >= 0) {
      // Only the temporary file made here goes; whatever stands at its name
      // otherwise stays, named.
      struct stat made {};
      os::ErrorPtr removed;
      if (::fstat(fd, &made) == 0 &&
          !held_->removeMadeFile(temporaryName, made, os::NotOursThere::Leave, nullptr, &removed) &&
          !os::fileKind(removed).empty())
        FFWarn("I-RDB076062", "%s is %s, not a file of the cache's own: left as it is",
               temporary.c_str(), os::fileKind(removed).c_str());
      ::close(fd);
    }
    *failure = std::string(step) + ": " + (notOurs.empty() ? std::strerror(error) : notOurs);
    return false;
  }
  // The rename itself is kept: the folder is synced too.
  held_->sync();
  fd_ = fd;
  used_ = std::min(kept.size(), kCapacity);
  return true;
}

bool FAcknowledgedWrites::sync(const char* what) {
  if (::fdatasync(fd_) == 0) return true;
  failed(what, errno);
  return false;
}

void FAcknowledgedWrites::failed(const char* what, int error) {
  if (failing_) {
    ++quieted_;
    return;
  }
  failing_ = true;
  failingReason_ = std::strerror(error);
  FFWarn("I-RDB076062", "Failed to %s the record of acknowledged writes %s: %s", what,
         path_.c_str(), failingReason_.c_str());
}

void FAcknowledgedWrites::endFailures(bool closing) {
  if (quieted_ > 0) {
    FFWarn("I-RDB076062", "%lu more writes to the record of acknowledged writes %s failed (%s)%s",
           quieted_, path_.c_str(), failingReason_.c_str(),
           closing ? "; it is closed while they still fail" : "; it takes writes again now");
  }
  failing_ = false;
  failingReason_.clear();
  quieted_ = 0;
}

int FAcknowledgedWrites::writeSlots(const std::vector<unsigned char>& slots, bool* wrote) {
  const auto offset = static_cast<off_t>(kHeaderBytes + used_ * kSlotBytes);
  if (!writeAll(fd_, slots.data(), slots.size(), offset)) return errno;
  *wrote = true;
  if (::fdatasync(fd_) != 0) return errno;
  return 0;
}

std::vector<int64_t> FAcknowledgedWrites::record(const std::vector<int64_t>& ids) {
  gaveUpRoom_ = false;
  std::vector<int64_t> fresh;
  for (int64_t id : ids) {
    if (!ids_.count(id) && std::find(fresh.begin(), fresh.end(), id) == fresh.end())
      fresh.push_back(id);
  }
  if (fresh.empty()) return {};
  if (fd_ < 0 && !open()) return fresh;
  std::vector<int64_t> unrecorded;
  const size_t room = kCapacity - std::min(used_, kCapacity);
  if (fresh.size() > room) {
    unrecorded.assign(fresh.begin() + static_cast<std::ptrdiff_t>(room), fresh.end());
    fresh.resize(room);
  }
  if (fresh.empty()) return unrecorded;
  std::vector<unsigned char> slots(fresh.size() * kSlotBytes);
  for (size_t i = 0; i < fresh.size(); ++i) {
    unsigned char* slot = slots.data() + i * kSlotBytes;
    const auto id = static_cast<uint64_t>(fresh[i]);
    putU64(slot, id);
    putU32(slot + 8, slotCheck(id, used_ + i));
    std::memcpy(slot + 12, kSlotMark, sizeof kSlotMark);
  }
  bool wrote = false;
  int error = writeSlots(slots, &wrote);
  // A quota takes even a block written in place: the room kept in reserve
  // goes, and the slots are written (and synced) again. A sync that failed
  // may have dropped the pages it could not write, so they are written
  // again, not only synced.
  if (error != 0 && isLackOfRoom(error) && giveUpRoom()) {
    gaveUpRoom_ = true;
    error = writeSlots(slots, &wrote);
  }
  if (error != 0) {
    // Slots written but not synced are used all the same: never written
    // over before clear().
    if (wrote) used_ += fresh.size();
    failed(wrote ? "sync" : "write to", error);
    unrecorded.insert(unrecorded.begin(), fresh.begin(), fresh.end());
    return unrecorded;
  }
  used_ += fresh.size();
  ids_.insert(fresh.begin(), fresh.end());
  endFailures(false);
  return unrecorded;
}

bool FAcknowledgedWrites::keepRoom() {
  if (roomHeld_) return true;
  if (!held_) return false;
  const std::string path = held_->pathOf(kReserveName);
  // Only a file of the cache's own takes the room; anything else there
  // goes aside, untouched.
  const os::Found<os::FileKind> looked = held_->kindOf(kReserveName);
  if (looked.hasFailed()) {
    // Not known to be free: nothing is made there now; taken again at the
    // next keepRoom().
    if (!reserveLineWritten_) {
      FFWarn("I-RDB076062", "Failed to keep room in reserve: %s", looked.reason().c_str());
      reserveLineWritten_ = true;
    }
    return false;
  }
  if (looked.isHere() && !looked->empty()) {
    const std::optional<std::string> kind = *looked;
    os::ErrorPtr moved;
    const std::optional<std::string> aside = held_->moveAside(kReserveName, &moved);
    if (!reserveLineWritten_) {
      if (aside) {
        FFWarn("I-RDB076062", "%s is %s, not a file of the cache's own: moved it aside to %s",
               path.c_str(), kind->c_str(), aside->c_str());
      } else {
        FFWarn("I-RDB076062",
               "%s is %s, not a file of the cache's own, and could not be moved aside (%s): no "
               "room is kept in reserve for the record of acknowledged writes",
               path.c_str(), kind->c_str(),
               moved ? moved->localizedDescription().c_str() : "unknown error");
      }
      reserveLineWritten_ = true;
    }
    if (!aside) return false;
  }
  os::Found<os::OwnFile> opened = held_->openFile(kReserveName, os::OwnFile::Access::Create);
  if (!opened.isHere()) return false;
  std::optional<os::OwnFile> file(std::move(opened).value());
  struct stat st {};
  int error = 0;
  // Taken whole, not a hole: allocated, or written where the file system
  // allocates no room ahead.
  if (::fstat(file->fd(), &st) == 0 && static_cast<size_t>(st.st_size) >= kReserveBytes &&
      static_cast<uint64_t>(st.st_blocks) * 512 >= kReserveBytes) {
    roomHeld_ = true;
    return true;
  }
  if (::fallocate(file->fd(), 0, 0, static_cast<off_t>(kReserveBytes)) != 0) {
    error = errno;
    if (error == EOPNOTSUPP) {
      const std::vector<unsigned char> zeros(kReserveBytes, 0);
      error = writeAll(file->fd(), zeros.data(), zeros.size(), 0) ? 0 : errno;
    }
  }
  if (error == 0 && ::fsync(file->fd()) != 0) error = errno;
  if (error != 0) {
    // What it took in part is given back: that very file, nothing else.
    struct stat made {};
    const bool known = ::fstat(file->fd(), &made) == 0;
    file.reset();
    os::ErrorPtr removed;
    if (known &&
        !held_->removeMadeFile(kReserveName, made, os::NotOursThere::Leave, nullptr, &removed) &&
        !os::fileKind(removed).empty())
      FFWarn("I-RDB076062", "%s is %s, not a file of the cache's own: left as it is", path.c_str(),
             os::fileKind(removed).c_str());
    if (!isLackOfRoom(error) && !reserveLineWritten_) {
      FFWarn("I-RDB076062", "Failed to keep room in reserve in %s: %s", path.c_str(),
             std::strerror(error));
      reserveLineWritten_ = true;
    }
    return false;
  }
  roomHeld_ = true;
  return true;
}

bool FAcknowledgedWrites::giveUpRoom() {
  roomHeld_ = false;
  // Not there, or not ours: no room to give (what is not ours stays).
  return held_ && held_->removeOwnFile(kReserveName, os::NotOursThere::Leave);
}

bool FAcknowledgedWrites::clear() {
  if (fd_ < 0) {
    ids_.clear();
    used_ = 0;
    return true;
  }
  if (used_ == 0) {
    ids_.clear();
    return true;
  }
  const std::vector<unsigned char> zeros(used_ * kSlotBytes, 0);
  if (!writeAll(fd_, zeros.data(), zeros.size(), static_cast<off_t>(kHeaderBytes))) {
    failed("empty", errno);
    return false;
  }
  if (!sync("empty")) return false;
  endFailures(false);
  ids_.clear();
  used_ = 0;
  return true;
}

std::string FAcknowledgedWrites::describe(const std::vector<int64_t>& unsorted) {
  std::vector<int64_t> ids = unsorted;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(ids[i]);
    if (j > i) out += "-" + std::to_string(ids[j]);
    i = j + 1;
  }
  return out;
}
