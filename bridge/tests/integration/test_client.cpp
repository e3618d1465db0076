#include "test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace zandrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// The cast to unsigned char matters because std::tolower on a negative char value is undefined.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class Message>
void apply_headers(Message& m, std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers) {
  // Host is set first, so a caller's "Host" entry replaces it. An empty value removes a header, so
  // {"Host", ""} sends no Host at all.
  m.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) {
    if (value.empty()) m.erase(name);
    else m.set(name, value);
  }
}

}  // namespace

HttpResult http_call(std::uint16_t port, const HttpCall& call) {
  asio::io_context ctx;
  beast::tcp_stream stream(ctx);
  // This deadline covers connect, write and read together. When it runs out, the Beast call
  // throws.
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(loopback(port));
  // The 11 means HTTP/1.1. A method Beast does not know maps to verb::unknown, and method_string
  // then sends the caller's text as it is.
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(call.method), call.target, 11};
  if (req.method() == bhttp::verb::unknown) req.method_string(call.method);
  apply_headers(req, port, call.headers);
  if (call.body) {
    req.body() = *call.body;
    // prepare_payload sets Content-Length from the body. Without a body, no length header is
    // added.
    req.prepare_payload();
  }
  bhttp::write(stream, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises the parser's body limit to 64 MiB, so a large response is read instead of failing the
  // parse.
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(stream, buffer, parser);
  auto& res = parser.get();
  HttpResult out;
  out.status = res.result_int();
  // If a header repeats, the last value wins in the map.
  for (const auto& field : res) out.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  out.body = res.body();
  beast::error_code ec;
  // Shutdown errors go into ec and are ignored.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds wait) {
  asio::io_context ctx;
  tcp::socket socket(ctx);
  socket.connect(loopback(port));
  asio::write(socket, asio::buffer(bytes));
  std::string answer;
  std::array<char, 4096> chunk{};
  // Each completion appends n bytes (0 at end of stream) and re-arms the read until an error, such
  // as the server closing, stops the chain.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      answer.append(chunk.data(), n);
      if (!ec) read_more();
    });
  };
  read_more();
  // run_for returns early once no work is left, that is, after the server closes. Otherwise it
  // returns when wait has passed, with whatever arrived.
  ctx.run_for(wait);
  return answer;
}

struct WsClient::Impl {
  asio::io_context ctx;
  websocket::stream<beast::tcp_stream> ws{ctx};
  bool connected = false;
  // Stays 0 after a successful connect.
  unsigned refused = 0;
  beast::flat_buffer buffer;
};

WsClient::WsClient(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers, std::string target)
    : impl_(std::make_unique<Impl>()) {
  auto& lowest = beast::get_lowest_layer(impl_->ws);
  // A 10 s deadline covers connect and handshake. expires_never afterwards leaves later reads
  // bounded only by read()'s run_for.
  lowest.expires_after(std::chrono::seconds(10));
  lowest.connect(loopback(port));
  impl_->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    // Unlike HttpCall, an empty value is still sent here as an empty header.
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  beast::error_code ec;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  lowest.expires_never();
  if (ec) {
    // The handshake does not hand back a refusal's status; ask again as a plain request.
    HttpCall call{"GET", target, std::nullopt, headers};
    // The upgrade headers go in front so the caller's headers, applied later by apply_headers
    // through set, can override them.
    call.headers.insert(call.headers.begin(), {{"Connection", "Upgrade"},
                                               {"Upgrade", "websocket"},
                                               {"Sec-WebSocket-Version", "13"},
                                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    impl_->refused = http_call(port, call).status;
    return;
  }
  impl_->connected = true;
}

WsClient::~WsClient() {
  if (impl_->connected) {
    beast::error_code ec;
    // Only the TCP socket is closed, with no WebSocket close frame, so the server sees the
    // connection drop.
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  }
}

bool WsClient::connected() const { return impl_->connected; }
unsigned WsClient::refused_status() const { return impl_->refused; }

std::optional<std::string> WsClient::read(std::chrono::milliseconds wait) {
  if (!impl_->connected) return std::nullopt;
  std::optional<std::string> out;
  // Cleared so each call returns just one message.
  impl_->buffer.clear();
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    if (!ec) out = beast::buffers_to_string(impl_->buffer.data());
  });
  // restart is needed because an earlier run_for leaves the context stopped.
  impl_->ctx.restart();
  impl_->ctx.run_for(wait);
  if (!out) {
    // Timed out or closed: the read can't be resumed, so the client counts as gone.
    beast::error_code ec;
    // Closing the socket cancels the pending read. The short run lets its handler finish while
    // out, which it captures by reference, still exists.
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->ctx.restart();
    impl_->ctx.run_for(std::chrono::milliseconds(100));
    impl_->connected = false;
  }
  return out;
}

void WsClient::send(const std::string& text) {
  if (!impl_->connected) return;
  // The frame is marked as text. The write is synchronous and throws on failure.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

std::uint16_t free_port() {
  asio::io_context ctx;
  // Binding port 0 lets the OS choose a port. The acceptor closes on return, which frees the port
  // for the caller.
  tcp::acceptor acceptor(ctx, loopback(0));
  return acceptor.local_endpoint().port();
}

}  // namespace zandrel::test
