// What the database client does with bad input from either side: server
// data that cannot be stored, non-finite numbers from the app, the server
// clock read from any thread, and repos disposed while in use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Rudivoze/Database/api/FIRMutableData.h"
#include "os/foundation/JSON.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"

namespace {

using morvi_test::Completion;
using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;
using morvi_test::SeenValues;

// The push mixes good and bad keys at two depths. "bad.key" and "$x" hold characters a key may not
// have, so each is dropped with its value, while its siblings "good" and "nested/ok" arrive in one
// event.
TEST_F(DatabaseApiTest, ServerDataThatCannotBeStoredIsDroppedAndTheRestKept) {
  auto database = open();
  auto seen = watch(database->reference().child("pushed"));
  // The first value has to be recorded before the push goes out; otherwise the count of two below
  // could not be tied to the pushed data.
  ASSERT_TRUE(eventually([&] { return seen->size() == 1; }));
  db.server->pushToAll(os::JSON::parse(
      R"({"a":"d","b":{"p":"pushed","d":{"good":1,"bad.key":2,"nested":{"$x":3,"ok":4}}}})"));
  ASSERT_TRUE(eventually([&] { return seen->size() == 2; }));
  EXPECT_EQ(seen->last(), os::JSON::parse(R"({"good":1,"nested":{"ok":4}})"));
  // The connection stays up and keeps working.
  Completion done;
  database->reference().child("pushed/after").setValue(5, done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  EXPECT_EQ(done.error, nullptr);
  EXPECT_TRUE(connected(database));
}

// Pushes of every kind whose contents the client cannot take are dropped:
// the data stays as it was, later pushes are applied and the connection
// keeps working.
TEST_F(DatabaseApiTest, PushesTheClientCannotTakeAreDroppedAndTheConnectionKept) {
  db.server->setData(kNamespace, "/items", os::JSON::parse(R"({"a":1,"b":2})"));
  auto database = open(true);
  auto seen = watch(database->reference().child("items"));
  // The start value and the end value further down are the only two the listener may ever report,
  // which the loop near the end checks.
  const os::Value start = os::JSON::parse(R"({"a":1,"b":2})");
  ASSERT_TRUE(eventually([&] { return seen->last() == start; }));
  // Each frame is broken in one way of its own: a wrong type for a path, a range bound, a tag or a
  // list, a slash in a key, an object or array as priority, or a path that goes on below
  // ".priority". Many also carry a harmless change such as "c":3. If a client skipped just the
  // broken part and applied the rest, "c" would turn up in the listener's values and fail the
  // check below.
  const std::vector<const char*> frames = {
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"s":"a","m":{"a/b":1}}]}}})",
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"m":{".priority":{"x":1},"c":3}}]}}})",
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"m":{"c":{".value":{"x":1}}}}]}}})",
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[5]}}})",
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"s":7,"m":{"c":3}}]}}})",
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"e":["a"],"m":{"c":3}}]}}})",
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":{"m":1}}}})",
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"m":{"c":3}}],"t":"x"}}})",
      R"({"t":"d","d":{"a":"m","b":{"p":"/items","d":{"c/.priority":{"x":1}}}}})",
      R"({"t":"d","d":{"a":"m","b":{"p":"/items","d":{"a/.priority/x":1}}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"/items/.priority/x","d":1}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"/items","d":{".priority":[1]}}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"/items","d":1,"t":{"x":1}}}})",
      R"({"t":"d","d":{"a":"m","b":{"p":5,"d":{"c":1}}}})",
  };
  // These go out as raw text, so each frame spells out the outer "t" and "d" envelope that the
  // pushToAll calls in this file leave out.
  for (const char* frame : frames) db.server->sendRawText(frame);
  // Paths far deeper than any data may be.
  std::string deep;
  // Gives 100000 levels in 200000 characters. Code that walks such a path by recursion could run
  // out of stack, so the path is tried in three places: as the path of a set, as a key of a merge
  // and as the start of a range.
  for (int i = 0; i < 100000; ++i) deep += "/a";
  db.server->sendRawText(R"({"t":"d","d":{"a":"d","b":{"p":")" + deep + R"(","d":1}}})");
  // The merge key is relative to /items, so substr(1) takes off the leading slash and the key
  // begins "a/a/a".
  db.server->sendRawText(R"({"t":"d","d":{"a":"m","b":{"p":"/items","d":{")" + deep.substr(1) +
                         R"(":1}}}})");
  db.server->sendRawText(
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"s":")" + deep + R"(","m":{"c":3}}]}}})");
  // A range merge that is well made is applied after them.
  db.server->setData(kNamespace, "/items/b", os::Value(20));
  // The range runs from "a" to "b" and its data names only "b". The expected result still has
  // "a":1, so the start bound itself is outside the range and the end bound is inside: "b" goes
  // from 2 to 20 and "a" is not cleared.
  db.server->sendRawText(
      R"({"t":"d","d":{"a":"rm","b":{"p":"/items","d":[{"s":"a","e":"b","m":{"b":20}}]}}})");
  const os::Value end = os::JSON::parse(R"({"a":1,"b":20})");
  // The good range merge was sent last on the same connection, so once its result shows, the bad
  // frames ahead of it have been dealt with.
  ASSERT_TRUE(eventually([&] { return seen->last() == end; }));
  // Looks at every value the listener got, not just the last, because a bad frame applied for a
  // moment could be hidden by a later change.
  for (const os::Value& value : seen->copy()) {
    EXPECT_TRUE(value == start || value == end) << value.description();
  }
  Completion done;
  database->reference().child("items/c").setValue(3, done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  EXPECT_EQ(done.error, nullptr);
  EXPECT_TRUE(connected(database));
  // A client that dropped the connection on a bad frame and came back would still count as
  // connected; the total of one rules that out.
  EXPECT_EQ(db.server->totalConnections(), 1u);
}

