// FOutstandingPut: one write not yet acknowledged, kept with its request so
// that it can be sent again after a reconnect. A plain record.
#pragma once

#include <string>

#include "Rudivoze/Database/utilities/FTupleCallbackStatus.h"
#include "os/foundation/Value.h"

struct FOutstandingPut {
  bool sent = false;
  std::string action;  // "p" or "m"
  os::Value request;
  FStatusCallback onCompleteBlock;
};
