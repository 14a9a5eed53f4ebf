// Encoding and decoding an upload batch through the measurement message
// objects against nanopb's own encoder and decoder on the same messages held
// in plain nanopb records (static strings and parameter arrays; bundles and
// events, too large for nanopb's static fields, in plain arrays behind
// nanopb callbacks), filled once.
//
// The batch: 100 bundles of 100 events, ten parameters per event (four
// strings, three integers, three doubles), and a handful of bundle fields. The
// set-up checks that both roads write the same bytes.
//  - BM_ObjectsEncode: protoBuffer() of the batch object (it sizes the batch,
//    allocates a buffer of exactly that size and encodes into it).
//  - BM_NanopbEncodeSized: the same with nanopb alone: pb_get_encoded_size,
//    a buffer of that size, pb_encode. The reference for the encode ratio.
//  - BM_NanopbEncodeOnce: pb_encode once into a buffer allocated beforehand:
//    a lower bound, shown for scale.
//  - BM_ObjectsDecode: initWithBuffer() of the batch object (freeing it
//    afterwards is left out of the time).
//  - BM_NanopbDecode: pb_decode into the plain records. The reference for the
//    decode ratio.
//
// bench-deps: measurement_store
#include <benchmark/benchmark.h>
#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "measurement/store/APMPBEvent.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMeasurementBatch.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "platform/nano/NanoRuntime.h"

