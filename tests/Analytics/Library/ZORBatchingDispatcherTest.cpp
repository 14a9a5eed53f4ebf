#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "Analytics/Library/RORUREZudidozize.h"
#include "Analytics/Library/ZORBatchingDispatcher.h"
#include "Analytics/Library/ZORDataStore.h"
#include "Analytics/Library/ZORTrackerImpl.h"
#include "TrackerTestSupport.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/JSON.h"
#include "os/foundation/NotificationCenter.h"
#include "os/net/NetworkReachability.h"
#include "os/runtime/Runtime.h"

namespace {

using services::CollectedHit;
using services::CollectServer;
using services::ScriptedReply;

class ZORBatchingDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_test::freshEnvironment(&root_);
    ASSERT_TRUE(collect_.start(root_));
    logger_ = tracker_test::installLogger();
    clock_ = std::make_unique<os::dispatch::VirtualTime>(1700000000.0);
    zor_ = &ZOR::sharedInstance();
    d_ = zor_->dispatcher();
    ASSERT_TRUE(d_);
    ASSERT_TRUE(d_->dataStore()->isSetUp());
  }
  void TearDown() override {
    os::net::NetworkReachability::setReachable(true);
    if (d_) d_->setCompressor(nullptr);
  }

  CollectServer& server() { return *collect_.server; }
  // Waits until the tracker thread has handled what was queued so far.
  static void settle() {
    ZORThread::perform([] {}, true);
  }
  // One dispatch with a handler of its own; its outcome.
  int dispatchOnce() {
    auto outcome = std::make_shared<std::atomic<int>>(-1);
    d_->dispatchWithCompletionHandler([outcome](int o) { outcome->store(o); });
    EXPECT_TRUE(os::dispatch::waitUntil([&] { return outcome->load() != -1; }, 60));
    settle();
    os::dispatch::drainMain();
    settle();
    return outcome->load();
  }
  int64_t stored() { return d_->dataStore()->hitCount(); }
  std::vector<std::string> labels(const std::vector<CollectedHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.fields.at("el"));
    return out;
  }
  // Adds a hit straight to the store.
  void store(os::Dictionary parameters, double when) {
    d_->dataStore()->addHit({{"timestamp", os::Date{when}}, {"parameters", parameters}});
    d_->dataStore()->save();
  }

  std::string root_;
  tracker_test::CollectService collect_;
  std::shared_ptr<tracker_test::RecordingLogger> logger_;
  std::unique_ptr<os::dispatch::VirtualTime> clock_;
  ZOR* zor_ = nullptr;
  std::shared_ptr<ZORBatchingDispatcher> d_;
};

