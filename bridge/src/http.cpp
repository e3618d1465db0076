/*
 * Implements the HTTP helpers that work without sockets: route matching, query and percent
 * decoding, lazy JSON body parsing and content-type lookup. Router::add splits each pattern into
 * segments once. Router::find splits every request path the same way and compares it with each
 * route segment by segment, filling req.params only for the route it returns. Request::json parses
 * the body at most once and caches the result in parsed_. Bad bodies become HttpError 422 with a
 * detail array of {loc, msg, type}.
 */
#include "http.hpp"

#include <algorithm>

namespace zandrel::http {

namespace {

// Empty segments are dropped, so "//a///b/" gives ["a","b"] and "/" gives none. That is why
// Router::find, not this function, has to tell a trailing slash apart.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// The size must exceed 2, so "{}" stays a literal segment; a named segment needs at least one
// character between the braces.
bool is_named(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Nesting depth of a JSON text, counted outside strings. Cheap enough to run before parsing, so a
// hostile body cannot drive the parser into deep recursion.
int json_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote (\") from ending the
      // string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

Json body_error(Json loc, std::string msg, std::string type) {
  return Json::array({Json{{"loc", std::move(loc)}, {"msg", std::move(msg)}, {"type", std::move(type)}}});
}

}  // namespace

std::optional<std::string_view> Request::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

const Json* Request::json() {
  if (!body) return nullptr;
  if (!parsed_) {
    // The check runs before parsing so that deep nesting is refused without recursion; 65 nested
    // "[" gives 65 > 64 and a 422.
    if (json_depth(*body) > kMaxJsonDepth) {
      throw HttpError{422, body_error(Json::array({"body"}), "JSON nesting is too deep", "json_invalid")};
    }
    try {
      parsed_ = Json::parse(*body);
    } catch (const Json::parse_error& e) {
      // e.byte is the parser's byte position of the error and goes into loc after "body".
      throw HttpError{422, body_error(Json::array({"body", e.byte}), "JSON decode error", "json_invalid")};
    }
  }
  // Once parsing succeeds, later calls return a pointer to the cached value without parsing again.
  return &*parsed_;
}

Response Response::json(const Json& value, unsigned status) {
  Response r;
  r.status = status;
  r.body = dump_json(value);
  return r;
}

Response Response::error(unsigned status, Json detail) {
  return json(Json{{"detail", std::move(detail)}}, status);
}

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
}

Router::Match Router::find(Request& req, const Handler*& handler, std::string& allowed) const {
  const auto segments = split_path(req.path);
  // A trailing slash names another resource (as "/api/status/" is not "/api/status").
  const bool trailing = req.path.size() > 1 && req.path.back() == '/';
  bool path_known = false;
  allowed.clear();
  for (const auto& route : routes_) {
    // Any path with a trailing slash skips every route and ends as not_found; the root "/" is
    // exempt because its size is 1.
    if (trailing || route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      if (is_named(route.segments[i])) {
        // The braces are stripped for the key: "{device_id}" stores the raw segment text under
        // "device_id".
        params[route.segments[i].substr(1, route.segments[i].size() - 2)] = segments[i];
      } else {
        ok = route.segments[i] == segments[i];
      }
    }
    if (!ok) continue;
    // Routes are tried in the order they were added, and the first one matching both path and
    // method wins.
    if (route.method == req.method) {
      req.params = std::move(params);
      handler = &route.handler;
      return Match::found;
    }
    // The methods of routes matching only the path build a list like "GET, DELETE", which is used
    // when no method matched.
    path_known = true;
    if (!allowed.empty()) allowed += ", ";
    allowed += route.method;
  }
  return path_known ? Match::wrong_method : Match::not_found;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must exist. For "a%2", i=1 and size=3, so 3 >= 3 and the result is
      // nullopt.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41" this gives 4*16+1 = 65, which is 'A'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  // Using <= lets the loop handle the last part; empty parts, from "&&" or an empty query, are
  // skipped.
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view part = query.substr(i, j - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view key = part.substr(0, eq);
      // A part without "=" gets an empty value: "flag" gives ("flag", "").
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      auto k = percent_decode(key, true);
      auto v = percent_decode(value, true);
      // A pair whose key or value has a malformed escape is dropped without an error.
      if (k && v) out.emplace_back(std::move(*k), std::move(*v));
    }
    i = j + 1;
  }
  return out;
}

std::string_view content_type_for(std::string_view filename) {
  auto dot = filename.rfind('.');
  // A name without a dot gets an empty extension and so octet-stream. The lowercasing makes
  // "INDEX.HTML" match html.
  std::string ext = dot == std::string_view::npos ? "" : std::string(filename.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "txt" || ext == "md") return "text/plain; charset=utf-8";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

}  // namespace zandrel::http
