// The sync tree against a plain model: random user writes, acks, reverts
// and server data in random interleavings, with listeners that come and go.
// After every step each listener's data, rebuilt only from the events it
// received, must equal what the model says its query shows.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "SyncTestSupport.h"

using namespace synctest;

namespace {

// Time stands still here; the random values hold no timestamp placeholders, so the clock does not
// affect the outcome.
class ZeroClock : public FClock {
 public:
  double currentTime() const override { return 0; }
};

// One query observed in two ways. Value events replace valueState as a whole, while child events
// edit children key by key, and both must end at the same data.
struct Listener {
  FQuerySpecPtr query;
  FEventRegistrationPtr value;
  FEventRegistrationPtr child;
  bool active = false;
  FNodePtr valueState;                       // from value events
  std::map<std::string, FNodePtr> children;  // from child events
};

// A user write that the server has not yet answered. Either overwrite or merge is set and the
// other is null; Model::apply tells the two kinds apart by that.
struct PendingWrite {
  int64_t id;
  FPathPtr path;
  FNodePtr overwrite;
  FCompoundWritePtr merge;
};

// The reference the tree is compared with: the server's data and a list of pending writes in the
// order they were made. It keeps no caches or views, and what a user sees is computed anew from
// these two on request.
class Model {
 public:
  explicit Model(uint32_t seed) : rng_(seed) {}

  // Just three keys, so random paths often meet, overlap or contain one another.
  std::string key() { return std::string(1, "abc"[pick(3)]); }
  FPathPtr randomPath(size_t minDepth) {
    std::string p;
    // The depth runs from minDepth to 3: minDepth 1 gives 1 + pick(3), which is 1, 2 or 3. Depth 0
    // stands for the root.
    const size_t depth = minDepth + pick(3 - minDepth + 1);
    for (size_t i = 0; i < depth; ++i) p += "/" + key();
    return path(p.empty() ? "/" : p);
  }
  // Every draw is a statement of its own: the operands of one expression
  // come in an order each compiler picks, and a seed must draw the same run
  // in every build.
  FNodePtr randomValue() {
    switch (pick(4)) {
      case 0:
        return FEmptyNode::emptyNode();
      case 1:
        return node(std::to_string(pick(5)));
      case 2: {
        const std::string n = std::to_string(pick(5));
        const std::string k = key();
        return node("{\"" + k + "\":" + n + "}");
      }
      default: {
        const std::string n2 = std::to_string(pick(5));
        const std::string k3 = key();
        const std::string n1 = std::to_string(pick(5));
        const std::string k2 = key();
        const std::string k1 = key();
        return node("{\"" + k1 + "\":{\"" + k2 + "\":" + n1 + "},\"" + k3 + "\":" + n2 + "}");
      }
    }
  }
  FCompoundWritePtr randomMerge() {
    auto merge = FCompoundWrite::emptyWrite();
    const size_t n = 1 + pick(2);
    for (size_t i = 0; i < n; ++i) {
      // A minimum depth of 1 keeps a merge from writing at its own root. The second write may fall
      // on or below the first and is then combined with it.
      FPathPtr at = randomPath(1);
      FNodePtr value = randomValue();
      merge = merge->addWrite(value, *at);
    }
    return merge;
  }
  // Both ends of the distribution are inclusive, hence n - 1. n must be at least 1, since 0 would
  // wrap around to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  FNodePtr visible() const {
    FNodePtr v = server;
    // Later writes go over earlier ones, so the list has to stay in the order of creation.
    for (const PendingWrite& w : pending) v = apply(v, w);
    return v;
  }
  static FNodePtr apply(const FNodePtr& base, const PendingWrite& w) {
    if (w.overwrite) return base->updateChild(*w.path, w.overwrite);
    // A merge is applied to the subtree at its path and the result is put back there; a null
    // result leaves the base as it is.
    return w.merge->applyToNode(base->getChild(*w.path)) == nullptr
               ? base
               : base->updateChild(*w.path, w.merge->applyToNode(base->getChild(*w.path)));
  }

