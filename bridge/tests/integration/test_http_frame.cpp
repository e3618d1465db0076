// The HTTP frame in-process, over real loopback sockets: the checks every request passes, the
// error forms, limits, the headers of every answer and the event socket.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api_common.hpp"
#include "http_server.hpp"
#include "test_client.hpp"

namespace zandrel::test {
namespace {

namespace asio = boost::asio;

// Runs a real HttpServer on its own io_context in a background thread, and the tests reach it over
// loopback. After start, anything that touches hub, server or changes is posted to that loop
// thread.
class HttpFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add("GET", "/api/hello", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::json(Json{{"hello", "world"}});
    });
    router.add("GET", "/page", [](http::Request&) -> asio::awaitable<http::Response> {
      http::Response res;
      res.content_type = "text/html";
      res.body = "<p>page</p>";
      // Lets the tests check that the server's own X-Frame-Options replaces a handler's value: the
      // answer must carry DENY.
      res.headers.emplace_back("X-Frame-Options", "SAMEORIGIN");  // replaced by the server
      co_return res;
    });
    router.add("POST", "/api/discover", [this](http::Request& req) -> asio::awaitable<http::Response> {
      auto request = valid_or_422(parse_discovery_request(req.json()));
      // The count goes up only after the validation call returns, so refused requests leave
      // changes unchanged.
      ++changes;
      co_return http::Response::json(Json{{"timeout_ms", request.timeout_ms}});
    });
    router.add("GET", "/api/items/{item_id}", [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::Response::json(Json{{"item", req.params.at("item_id")}});
    });
    router.add("GET", "/api/boom", [](http::Request&) -> asio::awaitable<http::Response> {
      throw std::runtime_error("secret internal detail");
      co_return http::Response{};
    });
    // Small limits make them cheap to exceed. A 5000-character body is over 4096 and gets 413, and
    // a 4000-byte header is over 2048 and gets 431. The 2 s read timeout lets the idle test finish
    // well within its 10 s wait.
    http::ServerLimits limits;
    limits.body_bytes = 4096;
    limits.header_bytes = 2048;
    limits.read_timeout_seconds = 2;
    server = std::make_unique<http::HttpServer>(loop, router, hub, limits);
    // Port 0 lets the OS pick a port. port is read back before the loop thread starts, so tests
    // can use it right away.
    server->listen(0);
    port = server->port();
    server->start();
    thread = std::thread([this] { loop.run(); });
  }

  void TearDown() override {
    // Stopping is posted so server->stop runs on the loop thread. join waits until loop.run() has
    // returned.
    asio::post(loop, [this] {
      server->stop();
      loop.stop();
    });
    thread.join();
  }

  // Blocks until hub.broadcast has run on the loop thread. Because of the wait, capturing the
  // local promise by reference is valid.
  void broadcast(const Json& event) {
    std::promise<void> done;
    asio::post(loop, [&] {
      hub.broadcast(event);
      done.set_value();
    });
    done.get_future().wait();
  }

  // Reads the hub's count on the loop thread and waits for the answer.
  std::size_t clients() {
    std::promise<std::size_t> count;
    asio::post(loop, [&] { count.set_value(hub.client_count()); });
    return count.get_future().get();
  }

  asio::io_context loop;
  http::Router router;
  http::EventHub hub;
  std::unique_ptr<http::HttpServer> server;
  std::thread thread;
  std::uint16_t port = 0;
  int changes = 0;  // touched on the loop thread only
};

// The same set of headers is expected on every status, errors included. Both CORS headers must be
// absent.
void expect_standard_headers(const HttpResult& r, const std::string& cache) {
  EXPECT_EQ(r.header("cache-control"), cache);
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self' ws://127.0.0.1:* ws://localhost:*");
  EXPECT_TRUE(r.header("access-control-allow-origin").empty());
  EXPECT_TRUE(r.header("access-control-allow-private-network").empty());
}