// Server data is converted while the message is taken apart: what can be
// stored must come out as it would from the whole, at every depth and with
// priorities and ".value" forms anywhere.
TEST_F(DatabaseApiTest, ServerDataTakenApartKeepsWhatTheWholeWouldKeep) {
  struct Case {
    const char* name;
    const char* pushed;
    const char* stored;  // in export form (priorities kept)
  };
  // In the second case the bad key "g#" sits six levels down and only it goes. In the third, the
  // list [1,{"k":2}] comes out as an object with keys "0" and "1", while the empty object and the
  // null leave no child at all. In the fourth every key is bad, so nothing is left and the stored
  // form is null.
  const std::vector<Case> cases = {
      {"priorities and .value at the top and below",
       R"({".priority":5,"a":{".value":1,".priority":"p"},"b":{"c":{".priority":2,"d":true}}})",
       R"({".priority":5,"a":{".value":1,".priority":"p"},"b":{"c":{".priority":2,"d":true}}})"},
      {"bad keys past the top levels", R"({"a":{"b":{"c":{"d":{"e":{"f":1,"g#":2}}}}},"h":3})",
       R"({"a":{"b":{"c":{"d":{"e":{"f":1}}}}},"h":3})"},
      {"numeric keys, arrays and empty objects",
       R"({"10":"x","9":"y","list":[1,{"k":2}],"empty":{},"gone":null})",
       R"({"10":"x","9":"y","list":{"0":1,"1":{"k":2}}})"},
      {"only bad keys", R"({"a$":1,"b[":{"c":2}})", "null"},
      {"a leaf", R"("text")", R"("text")"},
  };
  auto database = open();
  // Each case has a path of its own, "taken/0", "taken/1" and so on, so a listener left over from
  // an earlier case gets nothing from a later push.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = "taken/" + std::to_string(i);
    auto seen = std::make_shared<SeenValues>();
    // Compares the export form, since the plain value leaves priorities out and would hide one
    // that got lost on the way.
    database->reference().child(path).observeEventType(
        FIRDataEventTypeValue,
        [seen](const FIRDataSnapshot& s) { seen->add(s.valueInExportFormat()); });
    ASSERT_TRUE(eventually([&] { return seen->size() == 1; })) << c.name;
    db.server->pushToAll(os::Dictionary{
        {"a", "d"}, {"b", os::Dictionary{{"p", path}, {"d", os::JSON::parse(c.pushed)}}}});
    // The location is empty to begin with, so data that shrinks to null raises no second event and
    // waiting for one would time out.
    if (os::JSON::parse(c.stored).isNull()) {
      // Nothing changes; a later push shows the first was handled.
      db.server->pushToAll(os::JSON::parse(R"({"a":"d","b":{"p":")" + path + R"(/after","d":1}})"));
      // The two events are the empty start and the push to "after". An event raised for the
      // dropped data would take the second place and bring the wrong value.
      ASSERT_TRUE(eventually([&] { return seen->size() == 2; })) << c.name;
      EXPECT_EQ(seen->last(), os::JSON::parse(R"({"after":1})")) << c.name;
      continue;
    }
    ASSERT_TRUE(eventually([&] { return seen->size() == 2; })) << c.name;
    EXPECT_EQ(seen->last(), os::JSON::parse(c.stored)) << c.name;
  }
  EXPECT_TRUE(connected(database));
}

