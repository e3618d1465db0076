// The install-and-launch sequence with a scripted clock, probe and service start over real files.
#include <gtest/gtest.h>

#include "support.hpp"

namespace zdb::test {
namespace {

// Drives the whole install-and-launch sequence over real files in a temporary folder, with the
// fake platform scripting service start, the readiness probe, the clock and the pauses. The
// fixture derives the install root, app and data folders from the temporary folder. makeLauncher
// copies the fixture's archive into the config when called, so any arrange step that swaps the
// archive must run before it. serviceAnswers ties start and probe together through one shared
// flag, so the probe refuses until a start has happened. The path table checks which branches run
// for each mix of readiness, flags and prior install, and the failure table checks the error text
// that ends the sequence. The release archive holds the service program, a static folder with the
// icon and a README whose presence proves unpacking happened.
std::vector<std::byte> releaseArchive() {
  return makeZip({{"zandrel-bridge", "#!/bin/true\n", false, false, true},
                  {"static/", "", true},
                  {"static/zandrel-device-bridge.ico", "icon bytes"},
                  {"README.md", "read me"}});
}

struct Sequence : ::testing::Test {
  TempFolder folder;
  FakePlatform platform{folder.path()};
  std::vector<std::byte> archive = releaseArchive();
  std::string root = folder / "ZandrelDeviceBridge";
  std::string appDir = root + "/app";
  std::string dataDir = root + "/data";

  // Copies the archive as it is at call time, so changes made to archive afterwards do not reach
  // this launcher.
  Launcher makeLauncher() {
    LauncherConfig config;
    config.payloadArchive = archive;
    return Launcher(platform, config);
  }

  // The probe answers `version` once the service has been started (and from the start when
  // `runningBefore` holds).
  void serviceAnswers(std::string version, bool runningBefore) {
    // A shared flag lets the start and probe lambdas see the same state after the fixture copies
    // them into the platform.
    auto started = std::make_shared<bool>(runningBefore);
    platform.start = [started](const std::string&) {
      *started = true;
      // This PID later appears in bridge.pid and in the log's start line.
      return Result<std::int64_t>(4242);
    };
    platform.probe = [started, version]() -> Result<HttpAnswer> {
      // Until a start, the probe fails like a refused connection, so readiness waits depend on a
      // start happening.
      if (!*started) return failure("dial tcp 127.0.0.1:8765: connection refused");
      return statusAnswer(version);
    };
  }

  std::vector<std::string> eventsStartingWith(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& event : platform.events)
      if (event.starts_with(prefix)) found.push_back(event);
    return found;
  }
};

// readyBefore makes the service answer before any start, installed places an old app folder first,
// and progress, installs and starts are the expected outcomes.
struct PathCase {
  const char* name;
  bool readyBefore;
  bool launchOnly;
  bool installed;
  std::vector<std::int64_t> progress;
  bool installs;
  bool starts;
};
void PrintTo(const PathCase& row, std::ostream* out) { *out << row.name; }

class PathTable : public Sequence, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTable, FollowsThePathTable) {
  const PathCase& row = GetParam();
  // The old folder carries an extra file so the test can tell a whole replacement of app from an
  // unpack over it.
  if (row.installed) {
    ASSERT_TRUE(sys::makeDirs(appDir));
    writeText(appDir + "/zandrel-bridge", "old service", 0700);
    writeText(appDir + "/old-only.txt", "from the old release");
  }
  // The answered version is one the readiness check accepts, unlike the older version used by the
  // timeout test.
  serviceAnswers("0.7.4", row.readyBefore);
  platform.ownPath = folder / "downloaded-launcher";
  writeText(platform.ownPath, "launcher bytes", 0700);
  Launcher launcher = makeLauncher();
  launcher.logPath = dataDir + "/setup.log";
  platform.launcher = &launcher;

  // The second argument selects the windowed run, which is the only one that reaches 100, opens
  // the browser and ends with close.
  ASSERT_TRUE(launcher.installAndLaunch(row.launchOnly, true));

