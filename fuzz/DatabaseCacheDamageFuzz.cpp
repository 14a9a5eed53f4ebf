// Fuzzes the database client's disk cache opened again after its files were
// damaged: bits flipped, files cut short, bytes zeroed or appended, CURRENT,
// a MANIFEST, a log or a table deleted, garbage in the version file. That is
// the road of LevelDB's repair and of the cache's own repair and purge.
//
// Once per process the client's storage engine builds a template cache:
// pending writes (sets and updates of values that do not compress, from a
// few bytes to more than a log block), tracked queries with their keys and
// cached server values, made over three opens so that each database holds
// tables and a log, and some writes acknowledged (removed) on the way. Each
// input damages a copy of it and opens the copy as the client does at start,
// reads it (pending writes, tracked queries, server cache), writes a pending
// write, removes one, writes server data, closes it and may open it again.
//
// Input: one flags byte, then the damage, one operation after another, each
// an operation byte (its value modulo 6 picks the kind) and its operands;
// operands past the input's end read as zero bytes.
//   flags: bit 0 reads the server cache before the pending writes; bit 1
//          opens the cache once more after closing it; the bits above pick
//          the pending write removed.
//   0 flip    FILE OFFSET:u32 BIT:u8         one bit of the file
//   1 cut     FILE SIZE:u32                  the file cut to that size
//   2 zero    FILE OFFSET:u32 COUNT:u16      bytes of the file set to zero
//   3 append  FILE LENGTH:u8 BYTES           bytes added at the file's end
//   4 delete  FILE                           the file removed
//   5 version LENGTH:u8 BYTES                the version file's text (255:
//                                            the file removed)
// FILE picks a file of one database: bit 0 the database (writes,
// server_data), bits 1-3 the kind (CURRENT, MANIFEST, log, table, any file
// from 4 on), bits 4-7 which of the files of that kind. OFFSET and SIZE
// count modulo the file's size, from the end when bit 31 is set; u32 and u16
// are little-endian.
//
// Checks: nothing aborts and no exception escapes past the open (the client
// runs without its cache when the open throws); every pending write read
// back is one the client made, with its path and value; a write the cache
// answered true for reads back, a removed one never; every cached value and
// tracked query read back is one the client stored at that place.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/persistence/FCachePolicy.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/persistence/FTrackedQuery.h"
#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FQueryParams.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "Rudivoze/Database/sync/FWriteRecord.h"
#include "fuzz/FuzzTarget.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"

namespace fuzz_database_cache_damage {

namespace fs = std::filesystem;
using morvi_fuzz::readFile;
using morvi_fuzz::writeFile;

constexpr const char* kTemplateName = "fuzz.damage_template";
constexpr const char* kName = "fuzz.damage_cache";
constexpr const char* kDatabases[] = {"writes", "server_data"};
constexpr size_t kMaxOperations = 32;
// The write the read phase adds, above every id of the template.
constexpr int64_t kNewWriteId = 1000;

// Letters a fixed generator draws: neither LevelDB's compression nor a
// JSON escape changes their length.
std::string noise(uint64_t& state, size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text(length, ' ');
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = kAlphabet[state % 64];
  }
  return text;
}

struct MadeWrite {
  std::string path;
  bool merge;
  os::Value value;
};

// What the client made in the template, to judge what is read back.
struct Made {
  std::map<int64_t, MadeWrite> writes;
  std::set<int64_t> pending;
  // Every value a cached leaf ever held, as JSON, by the leaf's path.
  std::map<std::string, std::set<std::string>> leaves;
  // The path of every tracked query by id.
  std::map<uint64_t, std::string> queries;
};

std::string leafText(const os::Value& value) {
  os::JSONWriteOptions options;
  options.fragmentsAllowed = true;
  return os::JSON::write(value, options);
}

// The leaves of an exported value below `path` ("" for the root, else
// "/a/b"), each with its JSON text.
void flatten(const os::Value& value, const std::string& path,
             std::vector<std::pair<std::string, std::string>>& out) {
  if (const os::Dictionary* children = value.getDictionary()) {
    for (const auto& [key, child] : *children) flatten(child, path + "/" + key, out);
    return;
  }
  if (!value.isNull()) out.emplace_back(path, leafText(value));
}

std::string pathText(const FPath& path) {
  const std::string text = path.toString();
  return text == "/" ? std::string() : text;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "database_cache_damage: %s\n", what.c_str());
  std::abort();
}

class TemplateBuilder {
 public:
  explicit TemplateBuilder(Made& made) : made_(made) {}