// The refusal must be thrown from the call itself, before anything is queued, so a caller learns
// of it at once and no completion block is involved.
TEST_F(DatabaseApiTest, NonFiniteNumbersAreRefusedAtEveryEntry) {
  auto database = open();
  auto ref = database->reference().child("numbers");
  // JSON, which the messages are written in, has no form for NaN or the infinities.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The call is wrapped in a function so that it runs, and throws, inside the try block of the
  // loop and not while the table is built. The lambdas hold references to the locals above, which
  // outlive the loop.
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"setValue NaN", [&] { ref.setValue(nan); }},
      {"setValue infinity", [&] { ref.setValue(-inf); }},
      {"nested infinity",
       [&] {
         ref.setValue(os::Dictionary{{"a", os::Dictionary{{"b", inf}}}});
       }},
      {"priority", [&] { ref.setValueAndPriority(1, inf); }},
      {"setPriority NaN", [&] { ref.setPriority(nan); }},
      {"setPriority infinity", [&] { ref.setPriority(inf); }},
      {"update",
       [&] {
         ref.updateChildValues(os::Dictionary{{"a", nan}});
       }},
      {"update priority",
       [&] {
         // A key that ends in ".priority" makes the number a priority, so this goes a different
         // way in than the plain update before it.
         ref.updateChildValues(os::Dictionary{{"a/.priority", inf}});
       }},
      {"on-disconnect set", [&] { ref.onDisconnectSetValue(inf); }},
      {"on-disconnect update",
       [&] {
         ref.onDisconnectUpdateChildValues(os::Dictionary{{"a", inf}});
       }},
      {"query start", [&] { ref.queryOrderedByValue().queryStartingAtValue(inf); }},
      {"query end", [&] { ref.queryOrderedByChild("x").queryEndingAtValue(nan); }},
      {"query equal", [&] { ref.queryEqualToValue(-inf); }},
      {"mutable data value", [&] { FIRMutableData(FEmptyNode::emptyNode()).setValue(inf); }},
      {"mutable data priority", [&] { FIRMutableData(FEmptyNode::emptyNode()).setPriority(nan); }},
  };
  // A call that is accepted or throws another name is recorded as a failure without ending the
  // loop, so one run shows every entry that misbehaves.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const os::Exception& e) {
      EXPECT_EQ(e.name(), "InvalidRudivozeData") << c.name << ": " << e.reason();
    }
  }
  // Nothing reached the server, and the connection is healthy.
  Completion done;
  ref.setValue(1.5, done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  EXPECT_EQ(db.server->data(kNamespace, "/numbers"), os::Value(1.5));
}

