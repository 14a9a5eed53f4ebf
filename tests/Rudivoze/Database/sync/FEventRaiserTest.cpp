/*
 * Follows events from their registrations through FEventRaiser to the callback blocks.
 * Registrations turn changes into events, the raiser puts these on a dispatch queue, and the
 * blocks append to one list that shows what ran and in which order. Nothing reaches the list until
 * the main queue is drained.
 */
#include <gtest/gtest.h>

#include "Rudivoze/Database/sync/FEventRaiser.h"
#include "Rudivoze/Database/sync/FEventRegistration.h"
#include "SyncTestSupport.h"
#include "os/dispatch/Dispatch.h"

namespace {

using synctest::node;
using synctest::path;
using synctest::query;

TEST(FEventRaiserTest, BlocksRunOnTheCallbackQueueInEventOrder) {
  std::vector<std::string> calls;
  auto value = std::make_shared<FValueEventRegistration>(
      5,
      [&](const FEventSnapshot& s) { calls.push_back("value " + s.node()->val().description()); },
      [&](const os::ErrorPtr& e) { calls.push_back("cancel " + e->domain); });
  std::map<int64_t, FChildEventBlock> callbacks{
      {FIRDataEventTypeChildAdded,
       [&](const FEventSnapshot& s, const std::optional<std::string>& prev) {
         calls.push_back("added " + *s.key() + " after " + prev.value_or("-"));
       }}};
  auto child = std::make_shared<FChildEventRegistration>(6, callbacks, nullptr);
  // Matching by handle; the all-observers handle matches everything.
  EXPECT_TRUE(value->matches(*std::make_shared<FValueEventRegistration>(5, nullptr, nullptr)));
  EXPECT_FALSE(value->matches(*child));
  EXPECT_TRUE(value->matches(
      *std::make_shared<FValueEventRegistration>(kFAllObserversHandle, nullptr, nullptr)));
  // The callback map holds a block for added children alone, so the registration answers to no
  // removal.
  EXPECT_FALSE(child->responseTo(FIRDataEventTypeChildRemoved));

  auto q = query("/list");
  auto indexed = FIndexedNode::indexedNodeWithNode(node("7"));
  FChange added(FIRDataEventTypeChildAdded, indexed, std::string("k"));
  // The previous key travels inside the change and reaches the block as its second argument, "j".
  FEventPtr childEvent = child->createEventFrom(*added.changeWithPrevKey("j"), *q);
  EXPECT_EQ(childEvent->path()->toString(), "/list");
  FEventPtr valueEvent = value->createEventFrom(FChange(FIRDataEventTypeValue, indexed), *q);
  FEventPtr cancelEvent = value->createCancelEventFromError(os::makeError("test", 1), q->path());
  // This registration was made without a cancel block, so there is no cancel event to create.
  EXPECT_FALSE(child->createCancelEventFromError(os::makeError("test", 1), q->path()));

  FEventRaiser raiser(os::dispatch::Queue::main());
  raiser.raiseEvents({childEvent, valueEvent, cancelEvent});
  EXPECT_TRUE(calls.empty());  // only dispatched so far
  os::dispatch::drainMain();
  EXPECT_EQ(calls, (std::vector<std::string>{"added k after j", "value 7", "cancel test"}));
  // The keep-synced registration has no blocks to call, and asking it for an event raises.
  EXPECT_THROW(FKeepSyncedEventRegistration::instance()->createEventFrom(added, *q), os::Exception);
}

}  // namespace
