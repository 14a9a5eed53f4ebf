#include "Rudivoze/Database/persistence/APLevelDB.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "Rudivoze/Database/persistence/FOwnFilesEnv.h"
#include "Rudivoze/Database/utilities/FLogging.h"

namespace {

std::atomic<size_t> writeBufferSizeForTesting{0};

// LevelDB's own lines (recovery, repair, compaction), each handed whole to
// the owner's sink; called from LevelDB's threads too.
class SinkLogger : public leveldb::Logger {
 public:
  explicit SinkLogger(APLevelDB::LogSink sink) : sink_(std::move(sink)) {}
  void Logv(const char* format, std::va_list ap) override {
    std::string line = FFFormat(format, ap);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) sink_(line);
  }

 private:
  const APLevelDB::LogSink sink_;
};

// The environment LevelDB opens its files through: only files of the
// cache's own (FOwnFilesEnv). Each refusal is one line: through the sink
// when there is one (in a repair's child the sink is all it may write to),
// else a warning of its own.
std::unique_ptr<leveldb::Env> ownFilesEnv(const APLevelDB::LogSink& sink) {
  if (sink) return fownfilesenv::make(sink);
  return fownfilesenv::make(
      [](const std::string& line) { FFWarn("I-RDB076080", "%s", line.c_str()); });
}

}  // namespace

struct APLevelDB::Impl {
  // Declared first: they outlive the handle that uses them.
  std::unique_ptr<leveldb::Env> env;
  std::unique_ptr<leveldb::Logger> logger;
  std::unique_ptr<leveldb::DB> db;
  leveldb::ReadOptions readOptions;
  leveldb::WriteOptions writeOptions;
};

struct APLevelDBWriteBatch::Impl {
  leveldb::WriteBatch batch;
};

struct APLevelDBIterator::Impl {
  std::unique_ptr<leveldb::Iterator> iterator;
};

namespace {
leveldb::Slice slice(std::string_view s) {
  return leveldb::Slice(s.data(), s.size());
}
std::string_view view(const leveldb::Slice& s) {
  return std::string_view(s.data(), s.size());
}
}  // namespace

APLevelDB::APLevelDB() : impl_(std::make_unique<Impl>()) {
  // Every block read is checked: a damaged block is reported as such
  // instead of read as other keys and values.
  impl_->readOptions.verify_checksums = true;
  impl_->readOptions.fill_cache = true;
  impl_->writeOptions.sync = false;
}

APLevelDB::~APLevelDB() {
  close();
}

std::shared_ptr<APLevelDB> APLevelDB::levelDBWithPath(const std::string& path, os::ErrorPtr* error,
                                                      const LogSink& sink) {
  std::shared_ptr<APLevelDB> db(new APLevelDB());
  db->path_ = path;
  leveldb::Options options;
  db->impl_->env = ownFilesEnv(sink);
  options.env = db->impl_->env.get();
  options.create_if_missing = true;
  // What LevelDB reads is checked: a log record or MANIFEST whose checksum
  // is wrong fails the open (Corruption) instead of being dropped in
  // silence, and a table's index block is checked before it is searched,
  // so that damaged bytes never reach LevelDB's asserts. A log cut off at
  // its end (a crash mid-write) still opens.
  options.paranoid_checks = true;
  if (const size_t bytes = writeBufferSizeForTesting.load()) options.write_buffer_size = bytes;
  if (sink) {
    db->impl_->logger = std::make_unique<SinkLogger>(sink);
    options.info_log = db->impl_->logger.get();
  }
  leveldb::DB* handle = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, path, &handle);
  if (!status.ok()) {
    if (error) {
      *error = os::makeError(kAPLevelDBErrorDomain, 0,
                             {{os::kLocalizedDescriptionKey, status.ToString()},
                              {kAPLevelDBIsCorruptionKey, status.IsCorruption()}});
    }
    return nullptr;
  }
  db->impl_->db.reset(handle);
  return db;
}

void APLevelDB::setWriteBufferSizeForTesting(size_t bytes) {
  writeBufferSizeForTesting.store(bytes);
}