// Cache policy depends on the path, not the status. For example, /api/missing gets no-store and
// /missing gets no-cache, both with 404.
TEST_F(HttpFrame, EveryAnswerCarriesTheStandardHeaders) {
  struct Case {
    HttpCall call;
    unsigned status;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {{"GET", "/api/hello", std::nullopt, {}}, 200, "no-store"},
      {{"GET", "/page", std::nullopt, {}}, 200, "no-cache"},
      {{"GET", "/api/missing", std::nullopt, {}}, 404, "no-store"},
      {{"GET", "/missing", std::nullopt, {}}, 404, "no-cache"},
      {{"POST", "/api/discover", std::string(R"({"timeout_ms": 1})"), {{"Content-Type", "application/json"}}}, 422,
       "no-store"},
      {{"GET", "/api/hello", std::nullopt, {{"Host", "evil.example"}}}, 400, "no-store"},
      {{"DELETE", "/api/hello", std::nullopt, {}}, 405, "no-store"},
      {{"GET", "/api/boom", std::nullopt, {}}, 500, "no-store"},
      {{"POST", "/api/discover", std::string("x"), {{"Content-Type", "text/plain"}}}, 415, "no-store"},
      {{"POST", "/api/discover", std::string("{}"), {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}},
       403, "no-store"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the method and target of the case.
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    auto r = http_call(port, c.call);
    EXPECT_EQ(r.status, c.status);
    expect_standard_headers(r, c.cache);
  }
}

TEST_F(HttpFrame, ForeignHostsAreRefusedBeforeAnyHandlerRuns) {
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"evil.example", 400},       {"evil.example:8765", 400}, {"127.0.0.1.evil.example", 400},
      {"[::1]:8765", 400},         {"127.0.0.2", 400},         {"127.0.0.1", 200},
      {"localhost:8765", 200},     {"LOCALHOST", 200},         {"127.0.0.1:1", 200},
  };
  // Counts the expected 200 cases, four here, to compare with how many requests the handler saw.
  int accepted = 0;
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    if (status == 200) ++accepted;
    auto r = http_call(port, HttpCall{"POST", "/api/discover", std::string("{}"), {{"Host", host}, {"Content-Type", "application/json"}}});
    EXPECT_EQ(r.status, status);
    if (status == 400) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // A request without any Host header is refused the same way.
  std::string answer = raw_exchange(port, "GET /api/hello HTTP/1.0\r\n\r\n", std::chrono::seconds(3));
  // Either version is accepted in the status line, since the request itself used HTTP/1.0.
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 400") || answer.starts_with("HTTP/1.1 400")) << answer;
  std::promise<int> seen;
  // changes is read on the loop thread, where the handler writes it.
  asio::post(loop, [&] { seen.set_value(changes); });
  EXPECT_EQ(seen.get_future().get(), accepted);  // only the accepted hosts reached the handler
}