TEST_F(ZORBatchingDispatcherTest, TwentyFiveHitsLeaveInBatchesWithinTheBodyLimitInStoreOrder) {
  auto tracker = zor_->trackerWithTrackingId("UA-25");
  for (int i = 0; i < 25; ++i) {
    tracker->send({{"&t", "event"}, {"&el", std::to_string(i) + std::string(250, 'x')}});
  }
  settle();
  ASSERT_EQ(stored(), 25);
  std::atomic<int> announced{0};
  auto token = os::NotificationCenter::defaultCenter().addObserver(
      kZORWillDispatchNotification, d_.get(), nullptr,
      [&](const os::Notification&) { ++announced; });
  zor_->dispatch();  // the default completion goes on until the store is empty
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return server().hits().size() >= 25 && !d_->hasHits(); }, 60));
  settle();
  EXPECT_EQ(stored(), 0);

  auto hits = server().hitsForTrackingId("UA-25");
  ASSERT_EQ(hits.size(), 25u);
  auto requests = server().requests(true);
  os::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(announced.load(), static_cast<int>(requests.size()));
  EXPECT_GE(requests.size(), 2u);  // 25 such lines do not fit one body
  EXPECT_TRUE(server().requests(false).empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/batch");
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_LE(r.body.size(), 8192u);  // the body as sent, before compression
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].fields.at("el"), std::to_string(i) + std::string(250, 'x'));
    EXPECT_EQ(hits[i].fields.at("_s"), std::to_string(i));
    EXPECT_EQ(hits[i].fields.at("tid"), "UA-25");
    lines.push_back(hits[i].line);
  }
  // Python reads every line: the fields set, "z" last, no explicit nulls.
  std::string decoded = tracker_test::pythonDecodeLines(lines);
  size_t count = 0;
  for (size_t at = 0; (at = decoded.find("\"order\"", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 25u);
  for (const char* field : {"\"t\": \"event\"", "\"v\": \"1\"", "\"_v\": \"mi3.1.7\"",
                            "\"an\": \"Morvi\"", "\"ds\": \"app\"", "\"sr\": \"375x667\""}) {
    EXPECT_NE(decoded.find(field), std::string::npos) << field;
  }
  EXPECT_EQ(decoded.find("useSecure"), std::string::npos);
  EXPECT_EQ(decoded.find("zorVersion"), std::string::npos);
  for (size_t at = 0; (at = decoded.find("\"order\"", at)) != std::string::npos; ++at) {
    size_t end = decoded.find(']', at);
    EXPECT_EQ(decoded.substr(end - 3, 4), "\"z\"]") << decoded.substr(at, end - at);
  }
}

TEST_F(ZORBatchingDispatcherTest, ARefusedBatchFallsBackToSingleHitsForAnHour) {
  auto tracker = zor_->trackerWithTrackingId("UA-404");
  for (int i = 0; i < 3; ++i) tracker->send({{"&t", "event"}, {"&el", "a" + std::to_string(i)}});
  settle();
  server().enqueueReply(true, CollectServer::kBatchPath, ScriptedReply::withStatus(404));
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeError);
  EXPECT_TRUE(d_->serverBatchingDisabled());
  EXPECT_EQ(stored(), 3);
  EXPECT_EQ(logger_->count("falling back to non-batching mode: HTTP status 404"), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  EXPECT_EQ(labels(server().hits()), (std::vector<std::string>{"a0", "a1", "a2"}));
  for (const auto& r : server().requests(true)) {
    if (r.path == "/collect") {
      EXPECT_EQ(r.method, "GET");
    }
  }
  // Still single at 3599 seconds; batches again after 3600.
  clock_->advance(3599);
  for (int i = 0; i < 2; ++i) tracker->send({{"&t", "event"}, {"&el", "b" + std::to_string(i)}});
  settle();
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  ASSERT_EQ(server().hits().size(), 4u);
  EXPECT_EQ(server().hits().back().path, "/collect");
  clock_->advance(2);
  tracker->send({{"&t", "event"}, {"&el", "b2"}});
  settle();
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  EXPECT_FALSE(d_->serverBatchingDisabled());
  auto hits = server().hits();
  EXPECT_EQ(labels(hits), (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1", "b2"}));
  EXPECT_EQ(hits[4].path, "/batch");
  EXPECT_EQ(hits[5].path, "/batch");
  // A single hit answered 404 is refused: deleted, not retried.
  tracker->send({{"&t", "event"}, {"&el", "c"}});
  settle();
  server().enqueueReply(true, CollectServer::kCollectPath, ScriptedReply::withStatus(404));
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(logger_->count("refused by the server: HTTP status 404"), 1u);
}

TEST_F(ZORBatchingDispatcherTest, StrategiesChooseTheirCountsOnFixedHits) {
  const double now = 1700000000.0, t0 = now - 200000;
  const double offsets[] = {0, 1, 5, 6, 7};
  for (int i = 0; i < 5; ++i) {
    os::Dictionary p{{"&t", "event"}, {"&el", std::to_string(i) + std::string(200, 'y')}};
    if (i == 3)
      p["&sc"] = "start";
    else
      p["&sc"] = "other";
    store(p, t0 + offsets[i]);
  }
  std::vector<os::Dictionary> pending;
  ZORThread::perform([&] { pending = d_->nextPendingHits(); }, true);
  ASSERT_EQ(pending.size(), 5u);
  const size_t size = d_->requestBuilder().parametersForHit(pending[0]).size();
  for (const auto& h : pending) ASSERT_EQ(d_->requestBuilder().parametersForHit(h).size(), size);
  // Four lines (and the line feeds between them) fit; five do not.
  d_->setMaxBodySize(4 * size + 3 + size / 2);
  struct Case {
    uint64_t strategy;
    size_t count;
  };
  const Case cases[] = {{0, 1}, {1, 4}, {2, 2}, {3, 1}, {4, 2}, {5, 3}, {9, 1}};
  for (const auto& c : cases) {
    d_->setBatchingStrategy(c.strategy);
    std::vector<os::Dictionary> batch;
    ZORThread::perform([&] { batch = d_->hitsForDispatch(); }, true);
    EXPECT_EQ(batch.size(), c.count) << "strategy " << c.strategy;
  }
  EXPECT_EQ(logger_->count("unexpected batch strategy: 9"), 1u);
  // Everything fits: all five, whatever the strategy.
  d_->setMaxBodySize(8192);
  d_->setBatchingStrategy(4);
  std::vector<os::Dictionary> batch;
  ZORThread::perform([&] { batch = d_->hitsForDispatch(); }, true);
  EXPECT_EQ(batch.size(), 5u);
  // No body limit: no hit counts as fitting, so single hits.
  d_->setMaxBodySize(0);
  d_->setBatchingStrategy(1);
  ZORThread::perform([&] { batch = d_->hitsForDispatch(); }, true);
  EXPECT_EQ(batch.size(), 1u);
}

TEST_F(ZORBatchingDispatcherTest, SingleHitsGoAsGetOrUncompressedPostAndPlainHitsToThePlainPort) {
  auto secure = zor_->trackerWithName("secure", "UA-S");
  auto plain = std::dynamic_pointer_cast<ZORTrackerImpl>(zor_->trackerWithName("plain", "UA-P"));
  plain->set("useSecure", "0");
  secure->send({{"&t", "event"}, {"&el", "small"}});
  settle();
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  secure->send({{"&t", "event"}, {"&el", std::string(2500, 'L')}});
  settle();
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  auto requests = server().requests(true);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/collect");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/collect");
  EXPECT_EQ(requests[1].header("Content-Encoding"), "");
  EXPECT_GT(requests[1].body.size(), 2500u);

  // Plain first: the batch holds only the plain hits, on the plain port.
  plain->send({{"&t", "event"}, {"&el", "p1"}});
  secure->send({{"&t", "event"}, {"&el", "s1"}});
  plain->send({{"&t", "event"}, {"&el", "p2"}});
  settle();
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  auto plainRequests = server().requests(false);
  ASSERT_EQ(plainRequests.size(), 1u);
  EXPECT_EQ(plainRequests[0].path, "/batch");
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  std::vector<std::string> plainLabels, secureLabels;
  for (const auto& h : server().hits())
    (h.secure ? secureLabels : plainLabels).push_back(h.fields.at("el"));
  EXPECT_EQ(plainLabels, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(secureLabels.back(), "s1");

  // The advertising identifier never goes over plain HTTP.
  os::runtime::registerClass(
      os::runtime::ClassInfo(kZORIdfaClassName, "NSObject")
          .classMethod<os::Value()>("retrieveId", [] { return os::Value("IDFA-9"); })
          .classMethod<int64_t()>("retrieveTrackingFlag", [] { return int64_t{1}; }));
  ZORTrackerModel::rebuildProcessTables();
  plain->setAllowIDFACollection(true);
  plain->send({{"&t", "event"}, {"&el", "p-idfa"}});
  plain->send({{"&t", "event"}, {"&el", "p-idfa2"}});
  settle();
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  EXPECT_EQ(server().requests(false).size(), 1u);
  auto last = server().hits().back();
  EXPECT_TRUE(last.secure);
  EXPECT_EQ(last.fields.at("idfa"), "IDFA-9");
  EXPECT_EQ(logger_->count("IDFA-9"), 0u) << "the identifier stays out of the log";
  os::runtime::unregisterClass(kZORIdfaClassName);
}

// Bytes that are not UTF-8, in a value and in a custom dimension's name, go
// out as U+FFFD (python's strict UTF-8 decoder judges every name and value of
// the line as the server got it), each with a warning naming the parameter.
TEST_F(ZORBatchingDispatcherTest, TextThatIsNotUTF8GoesOutAsReplacementCharactersWithAWarning) {
  auto tracker = zor_->trackerWithTrackingId("UA-8");
  tracker->send({{"&t", "event"},
                 {"&ec", "caf\xC3\xA9"},
                 {"&el",
                  "a\xFF\xFE"
                  "b\xC3"},
                 {"&cd\xE9"
                  "1",
                  "dimension"}});
  settle();
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  auto hits = server().hitsForTrackingId("UA-8");
  ASSERT_EQ(hits.size(), 1u);
  const char* judge = R"(
import json, sys
from urllib.parse import unquote_to_bytes
fields = {}
for pair in sys.stdin.buffer.read().split(b"&"):
    name, _, value = pair.partition(b"=")
    text = lambda b: unquote_to_bytes(b.replace(b"+", b" ")).decode("utf-8", "strict")
    fields[text(name)] = text(value)
print(json.dumps({k: fields[k] for k in ("ec", "el", "cd\ufffd1")}, sort_keys=True))
)";
  auto r = morvi_test::runPython(judge, {}, hits[0].line);
  ASSERT_EQ(r.exitCode(), 0) << r.output << hits[0].line;
  EXPECT_EQ(r.output,
            "{\"cd\\ufffd1\": \"dimension\", \"ec\": \"caf\\u00e9\", \"el\": "
            "\"a\\ufffd\\ufffdb\\ufffd\"}\n")
      << hits[0].line;
  EXPECT_EQ(logger_->count("Parameter &el of the event hit #0 for UA-8 holds text that is not "
                           "UTF-8; invalid bytes are sent as U+FFFD"),
            1u);
  EXPECT_EQ(logger_->count("Parameter &cd\xEF\xBF\xBD"
                           "1 of the event hit #0 for UA-8 holds text that is not UTF-8"),
            1u);
  EXPECT_EQ(logger_->count("Parameter &ec "), 0u);
}

// Python's strict reading of hit lines as the service got them: per line,
// its fields (names and values percent-decoded, then decoded as UTF-8,
// which fails on anything else), as a JSON list of objects.
os::Array strictFields(const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  const char* judge = R"(
import json, sys
from urllib.parse import unquote_to_bytes
out = []
for line in sys.stdin.buffer.read().split(b"\n")[:-1]:
    text = lambda b: unquote_to_bytes(b.replace(b"+", b" ")).decode("utf-8", "strict")
    fields = {}
    for pair in line.split(b"&"):
        name, _, value = pair.partition(b"=")
        assert text(name) not in fields, text(name)
        fields[text(name)] = text(value)
    out.append(fields)
print(json.dumps(out))
)";
  auto r = morvi_test::runPython(judge, {}, input);
  EXPECT_EQ(r.exitCode(), 0) << r.output;
  const os::Value parsed = os::JSON::parse(r.output);
  return parsed.isArray() ? *parsed.getArray() : os::Array{};
}

// Values the hit store or the wire cannot take as given still reach the
// service with their hit: a NUL (in a value, in a name) goes as U+FFFD, and
// a 1 MB text (of one-byte or of two-byte characters) is cut at a character
// so that the hit's line fits the 8192 bytes a hit carries; the hit's other
// values go as given. Python's strict UTF-8 decoder reads every line as the
// service got it. Each changed parameter is said in exactly one warning
// naming it, its hit and why, and nothing else is said about the hit.
TEST_F(ZORBatchingDispatcherTest, ValuesTheStoreOrTheWireCannotTakeAsGivenStillReachTheService) {
  const std::string megabyte(1 << 20, 'x');
  std::string wide;
  for (int i = 0; i < (1 << 19); ++i) wide += "\xC3\xA9";  // é, 1 MiB in all
  struct Case {
    const char* trackingId;
    std::string name;               // as given
    std::string value;              // as given
    const char* field;              // the name on the wire
    std::string sent;               // the value the service gets, or the text it starts
    bool cut;                       // whether it is cut
    std::vector<const char*> said;  // in the one warning
  };
  const Case cases[] = {
      {"UA-NUL",
       "&el",
       std::string("before\0after", 12),
       "el",
       "before\xEF\xBF\xBD"
       "after",
       false,
       {"holds a NUL character", "each NUL is sent as U+FFFD"}},
      {"UA-NAME",
       std::string("&cd\0"
                   "1",
                   5),
       "dimension",
       "cd\xEF\xBF\xBD"
       "1",
       "dimension",
       false,
       {"holds a NUL character", "each NUL is sent as U+FFFD"}},
      {"UA-LONG",
       "&el",
       megabyte,
       "el",
       megabyte,
       true,
       {"is 1048576 bytes long", "at most 8192 bytes", "it is sent cut to its first"}},
      {"UA-WIDE",
       "&cd2",
       wide,
       "cd2",
       wide,
       true,
       {"is 1048576 bytes long", "it is sent cut to its first"}},
      {"UA-BOTH",
       "&el",
       std::string(1, '\0') + megabyte,
       "el",
       "\xEF\xBF\xBD" + megabyte,
       true,
       {"holds a NUL character", "bytes long", "each NUL is sent as U+FFFD",
        "it is sent cut to its first"}},
  };
  for (const auto& c : cases) {
    zor_->trackerWithTrackingId(c.trackingId)
        ->send({{"&t", "event"}, {"&ec", "kept as given"}, {c.name, c.value}});
  }
  settle();
  EXPECT_EQ(stored(), 5);
  zor_->dispatch();
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return server().hits().size() >= 5 && !d_->hasHits(); }, 60))
      << [&] {
           std::string all;
           for (const auto& l : logger_->lines()) all += l.substr(0, 400) + "\n";
           return all;
         }();
  settle();
  EXPECT_EQ(stored(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trackingId);
    auto hits = server().hitsForTrackingId(c.trackingId);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_LE(hits[0].line.size(), 8192u);
    os::Array judged = strictFields({hits[0].line});
    ASSERT_EQ(judged.size(), 1u);
    const os::Value& fields = judged[0];
    EXPECT_EQ(fields["ec"].asString(), "kept as given");
    EXPECT_EQ(fields["t"].asString(), "event");
    ASSERT_TRUE(fields[c.field].isString()) << hits[0].line.substr(0, 300);
    const std::string got = fields[c.field].asString();
    if (c.cut) {
      // As much as fits: a few hundred bytes of other fields share the line.
      EXPECT_GT(got.size(), 1000u);
      EXPECT_LT(got.size(), c.sent.size());
      EXPECT_EQ(c.sent.compare(0, got.size(), got), 0);
    } else {
      EXPECT_EQ(got, c.sent);
    }
    const std::string about =
        std::string("Parameter &") + c.field + " of the event hit #0 for " + c.trackingId + " ";
    ASSERT_EQ(logger_->count(about), 1u) << about;
    for (const auto& line : logger_->lines()) {
      if (line.find(about) == std::string::npos) continue;
      EXPECT_EQ(line.rfind("WARNING: ", 0), 0u) << line;
      for (const char* why : c.said) EXPECT_NE(line.find(why), std::string::npos) << line;
      if (c.cut) {
        EXPECT_NE(line.find("cut to its first " + std::to_string(got.size()) + " bytes"),
                  std::string::npos)
            << line;
      }
    }
    EXPECT_EQ(logger_->count(std::string("for ") + c.trackingId + " "), 1u);
  }
  EXPECT_EQ(logger_->count("Failed to generate request"), 0u);
  EXPECT_EQ(logger_->count("Dropping"), 0u);
  EXPECT_EQ(logger_->count("Failed to save hit"), 0u);
}

