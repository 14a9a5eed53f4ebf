// The measurement database against raw SQLite, each pair measured in the same
// run (the "ratio" counter is subject / reference).
//  - BM_InsertRawEvents: 100,000 raw events inserted through the database in
//    one transaction, against raw sqlite3 prepared inserts of the same rows
//    into a table of the same schema, each row's event encoded in the loop
//    from the same event objects with plain nanopb records. Target: ratio at
//    most 1.5.
//  - BM_StorageStep: the engine's per-event storage step (limit check,
//    metadata check, insert, one transaction each) with 1,000, 10,000 and
//    100,000 rows already stored; "growth" is the per-event cost at 100,000
//    over that at 1,000. Target: at most 2. Run with the default stored-event
//    limit (100,000: the largest table is full, every event also deletes the
//    oldest) and with the limit raised to 1,000,000 (below the limit). The
//    cost is the thread's CPU time: each step commits, and the wait for the
//    disk would hide what the step itself costs.
//  - BM_ReadQueuedBundles: 100 queued bundles read through the database
//    (which decodes every bundle), against a raw select of the same blobs,
//    zlib inflate and a decode into plain nanopb records. Target: ratio at
//    most 1.5.
//
// bench-deps: measurement_store
#include <benchmark/benchmark.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <sqlite3.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "bench/RawEventsReference.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMPBEvent.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "platform/nano/NanoRuntime.h"

// ---- Plain nanopb records of the event and bundle messages ----
// What a program written directly against nanopb does: records with
// callbacks for strings and repeated fields, encoded and decoded by pb_encode
// and pb_decode. The bundle record names the fields the benchmark's bundles
// carry (their other fields are absent from the bytes).
struct PlainParamRecord {
  // A callback left with no function is skipped: on encoding nothing is written for the field, on
  // decoding its bytes are passed over. A zero-initialized record is therefore a valid empty
  // message.
  pb_callback_t name;
  pb_callback_t string_value;
  // Each has_ flag decides whether its value is encoded at all. Setting int_value alone writes
  // nothing, while a set flag with the value 0 still writes the field.
  bool has_int_value;
  int64_t int_value;
  bool has_float_value;
  float float_value;
  bool has_double_value;
  double double_value;
};
// PB_BIND expands this list into the message descriptor. The member names must match the struct,
// and the last number is the protobuf tag that appears in the bytes.
#define PlainParamRecord_FIELDLIST(X, a)            \
  X(a, CALLBACK, OPTIONAL, STRING, name, 1)         \
  X(a, CALLBACK, OPTIONAL, STRING, string_value, 2) \
  X(a, STATIC, OPTIONAL, INT64, int_value, 3)       \
  X(a, STATIC, OPTIONAL, FLOAT, float_value, 4)     \
  X(a, STATIC, OPTIONAL, DOUBLE, double_value, 5)
// The default callback calls whatever function the field's own pb_callback_t holds, so each record
// can carry its own functions and arguments.
#define PlainParamRecord_CALLBACK pb_default_field_callback
#define PlainParamRecord_DEFAULT NULL
extern const pb_msgdesc_t PlainParamRecord_msg;
PB_BIND(PlainParamRecord, PlainParamRecord, 2)
#define PlainParamRecord_fields &PlainParamRecord_msg

struct PlainEventRecord {
  pb_callback_t params;
  pb_callback_t name;
  bool has_timestamp_millis;
  int64_t timestamp_millis;
  bool has_previous_timestamp_millis;
  int64_t previous_timestamp_millis;
  bool has_field_5;
  int32_t field_5;
};
#define PlainEventRecord_FIELDLIST(X, a)                      \
  X(a, CALLBACK, REPEATED, MESSAGE, params, 1)                \
  X(a, CALLBACK, OPTIONAL, STRING, name, 2)                   \
  X(a, STATIC, OPTIONAL, INT64, timestamp_millis, 3)          \
  X(a, STATIC, OPTIONAL, INT64, previous_timestamp_millis, 4) \
  X(a, STATIC, OPTIONAL, INT32, field_5, 5)
#define PlainEventRecord_CALLBACK pb_default_field_callback
#define PlainEventRecord_DEFAULT NULL
// Links the repeated field to the descriptor of its submessage, which has to be defined before
// this message is bound.
#define PlainEventRecord_params_MSGTYPE PlainParamRecord
extern const pb_msgdesc_t PlainEventRecord_msg;
PB_BIND(PlainEventRecord, PlainEventRecord, 2)
#define PlainEventRecord_fields &PlainEventRecord_msg