  EXPECT_EQ(platform.progressSeen, row.progress);
  EXPECT_EQ(fileExists(appDir + "/README.md"), row.installs) << "the archive was unpacked into app";
  // The old-only file survives only when an earlier install exists and this run does not
  // reinstall.
  EXPECT_EQ(fileExists(appDir + "/old-only.txt"), row.installed && !row.installs) << "app was replaced as a whole";
  EXPECT_EQ(eventsStartingWith("start ").size(), row.starts ? 1U : 0U);
  EXPECT_EQ(eventsStartingWith("stop port").size(), row.starts ? 1U : 0U);
  EXPECT_EQ(eventsStartingWith("shortcuts").size(), row.installs ? 1U : 0U);
  EXPECT_EQ(platform.events.back(), "close");
  EXPECT_EQ(eventsStartingWith("browser"), std::vector<std::string>{"browser http://127.0.0.1:8765"});
  EXPECT_EQ(launcher.progressState.read().headline, "Zandrel Device Bridge is ready");
  if (row.starts) {
    EXPECT_EQ(readText(dataDir + "/bridge.pid"), "4242");
    EXPECT_NE(readText(dataDir + "/setup.log").find("Bridge process started with PID 4242\r\n"), std::string::npos);
  }
}

// Already ready with launch-only just jumps to 100; launch-only with an installed service starts
// at 15 and skips unpacking, while a missing install is unpacked even under launch-only.
INSTANTIATE_TEST_SUITE_P(
    Launcher, PathTable,
    ::testing::Values(
        PathCase{"ReadyAndLaunchOnly", true, true, true, {100}, false, false},
        PathCase{"ReadyWithoutFlags", true, false, true, {10, 32, 62, 78, 88, 100}, true, true},
        PathCase{"NotReadyLaunchOnlyInstalled", false, true, true, {15, 32, 62, 78, 88, 100}, false, true},
        PathCase{"NotReadyLaunchOnlyMissing", false, true, false, {10, 32, 62, 78, 88, 100}, true, true},
        PathCase{"NotReadyWithoutFlags", false, false, false, {10, 32, 62, 78, 88, 100}, true, true},
        PathCase{"NotReadyWithoutFlagsInstalled", false, false, true, {10, 32, 62, 78, 88, 100}, true, true}),
    [](const auto& row) { return std::string(row.param.name); });

// A stale pid file makes the stop try that id before the port, and the service starts with app as
// its working folder and the data folder and auto-open switch in its environment.
TEST_F(Sequence, StartPathStopsBeforeStartingAndPassesTheServiceItsEnvironment) {
  ASSERT_TRUE(sys::makeDirs(appDir));
  ASSERT_TRUE(sys::makeDirs(dataDir));
  writeText(appDir + "/zandrel-bridge", "service", 0700);
  writeText(dataDir + "/bridge.pid", "1234\n");
  serviceAnswers("0.7.4", false);
  Launcher launcher = makeLauncher();

  ASSERT_TRUE(launcher.installAndLaunch(true, true));

  const std::vector<std::string> expected{
      "stop pid 1234", "stop port 8765",
      "start " + appDir + "/zandrel-bridge in " + appDir + " ZANDREL_BRIDGE_DATA_DIR=" + dataDir +
          " ZANDREL_BRIDGE_AUTO_OPEN=0",
      "browser http://127.0.0.1:8765", "close"};
  EXPECT_EQ(platform.events, expected);
  // The 650 ms pause follows the stop; the first probe already answers, so no probe pause is
  // added, and the 350 ms pause comes later in the run.
  EXPECT_EQ(platform.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(650),
                                                                      std::chrono::milliseconds(350)}));
  EXPECT_EQ(readText(dataDir + "/bridge-console.log"), "service output\n");
}

TEST_F(Sequence, BackgroundRunNeitherOpensTheBrowserNorClosesAWindow) {
  serviceAnswers("0.7.4", false);
  Launcher launcher = makeLauncher();
  platform.launcher = &launcher;

  ASSERT_TRUE(launcher.installAndLaunch(true, false));

  // Without the window the progress stops at 88, the last step before ready.
  EXPECT_EQ(platform.progressSeen, (std::vector<std::int64_t>{10, 32, 62, 78, 88}));
  EXPECT_TRUE(eventsStartingWith("browser").empty());
  EXPECT_TRUE(eventsStartingWith("close").empty());
}

TEST_F(Sequence, ReadinessWaitGivesUpAfterSeventyFiveSecondsAndLeavesTheServiceRunning) {
  serviceAnswers("0.7.3", false);
  Launcher launcher = makeLauncher();

  auto result = launcher.installAndLaunch(false, true);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "local bridge did not become ready within 75 seconds");
  // Probes at 0, 0.65, ... 74.75 s: the first at once, a pause of 650 ms after each failed one.
  std::vector<std::chrono::milliseconds> expected{std::chrono::milliseconds(650)};  // the stop's pause
  // 115 pauses of 650 ms reach 74.75 s, still under the deadline, so a 116th probe runs; after its
  // pause the wait stands at 75.4 s and ends.
  expected.insert(expected.end(), 116, std::chrono::milliseconds(650));
  EXPECT_EQ(platform.sleeps, expected);
  // After giving up, the last event is still the start, so the service is left running.
  EXPECT_EQ(platform.events.back().substr(0, 6), "start ") << "nothing is stopped or opened after giving up";
}

