// Request-line helpers and the router, without sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http.hpp"

namespace zandrel::http {
namespace {

// Each case is the input text, whether '+' should decode to a space, and the expected text.
// nullopt means the decoder refuses the input. That happens for a bare '%', for '%' followed by
// only one hex digit, and for non-hex digits. Hex digits decode in either case, so %2e%2E%2f gives
// "../". %00 gives a real NUL byte, so the expected value is built as a one-character string
// rather than from a literal.
TEST(PercentDecode, Cases) {
  const std::vector<std::tuple<std::string, bool, std::optional<std::string>>> cases = {
      {"plain", false, "plain"},
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2e%2E%2f", false, "../"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"end%41", false, "endA"},
      {"%00", false, std::string(1, '\0')},
  };
  for (const auto& [text, plus, expected] : cases) {
    // Streaming the input makes a failure name the case that broke.
    EXPECT_EQ(percent_decode(text, plus), expected) << text;
  }
}

// parse_query decodes '+' as a space in values, as "x+y" becoming "x y" shows. It keeps repeated
// keys as separate pairs in arrival order. A bare key gets an empty value, an empty segment
// between "&&" is skipped, and a pair whose value fails to decode is dropped while the other pairs
// survive.
TEST(ParseQuery, KeepsOrderAndDecodes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_query("launcher=1"), (Pairs{{"launcher", "1"}}));
  EXPECT_EQ(parse_query("a=1&b=x+y&a=2"), (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "2"}}));
  EXPECT_EQ(parse_query("flag&&c=%41"), (Pairs{{"flag", ""}, {"c", "A"}}));
  EXPECT_EQ(parse_query("bad=%zz&ok=1"), (Pairs{{"ok", "1"}}));
  EXPECT_EQ(parse_query(""), Pairs{});
}

TEST(Router, MatchesLiteralAndNamedSegments) {
  Router router;
  // Each handler returns its label as a JSON response, so the response body shows which route was
  // chosen. Response::json("list") yields the body "\"list\"", with quotes, which is why the case
  // table quotes its expected bodies.
  auto answer = [](std::string text) {
    return [text](Request&) -> boost::asio::awaitable<Response> { co_return Response::json(text); };
  };
  router.add("GET", "/api/devices", answer("list"));
  router.add("POST", "/api/devices", answer("create"));
  router.add("GET", "/api/devices/{device_id}", answer("one"));
  router.add("POST", "/api/devices/{device_id}/test", answer("test"));

  struct Case {
    std::string method, path;
    Router::Match match;
    std::string body_or_allowed;
    std::string device_id;
  };
  // A path that matches but has no route for the method gives wrong_method, with allowed listing
  // that path's methods joined by ", ", as in "GET, POST". A trailing slash leaves an empty last
  // segment that {device_id} does not match. An extra segment or a shorter prefix gives not_found.
  const std::vector<Case> cases = {
      {"GET", "/api/devices", Router::Match::found, "\"list\"", ""},
      {"POST", "/api/devices", Router::Match::found, "\"create\"", ""},
      {"GET", "/api/devices/abc", Router::Match::found, "\"one\"", "abc"},
      {"POST", "/api/devices/abc/test", Router::Match::found, "\"test\"", "abc"},
      {"DELETE", "/api/devices", Router::Match::wrong_method, "GET, POST", ""},
      {"GET", "/api/devices/abc/test", Router::Match::wrong_method, "POST", ""},
      {"GET", "/api/devices/", Router::Match::not_found, "", ""},
      {"GET", "/api/devices/a/b", Router::Match::not_found, "", ""},
      {"GET", "/api", Router::Match::not_found, "", ""},
  };
  // One io_context serves every found case; each handler coroutine is run to completion on it in
  // turn.
  boost::asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    const Handler* handler = nullptr;
    std::string allowed;
    // ASSERT ends the loop on a wrong match kind, because a found case with a null handler would
    // otherwise be dereferenced below.
    ASSERT_EQ(router.find(req, handler, allowed), c.match);
    if (c.match == Router::Match::wrong_method) {
      EXPECT_EQ(allowed, c.body_or_allowed);
    }
    if (c.match != Router::Match::found) continue;
    auto future = boost::asio::co_spawn(ctx, (*handler)(req), boost::asio::use_future);
    // After run() drains its work the context is stopped, and a later run() would return at once
    // without resuming the new coroutine. restart() prevents that; without it, future.get() would
    // block.
    ctx.restart();
    ctx.run();
    EXPECT_EQ(future.get().body, c.body_or_allowed);
    if (!c.device_id.empty()) {
      // The router fills req.params from the {device_id} segment during find, so the value is
      // already there once the handler has run.
      EXPECT_EQ(req.params.at("device_id"), c.device_id);
    }
  }
}

// Request::json gives nullptr for an empty body and throws HttpError 422 for malformed text.
// kMaxJsonDepth is checked by counting brackets outside JSON strings.
TEST(RequestJson, AbsentInvalidAndDeepBodies) {
  Request none;
  EXPECT_EQ(none.json(), nullptr);

  Request good;
  // The string value holds "}]", which must not end the object or array early; the lookup proves
  // it was kept as text.
  good.body = R"({"a": [1, {"b": "}]"}]})";
  ASSERT_NE(good.json(), nullptr);
  EXPECT_EQ((*good.json())["a"][1]["b"], "}]");

  Request broken;
  broken.body = "{\"a\": ";
  try {
    broken.json();
    // Reached only when json() returns normally for a truncated body.
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 422u);
    EXPECT_EQ(e.detail[0]["type"], "json_invalid");
  }

  // Brackets inside strings do not count towards the depth.
  Request quoted;
  quoted.body = "{\"text\": \"" + std::string(500, '[') + "\"}";
  EXPECT_NE(quoted.json(), nullptr);

  Request deep;
  // Nesting one level past kMaxJsonDepth throws, while exactly kMaxJsonDepth levels parse, so the
  // limit is inclusive.
  deep.body = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_THROW(deep.json(), HttpError);
  Request at_limit;
  at_limit.body = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_NE(at_limit.json(), nullptr);
}

TEST(ContentTypes, ByExtension) {
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  // The extension is matched without regard to case, so "APP.JS" still maps to JavaScript.
  EXPECT_EQ(content_type_for("APP.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("logo-light.png"), "image/png");
  EXPECT_EQ(content_type_for("zandrel-device-bridge.ico"), "image/vnd.microsoft.icon");
  // A name with no extension falls back to the generic binary type.
  EXPECT_EQ(content_type_for("noextension"), "application/octet-stream");
}

}  // namespace
}  // namespace zandrel::http
