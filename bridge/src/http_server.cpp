/*
 * Serves HTTP/1.1 and the event WebSocket on the one io_context. accept_loop spawns a session
 * coroutine for each connection. A session reads each request under header and body limits and a
 * read timeout. precheck then refuses a bad Host, a cross-site change of state or a non-JSON body,
 * and dispatch decodes the path and hands the request to the Router's handler; to_wire stamps
 * every answer. An upgrade to /ws leaves the HTTP loop for run_event_socket, which registers a
 * Client with the EventHub. There, broadcast queues text per client and write_queue keeps one
 * write in flight, dropping a client that falls behind or fails a write.
 */
#include "http_server.hpp"

#include <deque>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include "db.hpp"

namespace zandrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using WireRequest = bhttp::request<bhttp::string_body>;
using WireResponse = bhttp::response<bhttp::string_body>;

// WebSocket connections are allowed to either loopback name on any port, so the page can open /ws
// on whichever port listen bound.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self' ws://127.0.0.1:* ws://localhost:*";

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which the C library does not accept.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The five headers of every answer; they replace whatever a handler set.
template <class Fields>
void set_standard_headers(Fields& fields, std::string_view path) {
  // API answers may not be stored at all; any other path may be cached but must be revalidated
  // before reuse.
  fields.set(bhttp::field::cache_control, path.starts_with("/api/") ? "no-store" : "no-cache");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("X-Frame-Options", "DENY");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set("Content-Security-Policy", kContentSecurityPolicy);
}

// "/api/devices?x=1" gives "/api/devices"; without a '?', find returns npos and substr keeps the
// whole target.
std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The host part of a Host header: "127.0.0.1:8765" -> "127.0.0.1". A bracketed IPv6 literal keeps
// its brackets, so it never equals one of the accepted names.
std::string host_part(std::string_view host) {
  // An unclosed bracket keeps the whole header text. Bracketed hosts are not lowercased.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  }
  // "LocalHost:8765" gives "localhost"; a header without ':' is kept whole, only lowercased.
  return lower(host.substr(0, host.find(':')));
}

bool host_allowed(std::string_view host_header) {
  auto host = host_part(host_header);
  // An empty Host value gives "" and is refused like any other name.
  return host == "127.0.0.1" || host == "localhost";
}