  FNodePtr server = FEmptyNode::emptyNode();
  std::vector<PendingWrite> pending;
  std::mt19937 rng_;
};

// Works out what a query should show by walking the children in the query's order and keeping the
// first ones up to the limit. A query without limits sees the subtree unchanged, and a limited one
// sees nothing in a leaf, which has no children to choose from.
FNodePtr expectedFor(const FQuerySpec& query, const FNodePtr& visible) {
  FNodePtr at = visible->getChild(*query.path());
  if (query.loadsAllData()) return at;
  if (at->isLeafNode()) return FEmptyNode::emptyNode();
  const FQueryParams& params = *query.params();
  auto indexed = FIndexedNode::indexedNodeWithNode(at, params.index());
  FNodePtr result = FEmptyNode::emptyNode();
  int64_t count = 0;
  // A query that looks from the right is walked backwards: limitToLast(2) over a, b, c visits c
  // and b, then stops at a.
  indexed->enumerateChildrenReverse(!params.isViewFromLeft(),
                                    [&](const std::string& key, const FNodePtr& child, bool* stop) {
                                      if (count++ < params.limit()) {
                                        result = result->updateImmediateChild(key, child);
                                      } else {
                                        *stop = true;
                                      }
                                    });
  return result;
}

// The events of one operation, per registration, come as child_removed,
// child_added, child_moved, child_changed, then value.
int rank(int64_t type) {
  switch (type) {
    case FIRDataEventTypeChildRemoved:
      return 0;
    case FIRDataEventTypeChildAdded:
      return 1;
    case FIRDataEventTypeChildMoved:
      return 2;
    case FIRDataEventTypeChildChanged:
      return 3;
    default:
      return 4;
  }
}

// Plays the events of one operation into the listeners' states and checks their order on the way.
// The ranks are kept for a single call, so the events of two operations must come in two calls.
void deliver(const std::vector<FEventPtr>& events, std::vector<Listener>& listeners) {
  std::map<const FEventRegistration*, int> lastRank;
  for (const FEventPtr& event : events) {
    {
      const auto& data = static_cast<const FDataEvent&>(*event);
      // A registration seen for the first time starts at 0, the lowest rank, so its first event
      // may be of any type.
      int& last = lastRank[data.eventRegistration().get()];
      ASSERT_GE(rank(data.eventType()), last) << "event order";
      // The check above lets equal ranks pass, because several children may be added in one
      // operation; a second value event needs its own test.
      ASSERT_FALSE(last == 4 && rank(data.eventType()) == 4) << "two value events";
      last = rank(data.eventType());
    }
    ASSERT_FALSE(event->isCancelEvent());
    const auto& data = static_cast<const FDataEvent&>(*event);
    for (Listener& l : listeners) {
      // A registration object belongs to one listener and one kind of event, so its pointer tells
      // which state to change.
      if (data.eventRegistration() == l.value) {
        ASSERT_EQ(data.eventType(), FIRDataEventTypeValue);
        l.valueState = data.snapshot().node();
      } else if (data.eventRegistration() == l.child) {
        const std::string key = *data.snapshot().key();
        switch (data.eventType()) {
          case FIRDataEventTypeChildAdded:
            ASSERT_EQ(l.children.count(key), 0u) << "added twice: " << key;
            l.children[key] = data.snapshot().node();
            break;
          case FIRDataEventTypeChildRemoved:
            ASSERT_EQ(l.children.erase(key), 1u) << "removed unknown: " << key;
            break;
          case FIRDataEventTypeChildChanged:
            ASSERT_EQ(l.children.count(key), 1u) << "changed unknown: " << key;
            l.children[key] = data.snapshot().node();
            break;
          // A move changes the order of the children alone, which this map does not record.
          default:
            break;
        }
      }
    }
  }
}