// Covers text as value, key, path, priority and query bound, then looks for traces of the refused
// calls in three places: the listener's values, the server's requests and the disk cache.
TEST_F(DatabaseApiTest, TextThatIsNotUTF8IsRefusedAtEveryEntryAndNothingIsSent) {
  const std::string session = "utf8-session";
  auto database = open(true, session);
  auto ref = database->reference().child("text");
  auto seen = watch(ref);
  // Waits for the connection as well, so that a refused call that did send something would have a
  // server to reach.
  ASSERT_TRUE(eventually([&] { return seen->size() == 1 && connected(database); }));
  // The two strings fail differently: 0xFF occurs nowhere in valid UTF-8, while 0xC3 is a proper
  // first byte whose second byte is missing.
  const std::string bad = std::string("bad") + char(0xFF);
  const std::string cut = "caf\xC3";  // a character cut short
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* exception;
    std::string reason;
  };
  const std::string notUTF8 = "Must be a string of valid UTF-8";
  // The exception name depends on the role of the text: values, priorities and keys inside data
  // give InvalidRudivozeData, paths give InvalidPathValidation, and the child key of a query bound
  // gives InvalidKeyValidation. The reason starts with the method the app called, even where
  // methods share a check.
  std::vector<Case> cases = {
      {"setValue", [&] { ref.setValue(bad); }, "InvalidRudivozeData",
       "(setValue:) String is not valid UTF-8 at path: ."},
      {"nested value",
       [&] {
         // The reason names the place by joining the keys with dots, here "a.b", followed by the
         // full stop of the sentence. At the top level the path is empty and only the full stop
         // remains.
         ref.setValue(os::Dictionary{{"a", os::Dictionary{{"b", cut}}}});
       },
       "InvalidRudivozeData", "(setValue:) String is not valid UTF-8 at path: a.b."},
      {"key in a value",
       [&] {
         ref.setValue(os::Dictionary{{bad, 1}});
       },
       "InvalidRudivozeData",
       "(setValue:) Invalid key in object at path: . Keys must be valid UTF-8"},
      {"child", [&] { ref.child(bad); }, "InvalidPathValidation", "(child:) " + notUTF8},
      {"child of the root", [&] { database->reference().child(cut); }, "InvalidPathValidation",
       "(child:) " + notUTF8},
      {"reference with path", [&] { database->referenceWithPath(bad); }, "InvalidPathValidation",
       "(referenceWithPath) " + notUTF8},
      {"priority", [&] { ref.setValueAndPriority(1, bad); }, "InvalidRudivozeData",
       "(setValue:andPriority:) Cannot store a string that is not valid UTF-8 as priority at "
       "path: ."},
      {"setPriority", [&] { ref.setPriority(bad); }, "InvalidRudivozeData",
       "(setPriority:) Cannot store a string that is not valid UTF-8 as priority."},
      {"update key",
       [&] {
         ref.updateChildValues(os::Dictionary{{"a/" + bad, 1}});
       },
       "InvalidRudivozeData",
       "(updateChildValues:) Invalid key in object. Keys must be valid UTF-8"},
      {"update value",
       [&] {
         // The path in the reason is counted from the updated child, so a bad string directly
         // under "a" is reported with an empty path.
         ref.updateChildValues(os::Dictionary{{"a", bad}});
       },
       "InvalidRudivozeData", "(updateChildValues:) String is not valid UTF-8 at path: ."},
      {"on-disconnect set", [&] { ref.onDisconnectSetValue(bad); }, "InvalidRudivozeData",
       "(onDisconnectSetValue:) String is not valid UTF-8 at path: ."},
      {"on-disconnect update",
       [&] {
         ref.onDisconnectUpdateChildValues(os::Dictionary{{bad, 1}});
       },
       "InvalidRudivozeData",
       "(onDisconnectUpdateChildValues:) Invalid key in object. Keys must be valid UTF-8"},
      {"query bound", [&] { ref.queryOrderedByChild("x").queryStartingAtValue(bad); },
       "InvalidRudivozeData",
       "(queryStartingAtValue:) Cannot store a string that is not valid UTF-8 as a query bound."},
      {"query bound key", [&] { ref.queryEndingAtValue(1, bad); }, "InvalidKeyValidation",
       "(queryEndingAtValue:childKey:) " + notUTF8},
      {"order by child", [&] { ref.queryOrderedByChild(bad); }, "InvalidPathValidation",
       "(queryOrderedByChild:) " + notUTF8},
      {"mutable data value", [&] { FIRMutableData(FEmptyNode::emptyNode()).setValue(bad); },
       "InvalidRudivozeData", "(setValue:) String is not valid UTF-8 at path: ."},
      {"mutable data child",
       [&] { FIRMutableData(FEmptyNode::emptyNode()).childDataByAppendingPath(bad); },
       "InvalidPathValidation", "(childDataByAppendingPath:) " + notUTF8},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const os::Exception& e) {
      EXPECT_EQ(e.name(), c.exception) << c.name;
      // The whole reason is compared, so a change of wording in the client has to be made here
      // too.
      EXPECT_EQ(e.reason(), c.reason) << c.name;
    }
  }
  // A good write after them all goes through; nothing before it changed the
  // local data, and no empty message ever reached the server.
  Completion done;
  ref.setValue("good", done.block());
  ASSERT_TRUE(eventually([&] { return done.isDone(); }));
  EXPECT_EQ(done.error, nullptr);
  // A local write shows at the listener without waiting for the server, so a refused call that had
  // touched the local data would leave a value between the empty start and "good".
  EXPECT_EQ(seen->copy(), (std::vector<os::Value>{os::Value(), os::Value("good")}));
  for (const auto& m : db.server->receivedMessages()) EXPECT_FALSE(m.empty());
  // The write requests, plain and on-disconnect, are added up and must come to one, the write of
  // "good". A refused call that still sent a request would make it two.
  EXPECT_EQ(db.server->requestCount("p") + db.server->requestCount("m") +
                db.server->requestCount("o") + db.server->requestCount("om"),
            1u);
  // Nothing waits in the disk cache to be sent at the next start.
  closeAll();
  // With the server gone, the value read after reopening can only come from the disk cache of the
  // same session. A refused write kept there would show on top of "good".
  db.server->stop();
  auto again = open(true, session);
  auto reopened = watch(again->reference().child("text"));
  ASSERT_TRUE(eventually([&] { return reopened->size() == 1; }));
  EXPECT_EQ(reopened->last(), os::Value("good"));
}