bool APLevelDB::repairAtPath(const std::string& path, const LogSink& sink, std::string* why) {
  leveldb::Options options;
  const std::unique_ptr<leveldb::Env> env = ownFilesEnv(sink);
  options.env = env.get();
  // The tables are read with their checksums checked: a damaged block is
  // left out instead of copied as garbage.
  options.paranoid_checks = true;
  std::unique_ptr<leveldb::Logger> logger;
  if (sink) {
    logger = std::make_unique<SinkLogger>(sink);
    options.info_log = logger.get();
  }
  leveldb::Status status = leveldb::RepairDB(path, options);
  if (status.ok()) return true;
  if (why) *why = status.ToString();
  return false;
}

bool APLevelDB::isLackOfRoom(std::string_view text) {
  // LevelDB puts the system's text for errno into its status; a quota and a
  // file-size limit refuse a write for want of room just as a full disk
  // does, and pass the same way once room is made.
  for (int code : {ENOSPC, EDQUOT, EFBIG}) {
    if (text.find(std::strerror(code)) != std::string_view::npos) return true;
  }
  return false;
}

bool APLevelDB::isFailureForNow(int error) {
  return error == EIO || error == ENOMEM || error == EMFILE || error == ENFILE || error == EINTR;
}

bool APLevelDB::isFailureForNow(std::string_view text) {
  // LevelDB's status for a failed system call is an IO error holding the
  // system's text for errno (FOwnFilesEnv makes it so); damage it finds in
  // bytes it read is a corruption.
  if (text.empty() || text.find("Corruption") != std::string_view::npos) return false;
  for (int code : {EIO, ENOMEM, EMFILE, ENFILE, EINTR}) {
    if (text.find(std::strerror(code)) != std::string_view::npos) return true;
  }
  return false;
}

void APLevelDB::close() {
  impl_->db.reset();
}

bool APLevelDB::isOpen() const {
  return impl_->db != nullptr;
}

bool APLevelDB::noteFailure(std::string text) {
  lastError_ = std::move(text);
  return false;
}

bool APLevelDB::setData(std::string_view data, std::string_view key) {
  if (!impl_->db) return noteFailure("the database is closed");
  leveldb::Status status = impl_->db->Put(impl_->writeOptions, slice(key), slice(data));
  return status.ok() || noteFailure(status.ToString());
}

std::optional<std::string> APLevelDB::dataForKey(std::string_view key) const {
  std::string value;
  if (!impl_->db->Get(impl_->readOptions, slice(key), &value).ok()) return std::nullopt;
  return value;
}

bool APLevelDB::removeKey(std::string_view key) {
  if (!impl_->db) return noteFailure("the database is closed");
  leveldb::Status status = impl_->db->Delete(impl_->writeOptions, slice(key));
  return status.ok() || noteFailure(status.ToString());
}

std::vector<std::string> APLevelDB::allKeys() const {
  std::vector<std::string> keys;
  enumerateKeys([&](const std::string& key, bool*) { keys.push_back(key); });
  return keys;
}

bool APLevelDB::enumerateKeysWithPrefix(std::string_view prefix, const KeyBlock& block) const {
  return enumerateKeysAndValuesWithPrefix(
      prefix, [&](const std::string& key, const std::string&, bool* stop) { block(key, stop); });
}

bool APLevelDB::enumerateKeysAndValuesWithPrefix(std::string_view prefix,
                                                 const KeyValueBlock& block) const {
  std::unique_ptr<leveldb::Iterator> it(impl_->db->NewIterator(impl_->readOptions));
  if (prefix.empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(slice(prefix));
  }
  for (; it->Valid(); it->Next()) {
    std::string_view key = view(it->key());
    if (key.size() < prefix.size() || key.substr(0, prefix.size()) != prefix) break;
    bool stop = false;
    block(std::string(key), std::string(view(it->value())), &stop);
    if (stop) break;
  }
  // A walk that ended on a damaged block is no complete walk.
  if (it->status().ok()) return true;
  readError_ = it->status().ToString();
  return false;
}

