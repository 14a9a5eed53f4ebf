// APMPBMessage<T>: the base of every measurement message class T: an object
// over one owned NanoMessageInfo of T's schema (see NanoMessage.h), with T's
// two ways of being made from outside data.
//  - T::initWithMessageInfo(info): a deep copy of `info`, an empty message
//    for nullptr, null for another message's info.
//  - T::initWithBuffer(bytes): the decoded message, or null (with one
//    "<ERROR> " line on standard output) when the bytes do not decode.
#pragma once

#include <memory>

#include "os/foundation/Value.h"
#include "platform/nano/NanoMessage.h"

template <class T>
class APMPBMessage : public NanoMessage {
 public:
  static std::shared_ptr<T> initWithMessageInfo(const NanoMessageInfo* info = nullptr) {
    return NanoMessageWithInfo<T>(info);
  }
  static std::shared_ptr<T> initWithBuffer(const os::Data& buffer) {
    return NanoMessageWithBuffer<T>(buffer);
  }

 protected:
  explicit APMPBMessage(const NanoSchema& schema) : NanoMessage(schema) {}
};
