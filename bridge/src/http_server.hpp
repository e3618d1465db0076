#pragma once
// The HTTP/1.1 and WebSocket server of the service. It owns the wire: parsing with limits and
// timeouts, the checks every request passes before a handler runs (Host, Origin, content type), the
// headers every answer carries, and the event socket's clients. All of it runs on the one
// event-loop thread; nothing here needs a lock.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "http.hpp"
#include "json.hpp"

namespace zandrel::http {

struct ServerLimits {
  std::size_t header_bytes = 16 * 1024;
  std::size_t body_bytes = 1024 * 1024;
  std::size_t websocket_message_bytes = 64 * 1024;
  std::size_t websocket_queue_messages = 1000;  // a client this far behind is dropped
  int read_timeout_seconds = 30;                // also the idle time of a kept-alive connection
};

// The open event-socket connections (CLIENTS). Event-loop thread only.
class EventHub {
 public:
  EventHub();
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Queues the event for every open client as one JSON text message. A client whose send fails,
  // or that has fallen too far behind, is closed and dropped; nothing is reported.
  void broadcast(const Json& event);
  std::size_t client_count() const;
  void close_all();

  struct Impl;
  std::unique_ptr<Impl> impl;
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& loop, Router& router, EventHub& hub, ServerLimits limits = {});
  ~HttpServer();

  // Binds 127.0.0.1:`port` (0 picks a free port). Throws boost::system::system_error when the
  // address is taken.
  void listen(std::uint16_t port);
  std::uint16_t port() const;

  // Starts accepting on the loop.
  void start();
  // Stops accepting and closes the event-socket clients.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zandrel::http