namespace {

constexpr int kBundles = 100;
constexpr int kEvents = 100;
constexpr int kParams = 10;

// The plain records carry every field of the schema, as a nanopb user's
// generated records would; fields these messages leave unset cost nanopb's
// descriptor walk all the same.
struct RefParam {
  bool has_name;
  char name[41];
  bool has_string_value;
  char string_value[101];
  bool has_int_value;
  int64_t int_value;
  bool has_float_value;
  float float_value;
  bool has_double_value;
  double double_value;
};
#define RefParam_FIELDLIST(X, a)                  \
  X(a, STATIC, OPTIONAL, STRING, name, 1)         \
  X(a, STATIC, OPTIONAL, STRING, string_value, 2) \
  X(a, STATIC, OPTIONAL, INT64, int_value, 3)     \
  X(a, STATIC, OPTIONAL, FLOAT, float_value, 4)   \
  X(a, STATIC, OPTIONAL, DOUBLE, double_value, 5)
#define RefParam_CALLBACK NULL
#define RefParam_DEFAULT NULL
extern const pb_msgdesc_t RefParam_msg;
PB_BIND(RefParam, RefParam, 2)

struct RefEvent {
  pb_size_t params_count;
  RefParam params[kParams];
  bool has_name;
  char name[41];
  bool has_timestamp_millis;
  int64_t timestamp_millis;
  bool has_previous_timestamp_millis;
  int64_t previous_timestamp_millis;
  bool has_field_5;
  int32_t field_5;
};
#define RefEvent_FIELDLIST(X, a)                              \
  X(a, STATIC, REPEATED, MESSAGE, params, 1)                  \
  X(a, STATIC, OPTIONAL, STRING, name, 2)                     \
  X(a, STATIC, OPTIONAL, INT64, timestamp_millis, 3)          \
  X(a, STATIC, OPTIONAL, INT64, previous_timestamp_millis, 4) \
  X(a, STATIC, OPTIONAL, INT32, field_5, 5)
#define RefEvent_CALLBACK NULL
#define RefEvent_DEFAULT NULL
#define RefEvent_params_MSGTYPE RefParam
extern const pb_msgdesc_t RefEvent_msg;
PB_BIND(RefEvent, RefEvent, 2)

#define REF_OPTIONAL(type, name) \
  bool has_##name;               \
  type name;
#define REF_STRING(name, size) \
  bool has_##name;             \
  char name[size];
struct RefBundle {
  REF_OPTIONAL(int32_t, protocol_version)
  pb_callback_t events;
  pb_callback_t user_attributes;
  REF_OPTIONAL(int64_t, upload_timestamp_millis)
  REF_OPTIONAL(int64_t, start_timestamp_millis)
  REF_OPTIONAL(int64_t, end_timestamp_millis)
  REF_OPTIONAL(int64_t, previous_bundle_end_timestamp_millis)
  REF_STRING(platform, 8)
  REF_STRING(os_version, 16)
  REF_STRING(device_model, 32)
  REF_STRING(user_default_language, 16)
  REF_OPTIONAL(int32_t, time_zone_offset_minutes)
  REF_STRING(install_source, 16)
  REF_STRING(app_id, 64)
  REF_OPTIONAL(int64_t, field_15)
  REF_STRING(app_version, 16)
  REF_OPTIONAL(int64_t, library_version)
  REF_OPTIONAL(int64_t, upload_library_version)
  REF_STRING(resettable_device_id, 40)
  REF_OPTIONAL(bool, limited_ad_tracking)
  REF_STRING(app_instance_id, 64)
  REF_OPTIONAL(int64_t, field_22)
  REF_OPTIONAL(int32_t, bundle_index)
  REF_STRING(monitoring_data, 64)
  REF_STRING(viz_app_id, 64)
  REF_OPTIONAL(int64_t, previous_bundle_start_timestamp_millis)
  REF_STRING(vendor_device_id, 40)
  REF_OPTIONAL(bool, field_28)
  pb_callback_t audience_evaluation_results;
  REF_STRING(instance_id, 64)
  REF_OPTIONAL(int32_t, app_version_major)
  REF_OPTIONAL(int32_t, app_version_minor)
  REF_OPTIONAL(int32_t, app_version_release)
  REF_STRING(field_34, 16)
  REF_OPTIONAL(int64_t, config_version)
  REF_OPTIONAL(int32_t, retry_count)
  REF_STRING(rudid_app_id, 64)
  pb_size_t experiment_ids_count;
  uint32_t experiment_ids[8];
  REF_OPTIONAL(int64_t, checksum)
};
#define RefBundle_FIELDLIST(X, a)                                           \
  X(a, STATIC, OPTIONAL, INT32, protocol_version, 1)                        \
  X(a, CALLBACK, REPEATED, MESSAGE, events, 2)                              \
  X(a, CALLBACK, REPEATED, MESSAGE, user_attributes, 3)                     \
  X(a, STATIC, OPTIONAL, INT64, upload_timestamp_millis, 4)                 \
  X(a, STATIC, OPTIONAL, INT64, start_timestamp_millis, 5)                  \
  X(a, STATIC, OPTIONAL, INT64, end_timestamp_millis, 6)                    \
  X(a, STATIC, OPTIONAL, INT64, previous_bundle_end_timestamp_millis, 7)    \
  X(a, STATIC, OPTIONAL, STRING, platform, 8)                               \
  X(a, STATIC, OPTIONAL, STRING, os_version, 9)                             \
  X(a, STATIC, OPTIONAL, STRING, device_model, 10)                          \
  X(a, STATIC, OPTIONAL, STRING, user_default_language, 11)                 \
  X(a, STATIC, OPTIONAL, INT32, time_zone_offset_minutes, 12)               \
  X(a, STATIC, OPTIONAL, STRING, install_source, 13)                        \
  X(a, STATIC, OPTIONAL, STRING, app_id, 14)                                \
  X(a, STATIC, OPTIONAL, INT64, field_15, 15)                               \
  X(a, STATIC, OPTIONAL, STRING, app_version, 16)                           \
  X(a, STATIC, OPTIONAL, INT64, library_version, 17)                        \
  X(a, STATIC, OPTIONAL, INT64, upload_library_version, 18)                 \
  X(a, STATIC, OPTIONAL, STRING, resettable_device_id, 19)                  \
  X(a, STATIC, OPTIONAL, BOOL, limited_ad_tracking, 20)                     \
  X(a, STATIC, OPTIONAL, STRING, app_instance_id, 21)                       \
  X(a, STATIC, OPTIONAL, INT64, field_22, 22)                               \
  X(a, STATIC, OPTIONAL, INT32, bundle_index, 23)                           \
  X(a, STATIC, OPTIONAL, STRING, monitoring_data, 24)                       \
  X(a, STATIC, OPTIONAL, STRING, viz_app_id, 25)                            \
  X(a, STATIC, OPTIONAL, INT64, previous_bundle_start_timestamp_millis, 26) \
  X(a, STATIC, OPTIONAL, STRING, vendor_device_id, 27)                      \
  X(a, STATIC, OPTIONAL, BOOL, field_28, 28)                                \
  X(a, CALLBACK, REPEATED, MESSAGE, audience_evaluation_results, 29)        \
  X(a, STATIC, OPTIONAL, STRING, instance_id, 30)                           \
  X(a, STATIC, OPTIONAL, INT32, app_version_major, 31)                      \
  X(a, STATIC, OPTIONAL, INT32, app_version_minor, 32)                      \
  X(a, STATIC, OPTIONAL, INT32, app_version_release, 33)                    \
  X(a, STATIC, OPTIONAL, STRING, field_34, 34)                              \
  X(a, STATIC, OPTIONAL, INT64, config_version, 35)                         \
  X(a, STATIC, OPTIONAL, INT32, retry_count, 39)                            \
  X(a, STATIC, OPTIONAL, STRING, rudid_app_id, 41)                          \
  X(a, STATIC, REPEATED, UINT32, experiment_ids, 45)                        \
  X(a, STATIC, OPTIONAL, INT64, checksum, 47)
#define RefBundle_CALLBACK pb_default_field_callback
#define RefBundle_DEFAULT NULL
#define RefBundle_events_MSGTYPE RefEvent
#define RefBundle_user_attributes_MSGTYPE RefEvent
#define RefBundle_audience_evaluation_results_MSGTYPE RefEvent
extern const pb_msgdesc_t RefBundle_msg;
PB_BIND(RefBundle, RefBundle, 2)

struct RefBatch {
  pb_callback_t bundles;
};
#define RefBatch_FIELDLIST(X, a) X(a, CALLBACK, REPEATED, MESSAGE, bundles, 1)
#define RefBatch_CALLBACK pb_default_field_callback
#define RefBatch_DEFAULT NULL
#define RefBatch_bundles_MSGTYPE RefBundle
extern const pb_msgdesc_t RefBatch_msg;
PB_BIND(RefBatch, RefBatch, 2)

// Arrays too large for nanopb's static fields are plain arrays behind the
// usual nanopb callbacks: one pb_encode_submessage per element, and a decode
// into the next record of an array sized beforehand.
template <class Record>
struct PlainArray {
  std::vector<Record> records;
  size_t filled = 0;
};

template <class Record>
bool encodeArray(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* array = static_cast<const PlainArray<Record>*>(*arg);
  for (size_t i = 0; i < array->filled; ++i) {
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, field->submsg_desc, &array->records[i])) {
      return false;
    }
  }
  return true;
}

