#pragma once
// Blocking HTTP and WebSocket clients for tests, speaking to a server on 127.0.0.1.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace zandrel::test {

struct HttpResult {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  Json json() const { return Json::parse(body); }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> body;
  // Sent as given; "Host" defaults to 127.0.0.1:port. An empty value leaves the header out.
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request on a new connection. Throws on connection failure.
HttpResult http_call(std::uint16_t port, const HttpCall& call);

inline HttpResult http_get(std::uint16_t port, const std::string& target) {
  return http_call(port, HttpCall{"GET", target, std::nullopt, {}});
}

inline HttpResult http_post_json(std::uint16_t port, const std::string& target, std::optional<std::string> body,
                                 std::string method = "POST") {
  return http_call(port, HttpCall{std::move(method), target, std::move(body), {{"Content-Type", "application/json"}}});
}

// Sends raw bytes and returns everything the server answers until it closes (or `wait` passes).
std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds wait);

class WsClient {
 public:
  // Opens /ws (or `target`) with the given extra handshake headers. On a refused handshake,
  // connected() is false and refused_status() holds the HTTP status.
  WsClient(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {},
           std::string target = "/ws");
  ~WsClient();
  bool connected() const;
  unsigned refused_status() const;
  // The next text message, or nullopt after `wait` or when the socket closed.
  std::optional<std::string> read(std::chrono::milliseconds wait = std::chrono::seconds(5));
  void send(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port();

}  // namespace zandrel::test
