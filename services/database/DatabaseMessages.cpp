/*
 * Builds outgoing messages as JSON text and, separately, a finished websocket frame as bytes. The
 * functions keep no state; dataMessage() is envelope() with type "d", while dataPushMessage()
 * joins its text by hand.
 */
#include "services/database/DatabaseMessages.h"

#include "os/foundation/JSON.h"

namespace services::dbserver {

std::string textFrame(const std::string& payload) {
  std::string out;
  const size_t n = payload.size();
  out.push_back(char(0x81));
  // The length takes one of three forms: 125 fits in one byte, 126 becomes 126, 0, 126, and 65536
  // needs marker 127 with eight bytes, highest first.
  if (n <= 125) {
    out.push_back(char(n));
  } else if (n <= 65535) {
    out.push_back(char(126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(127));
    for (int i = 0; i < 8; ++i) out.push_back(char(uint64_t(n) >> (56 - 8 * i)));
  }
  out += payload;
  return out;
}

std::string envelope(const char* type, os::Value payload) {
  return os::JSON::write(os::Dictionary{{"t", type}, {"d", std::move(payload)}});
}

std::string dataMessage(os::Value message) {
  return envelope("d", std::move(message));
}

std::string dataPushMessage(const std::string& path, const os::Value& data,
                            std::optional<int64_t> tag) {
  os::JSONWriteOptions fragments;
  fragments.fragmentsAllowed = true;
  os::ErrorPtr error;
  std::string body = os::JSON::write(data, fragments, &error);
  // Data that cannot be written as JSON yields an empty string, not a partial message.
  if (error) return {};
  std::string text = "{\"d\":{\"a\":\"d\",\"b\":{\"d\":";
  text.reserve(body.size() + path.size() + 64);
  text += body;
  // Frees the serialized copy early, before the rest is appended.
  body = std::string();
  text += ",\"p\":";
  os::JSON::appendQuoted(text, path);
  if (tag) text += ",\"t\":" + std::to_string(*tag);
  text += "}},\"t\":\"d\"}";
  return text;
}

}  // namespace services::dbserver
