// The real zandrel-bridge program, started with its own data directory on a free port.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge_process.hpp"
#include "db.hpp"

namespace zandrel::test {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, because
// the stream then gives no characters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects member names in the Json object's iteration order, so the tests can check member order
// and not just which members are present.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Accepts only text with whole seconds, an optional fraction of exactly six digits and a literal
// +00:00 offset. A value ending in :27.501208+00:00 matches, while one ending in Z or with a
// three-digit fraction does not. The pattern is static, so it is compiled once.
bool is_time_text(const std::string& text) {
  static const std::regex pattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  return std::regex_match(text, pattern);
}

// An application folder of its own: the program copied into it, with the console files.
fs::path make_app_folder(const fs::path& root) {
  fs::path app = root / "app";
  fs::create_directories(app);
  // ZANDREL_BRIDGE_BINARY is a build-time path to the built program, and its folder must hold the
  // console's static folder.
  fs::path binary = ZANDREL_BRIDGE_BINARY;
  // copy_file with default options throws if the target already exists, so each root must be a
  // fresh folder.
  fs::copy_file(binary, app / "zandrel-bridge");
  // Putting the console beside the copy lets the copied program serve it from its own folder, as
  // the built one does.
  fs::copy(binary.parent_path() / "static", app / "static", fs::copy_options::recursive);
  return app;
}

// Starts the program on an empty data folder and checks each status member, in order, against what
// a new store must report: no devices, an empty queue, empty ledgers and the default policy.
TEST(Service, StatusAnswersEveryMemberInOrder) {
  TempDir tmp;
  BridgeProcess bridge(tmp.path() / "data");
  auto r = bridge.get("/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  Json status = r.json();
  // The whole member list is compared as a vector, so both a missing member and a change of order
  // fail.
  EXPECT_EQ(keys(status), (std::vector<std::string>{"version", "bridge", "bridge_identifier", "hostname", "platform",
                                                    "python", "local_subnet", "pairing", "devices",
                                                    "monitor_interval_seconds", "data_directory", "demo",
                                                    "compliance", "timestamp"}));
  EXPECT_EQ(status["version"], "0.7.4");
  EXPECT_EQ(status["bridge"], "online");
  // The identifier must be a lowercase version-4 UUID: its thirteenth hex digit is 4 and its
  // seventeenth is one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(status["bridge_identifier"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_FALSE(status["hostname"].get<std::string>().empty());
  EXPECT_FALSE(status["platform"].get<std::string>().empty());
  EXPECT_TRUE(std::regex_match(status["python"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
  // The subnet is a dotted address whose last part is 0, followed by /24 or /30.
  EXPECT_TRUE(std::regex_match(status["local_subnet"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+\.0/(24|30))")));
  EXPECT_EQ(status["pairing"], (Json{{"mode", "cloud"}, {"state", "not_paired"}, {"sync_state", "not_paired"}}));
  // All counts are zero because the data folder was created empty for this test.
  EXPECT_EQ(status["devices"], (Json{{"total", 0}, {"online", 0}, {"warning", 0}, {"attention", 0}, {"scales", 0},
                                     {"printers", 0}, {"sites", 0}}));
  EXPECT_EQ(status["monitor_interval_seconds"], 15);
  // Both sides are compared as fs::path values, element by element, rather than as raw text.
  EXPECT_EQ(fs::path(status["data_directory"].get<std::string>()), tmp.path() / "data");
  EXPECT_EQ(keys(status["demo"]), (std::vector<std::string>{"running", "printer_jobs", "printer_bytes",
                                                            "last_print_preview", "weight", "stable", "timestamp"}));
  EXPECT_EQ(status["demo"]["running"], false);
  // The demo block reports a weight of 12.34 even though the demo is not running.
  EXPECT_EQ(status["demo"]["weight"], 12.34);
  const Json& compliance = status["compliance"];
  EXPECT_EQ(keys(compliance), (std::vector<std::string>{"policy", "queue", "ledgers", "last_integrity_verification",
                                                        "last_clock_change"}));
  // These are the same nine defaults that the compliance unit tests fix in CompliancePolicy.
  EXPECT_EQ(compliance["policy"],
            (Json{{"enabled", true}, {"preserve_raw_response", true}, {"require_stable_weight", true},
                  {"block_identity_mismatch", true}, {"block_out_of_tolerance", true}, {"require_change_reason", true},
                  {"clock_jump_warning_seconds", 5}, {"queue_warning_records", 50000},
                  {"allow_local_diagnostic_reads", true}}));
  EXPECT_EQ(compliance["queue"], (Json{{"pending", 0}, {"failed", 0}, {"delivered", 0}, {"total", 0},
                                       {"oldest_pending_at", nullptr}}));
  EXPECT_EQ(keys(compliance["ledgers"]), (std::vector<std::string>{"audit", "scale_records"}));
  EXPECT_EQ(compliance["ledgers"]["audit"]["record_count"], 0);
  EXPECT_TRUE(compliance["ledgers"]["audit"]["latest_hash"].is_null());
  EXPECT_TRUE(compliance["last_integrity_verification"].is_null());
  EXPECT_TRUE(compliance["last_clock_change"].is_null());
  EXPECT_TRUE(is_time_text(status["timestamp"].get<std::string>())) << status["timestamp"];

  // The launcher's query changes nothing; the identifier stays for the life of the database.
  Json again = bridge.get("/api/status?launcher=1").json();
  EXPECT_EQ(keys(again), keys(status));
  EXPECT_EQ(again["bridge_identifier"], status["bridge_identifier"]);
  bridge.stop();
  // The first process is stopped before the second starts, so the second reads the identifier back
  // from the same bridge.db without both holding the store at once.
  BridgeProcess restarted(tmp.path() / "data");
  EXPECT_EQ(restarted.get("/api/status").json()["bridge_identifier"], status["bridge_identifier"]);
}

// Host is checked first: a request naming another host gets 400, and the refusal still carries the
// framing and caching headers.
TEST(Service, HostHeaderDecidesBeforeAnythingRuns) {
  TempDir tmp;
  BridgeProcess bridge(tmp.path() / "data");
  auto refused = bridge.call(HttpCall{"GET", "/api/status", std::nullopt, {{"Host", "evil.example"}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("x-frame-options"), "DENY");
  EXPECT_EQ(refused.header("cache-control"), "no-store");
  // A localhost Host with a port is accepted and answered in full.
  auto served = bridge.call(HttpCall{"GET", "/api/status", std::nullopt, {{"Host", "localhost:8765"}}});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.json()["version"], "0.7.4");
}

// The root path and /static/index.html must return the same page bytes, and the page must be sent
// with no-cache and an HTML type.
TEST(Service, ServesTheConsoleAndNothingOutsideIt) {
  TempDir tmp;
  BridgeProcess bridge(tmp.path() / "data");
  auto page = bridge.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-cache");
  EXPECT_NE(page.body.find("Zandrel Device Bridge"), std::string::npos);
  auto same = bridge.get("/static/index.html");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, page.body);
  // Only the first 20 characters are compared, so just the leading default-src directive is fixed;
  // a header shorter than that gives a shorter substring and fails.
  EXPECT_EQ(same.header("content-security-policy").substr(0, 20), "default-src 'self'; ");

  // Each target tries to leave the static folder or name nothing: plain, percent-encoded and
  // backslash-encoded dot segments, an encoded or doubled leading slash, a NUL byte before an
  // extension, the bare folder and a missing file. Each must end in 404 or 400.
  for (const std::string target :
       {"/static/../zandrel-bridge", "/static/%2e%2e/zandrel-bridge", "/static/..%2Fzandrel-bridge",
        "/static/..%2fdata%2fbridge.db", "/static/..", "/static/%2e%2e", "/static/..%5Czandrel-bridge",
        "/static/%2Fetc%2Fpasswd", "/static//etc/passwd", "/static/", "/static/nothing.css",
        "/static/index.html%00.png"}) {
    SCOPED_TRACE(target);
    auto r = bridge.get(target);
    EXPECT_TRUE(r.status == 404 || r.status == 400) << r.status;
    // ELF is the start of a Linux executable header, so finding it in a body would mean the
    // program's own binary was sent.
    EXPECT_EQ(r.body.find("ELF"), std::string::npos);
    // nosniff must be present on these error answers too, not only on served files.
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

// Three write requests of the kind a page on another site could send, plus a socket upgrade with a
// foreign Origin, must each be refused without adding an event or a device.
TEST(Service, CrossSiteRequestsChangeNothing) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  BridgeProcess bridge(data);
  Database db(data / "bridge.db");
  // 2000 is the largest count events() returns, so this count is exact only while the log holds at
  // most that many rows, which holds on a fresh store.
  const auto before = db.events(2000).size();
  const std::string device = R"({"name":"Injected","type":"printer","transport":"tcp","host":"10.0.0.9","port":9100})";

  // A foreign Origin is refused with 403 even when the body type is text/plain.
  auto form = bridge.call(HttpCall{"POST", "/api/devices", device, {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}}});
  EXPECT_EQ(form.status, 403);
  // With no Origin at all, the text/plain body is still refused, with 415.
  auto plain = bridge.call(HttpCall{"POST", "/api/devices", device, {{"Content-Type", "text/plain"}}});
  EXPECT_EQ(plain.status, 415);
  // Sec-Fetch-Site set to cross-site is enough for 403, even with a JSON body type.
  auto cross = bridge.call(HttpCall{"PUT", "/api/compliance/policy", "{}", {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}});
  EXPECT_EQ(cross.status, 403);
  // The refusal comes during the socket handshake, as an HTTP 403 instead of an upgrade.
  WsClient socket(bridge.port(), {{"Origin", "http://evil.example"}});
  EXPECT_FALSE(socket.connected());
  EXPECT_EQ(socket.refused_status(), 403u);

  EXPECT_EQ(db.events(2000).size(), before);
  EXPECT_TRUE(db.list_devices().empty());
}

TEST(Service, EventSocketGreetsTheConsole) {
  TempDir tmp;
  BridgeProcess bridge(tmp.path() / "data");
  WsClient socket(bridge.port(), {{"Origin", "http://127.0.0.1:" + std::to_string(bridge.port())}});
  ASSERT_TRUE(socket.connected());
  auto hello = socket.read();
  ASSERT_TRUE(hello);
  Json event = Json::parse(*hello);
  EXPECT_EQ(event["type"], "bridge.connected");
  EXPECT_TRUE(is_time_text(event["timestamp"].get<std::string>()));
}

TEST(Service, StartAndStopStepsAreLogged) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  {
    // The inner scope ends the process before the test opens the database; stop() returning 0
    // means the process exited cleanly.
    BridgeProcess bridge(data);
    EXPECT_EQ(bridge.stop(), 0);
  }
  Database db(data / "bridge.db");
  auto events = db.events(10);
  ASSERT_GE(events.size(), 2u);
  // events() lists newest first, so the stop event is at index 0 and the start event at index 1.
  EXPECT_EQ(events[0]["event_type"], "bridge.stopped");
  EXPECT_EQ(events[0]["message"], "Zandrel Device Bridge stopped");
  EXPECT_EQ(events[1]["event_type"], "bridge.started");
  EXPECT_EQ(events[1]["message"], "Zandrel Device Bridge 0.7.4 started");
  EXPECT_EQ(events[1]["details"], (Json{{"data_dir", data.string()}}));
  EXPECT_EQ(events[1]["level"], "info");
}

// Reads the schema objects straight from sqlite_master, leaving out SQLite's own internal entries.
TEST(Service, DatabaseHasTheFullSchema) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  BridgeProcess bridge(data);
  auto connection = sqlite::Connection::open(data / "bridge.db");
  // ORDER BY type, name groups indexes, then tables, then triggers, each group in name order,
  // which is the order of the expected list.
  auto names = connection.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  std::vector<std::string> found;
  while (names.step()) found.push_back(names.text(0) + ":" + names.text(1));
  EXPECT_EQ(found, (std::vector<std::string>{
                       "index:idx_audit_device", "index:idx_audit_time", "index:idx_delivery_status",
                       "index:idx_events_device", "index:idx_events_timestamp", "index:idx_records_device",
                       "index:idx_records_time", "index:idx_records_transaction", "table:audit_records",
                       "table:devices", "table:electronic_records", "table:events", "table:ledger_anchors",
                       "table:record_delivery", "table:settings", "trigger:audit_records_no_delete",
                       "trigger:audit_records_no_update", "trigger:electronic_records_no_delete",
                       "trigger:electronic_records_no_update"}));
  // WAL mode is recorded in the file, so a new connection opened by the test reports it.
  auto mode = connection.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
}

// A file of 8192 identical bytes is not a database. The start must move it, unchanged, to a
// bridge-corrupt name and then serve from a new empty store.
TEST(Service, DamagedDatabaseIsMovedAsideAtStart) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  std::ofstream(data / "bridge.db") << std::string(8192, 'Z');
  BridgeProcess bridge(data);
  // A record count of 0 shows that the running store is the new empty one.
  EXPECT_EQ(bridge.get("/api/status").json()["compliance"]["ledgers"]["audit"]["record_count"], 0);
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    // The moved name carries an eight-digit date and a six-digit time; exactly one file may match,
    // and its bytes must be the ones written above.
    if (std::regex_match(entry.path().filename().string(), std::regex(R"(bridge-corrupt-\d{8}-\d{6}\.db)"))) {
      ++moved;
      EXPECT_EQ(read_file(entry.path()), std::string(8192, 'Z'));
    }
  }
  EXPECT_EQ(moved, 1);
}

// Holds a port, starts the program on it and checks that the failure reason lands in
// startup-error.log; a second failure replaces that record and a good start leaves it.
TEST(Service, PortInUseIsRecordedInStartupErrorLog) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  boost::asio::io_context ctx;
  // Binding to port 0 takes a free port from the system and holds it for the whole test, so the
  // program's own bind on that port fails.
  boost::asio::ip::tcp::acceptor holder(ctx, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto taken = std::to_string(holder.local_endpoint().port());

  // wait_ready is false because this process is expected to exit, not to start serving.
  BridgeProcess first(data, {.env = {{"ZANDREL_BRIDGE_PORT", taken}}, .wait_ready = false});
  auto code = first.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  std::string record = read_file(data / "startup-error.log");
  EXPECT_NE(record.find("Address already in use"), std::string::npos) << record;
  // The record must hold a ': ' separator and a blank line; its exact layout is not pinned.
  EXPECT_NE(record.find(": "), std::string::npos);
  EXPECT_NE(record.find("\n\n"), std::string::npos);

  // A second failed start replaces the record.
  BridgeProcess second(data, {.env = {{"ZANDREL_BRIDGE_PORT", "not-a-port"}}, .wait_ready = false});
  ASSERT_TRUE(second.wait_exit(std::chrono::seconds(20)));
  record = read_file(data / "startup-error.log");
  // The earlier reason is gone, so a failed start rewrites the file instead of appending to it.
  EXPECT_EQ(record.find("Address already in use"), std::string::npos) << record;
  EXPECT_NE(record.find("not-a-port"), std::string::npos) << record;

  // A good start leaves the older record in place.
  BridgeProcess good(data);
  EXPECT_NE(read_file(data / "startup-error.log").find("not-a-port"), std::string::npos);
}

// Fills bridge.log with 1,999,990 bytes and five numbered older logs; the start must rotate them
// before it logs anything.
TEST(Service, LogRollsOverAtStartWhenFull) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  // A full log and five older ones: the oldest is dropped, the rest move down by one.
  std::ofstream(data / "bridge.log") << std::string(1'999'990, 'x');
  for (int n = 1; n <= 5; ++n) std::ofstream(data / ("bridge.log." + std::to_string(n))) << "old " << n;
  BridgeProcess bridge(data);
  // The full log moves whole to .1.
  EXPECT_EQ(fs::file_size(data / "bridge.log.1"), 1'999'990u);
  // Each numbered log moves up one place, so .2 now holds "old 1" and .5 holds "old 4"; "old 5" is
  // gone.
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(read_file(data / ("bridge.log." + std::to_string(n))), "old " + std::to_string(n - 1));
  EXPECT_FALSE(fs::exists(data / "bridge.log.6"));
  // The new log's first line holds a timestamp with comma-separated milliseconds, INFO, the logger
  // name and the serving line; ^ anchors the search at the start of the file.
  EXPECT_TRUE(std::regex_search(read_file(data / "bridge.log"),
                                std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO zandrel\.bridge Serving on )")));
}

// Runs a copy of the program from its own folder while the working folder is elsewhere, so the
// program's folder, the working folder and the data folder can be told apart.
TEST(Service, DataDirectoryRules) {
  TempDir tmp;
  const fs::path app = make_app_folder(tmp.path());
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);

  {
    // An empty first variable counts as absent: the second one serves both the log and the rest.
    const fs::path chosen = tmp.path() / "chosen";
    BridgeProcess bridge(tmp.path() / "unused",
                         {.env = {{"ZANDREL_BRIDGE_DATA_DIR", ""}, {"ZANDREL_BRIDGE_DATA", chosen.string()}},
                          .working_dir = elsewhere,
                          .binary = app / "zandrel-bridge"});
    // The reported folder, the database and the log all follow ZANDREL_BRIDGE_DATA.
    EXPECT_EQ(fs::path(bridge.get("/api/status").json()["data_directory"].get<std::string>()), chosen);
    EXPECT_TRUE(fs::exists(chosen / "bridge.db"));
    EXPECT_TRUE(fs::exists(chosen / "bridge.log"));
  }
  {
    // Neither set: the log goes to "data" under the working folder, everything else beside the program.
    BridgeProcess bridge(tmp.path() / "unused",
                         {.env = {{"ZANDREL_BRIDGE_DATA_DIR", ""}}, .working_dir = elsewhere, .binary = app / "zandrel-bridge"});
    EXPECT_EQ(fs::path(bridge.get("/api/status").json()["data_directory"].get<std::string>()), app / "data");
    EXPECT_TRUE(fs::exists(app / "data" / "bridge.db"));
    EXPECT_TRUE(fs::exists(elsewhere / "data" / "bridge.log"));
    // The database does not follow the log into the working folder.
    EXPECT_FALSE(fs::exists(elsewhere / "data" / "bridge.db"));
  }
  // The folder handed to BridgeProcess was replaced in both runs, so neither run created it.
  EXPECT_FALSE(fs::exists(tmp.path() / "unused"));
}

// A fake xdg-open placed first on PATH appends its arguments to opened.txt, which shows whether
// the program tried to open a browser and with what address.
TEST(Service, BrowserOpensOnlyForTheExactValueOne) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = tmp.path() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
  }
  // owner_all gives the owner execute permission, so the shell can run the script.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + std::getenv("PATH");