void checkListeners(const std::vector<Listener>& listeners, const FNodePtr& visible,
                    const std::string& step) {
  for (const Listener& l : listeners) {
    // A stopped listener receives no more events, so its last state is out of date and says
    // nothing.
    if (!l.active) continue;
    FNodePtr expected = expectedFor(*l.query, visible);
    ASSERT_TRUE(l.valueState) << step << " no value for " << l.query->description();
    EXPECT_TRUE(l.valueState->isEqual(*expected))
        << step << " " << l.query->description() << " value " << l.valueState->description()
        << " expected " << expected->description();
    FNodePtr fromChildren = FEmptyNode::emptyNode();
    for (const auto& [key, child] : l.children) {
      fromChildren = fromChildren->updateImmediateChild(key, child);
    }
    // Child events carry neither a leaf value nor the parent's priority. A leaf is therefore
    // expected as no children, and the priority is taken off before the comparison.
    FNodePtr expectedChildren = expected->isLeafNode()
                                    ? FEmptyNode::emptyNode()
                                    : expected->updatePriority(FEmptyNode::emptyNode());
    EXPECT_TRUE(fromChildren->isEqual(*expectedChildren))
        << step << " " << l.query->description() << " children " << fromChildren->description()
        << " expected " << expectedChildren->description();
  }
}