// A stored hit too long for the limits (left by an earlier version, or
// queued before the limit was set lower) is fitted when it is sent instead
// of dropped: its long text cut, a parameter with an over-long name left
// out, the rest as stored. Each change is said once, also when the first
// send is answered 503 and the hit goes again.
TEST_F(ZORBatchingDispatcherTest, AStoredHitTooLongForTheLimitsIsFittedWhenSentAndSaidOnce) {
  const double now = os::Date::now().secondsSince1970;
  const std::string longName = "&cd" + std::string(10000, 'n');
  store({{"&t", "event"},
         {"&tid", "UA-OLD"},
         {"&v", "1"},
         {"&_s", "7"},
         {"&z", "11"},
         {"&el", std::string(1 << 20, 'o')}},
        now - 2);
  store({{"&t", "event"},
         {"&tid", "UA-NAME"},
         {"&v", "1"},
         {"&z", "12"},
         {"&el", "short"},
         {longName, "value"}},
        now - 1);
  zor_->trackerWithTrackingId("UA-LOWER")->send({{"&t", "event"}, {"&el", std::string(6000, 'l')}});
  settle();
  EXPECT_EQ(logger_->count("Parameter "), 0u);  // it fitted when it was queued
  d_->setMaxHitSize(4096);
  d_->setBatchingStrategy(0);  // one hit per request
  server().enqueueReply(true, "/collect", ScriptedReply::withStatus(503));
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeError);
  EXPECT_EQ(stored(), 3);
  zor_->dispatch();
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return server().hits().size() >= 3 && !d_->hasHits(); }, 60));
  settle();
  EXPECT_EQ(stored(), 0);

  auto hits = server().hits();
  ASSERT_EQ(hits.size(), 3u);
  std::vector<std::string> lines;
  for (const auto& h : hits) {
    EXPECT_LE(h.line.size(), 4096u) << h.trackingId();
    lines.push_back(h.line);
  }
  os::Array judged = strictFields(lines);
  ASSERT_EQ(judged.size(), 3u);
  std::map<std::string, os::Value> byTrackingId;
  for (const auto& fields : judged) byTrackingId[fields["tid"].asString()] = fields;
  const std::string old = byTrackingId["UA-OLD"]["el"].asString();
  EXPECT_GT(old.size(), 3000u);
  EXPECT_EQ(old, std::string(old.size(), 'o'));
  EXPECT_EQ(byTrackingId["UA-OLD"]["_s"].asString(), "7");
  EXPECT_EQ(byTrackingId["UA-NAME"]["el"].asString(), "short");
  std::vector<std::string> names;
  for (const auto& [name, value] : *byTrackingId["UA-NAME"].getDictionary()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"el", "ht", "qt", "t", "tid", "v", "z"}));
  const std::string lower = byTrackingId["UA-LOWER"]["el"].asString();
  EXPECT_GT(lower.size(), 3000u);
  EXPECT_LT(lower.size(), 6000u);
  EXPECT_EQ(lower, std::string(lower.size(), 'l'));

  EXPECT_EQ(logger_->count("Parameter &el of the event hit #7 for UA-OLD is 1048576 bytes long, "
                           "more than a hit carries (at most 4096 bytes on the wire); it is sent "
                           "cut to its first " +
                           std::to_string(old.size()) + " bytes"),
            1u);
  EXPECT_EQ(logger_->count("Parameter &el of the event hit #0 for UA-LOWER is 6000 bytes long"),
            1u);
  EXPECT_EQ(logger_->count("Parameter &cdnnnn"), 1u);
  EXPECT_EQ(logger_->count("of the event hit for UA-NAME does not fit in what a hit carries (at "
                           "most 4096 bytes on the wire) with its 10002-byte name; it is left out"),
            1u);
  EXPECT_EQ(logger_->count("Parameter "), 3u);
  EXPECT_EQ(logger_->count("Failed to generate request"), 0u);
  EXPECT_EQ(logger_->count("Dropping"), 0u);
}