TEST_F(Sequence, ProbesThatUseUpTheirLimitStillEndAtTheDeadline) {
  serviceAnswers("0.7.4", false);
  // Each probe now costs 1.5 s of clock, so the deadline is reached after far fewer probes than
  // pauses alone would need.
  platform.probe = [this]() -> Result<HttpAnswer> {
    platform.clock += std::chrono::milliseconds(1500);
    return failure("Get \"http://127.0.0.1:8765/api/status?launcher=1\": timeout exceeded");
  };
  Launcher launcher = makeLauncher();

  auto result = launcher.installAndLaunch(false, false);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "local bridge did not become ready within 75 seconds");
  EXPECT_GE(platform.clock - std::chrono::steady_clock::time_point{}, std::chrono::seconds(75));
  // The bound allows the stop's 650 ms pause before the wait, one 2150 ms probe-and-pause cycle
  // and one more 1500 ms probe past the deadline.
  EXPECT_LT(platform.clock - std::chrono::steady_clock::time_point{}, std::chrono::seconds(75) + std::chrono::milliseconds(2150 + 650 + 1500));
}

struct FailureCase {
  const char* name;
  std::function<void(Sequence&)> arrange;
  std::string error;
};
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class Failures : public Sequence, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndTheSequenceWithTheirText) {
  // arrange runs before makeLauncher, so a replaced archive reaches the launcher's config.
  GetParam().arrange(*this);
  Launcher launcher = makeLauncher();
  auto result = launcher.installAndLaunch(false, true);
  ASSERT_FALSE(result);
  // $ROOT, $APP and $DATA in the expected text stand for this run's folders.
  std::string expected = GetParam().error;
  // Only the first occurrence of each mark is replaced, which is enough for these texts.
  for (const auto& [mark, path] : {std::pair{"$ROOT", root}, {"$APP", appDir}, {"$DATA", dataDir}}) {
    if (auto at = expected.find(mark); at != std::string::npos) expected.replace(at, std::string_view(mark).size(), path);
  }
  EXPECT_EQ(result.error().text, expected);
  EXPECT_TRUE(eventsStartingWith("browser").empty());
}

// The rows cover an archive without the service program, an entry leaving the folder, a service
// that cannot run, a console log path that is a folder and an install root that is a file.
INSTANTIATE_TEST_SUITE_P(
    Launcher, Failures,
    ::testing::Values(
        FailureCase{"PayloadWithoutService",
                    [](Sequence& s) { s.archive = makeZip({{"static/index.html", "<html>"}}); },
                    "install application: release payload is incomplete"},
        FailureCase{"UnsafeEntry",
                    [](Sequence& s) { s.archive = makeZip({{"zandrel-bridge", "x"}, {"../outside.txt", "x"}}); },
                    "install application: unsafe path in release payload"},
        FailureCase{"ServiceDoesNotStart",
                    [](Sequence& s) {
                      s.platform.start = [](const std::string& program) {
                        return Result<std::int64_t>(failure("fork/exec " + program + ": Exec format error"));
                      };
                    },
                    "fork/exec $APP/zandrel-bridge: Exec format error"},
        FailureCase{"ConsoleLogCannotBeOpened",
                    [](Sequence& s) { ASSERT_TRUE(sys::makeDirs(s.dataDir + "/bridge-console.log")); },
                    "open $DATA/bridge-console.log: Is a directory"},
        FailureCase{"DataFolderCannotBeMade",
                    [](Sequence& s) { writeText(s.root, "a file where the install root belongs"); },
                    "mkdir $ROOT: Not a directory"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Sequence, LocalDataFolderFallsBackAsDocumented) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // LOCALAPPDATA wins, then XDG_DATA_HOME if it is absolute, then HOME/.local/share; a relative
  // XDG value is skipped.
  const std::vector<Row> rows{
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share"},
      {{{"HOME", "/h"}}, "/h/.local/share"},
  };
  for (const auto& row : rows) {
    platform.env = row.env;
    EXPECT_EQ(platform.localDataFolder().value_or("<error>"), row.expected);
  }
  platform.env.clear();
  Launcher launcher = makeLauncher();
  // With no variables at all the sequence fails before any platform call, so the event list stays
  // empty.
  auto result = launcher.installAndLaunch(false, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "local application-data folder is unavailable (LOCALAPPDATA and HOME are unset)");
  EXPECT_TRUE(platform.events.empty()) << "nothing is touched";
}

}  // namespace
}  // namespace zdb::test