struct PlainBundleRecord {
  pb_callback_t events;
  bool has_end_timestamp_millis;
  int64_t end_timestamp_millis;
  pb_callback_t app_id;
};
// pb_decode skips tags that are not listed here, so gaps in the numbering cost nothing but the
// skipping.
#define PlainBundleRecord_FIELDLIST(X, a)                \
  X(a, CALLBACK, REPEATED, MESSAGE, events, 2)           \
  X(a, STATIC, OPTIONAL, INT64, end_timestamp_millis, 6) \
  X(a, CALLBACK, OPTIONAL, STRING, app_id, 14)
#define PlainBundleRecord_CALLBACK pb_default_field_callback
#define PlainBundleRecord_DEFAULT NULL
#define PlainBundleRecord_events_MSGTYPE PlainEventRecord
extern const pb_msgdesc_t PlainBundleRecord_msg;
PB_BIND(PlainBundleRecord, PlainBundleRecord, 2)
#define PlainBundleRecord_fields &PlainBundleRecord_msg

namespace {

using Clock = std::chrono::steady_clock;

// The argument is a pointer to the callback's arg, so one dereference gives the string. nanopb
// runs this more than once per field, first to count bytes and then to write them, so the string
// must stay alive and unchanged until the outermost pb_encode returns.
bool encodeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* text = static_cast<const std::string*>(*arg);
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// nanopb calls this once for the whole repeated field, not once per element, so the loop writes a
// tag and a length-prefixed submessage for each parameter. An empty parameter list writes nothing
// and still succeeds.
bool encodeParams(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto& parameters = *static_cast<const APMParameters*>(*arg);
  for (const auto& [key, value] : parameters) {
    PlainParamRecord param{};
    param.name.funcs.encode = &encodeText;
    param.name.arg = const_cast<std::string*>(&key);
    // Declared outside the branches because the submessage encoder reads it through
    // param.string_value.arg further down. A string local to the last branch would already be
    // destroyed by then.
    std::optional<std::string> text;
    // The double test comes first, and whatever is neither a double nor an int64 is written as
    // text. For makeEvents' parameters, 9.99 goes to tag 5, the count to tag 3 and "sku-1" to tag
    // 2.
    if (value->isDouble()) {
      param.has_double_value = true;
      param.double_value = value->doubleValue();
    } else if (value->isInt64()) {
      param.has_int_value = true;
      param.int_value = value->int64Value();
    } else {
      text = value->stringValue();
      param.string_value.funcs.encode = &encodeText;
      param.string_value.arg = &*text;
    }
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, PlainParamRecord_fields, &param)) {
      return false;
    }
  }
  return true;
}

// The event as stored (its message without the name), by plain nanopb.
os::Data plainStoredEncoding(const APMEvent& event) {
  // The name callback stays unset, which is what keeps the name out of the bytes.
  PlainEventRecord record{};
  record.params.funcs.encode = &encodeParams;
  record.params.arg = const_cast<APMParameters*>(&event.parameters());
  record.has_timestamp_millis = true;
  // Seconds become whole milliseconds, with any fraction cut off: 1700000001.0 is written as
  // 1700000001000.
  record.timestamp_millis = static_cast<int64_t>(event.timestamp() * 1000);
  // A previous timestamp of zero or less is left out of the message instead of being written as 0.
  if (event.previousTimestamp() > 0) {
    record.has_previous_timestamp_millis = true;
    record.previous_timestamp_millis = static_cast<int64_t>(event.previousTimestamp() * 1000);
  }
  // The first pass has no buffer and only counts bytes, so the output can be allocated at its
  // exact size. The second pass must see the same record, or the count would not fit.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  pb_encode(&sizing, PlainEventRecord_fields, &record);
  os::Data out(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  pb_encode(&stream, PlainEventRecord_fields, &record);
  return out;
}

// Decoded plain records: what a reader of the bundle holds afterwards.
struct PlainParam {
  // Only the value present in the bytes is filled in. The others keep their empty or zero state,
  // so a stored 0 and an absent number look the same here.
  std::string name, text;
  int64_t integer = 0;
  double number = 0;
};
struct PlainEvent {
  std::vector<PlainParam> params;
  std::string name;
  int64_t timestampMillis = 0;
};
struct PlainBundle {
  std::vector<PlainEvent> events;
  std::string appID;
  int64_t endMillis = 0;
};

// nanopb passes a string callback a stream limited to that one field, so bytes_left is the length
// of the text. An empty string gives a size of 0.
bool decodeText(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* text = static_cast<std::string*>(*arg);
  text->resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t*>(text->data()), text->size());
}

