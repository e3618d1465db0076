// Flags, the progress record, failure codes, the setup log and the status line.
#include <gtest/gtest.h>

#include "support.hpp"

namespace zdb::test {
namespace {

// Tests the launcher's small pure helpers (short error code, flag parsing, status text, service
// port) and its setup log, all against a fake platform with a fixed wall clock. The logging
// fixture roots a fake platform at a temporary folder and builds a launcher with a default config.
// Some tests point logPath at a chosen file, and others let startUp pick it. Setting
// platform.launcher lets the fake record every progress value the launcher publishes. The
// background test fixes the log path in startUp before emptying the environment, so the later
// failure still has a log to go to.
TEST(ShortErrorCode, IsTheFirstThreeDigestBytesInUpperCase) {
  // The third row compares the code with itself, so it only checks that the same text always gives
  // the same ten-character code.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"abc", "ZDB-BA7816"},
      {"", "ZDB-E3B0C4"},
      {"install application: release payload is incomplete",
       shortErrorCode(Error{"install application: release payload is incomplete"})},
  };
  for (const auto& [text, code] : rows) {
    EXPECT_EQ(shortErrorCode(Error{text}), code) << text;
    // Ten characters are the four-character prefix plus six hex digits for three digest bytes; the
    // empty text still gives a code of this shape.
    EXPECT_EQ(code.size(), 10U);
  }
  // The whole text is digested, so two messages that differ only in a path get different codes.
  EXPECT_NE(shortErrorCode(Error{"open /a/data/x: denied"}), shortErrorCode(Error{"open /b/data/x: denied"}));
}

TEST(Flags, AreMatchedIgnoringCaseAndOthersIgnored) {
  struct Row {
    std::vector<std::string> arguments;
    bool launchOnly;
    bool background;
  };
  // Only the exact double-dash words count, in any case; a background flag also sets launchOnly,
  // and single-dash, bare, valued or slash forms are dropped silently.
  const std::vector<Row> rows{
      {{}, false, false},
      {{"--launch"}, true, false},
      {{"--LAUNCH"}, true, false},
      {{"--Background"}, true, true},
      {{"--background", "--launch"}, true, true},
      {{"-launch", "launch", "--launch=1", "/launch"}, false, false},
  };
  for (const auto& row : rows) {
    const LaunchFlags flags = parseFlags(row.arguments);
    EXPECT_EQ(flags.launchOnly, row.launchOnly) << ::testing::PrintToString(row.arguments);
    EXPECT_EQ(flags.background, row.background) << ::testing::PrintToString(row.arguments);
  }
}

TEST(StatusText, FollowsFailureModeAndProgress) {
  struct Row {
    std::int64_t progress;
    bool failed;
    std::string mode;
    std::string text;
  };
  // In installing mode the text switches from Installing to Starting between 73 and 74; starting
  // mode shows Starting at any progress, and a failed record overrides both mode and progress.
  const std::vector<Row> rows{
      {0, false, "installing", "Installing…"},   {62, false, "installing", "Installing…"},
      {73, false, "installing", "Installing…"},  {74, false, "installing", "Starting…"},
      {78, false, "installing", "Starting…"},    {10, false, "starting", "Starting…"},
      {100, true, "starting", "Installation couldn't finish"},
      {32, true, "installing", "Installation couldn't finish"},
  };
  for (const auto& row : rows) {
    // The two empty strings are the headline and detail, which the status text does not depend on
    // here.
    EXPECT_EQ(statusText(ProgressSnapshot{row.progress, "", "", row.failed}, row.mode), row.text) << row.progress;
  }
}

struct Logging : ::testing::Test {
  TempFolder folder;
  FakePlatform platform{folder.path()};
  Launcher launcher{platform, LauncherConfig{}};
};

// The stray "ignored" argument has no effect, while the mixed-case launch flag still sets
// launchOnly and switches the status mode to starting.
TEST_F(Logging, StartUpLogsTheStartLineUnderTheLocalDataFolder) {
  const std::vector<std::string> arguments{"--Launch", "ignored"};
  const LaunchFlags flags = launcher.startUp(arguments);

  EXPECT_TRUE(flags.launchOnly);
  EXPECT_EQ(launcher.statusMode, "starting");
  EXPECT_EQ(launcher.logPath, folder.path() + "/ZandrelDeviceBridge/data/setup.log");
  // Each log line is a UTC stamp, a space, the text and CRLF, and the file and its data folder are
  // created owner-only (0600 and 0700).
  EXPECT_EQ(readText(launcher.logPath), "2025-01-31T08:15:00Z Launcher 0.7.4 started (launchOnly=true background=false)\r\n");
  EXPECT_EQ(permissionsOf(launcher.logPath), 0600U);
  EXPECT_EQ(permissionsOf(folder.path() + "/ZandrelDeviceBridge/data"), 0700U);
}

TEST_F(Logging, LinesAreAppendedInUtcWithCrLf) {
  launcher.logPath = folder / "setup.log";
  launcher.logf("first {}", 1);
  // Adding 61.999 s moves the stamp by 61 s, which shows that fractions of a second are dropped,
  // not rounded.
  platform.wall += std::chrono::seconds(61) + std::chrono::milliseconds(999);
  launcher.logf("Shortcut warning: {}", "exit status 1");
  EXPECT_EQ(readText(launcher.logPath),
            "2025-01-31T08:15:00Z first 1\r\n2025-01-31T08:16:01Z Shortcut warning: exit status 1\r\n");
}

// Logging never creates missing folders; the call with an empty path passes as long as logf
// returns normally.
TEST_F(Logging, LogIntoAMissingFolderWritesNothing) {
  launcher.logPath = folder / "missing/setup.log";
  launcher.logf("lost");
  EXPECT_FALSE(fileExists(folder / "missing"));
  launcher.logPath.clear();
  launcher.logf("also lost");
}

TEST_F(Logging, FailLogsTheCodeAndTurnsTheRecordIntoItsFailedState) {
  launcher.logPath = folder / "setup.log";
  // With the launcher registered, the fake records 62 from update and then 100 from fail.
  platform.launcher = &launcher;
  launcher.update(62, "Loading device components…", "Scales, printers and local device profiles.");

  // fail writes an ERROR line tagged with the short code and rewrites the shared progress record
  // into its failed form, with progress set to 100.
  launcher.fail(Error{"abc"});

  const ProgressSnapshot record = launcher.progressState.read();
  EXPECT_EQ(record.progress, 100);
  EXPECT_TRUE(record.failed);
  EXPECT_EQ(record.headline, "Setup could not complete");
  EXPECT_EQ(record.detail, "Close this window and contact support with code ZDB-BA7816");
  EXPECT_EQ(readText(launcher.logPath), "2025-01-31T08:15:00Z ERROR [ZDB-BA7816] abc\r\n");
  EXPECT_EQ(platform.progressSeen, (std::vector<std::int64_t>{62, 100}));
}

TEST_F(Logging, BackgroundFailureIsOnlyLogged) {
  // With LOCALAPPDATA gone, startUp falls back to HOME/.local/share for the log path.
  platform.env.erase("LOCALAPPDATA");
  platform.env["HOME"] = folder.path();
  const std::vector<std::string> arguments{"--background"};
  ASSERT_TRUE(launcher.startUp(arguments).background);
  platform.env.clear();  // the sequence finds no local data folder

  launcher.runBackground();

  EXPECT_EQ(readText(folder.path() + "/.local/share/ZandrelDeviceBridge/data/setup.log"),
            "2025-01-31T08:15:00Z Launcher 0.7.4 started (launchOnly=true background=true)\r\n"
            "2025-01-31T08:15:00Z Background start failed: local application-data folder is unavailable "
            "(LOCALAPPDATA and HOME are unset)\r\n");
  // A background run reports its failure only in the log and leaves the progress record unmarked.
  EXPECT_FALSE(launcher.progressState.read().failed);
}

TEST(ServicePort, ComesFromTheEnvironmentWhenValid) {
  TempFolder folder;
  FakePlatform platform{folder.path()};
  // Only a decimal value from 1 to 65535 is used; an empty value, 0, 65536, letters or a sign fall
  // back to 8765.
  const std::vector<std::pair<std::string, std::uint16_t>> rows{
      {"", 8765}, {"18765", 18765}, {"65535", 65535}, {"0", 8765}, {"65536", 8765}, {"12ab", 8765}, {"-1", 8765}};
  for (const auto& [text, port] : rows) {
    platform.env["ZANDREL_BRIDGE_PORT"] = text;
    EXPECT_EQ(servicePort(platform), port) << text;
  }
}

}  // namespace
}  // namespace zdb::test
