// Plain HTTP requests (no websocket upgrade): GET "/NAME" answers the file
// NAME of the files folder; anything else is 404. The connection closes
// after the answer.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/database/DatabaseSession.h"

namespace services::dbserver {

namespace http = beast::http;

namespace {

// Only a plain name of the files folder itself: no separators, no leading
// dot (so neither "..", nor hidden files), no control characters.
bool servableFileName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 255) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

std::optional<std::string> readServedFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

const char* contentTypeFor(const std::string& name) {
  auto endsWith = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (endsWith(".png")) return "image/png";
  if (endsWith(".jpg") || endsWith(".jpeg")) return "image/jpeg";
  if (endsWith(".json")) return "application/json";
  if (endsWith(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

void Session::answerPlainRequest() {
  auto response = std::make_shared<http::response<http::string_body>>();
  response->version(request.version());
  response->keep_alive(false);
  std::string target(request.target());
  target = target.substr(0, target.find('?'));
  const std::string name = target.size() > 1 ? target.substr(1) : "";
  std::optional<std::string> bytes;
  if (request.method() == http::verb::get && servableFileName(name) &&
      !st->options.filesDirectory.empty())
    bytes = readServedFile(st->options.filesDirectory + "/" + name);
  if (bytes) {
    response->result(http::status::ok);
    response->set(http::field::content_type, contentTypeFor(name));
    response->body() = std::move(*bytes);
  } else {
    response->result(http::status::not_found);
    response->set(http::field::content_type, "text/plain");
    response->body() = "not found\n";
  }
  response->prepare_payload();
  auto self = shared_from_this();
  withWs([&](auto& ws) {
    http::async_write(ws.next_layer(), *response,
                      [self, response](beast::error_code, size_t) { self->ended_(false); });
  });
}

}  // namespace services::dbserver