  void write(int64_t id, const std::string& path, size_t length) {
    FNodePtr node = FSnapshotUtilities::nodeFrom(os::Value(noise(seed_, length)));
    if (!engine_->saveUserOverwrite(node, FPath(path), id)) fail("template write refused");
    made_.writes[id] = {FPath(path).toString(), false, node->valForExport(true)};
    made_.pending.insert(id);
  }

  void merge(int64_t id, const std::string& path, size_t length) {
    FCompoundWritePtr merge =
        FCompoundWrite::emptyWrite()
            ->addWrite(FSnapshotUtilities::nodeFrom(os::Value(noise(seed_, length))), FPath("a"))
            ->addWrite(FSnapshotUtilities::nodeFrom(os::Value(static_cast<long long>(id))),
                       FPath("b/n"))
            ->addWrite(FSnapshotUtilities::nodeFrom(os::Value(true)), FPath("c"));
    if (!engine_->saveUserMerge(*merge, FPath(path), id)) fail("template merge refused");
    made_.writes[id] = {FPath(path).toString(), true, os::Value(merge->valForExport(true))};
    made_.pending.insert(id);
  }

  void acknowledge(int64_t id) {
    if (!engine_->removeUserWrite(id)) fail("template removal refused");
    made_.pending.erase(id);
  }

  // Children "<prefix>0".. of noise, cached at `path` as a set or a merge.
  void cache(const std::string& path, const std::string& prefix, int count,
             const std::vector<size_t>& lengths, bool merge) {
    os::Dictionary children;
    for (int i = 0; i < count; ++i)
      children[prefix + std::to_string(i)] = noise(seed_, lengths[i % lengths.size()]);
    FNodePtr node = FSnapshotUtilities::nodeFrom(os::Value(children));
    if (!engine_->updateServerCache(node, FPath(path), merge)) fail("template cache refused");
    std::vector<std::pair<std::string, std::string>> leaves;
    flatten(node->valForExport(true), pathText(FPath(path)), leaves);
    for (const auto& [leaf, text] : leaves) made_.leaves[leaf].insert(text);
  }

  void track(uint64_t id, const std::string& path, const FQueryParamsPtr& params,
             const std::set<std::string>& keys) {
    auto spec = std::make_shared<const FQuerySpec>(FPath::pathWithString(path), params);
    if (!engine_->saveTrackedQuery(FTrackedQuery(id, spec, 10.0 + id, id % 2 == 0, true)))
      fail("template query refused");
    if (!keys.empty() && !engine_->setTrackedQueryKeys(keys, id)) fail("template keys refused");
    made_.queries[id] = FPath(path).toString();
  }

  void open(const std::string& name) {
    engine_ = FLevelDBStorageEngine::engineWithPath(name);
    if (!engine_) fail("the template cache cannot be opened");
  }
  void close() {
    engine_->close();
    engine_.reset();
  }

 private:
  Made& made_;
  std::shared_ptr<FLevelDBStorageEngine> engine_;
  uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};

// Three opens of the client's cache: what the first two write LevelDB
// turns into tables when the next open replays its log; the third's stays
// in the log.
void buildTemplate(Made& made) {
  TemplateBuilder t(made);
  const FQueryParamsPtr& all = FQueryParams::defaultInstance();
  t.open(kTemplateName);
  const std::vector<size_t> sizes{8, 100, 1000, 5000, 40000};
  for (int64_t id = 1; id <= 10; ++id) t.write(id, "w/" + std::to_string(id), sizes[id % 5]);
  t.merge(11, "m/11", 300);
  t.merge(12, "m/12", 3000);
  t.acknowledge(3);
  t.cache("cached", "c", 60, {12, 90, 700}, false);
  t.cache("big", "v", 1, {20000}, false);
  t.cache("list", "k", 5, {40}, false);
  t.track(1, "cached", all, {});
  t.track(2, "list", all->limitToFirst(3), {"k0", "k1", "k2"});
  t.close();

  t.open(kTemplateName);
  for (int64_t id = 13; id <= 18; ++id) t.write(id, "w/" + std::to_string(id), sizes[id % 5]);
  t.acknowledge(7);
  t.cache("cached", "c", 20, {33, 400}, true);
  t.cache("list", "k", 3, {50}, true);
  t.track(3, "other", all->limitToLast(2), {"x", "y"});
  t.close();

  t.open(kTemplateName);
  for (int64_t id = 19; id <= 23; ++id) t.write(id, "w/" + std::to_string(id), sizes[id % 5]);
  t.write(24, "w/24", 40000);
  t.merge(25, "m/25", 60);
  t.acknowledge(14);
  t.cache("cached", "d", 10, {25}, true);
  t.track(4, "cached/c1", all, {});
  t.close();
}

