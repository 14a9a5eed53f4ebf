// FListenQuery: a query as the protocol client needs it: its location, its
// parameters in wire form ("sp", "sn", "ep", "en", "l", "vf", "i"; empty for
// a default query that loads all data) and the definition of its index (for
// the missing-index warning). The repo builds it from the query it listens
// for. Two with the same path and parameters are the same listen.
#pragma once

#include <string>
#include <tuple>

#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/JSON.h"
#include "os/foundation/Value.h"

struct FListenQuery {
  FPathPtr path;
  os::Value wireParams;  // a dictionary
  std::string indexDefinition = ".priority";

  bool loadsAllData() const { return wireParams.size() == 0; }
  // Path and parameters in one text: the identity of the listen.
  std::string identity() const {
    return path->toString() + "\n" +
           (wireParams.isDictionary() ? os::JSON::write(wireParams) : std::string("{}"));
  }
  friend bool operator<(const FListenQuery& a, const FListenQuery& b) {
    return a.identity() < b.identity();
  }
  friend bool operator==(const FListenQuery& a, const FListenQuery& b) {
    return a.identity() == b.identity();
  }
};