// The connection factory is called without the dispatcher's lock: while it
// runs, another thread asking the dispatcher is answered at once (were the
// lock held, a factory that waits for such a thread would never return), and
// a connection that answers before its factory returns leaves the dispatcher
// free for the next request.
class PlainConnection : public ZORURLConnection {
 public:
  void cancel() override {}
};

TEST_F(ZORBatchingDispatcherTest, TheConnectionFactoryRunsWithoutTheDispatchersLock) {
  auto tracker = zor_->trackerWithTrackingId("UA-F");
  tracker->send({{"&t", "event"}, {"&el", "one"}});
  settle();
  const ZORURLConnectionClass real = RORUREZudidozize::connectionClass();
  std::weak_ptr<ZORBatchingDispatcher> weak = d_;
  auto asked = std::make_shared<std::atomic<int>>(0);  // 1 answered, 2 kept waiting
  ZORURLConnectionClass probing;
  probing.create = [weak, asked](const os::net::URLRequest&, os::dispatch::QueuePtr,
                                 ZORConnectionCompletion completion) {
    auto answered = std::make_shared<std::promise<void>>();
    auto answer = answered->get_future();
    // Detached: were the dispatcher locked, the thread would finish only
    // after this factory returns.
    std::thread([weak, answered] {
      if (auto d = weak.lock()) {
        d->compressionStrategy();
        d->serverBatchingDisabled();
        d->hostReachable();
      }
      answered->set_value();
    }).detach();
    asked->store(answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? 1 : 2);
    // The connection fails at once, before the factory returns.
    completion(nullptr, "", os::makeError("NSURLErrorDomain", -1009));
    return std::make_shared<PlainConnection>();
  };
  d_->setUrlConnectionClass(probing);
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeError);
  EXPECT_EQ(asked->load(), 1) << "the dispatcher kept its lock while calling the factory";
  EXPECT_EQ(stored(), 1) << "no answer keeps the hit";

  // The next dispatch is not taken for one still in flight.
  d_->setUrlConnectionClass(real);
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled) << [&] {
    std::string all;
    for (const auto& l : logger_->lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(labels(server().hitsForTrackingId("UA-F")), std::vector<std::string>{"one"});
  EXPECT_EQ(stored(), 0);
}

TEST_F(ZORBatchingDispatcherTest, FailuresKeepHitsUntilTheServerTakesThem) {
  auto tracker = zor_->trackerWithTrackingId("UA-F");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int outcome;
    size_t requests;  // new requests the failed attempt makes
  };
  const Case cases[] = {
      {"503", [&] { server().enqueueReply(true, "/batch", ScriptedReply::withStatus(503)); },
       kZORDispatchOutcomeError, 1},
      {"429", [&] { server().enqueueReply(true, "/batch", ScriptedReply::withStatus(429)); },
       kZORDispatchOutcomeError, 1},
      {"dropped connection",
       [&] { server().enqueueReply(true, "/batch", ScriptedReply::withStatus(200).dropped()); },
       kZORDispatchOutcomeError, 1},
      {"malformed answer", [&] { server().enqueueGarbledReply(true, "/batch"); },
       kZORDispatchOutcomeError, 1},
      {"host unreachable",
       [&] {
         os::net::NetworkReachability::setReachable(false);
         ASSERT_TRUE(os::dispatch::waitUntil([&] { return !d_->hostReachable(); }, 10));
       },
       kZORDispatchOutcomeNone, 0},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    tracker->send({{"&t", "event"}, {"&el", std::string(c.what) + " 1"}});
    tracker->send({{"&t", "event"}, {"&el", std::string(c.what) + " 2"}});
    settle();
    c.arrange();
    const size_t before = server().requestCount();
    EXPECT_EQ(dispatchOnce(), c.outcome) << c.what;
    EXPECT_EQ(server().requestCount(), before + c.requests) << c.what;
    EXPECT_EQ(server().hits().size(), sent) << c.what;
    EXPECT_EQ(stored(), 2) << c.what;
    os::net::NetworkReachability::setReachable(true);
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return d_->hostReachable(); }, 10));
    EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled) << c.what;
    sent += 2;
    auto hits = server().hits();
    ASSERT_EQ(hits.size(), sent) << c.what;
    EXPECT_EQ(hits[sent - 2].fields.at("el"), std::string(c.what) + " 1");
    EXPECT_EQ(stored(), 0) << c.what;
  }
  // A failed compression: the batch goes uncompressed and is taken.
  d_->setCompressor(std::make_shared<tracker_test::FailingCompressor>());
  tracker->send({{"&t", "event"}, {"&el", "raw 1"}});
  tracker->send({{"&t", "event"}, {"&el", "raw 2"}});
  settle();
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  auto last = server().requests(true).back();
  EXPECT_EQ(last.header("Content-Encoding"), "");
  EXPECT_EQ(server().hits().size(), sent + 2);
  EXPECT_EQ(stored(), 0);
}

