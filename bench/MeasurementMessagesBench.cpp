// Encoding and decoding an upload batch through the measurement message
// objects against nanopb's own encoder and decoder on the same messages held
// in plain nanopb records (static strings and parameter arrays; bundles and
// events, too large for nanopb's static fields, in plain arrays behind
// nanopb callbacks), filled once. The plain records are generated from the
// product's upload schema with the sizes of bench/reference; they carry every
// field of the schema, as a nanopb user's records would, and fields these
// messages leave unset cost nanopb's descriptor walk all the same.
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

#include "bench/reference/measurement_upload.ref.h"
#include "measurement/store/APMPBEvent.h"
#include "measurement/store/APMPBEventParam.h"
#include "measurement/store/APMPBMeasurementBatch.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "platform/nano/NanoRuntime.h"

namespace {

constexpr int kBundles = 100;
constexpr int kEvents = 100;
constexpr int kParams = 10;
static_assert(sizeof(ref_Event::params) / sizeof(ref_EventParam) == kParams,
              "bench/reference sizes an event's parameters");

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
  ref_MeasurementBatch batch{};
  PlainArray<ref_MeasurementBundle> bundles;
  std::vector<PlainArray<ref_Event>> events;

  PlainBatch() : events(kBundles) {
    bundles.records.resize(kBundles);
    for (auto& e : events) e.records.resize(kEvents);
  }
  // Points the callbacks at the arrays, for encoding or for decoding.
  void bind(bool decoding) {
    batch.bundles.arg = &bundles;
    if (decoding) {
      batch.bundles.funcs.decode = &decodeArray<ref_MeasurementBundle>;
      bundles.filled = 0;
    } else {
      batch.bundles.funcs.encode = &encodeArray<ref_MeasurementBundle>;
    }
    for (size_t b = 0; b < bundles.records.size(); ++b) {
      ref_MeasurementBundle& bundle = bundles.records[b];
      bundle.events.arg = &events[b];
      if (decoding) {
        bundle.events.funcs.decode = &decodeArray<ref_Event>;
        events[b].filled = 0;
      } else {
        bundle.events.funcs.encode = &encodeArray<ref_Event>;
      }
    }
  }
};

std::unique_ptr<PlainBatch> plainBatch() {
  auto plain = std::make_unique<PlainBatch>();
  plain->bundles.filled = kBundles;
  for (int b = 0; b < kBundles; ++b) {
    ref_MeasurementBundle& bundle = plain->bundles.records[b];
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
      ref_Event& event = plain->events[b].records[e];
      event.has_name = event.has_timestamp_millis = event.has_previous_timestamp_millis = true;
      copyText(event.name, sizeof event.name, "event_" + std::to_string(e % 17));
      event.timestamp_millis = 1700000000000 + e * 1000;
      event.previous_timestamp_millis = 1690000000000 + e;
      event.params_count = kParams;
      for (int p = 0; p < kParams; ++p) {
        ParamValue v = paramValue(b, e, p);
        ref_EventParam& param = event.params[p];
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

std::vector<uint8_t> nanopbEncodeSized(const ref_MeasurementBatch& batch) {
  size_t size = 0;
  if (!pb_get_encoded_size(&size, &ref_MeasurementBatch_msg, &batch)) abort();
  std::vector<uint8_t> out(size);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  if (!pb_encode(&stream, &ref_MeasurementBatch_msg, &batch)) abort();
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
    if (!pb_encode(&stream, &ref_MeasurementBatch_msg, &f.plain->batch)) abort();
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
    if (!pb_decode_ex(&stream, &ref_MeasurementBatch_msg, &target->batch, PB_DECODE_NOINIT))
      abort();
    benchmark::DoNotOptimize(target.get());
  }
  if (target->bundles.filled != kBundles) abort();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_NanopbDecode)->Unit(benchmark::kMillisecond);

}  // namespace
