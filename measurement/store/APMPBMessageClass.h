// APMPBMessageClass<T>(): the element class handed to NanoGetRepeated and
// NanoGetMessage for message fields of measurement messages, so elements come
// back as objects of their own message class (T::initWithMessageInfo).
#pragma once

#include <memory>
#include <vector>

#include "platform/nano/NanoRuntime.h"

template <class T>
NanoMessageFactory APMPBMessageClass() {
  return [](const NanoMessageInfo* info) -> std::shared_ptr<NANOMessageBase> {
    return T::initWithMessageInfo(info);
  };
}

// The elements of a repeated message field as objects of T; empty when the
// field is not a repeated field of T.
template <class T>
std::vector<std::shared_ptr<T>> APMPBRepeatedMessages(const NANOMessageBase* message,
                                                      int32_t index) {
  std::vector<std::shared_ptr<T>> out;
  auto elements = NanoGetRepeated(message, index, APMPBMessageClass<T>());
  if (!elements) return out;
  out.reserve(elements->size());
  for (auto& element : *elements) {
    if (auto typed = std::dynamic_pointer_cast<T>(element.message)) out.push_back(std::move(typed));
  }
  return out;
}