TEST_F(HttpFrame, CrossSiteWritesAreRefusedAndChangeNothing) {
  // The first case gets 403 although its type alone would give 415, so the origin check comes
  // before the content-type check. Origin must match the server's own port exactly: "null" and
  // port 1 are refused.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, unsigned>> cases = {
      // a cross-site form or fetch without preflight: text/plain or form content
      {{{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}}, 403},
      {{{"Content-Type", "text/plain"}}, 415},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {{{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
      {{{"Content-Type", "application/json"}, {"Origin", "null"}}, 403},
      {{{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      // the console itself
      {{{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}}, 200},
      {{{"Content-Type", "application/json; charset=utf-8"}, {"Origin", "http://localhost:" + std::to_string(port)}}, 200},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
  };
  int accepted = 0;
  for (const auto& [headers, status] : cases) {
    auto r = http_call(port, HttpCall{"POST", "/api/discover", std::string("{}"), headers});
    // Failure output shows the first header value to identify the case.
    EXPECT_EQ(r.status, status) << headers.front().second;
    if (status == 200) ++accepted;
  }
  std::promise<int> seen;
  asio::post(loop, [&] { seen.set_value(changes); });
  EXPECT_EQ(seen.get_future().get(), accepted);
}

TEST_F(HttpFrame, ReadsAreNotBlockedByOrigin) {
  // A read from a foreign Origin is still served, but without an allow-origin header.
  auto r = http_call(port, HttpCall{"GET", "/api/hello", std::nullopt, {{"Origin", "http://evil.example"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.header("access-control-allow-origin").empty());
}

TEST_F(HttpFrame, BodiesAreValidatedIntoTheDetailList) {
  struct Case {
    std::optional<std::string> body;
    unsigned status;
    Json detail;  // for 422
  };
  // A missing body gives exactly one "missing" entry at ["body"]. Unknown fields are ignored.
  // Truncated JSON and a timeout_ms of 49 are refused.
  const std::vector<Case> cases = {
      {std::nullopt, 422, Json::array({{{"loc", {"body"}}, {"msg", "Field required"}, {"type", "missing"}}})},
      {std::string("{}"), 200, nullptr},
      {std::string(R"({"timeout_ms": 2000, "unknown": 1})"), 200, nullptr},
      {std::string("{\"timeout_ms\": "), 422, nullptr},
      {std::string(R"({"timeout_ms": 49})"), 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("<none>"));
    // Without a body, the empty value leaves Content-Type out entirely.
    auto r = http_call(port, HttpCall{"POST", "/api/discover", c.body, {{"Content-Type", c.body ? "application/json" : ""}}});
    ASSERT_EQ(r.status, c.status) << r.body;
    // The JSON content type is expected on 422 answers as well.
    EXPECT_EQ(r.header("content-type"), "application/json");
    if (c.status != 422) continue;
    Json detail = r.json().at("detail");
    ASSERT_TRUE(detail.is_array());
    ASSERT_FALSE(detail.empty());
    for (const auto& entry : detail) {
      EXPECT_TRUE(entry.contains("loc") && entry.contains("msg") && entry.contains("type")) << entry.dump();
      EXPECT_EQ(entry["loc"][0], "body");
    }
    if (!c.detail.is_null()) {
      EXPECT_EQ(detail, c.detail);
    }
  }
}

TEST_F(HttpFrame, JsonNestedTooDeeplyIsRefused) {
  // 1000 nested arrays must be refused as invalid JSON with 422.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  auto r = http_post_json(port, "/api/discover", deep);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["type"], "json_invalid");
}

TEST_F(HttpFrame, OversizedRequestsAreRefused) {
  auto big_body = http_post_json(port, "/api/discover", "{\"x\":\"" + std::string(5000, 'a') + "\"}");
  EXPECT_EQ(big_body.status, 413);
  expect_standard_headers(big_body, "no-store");
  // 4000 bytes of header are over the 2048-byte limit set in SetUp.
  auto big_header = http_call(port, HttpCall{"GET", "/api/hello", std::nullopt, {{"X-Filler", std::string(4000, 'b')}}});
  EXPECT_EQ(big_header.status, 431);
}

TEST_F(HttpFrame, RouteParametersAndMethods) {
  // %20 is decoded in the parameter. An empty segment or an extra segment finds no route, and a
  // query string does not affect matching.
  EXPECT_EQ(http_get(port, "/api/items/abc%20d").json()["item"], "abc d");
  EXPECT_EQ(http_get(port, "/api/items/").status, 404);
  EXPECT_EQ(http_get(port, "/api/items/a/b").status, 404);
  auto wrong = http_call(port, HttpCall{"PUT", "/api/items/x", std::string("{}"), {{"Content-Type", "application/json"}}});
  EXPECT_EQ(wrong.status, 405);
  // A wrong method on an existing path gets 405, and Allow lists the methods the path does have.
  EXPECT_EQ(wrong.header("allow"), "GET");
  EXPECT_EQ(http_get(port, "/api/hello?launcher=1").json()["hello"], "world");
}

TEST_F(HttpFrame, InternalFailuresDoNotLeakDetails) {
  auto r = http_get(port, "/api/boom");
  EXPECT_EQ(r.status, 500);
  // The exception text must not appear; only a generic detail is sent.
  EXPECT_EQ(r.json(), (Json{{"detail", "Internal Server Error"}}));
}

TEST_F(HttpFrame, IdleConnectionsAreClosed) {
  // Nothing sent: the server gives up on the connection after its read timeout.
  std::string answer = raw_exchange(port, "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n", std::chrono::seconds(10));
  // An empty answer means the server closed without writing anything, not even an error status.
  EXPECT_EQ(answer, "");
}

// The greeting comes first, with a UTC offset timestamp. The client then sends text to show that
// incoming messages do not break the connection.
TEST_F(HttpFrame, EventSocketGreetsAndBroadcasts) {
  WsClient first(port);
  ASSERT_TRUE(first.connected());
  auto hello = first.read();
  ASSERT_TRUE(hello);
  Json greeting = Json::parse(*hello);
  EXPECT_EQ(greeting["type"], "bridge.connected");
  EXPECT_TRUE(greeting["timestamp"].get<std::string>().ends_with("+00:00"));
  first.send("ready");

  // An Origin naming the server's own port is accepted for the socket.
  WsClient second(port, {{"Origin", "http://localhost:" + std::to_string(port)}});
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.read());
  // The check comes after both greetings were read, so both clients are already registered.
  EXPECT_EQ(clients(), 2u);

  broadcast(Json{{"type", "device.removed"}, {"device_id", "abc"}});
  for (auto* client : {&first, &second}) {
    auto message = client->read();
    ASSERT_TRUE(message);
    EXPECT_EQ(Json::parse(*message), (Json{{"type", "device.removed"}, {"device_id", "abc"}}));
  }
}

// The inner client closes its socket without a close frame. The loop below polls for up to 200 ×
// 10 ms = 2 s for the hub to notice.
TEST_F(HttpFrame, DepartedClientsAreDropped) {
  {
    WsClient gone(port);
    ASSERT_TRUE(gone.connected());
  }
  WsClient stays(port);
  ASSERT_TRUE(stays.read());
  for (int i = 0; i < 200 && clients() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clients(), 1u);
  broadcast(Json{{"type", "demo.started"}});
  auto message = stays.read();
  ASSERT_TRUE(message);
  EXPECT_EQ(Json::parse(*message)["type"], "demo.started");
}

// A foreign Host gets 400, while a foreign Origin or cross-site fetch gets 403, and none of them
// is registered. A path that is not the event socket is not upgraded either.
TEST_F(HttpFrame, EventSocketRefusesForeignPages) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Origin", "http://evil.example"}, {"Host", "evil.example"}, {"Sec-Fetch-Site", "cross-site"}};
  for (const auto& header : refused) {
    WsClient client(port, {header});
    EXPECT_FALSE(client.connected()) << header.second;
    EXPECT_EQ(client.refused_status(), header.first == "Host" ? 400u : 403u);
  }
  EXPECT_EQ(clients(), 0u);
  WsClient elsewhere(port, {}, "/api/hello");
  EXPECT_FALSE(elsewhere.connected());
}

TEST_F(HttpFrame, OversizedWebSocketMessagesCloseTheClient) {
  WsClient client(port);
  ASSERT_TRUE(client.read());
  // 70 KiB is sent in one message, and the expected result is that the server drops the client.
  client.send(std::string(70 * 1024, 'x'));
  EXPECT_FALSE(client.read(std::chrono::seconds(5)));
  // Polls for up to 2 s until the hub has removed the client.
  for (int i = 0; i < 200 && clients() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clients(), 0u);
}

}  // namespace
}  // namespace zandrel::test