TEST_F(DatabaseApiTest, ServerTimeIsReadableFromAnyThreadWhileTheOffsetChanges) {
  auto database = open();
  auto repo = database->ensureRepo();
  std::atomic<bool> stop{false};
  // The reader spins on its own thread without going through the worker queue, while the loop
  // below changes the offset on that queue.
  std::thread reader([&] {
    while (!stop.load()) EXPECT_GT(repo->serverTime(), 0.0);
  });
  for (int i = 0; i < 200; ++i)
    FIRDatabaseQuery::sharedQueue()->sync([&] { repo->updateInfo("serverTimeOffset", i * 10); });
  // Has to come before the join, since the reader runs until it sees the flag.
  stop = true;
  reader.join();
  // The last offset set is 199 * 10 = 1990 milliseconds, which is 1.99 seconds here. The two
  // clocks are read one after the other, so the tolerance takes up the time between the reads.
  EXPECT_NEAR(repo->serverTime() - FSystemClock::clock()->currentTime(), 1.99, 0.5);
}

// Three parties meet here: a thread that writes and toggles the connection, the worker queue, and
// this thread, which disposes the repos. A deadlock shows as a test that never ends, not as a
// failed expectation.
TEST_F(DatabaseApiTest, DisposingReposWhileTheyAreUsedDoesNotDeadlock) {
  auto database = open();
  auto ref = database->reference().child("busy");
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  std::atomic<bool> stop{false};
  std::thread user([&] {
    for (int i = 0; !stop.load(); ++i) {
      ref.child(std::to_string(i % 10)).setValue(i);
      FIRDatabaseReference::goOffline();  // walks the registry on the worker queue
      FIRDatabaseReference::goOnline();
    }
  });
  // A worker block that waits for the registry while the disposal waits for
  // the worker queue.
  FIRDatabaseQuery::sharedQueue()->async([] { FRepoManager::interruptAll(); });
  // The stop flag is set only after this returns, so the user thread keeps calling in during the
  // disposal, and may write through its reference a little after it.
  FRepoManager::disposeRepos(database->config());
  stop = true;
  user.join();
  // Disposing from the worker queue itself runs in place.
  auto other = open();
  other->reference();
  // A disposal that queued its work here and waited for it would wait for the very block it runs
  // in.
  FIRDatabaseQuery::sharedQueue()->sync([&] { FRepoManager::disposeRepos(other->config()); });
  // Getting this far is the whole result.
  SUCCEED();
}

}  // namespace
