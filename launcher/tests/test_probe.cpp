// The status probe against real loopback servers.
#include <gtest/gtest.h>

#include "support.hpp"

namespace zdb::test {
namespace {

// Builds a raw HTTP reply whose Content-Length is the byte length of body.
std::string answer(std::string_view statusLine, std::string_view body) {
  return std::string(statusLine) + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

struct ProbeCase {
  const char* name;
  std::string raw;
  bool ready;
  std::string reason;  // empty: no reason; else the start of the reason's text
};
void PrintTo(const ProbeCase& row, std::ostream* out) { *out << row.name; }

class Probe : public ::testing::TestWithParam<ProbeCase> {};

// Each row starts a server that replies with exactly the row's bytes. The probe then checks the
// request line and Host header it sent, as well as its verdict.
TEST_P(Probe, JudgesTheStatusAnswer) {
  const ProbeCase& row = GetParam();
  ScriptedServer server(row.raw);
  PosixPlatform platform;
  LauncherConfig config;
  config.port = server.port();
  Launcher launcher(platform, config);

  const ReadyAnswer ready = launcher.bridgeReady("0.7.4");

  EXPECT_EQ(ready.ready, row.ready);
  if (row.reason.empty()) {
    EXPECT_FALSE(ready.reason.has_value()) << ready.reason->text;
  } else {
    ASSERT_TRUE(ready.reason.has_value());
    EXPECT_TRUE(ready.reason->text.starts_with(row.reason)) << ready.reason->text;
  }
  EXPECT_TRUE(server.lastRequest().starts_with("GET /api/status?launcher=1 HTTP/1.1\r\n")) << server.lastRequest();
  EXPECT_NE(server.lastRequest().find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
}

// The "version" key is matched in any letter case, but an exact "version" wins over "Version". A
// missing or null version is simply not ready, while a non-text version or a non-JSON body reports
// "status answer:". In Chunked, 9 and a (hex 10) are the byte counts of the two pieces. The
// HTTP/1.0 reply has no length and is read until the server closes.
INSTANTIATE_TEST_SUITE_P(
    Launcher, Probe,
    ::testing::Values(
        ProbeCase{"SameVersion", answer("HTTP/1.1 200 OK", R"({"version":"0.7.4","python":"12.2.0"})"), true, ""},
        ProbeCase{"OtherVersion", answer("HTTP/1.1 200 OK", R"({"version":"0.7.3"})"), false, ""},
        ProbeCase{"Unavailable", answer("HTTP/1.1 503 Service Unavailable", R"({"detail":"starting"})"), false,
                  "status 503"},
        ProbeCase{"EmptyObject", answer("HTTP/1.1 200 OK", "{}"), false, ""},
        ProbeCase{"NullVersion", answer("HTTP/1.1 200 OK", R"({"version":null})"), false, ""},
        ProbeCase{"VersionInOtherCase", answer("HTTP/1.1 200 OK", R"({"VERSION":"0.7.4"})"), true, ""},
        ProbeCase{"ExactKeyWins", answer("HTTP/1.1 200 OK", R"({"Version":"0.7.3","version":"0.7.4"})"), true, ""},
        ProbeCase{"VersionNotText", answer("HTTP/1.1 200 OK", R"({"version":74})"), false, "status answer:"},
        ProbeCase{"NotJson", answer("HTTP/1.1 200 OK", "<html>busy</html>"), false, "status answer:"},
        ProbeCase{"Chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"version\r\n"
                  "a\r\n\":\"0.7.4\"}\r\n0\r\n\r\n",
                  true, ""},
        ProbeCase{"ClosedWithoutLength", "HTTP/1.0 200 OK\r\n\r\n{\"version\":\"0.7.4\"}", true, ""},
        ProbeCase{"Garbage", "SSH-2.0-OpenSSH\r\n\r\n", false, "malformed HTTP answer"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ProbeLimits, NothingListeningIsNotReady) {
  PosixPlatform platform;
  LauncherConfig config;
  // freePort gives a port with nothing listening, so the connect is refused and the system's
  // message appears in the reason.
  config.port = freePort();
  Launcher launcher(platform, config);
  const ReadyAnswer ready = launcher.bridgeReady("0.7.4");
  EXPECT_FALSE(ready.ready);
  ASSERT_TRUE(ready.reason.has_value());
  EXPECT_NE(ready.reason->text.find("Connection refused"), std::string::npos) << ready.reason->text;
}

TEST(ProbeLimits, AServiceThatNeverAnswersCountsAsNotReady) {
  // hang=true makes the server accept and never reply, so only the probe's time limit ends the
  // wait.
  ScriptedServer server("", /*hang=*/true);
  PosixPlatform platform;
  LauncherConfig config;
  config.port = server.port();
  Launcher launcher(platform, config);
  const ReadyAnswer ready = launcher.bridgeReady("0.7.4");
  EXPECT_FALSE(ready.ready);
  ASSERT_TRUE(ready.reason.has_value());
  EXPECT_NE(ready.reason->text.find("timeout exceeded"), std::string::npos) << ready.reason->text;
}

}  // namespace
}  // namespace zdb::test
