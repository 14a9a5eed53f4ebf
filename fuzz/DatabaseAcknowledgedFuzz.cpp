// Fuzzes the database client's record of acknowledged writes ("acknowledged"
// in the cache folder) as a crash, a full disk or a damaged disk may leave
// it, read when the cache opens.
//
// Once per process the client's storage engine builds a template cache with
// pending writes 1-16 (3 and 9 acknowledged and removed on the way). Each
// input puts a record of its making beside a copy of it, opens the copy as
// the client does at start, reads the pending writes, writes one more,
// closes it and opens it once more.
//
// Input: one flags byte, then what the record holds.
//   flags: bits 0-1 what stands at the record's place: 0 a file, 1 nothing,
//          2 a folder, 3 a link to a file of the input's bytes; bit 2 the
//          rest of the input is the file's bytes as they are (else it
//          describes the file, below); bit 3 the header is damaged; bit 4
//          the file is cut to SIZE; bit 5 bytes follow the file's end.
//   described: SIZE:u16, then slots of 4 bytes each: INDEX:u16 (modulo
//          the record's capacity), ID:u8 (above 200: an id far from any
//          write, some negative), KIND:u8 (bit 0 a sound mark, bit 1 a
//          sound check, else torn). The file is the header and its slots,
//          zero elsewhere, at the record's size (cut to SIZE*2 bytes when
//          bit 4 is set; SIZE*2 more bytes of 0x41 after it when bit 5 is).
//
// Checks: nothing aborts and no exception escapes; every pending write read
// back is one the client made, with its path and value; a write the record
// names in a slot that checks (as this target reads the layout) never reads
// back, and every other pending write of the template does; after the open
// the record is a whole file of its size with a sound header and no slot
// that checks (or, where a folder stands, is left alone), and a file a
// link there points to is left as it was; a write stored
// after the open reads back after a restart.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/persistence/FAcknowledgedWrites.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"
#include "fuzz/FuzzTarget.h"
#include "os/foundation/FileManager.h"

namespace fuzz_database_acknowledged {

namespace fs = std::filesystem;
using morvi_fuzz::readFile;
using morvi_fuzz::writeFile;

constexpr const char* kTemplateName = "fuzz.acknowledged_template";
constexpr const char* kName = "fuzz.acknowledged_cache";
constexpr int64_t kWrites = 16;
constexpr int64_t kNewWriteId = 100;
constexpr size_t kHeader = FAcknowledgedWrites::kHeaderBytes;
constexpr size_t kSlot = FAcknowledgedWrites::kSlotBytes;
constexpr size_t kFile = FAcknowledgedWrites::kFileBytes;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "database_acknowledged: %s\n", what.c_str());
  std::abort();
}

// The record's layout, written out here on its own: "RDBACKS\0", layout 1,
// slot size 16 (little-endian u32s); a slot is the id (u64), its check
// (u32, FNV-1a over the id's and the slot index's 8 bytes each) and "ACK1".
std::string soundHeader() {
  std::string h("RDBACKS\0", 8);
  h += std::string("\x01\x00\x00\x00\x10\x00\x00\x00", 8);
  return h;
}

uint32_t check(uint64_t id, uint64_t index) {
  uint32_t h = 2166136261u;
  for (uint64_t v : {id, index}) {
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<unsigned char>(v >> (8 * i));
      h *= 16777619u;
    }
  }
  return h;
}

