// The launcher's side of the contract with the service: start it, stop an older one, and tell
// from its status answer whether our version is up.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "launcher.hpp"

namespace zdb {

namespace {

// Returns a view into `text` without leading or trailing ASCII whitespace, so " 4120\r\n" gives
// "4120"; empty or all-blank text gives an empty view, which stopExistingBridge takes as no
// recorded process id.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  // A non-blank character exists here, so the last one is at or after `first`, and the length is
  // last - first + 1.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Compares byte by byte with tolower on unsigned char; texts of different length are never equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

Result<std::int64_t> Launcher::startBridge(const std::string& program, const std::string& appDir,
                                           const std::string& dataDir) {
  // Append mode keeps the output of earlier runs; the launcher's own handle is closed right after
  // the start call, whether or not the start succeeded.
  auto consoleLog = sys::File::open(joinPath(dataDir, "bridge-console.log"), sys::OpenMode::append, 0600);
  if (!consoleLog) {
    return std::unexpected(consoleLog.error());
  }
  const std::vector<EnvironmentEntry> overrides{
      {"ZANDREL_BRIDGE_DATA_DIR", dataDir},
      {"ZANDREL_BRIDGE_AUTO_OPEN", "0"},
  };
  auto pid = platform_.startService(program, appDir, overrides, *consoleLog);
  (void)consoleLog->close();
  if (!pid) {
    return std::unexpected(pid.error());
  }
  const std::string pidFile = joinPath(dataDir, "bridge.pid");
  // The id goes to bridge.pid.new first and is then renamed over bridge.pid, so stopExistingBridge
  // never reads a half-written file. A failed write leaves the older bridge.pid and is not
  // reported; the id is still returned.
  if (sys::writeFile(pidFile + ".new", std::to_string(*pid), 0600)) {
    (void)sys::renamePath(pidFile + ".new", pidFile);
  }
  return *pid;
}

void Launcher::stopExistingBridge(const std::string& dataDir) {
  const std::string stopLog = joinPath(dataDir, "stop.log");
  // A missing or unreadable bridge.pid only skips the stop by id. The port stop below always runs,
  // so a service whose id file is stale or missing is still caught.
  const auto recorded = sys::readFile(joinPath(dataDir, "bridge.pid"));
  const std::string_view pidText = recorded ? trimmed(*recorded) : std::string_view{};
  if (!pidText.empty()) {
    platform_.stopServiceProcess(pidText, stopLog);
  }
  platform_.stopPortListener(config_.port, stopLog);
  platform_.sleepFor(config_.stopPause);
}

// Ready only when the probe returns status 200 and the decoded version equals `expected`. A
// missing or null version decodes to empty text, so it counts as ready only when `expected` is
// empty.
ReadyAnswer Launcher::bridgeReady(std::string_view expected) {
  auto answer = platform_.loopbackGet(config_.port, "/api/status?launcher=1", config_.probeLimit);
  if (!answer) {
    return {false, answer.error()};
  }
  if (answer->status != 200) {
    return {false, Error{fmt::format("status {}", answer->status)}};
  }
  auto version = decodeStatusVersion(answer->body);
  if (!version) {
    return {false, version.error()};
  }
  return {*version == expected, std::nullopt};
}

void Launcher::openBrowser(const std::string& address) { platform_.openBrowser(address); }

// A body that is JSON null, or an object without a version, gives empty text rather than an error.
Result<std::string> decodeStatusVersion(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    return failure(fmt::format("status answer: {}", error.what()));
  }
  if (value.is_null()) {
    return std::string{};
  }
  if (!value.is_object()) {
    return failure("status answer: not a JSON object");
  }
  const nlohmann::json* member = nullptr;
  // The exact key wins. Otherwise the first key that matches ignoring case, in the object's
  // iteration order, is used, so {"Version":"1.2"} gives "1.2".
  if (auto exact = value.find("version"); exact != value.end()) {
    member = &*exact;
  } else {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (equalsIgnoringCase(it.key(), "version")) {
        member = &it.value();
        break;
      }
    }
  }
  if (member == nullptr || member->is_null()) {
    return std::string{};
  }
  if (!member->is_string()) {
    return failure("status answer: version is not a text");
  }
  return member->get<std::string>();
}

Result<HttpAnswer> parseHttpAnswer(std::string_view raw) {
  const auto headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) {
    return failure("malformed HTTP answer: incomplete header");
  }
  std::string_view head = raw.substr(0, headerEnd);
  std::string_view rest = raw.substr(headerEnd + 4);

  const auto lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // For "HTTP/1.1 200 OK", byte 8 is the space and bytes 9 to 11 hold "200". The size check
  // guarantees those three bytes exist.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') {
    return failure("malformed HTTP answer: bad status line");
  }
  HttpAnswer answer;
  const auto code = statusLine.substr(9, 3);
  // A code such as "20x" parses as 20 and is refused by the 100 floor.
  if (std::from_chars(code.data(), code.data() + code.size(), answer.status).ec != std::errc{} ||
      answer.status < 100) {
    return failure("malformed HTTP answer: bad status code");
  }

  std::optional<std::size_t> contentLength;
  bool chunked = false;
  // A head without CRLF is the status line alone, with no header lines.
  std::string_view headers = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!headers.empty()) {
    auto end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "content-length")) {
      std::size_t length = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc{}) {
        return failure("malformed HTTP answer: bad Content-Length");
      }
      // When Content-Length repeats, the last one wins.
      contentLength = length;
    } else if (equalsIgnoringCase(name, "transfer-encoding") && equalsIgnoringCase(value, "chunked")) {
      chunked = true;
    }
  }

  answer.delimited = chunked || contentLength.has_value();
  // Chunked takes precedence over Content-Length. For example, "5\r\nhello\r\n0\r\n" gives the
  // body "hello", and anything after the zero-size line is ignored.
  if (chunked) {
    while (true) {
      const auto sizeEnd = rest.find("\r\n");
      if (sizeEnd == std::string_view::npos) {
        return failure("malformed HTTP answer: truncated chunk");
      }
      std::size_t size = 0;
      const auto digits = rest.substr(0, sizeEnd);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), size, 16).ec != std::errc{}) {
        return failure("malformed HTTP answer: bad chunk size");
      }
      rest.remove_prefix(sizeEnd + 2);
      if (size == 0) {
        break;
      }
      // The two extra bytes cover the CRLF that follows each chunk's data; they are skipped, not
      // compared.
      if (rest.size() < size + 2) {
        return failure("malformed HTTP answer: truncated chunk");
      }
      answer.body.append(rest.substr(0, size));
      rest.remove_prefix(size + 2);
    }
  } else if (contentLength) {
    if (rest.size() < *contentLength) {
      return failure("malformed HTTP answer: body shorter than Content-Length");
    }
    answer.body = rest.substr(0, *contentLength);
  } else {
    // With neither header, everything after the blank line is the body, and `delimited` stays
    // false.
    answer.body = rest;
  }
  return answer;
}

}  // namespace zdb