// Every kind of value a caller can give a hit parameter: strings, numbers
// and booleans go out as text; lists, dictionaries, dates and data have no
// text on the wire and are said at the call, and an explicit null stays
// unset. A hit with such a value stops no later save: the ten plain hits
// after it reach the service from the running process, and from the file
// after a restart (a new store and dispatcher, the first left unused).
TEST_F(ZORBatchingDispatcherTest, ValuesWithoutTextStopNoLaterSaveAndTheHitsOutliveARestart) {
  auto tracker = zor_->trackerWithTrackingId("UA-V");
  const os::Value list(os::Array{os::Value("event")});
  const os::Value dictionary(os::Dictionary{{"a", os::Value("b")}});
  auto sendBadThenPlain = [&](const std::string& round) {
    tracker->send({{"&t", list}, {"&el", round + " list type"}});
    tracker->send({{"&t", "event"}, {"&el", round + " dictionary value"}, {"&cd1", dictionary}});
    for (int i = 0; i < 10; ++i) {
      tracker->send({{"&t", "event"}, {"&el", round + " plain " + std::to_string(i)}});
    }
    settle();
  };
  auto labelsOf = [&](const std::string& round) {
    std::vector<std::string> out;
    for (const auto& h : server().hitsForTrackingId("UA-V")) {
      const std::string& el = h.fields.at("el");
      if (el.rfind(round + " ", 0) == 0) out.push_back(el.substr(round.size() + 1));
    }
    return out;
  };
  std::vector<std::string> expected{"list type", "dictionary value"};
  for (int i = 0; i < 10; ++i) expected.push_back("plain " + std::to_string(i));

  // Each kind of value once, in one hit.
  tracker->send({{"&t", "event"},
                 {"&el", "kinds"},
                 {"&cd1", list},
                 {"&cd2", dictionary},
                 {"&cd3", os::Value(os::Date{1700000000.0})},
                 {"&cd4", os::Value(os::Data{1, 2, 3})},
                 {"&cd5", os::Value()},
                 {"&cm1", os::Value(42)},
                 {"&cm2", os::Value(true)},
                 {"&cm3", os::Value(2.5)}});
  sendBadThenPlain("running");
  EXPECT_EQ(stored(), 13);
  EXPECT_EQ(logger_->count("Failed to save hit"), 0u);
  EXPECT_EQ(logger_->count("Unable to save"), 0u);
  for (const char* said : {"NSArray for &cd1", "NSDictionary for &cd2", "NSDate for &cd3",
                           "NSData for &cd4", "NSArray for &t", "NSDictionary for &cd1"}) {
    EXPECT_GE(logger_->count(std::string("Unexpected value type: ") + said), 1u) << said;
  }
  EXPECT_EQ(logger_->count("Unexpected value type: NSNull"), 0u);
  EXPECT_EQ(logger_->count("Unexpected value type: NSNumber"), 0u);
  zor_->dispatch();
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] { return server().hitsForTrackingId("UA-V").size() >= 13 && !d_->hasHits(); }, 60));
  settle();
  EXPECT_EQ(labelsOf("running"), expected);
  auto all = server().hitsForTrackingId("UA-V");
  ASSERT_EQ(all.size(), 13u);
  std::map<std::string, std::string> kinds = all[0].fields;
  EXPECT_EQ(kinds["el"], "kinds");
  EXPECT_EQ(kinds["cm1"], "42");
  EXPECT_EQ(kinds["cm2"], "1");
  EXPECT_EQ(kinds["cm3"], "2.5");
  for (const char* left : {"cd1", "cd2", "cd3", "cd4", "cd5"}) {
    EXPECT_EQ(kinds.count(left), 0u) << left;
  }
  EXPECT_EQ(all[1].fields.count("t"), 0u);  // said at the call
  EXPECT_EQ(all[2].fields.at("t"), "event");
  EXPECT_EQ(all[2].fields.count("cd1"), 0u);

  // The same again, then a restart: what the first process saved is all
  // the next one has. A hit queued straight to the new dispatcher with a
  // list value is kept too.
  zor_->setDispatchInterval(0);
  sendBadThenPlain("restarted");
  auto store = ZORDataStore::dataStore();
  ASSERT_TRUE(store->isSetUp());
  EXPECT_EQ(store->hitCount(), 12);
  auto next = ZORBatchingDispatcher::dispatcherWithDataStore(store);
  ASSERT_TRUE(next);
  next->setUrlConnectionClass(RORUREZudidozize::connectionClass());
  next->queueDispatch(os::Dictionary{{"&t", "event"},
                                     {"&tid", "UA-V"},
                                     {"&v", "1"},
                                     {"&el", "restarted queued"},
                                     {"&cd9", list},
                                     {"&z", "77"}});
  settle();
  EXPECT_EQ(store->hitCount(), 13);
  EXPECT_GE(logger_->count("Unexpected value type: NSArray for &cd9"), 1u);
  next->dispatch();
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] { return server().hitsForTrackingId("UA-V").size() >= 26 && !next->hasHits(); }, 60));
  settle();
  expected.push_back("queued");
  EXPECT_EQ(labelsOf("restarted"), expected);
  EXPECT_EQ(store->hitCount(), 0);
  EXPECT_EQ(logger_->count("Failed to save hit"), 0u);
}