bool state_changing(std::string_view method) {
  // Every other method, including unknown ones, counts as changing state.
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// A loopback service without login is reachable by any page the user's browser opens. A browser
// names the page's origin on cross-site requests; only the console's own origin may change state
// or open the event socket.
bool origin_allowed(const WireRequest& req, std::uint16_t port) {
  // A browser's "cross-site" mark refuses the request even if its Origin would match.
  if (auto site = req.find("Sec-Fetch-Site"); site != req.end() && lower(site->value()) == "cross-site") {
    return false;
  }
  auto origin = req.find(bhttp::field::origin);
  // Requests that name no origin, as most non-browser clients send, pass this check.
  if (origin == req.end()) return true;
  auto value = lower(origin->value());
  return value == "http://127.0.0.1:" + std::to_string(port) || value == "http://localhost:" + std::to_string(port);
}

bool is_json_media_type(std::string_view content_type) {
  // Parameters after ';' are ignored and surrounding spaces trimmed: "Application/JSON ;
  // charset=utf-8" gives "application/json". Tabs are not trimmed.
  auto media = lower(content_type.substr(0, content_type.find(';')));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  while (!media.empty() && media.front() == ' ') media.erase(media.begin());
  return media == "application/json";
}

// Order matters: the handler's headers may override Content-Type, and the standard headers go last
// so they win. prepare_payload sets Content-Length from the body.
WireResponse to_wire(const Response& res, unsigned version, bool keep_alive, std::string_view path) {
  WireResponse out{static_cast<bhttp::status>(res.status), version};
  out.set(bhttp::field::content_type, res.content_type);
  for (const auto& [name, value] : res.headers) out.set(name, value);
  set_standard_headers(out, path);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// Plain text rather than Response::error, used for the Host refusal.
Response plain(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Event socket clients

struct Client {
  explicit Client(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  // Messages stay in the deque until their write completes, so the buffer passed to async_write
  // remains valid.
  std::deque<std::string> queue;  // messages waiting; the front one is being written
  // True while a write_queue coroutine is running for this client; send spawns a new one only when
  // it is false.
  bool writing = false;
  // Once set, send ignores the client and write_queue stops.
  bool closed = false;
};

struct EventHub::Impl {
  std::set<std::shared_ptr<Client>> clients;
  std::size_t max_queue = 1000;

  // The client leaves the set first, so it receives no further broadcasts. The flag makes a second
  // drop only erase. Closing the socket also ends the pending read in run_event_socket. Close
  // errors are ignored.
  void drop(const std::shared_ptr<Client>& client) {
    clients.erase(client);
    if (client->closed) return;
    client->closed = true;
    error_code ec;
    beast::get_lowest_layer(client->ws).socket().close(ec);
  }

  // Only one write is in flight per socket: the writer drains the queue and stops when it is empty.
  void send(const std::shared_ptr<Client>& client, std::string text) {
    if (client->closed) return;
    // With max_queue 1000, a client already holding 1000 unwritten messages is dropped when the
    // next one arrives instead of queuing it.
    if (client->queue.size() >= max_queue) {
      drop(client);
      return;
    }
    client->queue.push_back(std::move(text));
    if (client->writing) return;
    client->writing = true;
    // The coroutine holds its own shared_ptr, so the Client outlives its removal from the set
    // until the write finishes.
    asio::co_spawn(client->ws.get_executor(), write_queue(client), asio::detached);
  }

  asio::awaitable<void> write_queue(std::shared_ptr<Client> client) {
    while (!client->queue.empty() && !client->closed) {
      error_code ec;
      client->ws.text(true);
      // Only the front element is written; it is popped after success, so a failure leaves it and
      // the rest unsent.
      co_await client->ws.async_write(asio::buffer(client->queue.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        drop(client);
        break;
      }
      client->queue.pop_front();
    }
    // Reset on both exits, so a later send may start a new writer.
    client->writing = false;
  }
};

// Defined here, where Impl is complete, as std::unique_ptr requires for its destructor.
EventHub::EventHub() : impl(std::make_unique<Impl>()) {}
EventHub::~EventHub() = default;

void EventHub::broadcast(const Json& event) {
  const std::string text = dump_json(event);
  // A snapshot, because a failing client removes itself from the set.
  auto snapshot = impl->clients;
  // The text is serialized once; each client gets its own copy in its queue.
  for (const auto& client : snapshot) impl->send(client, text);
}

// Counts clients from a completed handshake until they are dropped or their read loop ends.
std::size_t EventHub::client_count() const { return impl->clients.size(); }

void EventHub::close_all() {
  // Copied because drop erases from the set being walked.
  auto snapshot = impl->clients;
  for (const auto& client : snapshot) impl->drop(client);
}

// ---------------------------------------------------------------------------------------------
// Server

struct HttpServer::Impl {
  asio::io_context& loop;
  Router& router;
  EventHub& hub;
  ServerLimits limits;
  tcp::acceptor acceptor;
  // Zero until listen reads back the bound port; origin_allowed compares against this value.
  std::uint16_t port = 0;

  Impl(asio::io_context& l, Router& r, EventHub& h, ServerLimits lim)
      : loop(l), router(r), hub(h), limits(lim), acceptor(l) {
    // The hub is shared by reference, so this overwrites whatever limit it had before.
    hub.impl->max_queue = limits.websocket_queue_messages;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // stop closes the acceptor, which aborts the pending accept and ends the loop here.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;  // e.g. too many open files: keep serving the others
      }
      // Each session runs detached and owns its socket; nothing tracks it afterwards.
      asio::co_spawn(loop, session(std::move(socket)), asio::detached);
    }
  }

  // Checks that run before any handler; an answer here ends the request.
  std::optional<Response> precheck(const WireRequest& req) const {
    auto host = req.find(bhttp::field::host);
    // Order of checks: Host (400), then Origin (403), then content type (415); the first failure
    // is the answer.
    if (host == req.end() || !host_allowed(host->value())) return plain(400, "Invalid host header");
    const std::string method(req.method_string());
    const bool upgrade = websocket::is_upgrade(req);
    // A WebSocket upgrade is a GET, yet it is held to the origin rule like a state change.
    if ((upgrade || state_changing(method)) && !origin_allowed(req, port)) {
      return Response::error(403, "Cross-site requests are not accepted by the bridge");
    }
    // Empty bodies pass whatever their type; bodies on GET, HEAD and OPTIONS are not checked.
    if (!req.body().empty() && state_changing(method)) {
      auto type = req.find(bhttp::field::content_type);
      if (type == req.end() || !is_json_media_type(type->value())) {
        return Response::error(415, "Request bodies must be JSON (Content-Type: application/json)");
      }
    }
    return std::nullopt;
  }

  asio::awaitable<Response> dispatch(const WireRequest& wire) {
    Request req;
    req.method = std::string(wire.method_string());
    std::string_view target = wire.target();
    auto path = percent_decode(target_path(target));
    // The check runs after decoding: "/a%00b" becomes a path containing a NUL and is refused, as
    // is a target that fails to decode.
    if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
      co_return Response::error(400, "Malformed request path");
    }
    req.path = std::move(*path);
    // The query is parsed from the raw target, not from the decoded path.
    if (auto q = target.find('?'); q != std::string_view::npos) req.query = parse_query(target.substr(q + 1));
    if (!wire.body().empty()) req.body = wire.body();

    const Handler* handler = nullptr;
    std::string allowed;
    // find fills handler on a match and allowed on a wrong method.
    switch (router.find(req, handler, allowed)) {
      case Router::Match::not_found: co_return Response::error(404, "Not Found");
      case Router::Match::wrong_method: {
        auto res = Response::error(405, "Method Not Allowed");
        res.headers.emplace_back("Allow", allowed);
        co_return res;
      }
      case Router::Match::found: break;
    }
    try {
      // The handler is awaited inside try so its exceptions turn into answers. HttpError keeps its
      // status and detail; any other exception is logged and answered with a generic 500 that does
      // not show its message.
      co_return co_await (*handler)(req);
    } catch (const HttpError& e) {
      co_return Response::error(e.status, e.detail);
    } catch (const std::exception& e) {
      spdlog::error("{} {} failed: {}", req.method, req.path, e.what());
    }
    co_return Response::error(500, "Internal Server Error");
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across iterations, so bytes read beyond one request stay for the next.
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser per request, each with the configured limits.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
      parser.body_limit(limits.body_bytes);
      // The timer covers the whole read, including the idle wait on a kept-alive connection.
      stream.expires_after(std::chrono::seconds(limits.read_timeout_seconds));
      error_code ec;
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Closed connections, timeouts and aborts end the session without an answer.
        if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
          co_return;
        }
        // Malformed or oversized request: answer once and close.
        Response res = ec == bhttp::error::body_limit     ? Response::error(413, "Request body too large")
                       : ec == bhttp::error::header_limit ? Response::error(431, "Request headers too large")
                                                          : Response::error(400, "Malformed request");
        // If the head never parsed, the target is empty and the path is "", which gets the non-API
        // Cache-Control.
        std::string path(target_path(parser.get().target()));
        // Always answered as HTTP/1.1 with the connection closing.
        auto out = to_wire(res, 11, false, path);
        co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
        // Shutdown errors are ignored; the error left from the write is overwritten here.
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      WireRequest req = parser.release();
      const std::string path(target_path(req.target()));

      std::optional<Response> refused = precheck(req);
      // Upgrades are considered only after precheck passes; an upgrade to any other path becomes a
      // 404.
      if (!refused && websocket::is_upgrade(req)) {
        if (path == "/ws") {
          // The stream is moved away, so this session ends when the event socket ends.
          co_await run_event_socket(std::move(stream), std::move(req));
          co_return;
        }
        refused = Response::error(404, "Not Found");
      }
      // (Kept apart from a conditional expression: GCC 12 miscompiles co_await inside ?:.)
      Response res;
      if (refused) {
        res = std::move(*refused);
      } else {
        res = co_await dispatch(req);
      }
      // Any refusal closes the connection after its answer, even when the client asked to keep it
      // open.
      const bool keep_alive = req.keep_alive() && !refused;
      auto out = to_wire(res, req.version(), keep_alive, path);
      // The same timeout bounds the write of the answer.
      stream.expires_after(std::chrono::seconds(limits.read_timeout_seconds));
      co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) {
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
    }
  }

  asio::awaitable<void> run_event_socket(beast::tcp_stream stream, WireRequest req) {
    // The tcp_stream timer is switched off; the WebSocket stream's own timeout option applies from
    // here on.
    stream.expires_never();
    // The socket is taken out of the tcp_stream into the Client, which the hub and writers share.
    auto client = std::make_shared<Client>(stream.release_socket());
    client->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    client->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { set_standard_headers(res, "/ws"); }));
    // A larger incoming message fails the read, which ends the loop below.
    client->ws.read_message_max(limits.websocket_message_bytes);
    error_code ec;
    co_await client->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    // A failed handshake returns before registration, so the hub never sees this client.
    if (ec) co_return;

    hub.impl->clients.insert(client);
    // Queued right after registration, so it is this client's first message.
    hub.impl->send(client, dump_json(Json{{"type", "bridge.connected"}, {"timestamp", utc_now()}}));
    beast::flat_buffer buffer;
    // The console's messages ("ready") carry nothing; reading only tells when the client leaves.
    while (!client->closed) {
      co_await client->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Received data is discarded; only the read's failure matters.
      buffer.consume(buffer.size());
    }
    // The read loop also ends when drop closed the socket after a failed or backed-up write.
    hub.impl->clients.erase(client);
    client->closed = true;
  }
};

// The Impl constructor also sets the hub's queue limit.
HttpServer::HttpServer(asio::io_context& loop, Router& router, EventHub& hub, ServerLimits limits)
    : impl_(std::make_unique<Impl>(loop, router, hub, limits)) {}

// Defined here, where Impl is complete, as std::unique_ptr requires.
HttpServer::~HttpServer() = default;

void HttpServer::listen(std::uint16_t port) {
  // Only the IPv4 loopback address is bound.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  // Lets the port be bound again while old connections on it are still closing.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // Read back so that port 0 yields the port the system chose; this must happen before requests
  // arrive, or origin checks compare against 0.
  impl_->port = impl_->acceptor.local_endpoint().port();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

// Spawns only; nothing is accepted until the loop runs.
void HttpServer::start() { asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached); }

void HttpServer::stop() {
  error_code ec;
  // Aborts the pending accept; HTTP sessions already running continue until they end.
  impl_->acceptor.close(ec);
  impl_->hub.close_all();
}

}  // namespace zandrel::http