void put(std::string& bytes, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

uint64_t get(const std::string& bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The ids of the slots of `bytes` that check.
std::set<int64_t> named(const std::string& bytes) {
  std::set<int64_t> ids;
  for (size_t index = 0; kHeader + (index + 1) * kSlot <= std::min(bytes.size(), kFile);
       ++index) {
    const size_t at = kHeader + index * kSlot;
    if (bytes.compare(at + 12, 4, "ACK1") != 0) continue;
    const uint64_t id = get(bytes, at, 8);
    if (get(bytes, at + 8, 4) == check(id, index)) ids.insert(static_cast<int64_t>(id));
  }
  return ids;
}

int64_t idFrom(uint8_t b) {
  if (b <= 200) return b;
  // Far from any write: huge, negative, the ends of the range.
  switch (b % 5) {
    case 0:
      return INT64_MAX;
    case 1:
      return INT64_MIN;
    case 2:
      return -1;
    case 3:
      return INT64_MAX - 1;
    default:
      return int64_t{1} << (b % 64);
  }
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u16() { return u8() | (static_cast<uint32_t>(u8()) << 8); }
  std::string rest() {
    std::string out(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
    at_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string describedFile(uint8_t flags, Reader& in) {
  const uint32_t size = in.u16();
  std::string bytes(kFile, '\0');
  bytes.replace(0, kHeader, soundHeader());
  if (flags & 8) bytes[in.u8() % kHeader] ^= static_cast<char>(1 + in.u8() % 255);
  while (!in.done()) {
    const size_t index = in.u16() % FAcknowledgedWrites::kCapacity;
    const auto id = static_cast<uint64_t>(idFrom(in.u8()));
    const uint8_t kind = in.u8();
    const size_t at = kHeader + index * kSlot;
    put(bytes, at, id, 8);
    put(bytes, at + 8, kind & 2 ? check(id, index) : check(id, index) ^ 0x10000u, 4);
    bytes.replace(at + 12, 4, kind & 1 ? "ACK1" : "ACK2");
  }
  if (flags & 16) bytes.resize(std::min<size_t>(bytes.size(), size_t{size} * 2));
  if (flags & 32) bytes.append(size_t{size} * 2, 'A');
  return bytes;
}

struct MadeWrite {
  std::string path;
  os::Value value;
};

std::map<int64_t, MadeWrite> buildTemplate() {
  std::map<int64_t, MadeWrite> writes;
  auto engine = FLevelDBStorageEngine::engineWithPath(kTemplateName);
  if (!engine) fail("the template cache cannot be opened");
  for (int64_t id = 1; id <= kWrites; ++id) {
    const std::string path = "w/" + std::to_string(id);
    FNodePtr node = FSnapshotUtilities::nodeFrom(os::Value("value " + std::to_string(id * 7)));
    if (!engine->saveUserOverwrite(node, FPath(path), id)) fail("template write refused");
    writes[id] = {FPath(path).toString(), node->valForExport(true)};
  }
  for (int64_t id : {3, 9}) {
    if (!engine->removeUserWrite(id)) fail("template removal refused");
    writes.erase(id);
  }
  engine->close();
  return writes;
}

const std::map<int64_t, MadeWrite>& made() {
  static const auto* built = new std::map<int64_t, MadeWrite>(buildTemplate());
  return *built;
}

// The pending writes read back, checked against what the client made;
// answers their ids.
std::set<int64_t> checkWrites(FLevelDBStorageEngine& engine,
                              const std::map<int64_t, MadeWrite>& expected) {
  std::set<int64_t> ids;
  for (const FWriteRecordPtr& w : engine.userWrites()) {
    const int64_t id = w->writeId();
    const std::string tag = "pending write " + std::to_string(id);
    auto it = expected.find(id);
    if (it == expected.end()) fail(tag + " reads back, but is not pending");
    if (w->isMerge() || w->path()->toString() != it->second.path ||
        !(w->overwrite()->valForExport(true) == it->second.value))
      fail(tag + " reads back with another path or value");
    if (!ids.insert(id).second) fail(tag + " reads back twice");
  }
  for (const auto& [id, write] : expected)
    if (!ids.count(id)) fail("pending write " + std::to_string(id) + " is lost");
  return ids;
}

// After an open: a whole record, sound, naming nothing.
void checkRecord(const std::string& path) {
  const std::string bytes = readFile(path);
  if (bytes.size() != kFile) fail("the record is " + std::to_string(bytes.size()) + " bytes");
  if (bytes.compare(0, kHeader, soundHeader()) != 0) fail("the record's header is not sound");
  if (!named(bytes).empty()) fail("the record still names writes after the open");
}

}  // namespace fuzz_database_acknowledged

MORVI_FUZZ_TARGET(database_acknowledged) {
  using namespace fuzz_database_acknowledged;
  morvi_fuzz::workFolder();
  const std::map<int64_t, MadeWrite>& m = made();
  const std::string rudivoze = FLevelDBStorageEngine::rudivozeDir();
  const std::string base = os::FileManager::join(rudivoze, kName);
  const std::string record = os::FileManager::join(base, FAcknowledgedWrites::kFileName);
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::copy(os::FileManager::join(rudivoze, kTemplateName), base, fs::copy_options::recursive, ec);
  if (ec) fail("the template cannot be copied: " + ec.message());

  Reader in(data, size);
  const uint8_t flags = in.u8();
  const std::string bytes = flags & 4 ? in.rest() : describedFile(flags, in);
  const unsigned place = flags & 3;
  fs::remove(record, ec);
  if (place == 0) {
    writeFile(record, bytes);
  } else if (place == 2) {
    fs::create_directories(os::FileManager::join(record, "inside"), ec);
  } else if (place == 3) {
    const std::string target = os::FileManager::join(morvi_fuzz::workFolder(), "elsewhere");
    writeFile(target, bytes);
    fs::create_symlink(target, record, ec);
  }
  // What the record names, as read through its layout here: a link is
  // not followed, so it names nothing.
  const std::set<int64_t> acknowledged = place == 0 ? named(bytes) : std::set<int64_t>{};
  std::map<int64_t, MadeWrite> expected;
  for (const auto& [id, write] : m)
    if (!acknowledged.count(id)) expected.emplace(id, write);

  {
    auto engine = FLevelDBStorageEngine::engineWithPath(kName);
    if (!engine) fail("the cache cannot be opened");
    checkWrites(*engine, expected);
    if (place != 2) checkRecord(record);
    FNodePtr node = FSnapshotUtilities::nodeFrom(os::Value("written after the open"));
    const int64_t id = std::max(kNewWriteId, engine->lowestUnusedWriteId());
    if (!engine->saveUserOverwrite(node, FPath("w/new"), id)) fail("a new write is refused");
    expected[id] = {FPath("w/new").toString(), node->valForExport(true)};
    engine->close();
  }
  {
    auto engine = FLevelDBStorageEngine::engineWithPath(kName);
    if (!engine) fail("the cache cannot be opened again");
    checkWrites(*engine, expected);
    if (place != 2) checkRecord(record);
    engine->close();
  }
  if (place == 3 &&
      readFile(os::FileManager::join(morvi_fuzz::workFolder(), "elsewhere")) != bytes)
    fail("the file a link at the record's place points to was changed");
  fs::remove_all(base, ec);
  return 0;
}
