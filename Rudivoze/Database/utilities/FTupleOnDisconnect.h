// FTupleOnDisconnect: an on-disconnect request made while writes could not
// be sent ("o" put, "om" merge, "oc" cancel with null data); the protocol
// client sends them in order once it can. A plain record.
#pragma once

#include <string>

#include "Rudivoze/Database/utilities/FTupleCallbackStatus.h"
#include "os/foundation/Value.h"

struct FTupleOnDisconnect {
  std::string pathString;
  std::string action;
  os::Value data;
  FStatusCallback onComplete;
};