TEST_F(ZORBatchingDispatcherTest, RefusedHitsAreDeletedAndAlwaysFailingOnesGivenUpAfterTenAnswers) {
  auto tracker = zor_->trackerWithTrackingId("UA-R");
  tracker->send({{"&t", "event"}, {"&el", "bad"}});
  settle();
  server().enqueueReply(true, "/collect", ScriptedReply::withStatus(400));
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(logger_->count("1 hit(s) refused by the server: HTTP status 400"), 1u);

  tracker->send({{"&t", "event"}, {"&el", "stuck"}});
  settle();
  for (int i = 0; i < 10; ++i) {
    server().enqueueReply(true, "/collect", ScriptedReply::withStatus(500));
    EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeError) << i;
    EXPECT_EQ(stored(), i < 9 ? 1 : 0) << i;
  }
  EXPECT_EQ(logger_->count("after 10 answered attempts, the last with HTTP status 500"), 1u);
  EXPECT_TRUE(server().hits().empty());
}

TEST_F(ZORBatchingDispatcherTest, SamplingAgeEmptyStoreOptOutAndDryRun) {
  // Sampling at 50%: hash 4999 is kept, 5000 dropped; "50%" does not parse.
  d_->queueDispatch({{"&t", "event"}, {"&cid", "cid-1017"}, {"&sf", "50"}});
  d_->queueDispatch({{"&t", "event"}, {"&cid", "cid-26024"}, {"&sf", "50"}});
  d_->queueDispatch({{"&t", "event"}, {"&cid", "cid-26024"}, {"&sf", "50%"}});
  settle();
  EXPECT_EQ(stored(), 2);
  ASSERT_TRUE(d_->dataStore()->deleteAllHits());
  d_->dataStore()->save();

  // Empty: nothing sent, no timer until the next saved hit.
  d_->setDispatchInterval(120);
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeNone);
  EXPECT_FALSE(d_->hasHits());
  EXPECT_FALSE(d_->timerScheduled());
  EXPECT_EQ(logger_->count("No pending hits."), 1u);
  d_->setDispatchInterval(120);
  store({{"&t", "event"}, {"&el", "old"}, {"&v", "1"}}, 1700000000.0 - 2592000.0);
  d_->queueDispatch({{"&t", "event"}, {"&el", "fresh"}, {"&v", "1"}, {"&z", "1"}});
  settle();
  EXPECT_TRUE(d_->timerScheduled());
  // The timer sends; the 30-day-old hit is dropped unsent.
  clock_->advance(120);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return server().hits().size() == 1; }, 30));
  EXPECT_EQ(server().hits()[0].fields.at("el"), "fresh");
  settle();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return stored() == 0; }, 30));

  // Opting out deletes what waits and drops what comes; opting in again
  // restores nothing.
  auto tracker = zor_->trackerWithTrackingId("UA-O");
  tracker->send({{"&t", "event"}});
  settle();
  zor_->setOptOut(true);
  settle();
  EXPECT_EQ(stored(), 0);
  tracker->send({{"&t", "event"}});
  settle();
  EXPECT_EQ(stored(), 0);
  zor_->setOptOut(false);
  settle();
  EXPECT_EQ(stored(), 0);

  // Dry run: no traffic, the hits deleted as sent.
  zor_->setDryRun(true);
  tracker->send({{"&t", "event"}});
  settle();
  const size_t before = server().requestCount();
  EXPECT_EQ(dispatchOnce(), kZORDispatchOutcomeHandled);
  EXPECT_EQ(server().requestCount(), before);
  EXPECT_EQ(stored(), 0);
}