  {
    // "true" is not exactly "1", so no browser opener may run for this process.
    BridgeProcess bridge(tmp.path() / "data-true", {.env = {{"ZANDREL_BRIDGE_AUTO_OPEN", "true"}, {"PATH", path}}});
    // The opener, had it started, would have made its first try before the service answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  EXPECT_FALSE(fs::exists(opened));

  BridgeProcess bridge(tmp.path() / "data-one", {.env = {{"ZANDREL_BRIDGE_AUTO_OPEN", "1"}, {"PATH", path}}});
  // Polls up to 200 times at 50 ms, about ten seconds, for the opener's file to appear.
  for (int i = 0; i < 200 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Exactly one call is expected: the local console address with a trailing slash, followed by
  // echo's newline.
  EXPECT_EQ(read_file(opened), "http://127.0.0.1:" + std::to_string(bridge.port()) + "/\n");
}

// Runs the built program through the shell for --version and --help; each must exit with 0 and
// print output that begins with the expected text.
TEST(Service, HelpAndVersion) {
  TempDir tmp;
  for (const auto& [arg, expected] : std::vector<std::pair<std::string, std::string>>{
           {"--version", "zandrel-bridge 0.7.4\n"}, {"--help", "Usage: zandrel-bridge"}}) {
    const fs::path out = tmp.path() / "out.txt";
    // The cd makes tmp the working folder, so a data folder created by either flag would show up
    // there.
    std::string command = "cd " + tmp.path().string() + " && " + ZANDREL_BRIDGE_BINARY + " " + arg + " > " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(read_file(out).starts_with(expected)) << read_file(out);
  }
  // Neither flag may create a data folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

}  // namespace
}  // namespace zandrel::test