// Unlike the encoder, a decode callback runs once per element, with the stream limited to that
// submessage. Each call therefore appends exactly one entry.
bool decodeParam(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto& params = *static_cast<std::vector<PlainParam>*>(*arg);
  // The record's callbacks write straight into this new element. The reference stays valid because
  // nothing else is appended to the vector until this element is decoded.
  PlainParam& param = params.emplace_back();
  PlainParamRecord record{};
  record.name.funcs.decode = &decodeText;
  record.name.arg = &param.name;
  record.string_value.funcs.decode = &decodeText;
  record.string_value.arg = &param.text;
  if (!pb_decode(stream, PlainParamRecord_fields, &record)) return false;
  param.integer = record.int_value;
  param.number = record.double_value;
  return true;
}

bool decodeEvent(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto& events = *static_cast<std::vector<PlainEvent>*>(*arg);
  // Nested parameters are appended to event.params and not to events, so this reference and the
  // pointers taken from it survive the decode.
  PlainEvent& event = events.emplace_back();
  PlainEventRecord record{};
  record.params.funcs.decode = &decodeParam;
  record.params.arg = &event.params;
  record.name.funcs.decode = &decodeText;
  record.name.arg = &event.name;
  if (!pb_decode(stream, PlainEventRecord_fields, &record)) return false;
  event.timestampMillis = record.timestamp_millis;
  return true;
}

// Events are appended to the bundle, so the caller passes an empty one. On false it may hold the
// events decoded before the failure.
bool plainDecodeBundle(const uint8_t* bytes, size_t length, PlainBundle& bundle) {
  PlainBundleRecord record{};
  record.events.funcs.decode = &decodeEvent;
  record.events.arg = &bundle.events;
  record.app_id.funcs.decode = &decodeText;
  record.app_id.arg = &bundle.appID;
  pb_istream_t stream = pb_istream_from_buffer(bytes, length);
  if (!pb_decode(&stream, PlainBundleRecord_fields, &record)) return false;
  bundle.endMillis = record.end_timestamp_millis;
  return true;
}

// Exposes its remote config as a plain member, so that a benchmark can put a setting in it before
// the database is used.
class BenchEngine : public APMMeasurement {
 public:
  std::shared_ptr<APMRemoteConfig> config = std::make_shared<APMRemoteConfig>();
  std::shared_ptr<APMRemoteConfig> currentRemoteConfig() const override { return config; }
  // Every call builds a new engine with a new config, so a limit set for one run is not carried in
  // the config of the next.
  static std::shared_ptr<BenchEngine> install() {
    auto engine = std::make_shared<BenchEngine>();
    setSharedInstance(engine);
    return engine;
  }
};

// The temporary root is chosen once per process and before the path is computed. The database file
// is removed on every call, so each caller starts without earlier rows.
std::shared_ptr<APMDatabase> freshDatabase() {
  static bool rooted = false;
  if (!rooted) {
    os::Container::useTemporaryRoot();
    rooted = true;
  }
  os::FileManager::remove(APMApplicationSupportPath(kAPMDatabaseName), nullptr);
  return APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
}

// The result depends only on n, so both sides of a comparison and repeated runs get equal events.
// Event 123 is named "event_23", has the time 1700000123 and carries the item "sku-123", the count
// 4 and the price 9.99: one text, one integer and one double.
std::vector<std::shared_ptr<APMEvent>> makeEvents(int n) {
  std::vector<std::shared_ptr<APMEvent>> events;
  events.reserve(n);
  for (int i = 0; i < n; ++i) {
    events.push_back(APMEvent::initWithOrigin("app", false, "event_" + std::to_string(i % 50),
                                              1700000000.0 + i, 0,
                                              {{"item", APMObject("sku-" + std::to_string(i))},
                                               {"count", APMObject(i % 7)},
                                               {"price", APMObject(9.99)}}));
  }
  return events;
}