const Made& made() {
  static const Made* built = [] {
    auto* m = new Made;
    buildTemplate(*m);
    return m;
  }();
  return *built;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u16() { return u8() | (static_cast<uint32_t>(u8()) << 8); }
  uint32_t u32() { return u16() | (u16() << 16); }
  std::string bytes(size_t n) {
    std::string out;
    while (n-- > 0) out.push_back(static_cast<char>(u8()));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The file of a database a FILE operand picks, or "" when it has none of
// that kind.
std::string pickFile(const std::string& base, uint8_t selector) {
  const std::string folder = os::FileManager::join(base, kDatabases[selector & 1]);
  const unsigned kind = (selector >> 1) & 7;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    const bool matches = kind == 0   ? name == "CURRENT"
                         : kind == 1 ? name.starts_with("MANIFEST-")
                         : kind == 2 ? name.ends_with(".log")
                         : kind == 3 ? name.ends_with(".ldb") || name.ends_with(".sst")
                                     : true;
    if (matches) files.push_back(it->path().string());
  }
  if (files.empty()) return {};
  std::sort(files.begin(), files.end());
  return files[(selector >> 4) % files.size()];
}

// An OFFSET or SIZE operand, below `modulo` (not 0).
uint64_t place(uint32_t operand, uint64_t modulo) {
  const uint64_t n = (operand & 0x7fffffffu) % modulo;
  return operand & 0x80000000u ? modulo - 1 - n : n;
}

void damage(const std::string& base, Reader& in) {
  for (size_t n = 0; n < kMaxOperations && !in.done(); ++n) {
    const unsigned op = in.u8() % 6;
    if (op == 5) {
      const uint8_t length = in.u8();
      const std::string text = in.bytes(length == 255 ? 0 : length);
      const std::string version = os::FileManager::join(base, "version");
      std::error_code ec;
      if (length == 255) {
        fs::remove(version, ec);
      } else {
        writeFile(version, text);
      }
      continue;
    }
    const std::string file = pickFile(base, in.u8());
    std::string bytes = file.empty() ? std::string() : readFile(file);
    switch (op) {
      case 0: {
        const uint32_t offset = in.u32();
        const uint8_t bit = in.u8();
        if (bytes.empty()) continue;
        bytes[place(offset, bytes.size())] ^= static_cast<char>(1u << (bit % 8));
        break;
      }
      case 1: {
        const uint32_t size = in.u32();
        bytes.resize(place(size, bytes.size() + 1));
        break;
      }
      case 2: {
        const uint32_t offset = in.u32();
        const uint32_t count = in.u16();
        if (bytes.empty()) continue;
        const uint64_t from = place(offset, bytes.size());
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                    std::min<uint64_t>(count, bytes.size() - from), '\0');
        break;
      }
      case 3:
        bytes += in.bytes(in.u8());
        break;
      case 4:
        if (!file.empty()) {
          std::error_code ec;
          fs::remove(file, ec);
        }
        continue;
    }
    if (!file.empty()) writeFile(file, bytes);
  }
}

// A fresh copy of the template at `base`.
void copyTemplate(const std::string& from, const std::string& base) {
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base);
  for (const auto& entry : fs::directory_iterator(from))
    fs::copy(entry.path(), fs::path(base) / entry.path().filename(), fs::copy_options::recursive);
}

struct Session {
  std::shared_ptr<FLevelDBStorageEngine> engine;
  std::shared_ptr<FPersistenceManager> manager;
};