TEST_F(ZORBatchingDispatcherTest, CampaignHitGoesOncePerTrackingIdWithinTheFirstDay) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  os::runtime::registerClass(os::runtime::ClassInfo("ADClient", "NSObject")
                                 .classMethod<void(std::function<void(bool)>)>(
                                     "determineAppInstallationAttributionWithCompletionHandler:",
                                     [asked](std::function<void(bool)> done) {
                                       ++*asked;
                                       done(true);
                                     }));
  auto one = zor_->trackerWithTrackingId("UA-C1");
  auto two = zor_->trackerWithTrackingId("UA-C2");
  one->send({{"&t", "event"}});
  one->send({{"&t", "event"}});
  two->send({{"&t", "event"}});
  settle();
  settle();
  zor_->dispatch();
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return server().hits().size() >= 5 && !d_->hasHits(); }, 60));
  int campaign = 0;
  for (const auto& h : server().hits()) {
    if (h.fields.count("cs") && h.fields.at("cs") == "iAd") {
      ++campaign;
      EXPECT_EQ(h.fields.at("t"), "data");
      EXPECT_EQ(h.fields.at("ni"), "1");
      EXPECT_EQ(h.fields.at("ht"), "1700000000000");
    }
  }
  EXPECT_EQ(campaign, 2);
  EXPECT_EQ(asked->load(), 1);  // asked once, the answer kept
  EXPECT_TRUE(os::UserDefaults::standard()->boolForKey("ZORCampaignInfoIAd"));

  // A stored answer "no" sends nothing and asks nobody.
  os::UserDefaults::standard()->setBool(false, "ZORCampaignInfoIAd");
  auto four = zor_->trackerWithTrackingId("UA-C4");
  four->send({{"&t", "event"}});
  settle();
  settle();
  EXPECT_EQ(asked->load(), 1);
  EXPECT_EQ(stored(), 1);  // the hit itself, no campaign hit
  ASSERT_TRUE(d_->dataStore()->deleteAllHits());
  d_->dataStore()->save();

  // Past the first day: no campaign hit, the message once.
  clock_->advance(86401);
  auto three = zor_->trackerWithTrackingId("UA-C3");
  three->send({{"&t", "event"}});
  three->send({{"&t", "event"}});
  settle();
  EXPECT_EQ(logger_->count("past the campaign window"), 1u);
  EXPECT_EQ(stored(), 2);
  os::runtime::unregisterClass("ADClient");
}

}  // namespace