// CPU time of the calling thread: the waits for the disk at each commit are
// left out, so a scan per event shows.
double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_InsertRawEvents(benchmark::State& state) {
  constexpr int kRows = 100000;
  auto events = makeEvents(kRows);
  // The reference writes what the database writes.
  {
    // Compares one sample event before any timing. The name is cleared because plainStoredEncoding
    // leaves it out; a difference in any byte ends the benchmark with an error, since the ratio
    // would then compare unequal work.
    auto proto = events[1]->protoEvent();
    NanoClearField(proto.get(), APMPBEvent::kName);
    if (plainStoredEncoding(*events[1]) != *proto->protoBuffer()) {
      state.SkipWithError("the plain encoding differs from the stored one");
      return;
    }
  }
  double subject = 0, reference = 0;
  for (auto _ : state) {
    {
      // Creating the file and the table happens before the clock starts, as freshDatabase() does
      // on the other side.
      sqlite3* db = bench_reference::openRawEvents(os::Container::tmp() + "/reference.sql");
      auto start = Clock::now();
      // Without an explicit transaction SQLite would commit after each insert, and the commits
      // would dominate the time.
      sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
      sqlite3_stmt* insert = bench_reference::prepareInsert(db);
      for (int i = 0; i < kRows; ++i) {
        // insertRow binds these bytes without copying them, so the encoding has to live until the
        // row has been stepped.
        os::Data encoding = plainStoredEncoding(*events[i]);
        bench_reference::insertRow(insert, encoding.data(), encoding.size(), events[i]->name(),
                                   events[i]->timestamp());
      }
      sqlite3_finalize(insert);
      sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
      reference += seconds(start);
      sqlite3_close(db);
    }
    {
      auto db = freshDatabase();
      auto start = Clock::now();
      db->performTransaction([&] {
        // 42 is also the fingerprint that insertRow binds, so both tables receive the same value.
        // A failed insert makes the transaction's block return false at once.
        for (const auto& e : events) {
          if (!db->insertRawEvent(e.get(), 42, false, nullptr)) return false;
        }
        return true;
      });
      subject += seconds(start);
    }
  }
  // Both totals cover the same iterations, so their number cancels out here, while the millisecond
  // counters have to divide by it.
  state.counters["ratio"] = subject / reference;
  state.counters["subject_ms"] = subject * 1000 / state.iterations();
  state.counters["reference_ms"] = reference * 1000 / state.iterations();
}
BENCHMARK(BM_InsertRawEvents)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StorageStep(benchmark::State& state) {
  auto engine = BenchEngine::install();
  // Argument 0 keeps the default limit and argument 1 raises it. The value is set as text, and
  // before any database is opened.
  if (state.range(0) != 0) {
    engine->config->cachedValueByRemoteConfigKeys()->setObject(
        os::Value("1000000"), "measurement.store.max_stored_events_per_app");
  }
  constexpr int kSteps = 200;
  auto metadata = APMPBMeasurementBundle::initWithMessageInfo();
  NanoSetString(metadata.get(), APMPBMeasurementBundle::kAppId, "bench-app");
  // Hashes the encoded bytes, so it must come after the app id is set. Filler rows and measured
  // steps share this one fingerprint.
  int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  // All events are built up front, outside the measured part. The largest table uses every one of
  // the 100,000.
  auto filler = makeEvents(100000);
  auto steps = makeEvents(kSteps);
  std::vector<double> perEvent(3, 0.0);
  for (auto _ : state) {
    int index = 0;
    for (int stored : {1000, 10000, 100000}) {
      auto db = freshDatabase();
      // The fill is not measured and runs in one transaction to keep it short. It stores the
      // metadata first, so the measured steps find it already present.
      db->performTransaction([&] {
        db->insertIfNotExistsRawEventMetadata(*metadata, nullptr);
        for (int i = 0; i < stored; ++i) {
          db->insertRawEvent(filler[i].get(), fingerprint, false, nullptr);
        }
        return true;
      });
      double start = threadCPUSeconds();
      for (const auto& e : steps) {
        // The && chain stops at the first failure. The limit check is tested for having a result,
        // not for its value, so a result of zero still lets the insert run.
        db->performTransaction([&] {
          return db->insertIfNotExistsRawEventMetadata(*metadata, nullptr) &&
                 db->deleteRawEventsOverAbsoluteLimit(nullptr).has_value() &&
                 db->insertRawEvent(e.get(), fingerprint, false, nullptr);
        });
      }
      // The slots follow the order of the sizes, so perEvent[0] is for 1,000 rows and perEvent[2]
      // for 100,000. A total of 0.01 s over 200 steps gives 50 microseconds per event.
      perEvent[index++] = (threadCPUSeconds() - start) / kSteps;
    }
  }
  state.counters["us_1k"] = perEvent[0] * 1e6;
  state.counters["us_10k"] = perEvent[1] * 1e6;
  state.counters["us_100k"] = perEvent[2] * 1e6;
  state.counters["growth"] = perEvent[2] / perEvent[0];
}
// A single iteration already refills three databases and averages 200 steps on each.
BENCHMARK(BM_StorageStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

os::Data inflate(const uint8_t* bytes, size_t length) {
  // The first size is only a guess that saves regrowing: 100 input bytes give 864 bytes of room,
  // doubled to 1,728 if that fills up.
  os::Data out(length * 8 + 64);
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = const_cast<uint8_t*>(bytes);
  z.avail_in = static_cast<uInt>(length);
  size_t produced = 0;
  int rc;
  do {
    // Growing before the call guarantees some output room. With none left, zlib would return
    // Z_BUF_ERROR and end the loop with the output cut short.
    if (produced == out.size()) out.resize(out.size() * 2);
    // Recomputed in every round because the resize may have moved the buffer.
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    rc = ::inflate(&z, Z_NO_FLUSH);
    // avail_out is what remains unused, so 864 bytes of room with 64 left means 800 produced in
    // total, not just in this round.
    produced = out.size() - z.avail_out;
  } while (rc == Z_OK);
  inflateEnd(&z);
  out.resize(produced);
  return out;
}

void BM_ReadQueuedBundles(benchmark::State& state) {
  BenchEngine::install();
  auto db = freshDatabase();
  auto events = makeEvents(30);
  for (int b = 0; b < 100; ++b) {
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo();
    NanoSetString(bundle.get(), APMPBMeasurementBundle::kAppId, "bench-app");
    NanoSetInt64(bundle.get(), APMPBMeasurementBundle::kEndTimestampMillis,
                 static_cast<int64_t>(os::Date::now().secondsSince1970 * 1000) - b);
    std::vector<NanoObject> protos;
    // Each bundle gets its own message objects, built from the same 30 events.
    for (const auto& e : events) protos.push_back(e->protoEvent());
    NanoSetRepeated(bundle.get(), APMPBMeasurementBundle::kEvents, &protos);
    db->insertBundle(*bundle, false, nullptr);
  }
  // A second connection to the same file lets the reference read exactly the rows inserted above.
  // The statement is prepared once, outside the timing.
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db->sqliteStore()->databasePath().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(raw,
                     "SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp "
                     "ASC LIMIT ?",
                     -1, &select, nullptr);
  double subject = 0, reference = 0;
  // Counting the results and handing the sum to DoNotOptimize keeps the compiler from dropping the
  // decoding.
  size_t sink = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    sqlite3_bind_int64(select, 1, 100);
    while (sqlite3_step(select) == SQLITE_ROW) {
      auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(select, 1));
      // The blob pointer is valid only until the next step or reset, so the bytes are inflated
      // into a separate buffer right away.
      os::Data inflated = inflate(bytes, sqlite3_column_bytes(select, 1));
      PlainBundle bundle;
      // Stops the program on a failed decode, because a reference that gave up early would look
      // faster than it is.
      if (!plainDecodeBundle(inflated.data(), inflated.size(), bundle)) abort();
      sink += bundle.events.size();
    }
    // The statement must be reset before the next iteration can bind the limit and run it again.
    sqlite3_reset(select);
    reference += seconds(start);
    start = Clock::now();
    // The bundles are released inside the timing, as the reference's are.
    sink += db->queryBundlesWithCountLimit(100, 1 << 30, nullptr)->size();
    subject += seconds(start);
  }
  // The statement has to be finalized first, as sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(select);
  sqlite3_close(raw);
  benchmark::DoNotOptimize(sink);
  state.counters["ratio"] = subject / reference;
}
BENCHMARK(BM_ReadQueuedBundles)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
