#pragma once
// The HTTP side as the endpoint handlers see it: a request, an answer, an error that becomes an
// answer, and the table of routes. Nothing here knows about sockets; the server (http_server.cpp)
// turns wire messages into these and back.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json.hpp"

namespace zandrel::http {

// Deepest JSON nesting accepted in a request body.
inline constexpr int kMaxJsonDepth = 64;

struct Request {
  std::string method;  // upper case, e.g. "GET"
  std::string path;    // percent-decoded path without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> params;                // named route segments
  std::optional<std::string> body;                          // absent when none was sent

  // The first value of a query parameter.
  std::optional<std::string_view> query_value(std::string_view name) const;

  // The body as JSON: nullptr when no body was sent. A body that is not JSON, or is nested deeper
  // than kMaxJsonDepth, throws an HttpError with status 422.
  const Json* json();

 private:
  std::optional<Json> parsed_;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, e.g. Content-Disposition

  static Response json(const Json& value, unsigned status = 200);
  // {"detail": detail}
  static Response error(unsigned status, Json detail);
};

// Thrown by handlers (and by Request::json) to answer with an error; the server turns it into
// Response::error(status, detail).
struct HttpError {
  unsigned status;
  Json detail;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Routes are "/api/devices/{device_id}"-style patterns: literal segments and named segments.
class Router {
 public:
  void add(std::string method, std::string_view pattern, Handler handler);

  enum class Match { found, wrong_method, not_found };
  // Finds the handler for the request and fills req.params. On wrong_method, `allowed` lists the
  // methods the path does take.
  Match find(Request& req, const Handler*& handler, std::string& allowed) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a named segment
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Splits "a=1&b=x%20y" into decoded pairs ("+" is a space).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Percent-decodes `text`; nullopt when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// The content type the console's files are served with, by file extension.
std::string_view content_type_for(std::string_view filename);

}  // namespace zandrel::http
