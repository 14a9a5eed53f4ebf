// FTupleCallbackStatus: a write acknowledgement that the protocol client
// holds back while listens are still unanswered; the callback runs with the
// status and reason once they are. A plain record.
#pragma once

#include <functional>
#include <optional>
#include <string>

// A request's completion: the server's status ("ok" for success) and its
// optional reason.
using FStatusCallback =
    std::function<void(const std::string& status, const std::optional<std::string>& errorReason)>;

struct FTupleCallbackStatus {
  FStatusCallback block;
  std::string status;
  std::optional<std::string> errorReason;
};