uint64_t APLevelDB::exactSizeFrom(std::string_view from, std::string_view to) const {
  std::unique_ptr<leveldb::Iterator> it(impl_->db->NewIterator(impl_->readOptions));
  uint64_t size = 0;
  for (it->Seek(slice(from)); it->Valid(); it->Next()) {
    if (view(it->key()) > to) break;
    size += it->value().size();
  }
  return size;
}

uint64_t APLevelDB::approximateSizeFrom(std::string_view from, std::string_view to) const {
  leveldb::Range range(slice(from), slice(to));
  uint64_t size = 0;
  impl_->db->GetApproximateSizes(&range, 1, &size);
  return size;
}

std::shared_ptr<APLevelDBWriteBatch> APLevelDB::beginWriteBatch() {
  return std::make_shared<APLevelDBWriteBatch>(shared_from_this());
}

bool APLevelDB::commitWriteBatch(const APLevelDBWriteBatch* batch, bool sync) {
  if (!batch) return noteFailure("no batch");
  if (!impl_->db) return noteFailure("the database is closed");
  leveldb::WriteOptions options = impl_->writeOptions;
  options.sync = sync;
  leveldb::Status status = impl_->db->Write(options, &batch->impl().batch);
  return status.ok() || noteFailure(status.ToString());
}

APLevelDBWriteBatch::APLevelDBWriteBatch(std::shared_ptr<APLevelDB> levelDB)
    : impl_(std::make_unique<Impl>()), levelDB_(std::move(levelDB)) {}

APLevelDBWriteBatch::~APLevelDBWriteBatch() = default;

void APLevelDBWriteBatch::setData(std::string_view data, std::string_view key) {
  impl_->batch.Put(slice(key), slice(data));
}

void APLevelDBWriteBatch::removeKey(std::string_view key) {
  impl_->batch.Delete(slice(key));
}

void APLevelDBWriteBatch::clear() {
  impl_->batch.Clear();
}

APLevelDBIterator::APLevelDBIterator(std::shared_ptr<APLevelDB> levelDB)
    : impl_(std::make_unique<Impl>()), levelDB_(std::move(levelDB)) {
  impl_->iterator.reset(levelDB_->impl().db->NewIterator(levelDB_->impl().readOptions));
  impl_->iterator->SeekToFirst();
}

std::unique_ptr<APLevelDBIterator> APLevelDBIterator::iteratorWithLevelDB(
    std::shared_ptr<APLevelDB> levelDB) {
  std::unique_ptr<APLevelDBIterator> it(new APLevelDBIterator(std::move(levelDB)));
  if (!it->isValid()) return nullptr;
  return it;
}

APLevelDBIterator::~APLevelDBIterator() {
  // The LevelDB iterator goes before the reference to its database.
  impl_->iterator.reset();
}

bool APLevelDBIterator::seekToKey(std::string_view key) {
  impl_->iterator->Seek(slice(key));
  return impl_->iterator->Valid();
}

void APLevelDBIterator::seekToFirst() {
  impl_->iterator->SeekToFirst();
}

void APLevelDBIterator::seekToLast() {
  impl_->iterator->SeekToLast();
}

std::optional<std::string> APLevelDBIterator::nextKey() {
  impl_->iterator->Next();
  return key();
}

std::string APLevelDBIterator::errorText() const {
  const leveldb::Status status = impl_->iterator->status();
  return status.ok() ? std::string() : status.ToString();
}

bool APLevelDBIterator::isValid() const {
  return impl_->iterator->Valid();
}

std::optional<std::string> APLevelDBIterator::key() const {
  if (!isValid()) return std::nullopt;
  return std::string(view(impl_->iterator->key()));
}

std::optional<std::string> APLevelDBIterator::valueAsString() const {
  if (!isValid()) return std::nullopt;
  return std::string(view(impl_->iterator->value()));
}

std::string_view APLevelDBIterator::keyView() const {
  return isValid() ? view(impl_->iterator->key()) : std::string_view();
}

std::string_view APLevelDBIterator::valueView() const {
  return isValid() ? view(impl_->iterator->value()) : std::string_view();
}