// The open of the client at start: a cache that cannot be opened leaves it
// without one.
std::optional<Session> openCache() {
  try {
    Session s;
    s.engine = FLevelDBStorageEngine::engineWithPath(kName);
    if (!s.engine) return std::nullopt;
    s.manager =
        std::make_shared<FPersistenceManager>(s.engine, std::make_shared<FLRUCachePolicy>(1 << 20));
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What the reads after the open expect besides the template.
struct Expected {
  int64_t removed = -1;
  std::optional<MadeWrite> added;
  bool addedStored = false;
};

void checkWrites(const std::vector<FWriteRecordPtr>& writes, const Expected& expected) {
  const Made& m = made();
  bool sawAdded = false;
  for (const FWriteRecordPtr& w : writes) {
    const int64_t id = w->writeId();
    const std::string tag = "pending write " + std::to_string(id);
    const MadeWrite* want = nullptr;
    if (id == kNewWriteId && expected.added) {
      want = &*expected.added;
      sawAdded = true;
    } else if (auto it = m.writes.find(id); it != m.writes.end()) {
      want = &it->second;
    }
    if (!want) fail(tag + " was never made");
    if (id == expected.removed) fail(tag + " reads back after its removal");
    if (w->path()->toString() != want->path)
      fail(tag + " reads back at " + w->path()->toString() + ", made at " + want->path);
    if (w->isMerge() != want->merge) fail(tag + " reads back as the other kind of write");
    const os::Value value = w->isMerge() ? os::Value(w->merge()->valForExport(true))
                                         : w->overwrite()->valForExport(true);
    if (!(value == want->value))
      fail(tag + " reads back with another value: " + leafText(value).substr(0, 200));
  }
  if (expected.addedStored && !sawAdded)
    fail("the pending write stored after the open does not read back");
}

void checkLeaves(const FNodePtr& node, const FPath& at) {
  const Made& m = made();
  std::vector<std::pair<std::string, std::string>> leaves;
  flatten(node->valForExport(true), pathText(at), leaves);
  for (const auto& [path, text] : leaves) {
    if (path.starts_with("/fresh")) continue;
    auto it = m.leaves.find(path);
    if (it == m.leaves.end()) fail("cached value at " + path + " was never stored there");
    if (!it->second.count(text))
      fail("cached value at " + path + " reads back as " + text.substr(0, 200));
  }
}

void readServerCache(Session& s) {
  const Made& m = made();
  for (const FTrackedQueryPtr& query : s.engine->loadTrackedQueries()) {
    auto it = m.queries.find(query->queryId());
    const std::string path = query->query()->path()->toString();
    if (it == m.queries.end() || it->second != path)
      fail("tracked query " + std::to_string(query->queryId()) + " at " + path +
           " was never stored");
    std::set<std::string> keys = s.engine->trackedQueryKeysForQuery(query->queryId());
    checkLeaves(s.engine->serverCacheForKeys(keys, *query->query()->path()),
                *query->query()->path());
    (void)s.manager->serverCacheForQuery(query->query());
  }
  for (const char* path : {"", "cached", "list", "cached/c7"})
    checkLeaves(s.engine->serverCacheAtPath(FPath(path)), FPath(path));
  (void)s.engine->serverCacheEstimatedSizeInBytes();
}

void closeCache(Session& s) {
  s.manager->close();
  s.engine->close();
}

}  // namespace fuzz_database_cache_damage

MORVI_FUZZ_TARGET(database_cache_damage) {
  using namespace fuzz_database_cache_damage;
  morvi_fuzz::workFolder();
  const Made& m = made();
  const std::string base = os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(), kName);
  copyTemplate(os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(), kTemplateName), base);

  Reader in(data, size);
  const uint8_t flags = in.u8();
  damage(base, in);

  Expected expected;
  std::vector<int64_t> pending(m.pending.begin(), m.pending.end());
  expected.removed = pending[(flags >> 2) % pending.size()];
  if (std::optional<Session> s = openCache()) {
    if (flags & 1) readServerCache(*s);
    checkWrites(s->manager->userWrites(), {});
    if (!(flags & 1)) readServerCache(*s);

    FNodePtr node = FSnapshotUtilities::nodeFrom(os::Value("written after the damage"));
    expected.added = MadeWrite{FPath("w/new").toString(), false, node->valForExport(true)};
    expected.addedStored = s->manager->saveUserOverwrite(node, FPath("w/new"), kNewWriteId);
    (void)s->manager->removeUserWrite(expected.removed);
    FNodePtr fresh = FSnapshotUtilities::nodeFrom(os::Value(os::Dictionary{{"x", 1}}));
    if (s->engine->updateServerCache(fresh, FPath("fresh"), false) &&
        !(s->engine->serverCacheAtPath(FPath("fresh"))->valForExport(true) ==
          fresh->valForExport(true)))
      fail("server data stored after the open does not read back");
    checkWrites(s->manager->userWrites(), expected);
    closeCache(*s);

    if (flags & 2) {
      // What the cache answered true for is there after a restart.
      if (std::optional<Session> again = openCache()) {
        checkWrites(again->manager->userWrites(), expected);
        readServerCache(*again);
        closeCache(*again);
      } else {
        fail("the cache closed after the repair cannot be opened again");
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