template <class Record>
bool decodeArray(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* array = static_cast<PlainArray<Record>*>(*arg);
  if (array->filled >= array->records.size()) return false;
  return pb_decode(stream, field->submsg_desc, &array->records[array->filled++]);
}

// What both roads hold, generated once.
struct ParamValue {
  std::string name;
  int kind;  // 0 string, 1 integer, 2 double
  std::string text;
  int64_t integer;
  double real;
};

ParamValue paramValue(int bundle, int event, int p) {
  ParamValue v;
  v.name = "param_" + std::to_string(p);
  v.kind = p < 4 ? 0 : (p < 7 ? 1 : 2);
  v.text = "value-" + std::to_string(bundle * 7 + event * 3 + p);
  v.integer = int64_t{1} << (p * 5) | event;
  v.real = event * 0.25 + p;
  return v;
}

void copyText(char* to, size_t size, const std::string& from) {
  snprintf(to, size, "%s", from.c_str());
}

// The plain records of a batch: bundles and, per bundle, its events.
struct PlainBatch {
  RefBatch batch{};
  PlainArray<RefBundle> bundles;
  std::vector<PlainArray<RefEvent>> events;

  PlainBatch() : events(kBundles) {
    bundles.records.resize(kBundles);
    for (auto& e : events) e.records.resize(kEvents);
  }
  // Points the callbacks at the arrays, for encoding or for decoding.
  void bind(bool decoding) {
    batch.bundles.arg = &bundles;
    if (decoding) {
      batch.bundles.funcs.decode = &decodeArray<RefBundle>;
      bundles.filled = 0;
    } else {
      batch.bundles.funcs.encode = &encodeArray<RefBundle>;
    }
    for (size_t b = 0; b < bundles.records.size(); ++b) {
      RefBundle& bundle = bundles.records[b];
      bundle.events.arg = &events[b];
      if (decoding) {
        bundle.events.funcs.decode = &decodeArray<RefEvent>;
        events[b].filled = 0;
      } else {
        bundle.events.funcs.encode = &encodeArray<RefEvent>;
      }
    }
  }
};