// Runs one seeded sequence of up to 400 steps. Each step changes the model and the tree in the
// same way, delivers the resulting events, and then compares the active listeners with the model.
void runModel(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Model model(seed);
  auto log = std::make_shared<ListenLog>();
  auto tree = std::make_shared<FSyncTree>(recordingProvider(log));
  ZeroClock clock;
  std::vector<Listener> listeners;
  auto addListener = [&](FQuerySpecPtr q) {
    Listener l;
    l.query = std::move(q);
    // Two handles per listener, none shared: the first gets 1 and 2, the second 3 and 4.
    l.value = valueRegistration(listeners.size() * 2 + 1);
    l.child = childRegistration(listeners.size() * 2 + 2);
    listeners.push_back(std::move(l));
  };
  // The root listener stays: the server data below is then always known.
  addListener(query("/"));
  addListener(query("/a"));
  addListener(query("/b/c"));
  addListener(query("/", FQueryParams::defaultInstance()->limitToFirst(2)));
  addListener(
      query("/a", FQueryParams::defaultInstance()->orderBy(FKeyIndex::keyIndex())->limitToLast(2)));
  addListener(query(
      "/", FQueryParams::defaultInstance()->orderBy(FValueIndex::valueIndex())->limitToFirst(1)));

  std::vector<FEventPtr> events;
  auto listen = [&](Listener& l) {
    l.active = true;
    // A new registration reports its data from the start, so the old state must go first; a
    // leftover child would fail as added twice.
    l.valueState = nullptr;
    l.children.clear();
    deliver(tree->addEventRegistration(l.value, l.query), listeners);
    deliver(tree->addEventRegistration(l.child, l.query), listeners);
  };
  listen(listeners[0]);
  // Gives the tree complete server data at the root, empty like the model's, before the first
  // random step.
  deliver(tree->applyServerOverwriteAtPath(path("/"), FEmptyNode::emptyNode()), listeners);
  int64_t nextId = 1;
  for (int step = 0; step < 400 && !::testing::Test::HasFailure(); ++step) {
    std::string what;
    std::vector<FEventPtr> out;
    // Of nine equal chances, two are a user set, one each an update, an ack, a revert, a server
    // set and a server update, and two (7 and 8) start or stop a listener.
    switch (model.pick(9)) {
      case 0:
      case 1: {
        PendingWrite w{nextId++, model.randomPath(0), model.randomValue(), nullptr};
        what = "set " + w.path->toString() + " " + w.overwrite->description();
        out = tree->applyUserOverwriteAtPath(w.path, w.overwrite, w.id, true);
        model.pending.push_back(w);
        break;
      }
      case 2: {
        PendingWrite w{nextId++, model.randomPath(0), nullptr, model.randomMerge()};
        what = "update " + w.path->toString() + " " + w.merge->description();
        out = tree->applyUserMergeAtPath(w.path, w.merge, w.id);
        model.pending.push_back(w);
        break;
      }
      case 3: {
        if (model.pending.empty()) continue;
        // The oldest write is acknowledged first, so the server takes the writes in the order the
        // user made them.
        PendingWrite w = model.pending.front();
        what = "ack " + std::to_string(w.id);
        // The server takes the write and sends its data, then the ack.
        model.server = Model::apply(model.server, w);
        model.pending.erase(model.pending.begin());
        // Server data and ack are two operations, so the first is delivered here and starts its
        // own check of the event order.
        deliver(tree->applyServerOverwriteAtPath(w.path, model.server->getChild(*w.path)),
                listeners);
        out = tree->ackUserWriteWithWriteId(w.id, false, true, clock);
        break;
      }
      case 4: {
        if (model.pending.empty()) continue;
        // Any pending write may be reverted (a transaction that aborts, a
        // purge), so the visible data is rebuilt from the others.
        PendingWrite w = model.pending[model.pick(model.pending.size())];
        what = "revert " + std::to_string(w.id);
        model.pending.erase(std::find_if(model.pending.begin(), model.pending.end(),
                                         [&](const PendingWrite& p) { return p.id == w.id; }));
        // Here the third-last argument is true, which takes the write back instead of confirming
        // it; the server's data stays as it was.
        out = tree->ackUserWriteWithWriteId(w.id, true, true, clock);
        break;
      }
      case 5: {
        FPathPtr p = model.randomPath(0);
        FNodePtr v = model.randomValue();
        what = "server set " + p->toString() + " " + v->description();
        model.server = model.server->updateChild(*p, v);
        out = tree->applyServerOverwriteAtPath(p, v);
        break;
      }
      case 6: {
        FPathPtr p = model.randomPath(0);
        FCompoundWritePtr m = model.randomMerge();
        what = "server update " + p->toString() + " " + m->description();
        // The merge is worked out on the model's subtree and put back, while the tree is handed
        // the merge itself.
        model.server = model.server->updateChild(*p, m->applyToNode(model.server->getChild(*p)));
        out = tree->applyServerMergeAtPath(p, m);
        break;
      }
      default: {
        // Index 0 is left out because the root listener must stay: with six listeners this gives 1
        // to 5.
        Listener& l = listeners[1 + model.pick(listeners.size() - 1)];
        if (l.active) {
          what = "unlisten " + l.query->description();
          tree->removeEventRegistration(l.value, l.query, nullptr);
          tree->removeEventRegistration(l.child, l.query, nullptr);
          l.active = false;
        } else {
          what = "listen " + l.query->description();
          // listen delivers the first events itself, so out stays empty for this step.
          listen(l);
        }
        break;
      }
    }
    // Setting MODEL_TRACE prints the steps, which helps to follow a failing seed.
    if (getenv("MODEL_TRACE")) fprintf(stderr, "%d %s\n", step, what.c_str());
    // A failed ASSERT in these helpers returns from the helper alone; the loop condition then ends
    // the run.
    deliver(out, listeners);
    checkListeners(listeners, model.visible(), "step " + std::to_string(step) + " " + what);
  }
}

TEST(FSyncTreeModelTest, RandomInterleavingsMatchThePlainModel) {
  // The seeds are fixed, so a failure can be repeated, and the run stops at the first seed that
  // fails.
  for (uint32_t seed = 1; seed <= 12 && !::testing::Test::HasFailure(); ++seed) {
    runModel(seed);
  }
}

}  // namespace
