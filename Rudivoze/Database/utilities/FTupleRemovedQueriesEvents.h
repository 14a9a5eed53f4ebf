// FTupleRemovedQueriesEvents: what removing an event registration from a
// sync point gives back: the queries that no longer have a view and the
// cancel events to raise. A plain record.
#pragma once

#include <memory>
#include <vector>

class FQuerySpec;
class FEvent;

struct FTupleRemovedQueriesEvents {
  std::vector<std::shared_ptr<const FQuerySpec>> removedQueries;
  std::vector<std::shared_ptr<const FEvent>> cancelEvents;
};