std::unique_ptr<PlainBatch> plainBatch() {
  auto plain = std::make_unique<PlainBatch>();
  plain->bundles.filled = kBundles;
  for (int b = 0; b < kBundles; ++b) {
    RefBundle& bundle = plain->bundles.records[b];
    bundle.has_protocol_version = true;
    bundle.protocol_version = 1;
    bundle.has_start_timestamp_millis = bundle.has_end_timestamp_millis = true;
    bundle.start_timestamp_millis = 1700000000000 + b;
    bundle.end_timestamp_millis = 1700000009000 + b;
    bundle.has_platform = bundle.has_os_version = bundle.has_app_id = true;
    bundle.has_app_instance_id = bundle.has_bundle_index = true;
    copyText(bundle.platform, sizeof bundle.platform, "ios");
    copyText(bundle.os_version, sizeof bundle.os_version, "17.1");
    copyText(bundle.app_id, sizeof bundle.app_id, "org.example.alarm");
    copyText(bundle.app_instance_id, sizeof bundle.app_instance_id,
             "0123456789abcdef0123456789abcdef");
    bundle.bundle_index = b;
    plain->events[b].filled = kEvents;
    for (int e = 0; e < kEvents; ++e) {
      RefEvent& event = plain->events[b].records[e];
      event.has_name = event.has_timestamp_millis = event.has_previous_timestamp_millis = true;
      copyText(event.name, sizeof event.name, "event_" + std::to_string(e % 17));
      event.timestamp_millis = 1700000000000 + e * 1000;
      event.previous_timestamp_millis = 1690000000000 + e;
      event.params_count = kParams;
      for (int p = 0; p < kParams; ++p) {
        ParamValue v = paramValue(b, e, p);
        RefParam& param = event.params[p];
        param.has_name = true;
        copyText(param.name, sizeof param.name, v.name);
        if (v.kind == 0) {
          param.has_string_value = true;
          copyText(param.string_value, sizeof param.string_value, v.text);
        } else if (v.kind == 1) {
          param.has_int_value = true;
          param.int_value = v.integer;
        } else {
          param.has_double_value = true;
          param.double_value = v.real;
        }
      }
    }
  }
  plain->bind(false);
  return plain;
}

std::shared_ptr<APMPBMeasurementBatch> objectBatch() {
  using B = APMPBMeasurementBundle;
  std::vector<NanoObject> bundles;
  for (int b = 0; b < kBundles; ++b) {
    auto bundle = std::make_shared<B>();
    NanoSetInt32(bundle.get(), B::kProtocolVersion, 1);
    NanoSetInt64(bundle.get(), B::kStartTimestampMillis, 1700000000000 + b);
    NanoSetInt64(bundle.get(), B::kEndTimestampMillis, 1700000009000 + b);
    NanoSetString(bundle.get(), B::kPlatform, "ios");
    NanoSetString(bundle.get(), B::kOsVersion, "17.1");
    NanoSetString(bundle.get(), B::kAppId, "org.example.alarm");
    NanoSetString(bundle.get(), B::kAppInstanceId, "0123456789abcdef0123456789abcdef");
    NanoSetInt32(bundle.get(), B::kBundleIndex, b);
    std::vector<NanoObject> events;
    for (int e = 0; e < kEvents; ++e) {
      auto event = std::make_shared<APMPBEvent>();
      NanoSetString(event.get(), APMPBEvent::kName, "event_" + std::to_string(e % 17));
      NanoSetInt64(event.get(), APMPBEvent::kTimestampMillis, 1700000000000 + e * 1000);
      NanoSetInt64(event.get(), APMPBEvent::kPreviousTimestampMillis, 1690000000000 + e);
      std::vector<NanoObject> params;
      for (int p = 0; p < kParams; ++p) {
        ParamValue v = paramValue(b, e, p);
        auto param = std::make_shared<APMPBEventParam>();
        NanoSetString(param.get(), APMPBEventParam::kName, v.name);
        if (v.kind == 0) NanoSetString(param.get(), APMPBEventParam::kStringValue, v.text);
        if (v.kind == 1) NanoSetInt64(param.get(), APMPBEventParam::kIntValue, v.integer);
        if (v.kind == 2) NanoSetDouble(param.get(), APMPBEventParam::kDoubleValue, v.real);
        params.emplace_back(param);
      }
      NanoSetRepeated(event.get(), APMPBEvent::kParams, params);
      events.emplace_back(event);
    }
    NanoSetRepeated(bundle.get(), B::kEvents, events);
    bundles.emplace_back(bundle);
  }
  auto batch = std::make_shared<APMPBMeasurementBatch>();
  NanoSetRepeated(batch.get(), APMPBMeasurementBatch::kBundles, bundles);
  return batch;
}

std::vector<uint8_t> nanopbEncodeSized(const RefBatch& batch) {
  size_t size = 0;
  if (!pb_get_encoded_size(&size, &RefBatch_msg, &batch)) abort();
  std::vector<uint8_t> out(size);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  if (!pb_encode(&stream, &RefBatch_msg, &batch)) abort();
  return out;
}

struct Fixture {
  std::unique_ptr<PlainBatch> plain = plainBatch();
  std::shared_ptr<APMPBMeasurementBatch> objects = objectBatch();
  std::vector<uint8_t> bytes;
  Fixture() {
    bytes = nanopbEncodeSized(plain->batch);
    auto ours = objects->protoBuffer();
    if (!ours || *ours != bytes) {
      fprintf(stderr, "the two encodings differ\n");
      abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ObjectsEncode(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto bytes = f.objects->protoBuffer();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_ObjectsEncode)->Unit(benchmark::kMillisecond);

void BM_NanopbEncodeSized(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto bytes = nanopbEncodeSized(f.plain->batch);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_NanopbEncodeSized)->Unit(benchmark::kMillisecond);

void BM_NanopbEncodeOnce(benchmark::State& state) {
  auto& f = fixture();
  std::vector<uint8_t> out(f.bytes.size());
  for (auto _ : state) {
    pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
    if (!pb_encode(&stream, &RefBatch_msg, &f.plain->batch)) abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_NanopbEncodeOnce)->Unit(benchmark::kMillisecond);

void BM_ObjectsDecode(benchmark::State& state) {
  auto& f = fixture();
  os::Data bytes(f.bytes.begin(), f.bytes.end());
  for (auto _ : state) {
    auto batch = APMPBMeasurementBatch::initWithBuffer(bytes);
    if (!batch) abort();
    benchmark::DoNotOptimize(batch);
    // Freeing the decoded batch is not part of decoding (the plain records
    // need no freeing).
    state.PauseTiming();
    batch.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_ObjectsDecode)->Unit(benchmark::kMillisecond);

void BM_NanopbDecode(benchmark::State& state) {
  auto& f = fixture();
  auto target = std::make_unique<PlainBatch>();
  for (auto _ : state) {
    target->bind(true);
    pb_istream_t stream = pb_istream_from_buffer(f.bytes.data(), f.bytes.size());
    if (!pb_decode_ex(&stream, &RefBatch_msg, &target->batch, PB_DECODE_NOINIT)) abort();
    benchmark::DoNotOptimize(target.get());
  }
  if (target->bundles.filled != kBundles) abort();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_NanopbDecode)->Unit(benchmark::kMillisecond);

}  // namespace
