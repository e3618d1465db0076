// End to end: the launcher program installs the archive it carries, starts the real service,
// waits for its answer and opens the console through a stand-in browser. Every service started
// here is stopped again by the fixture.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace zdb::test {
namespace {

std::size_t countOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Each test gets a fresh temporary home and a port from freePort, so runs never share an install
// or a listener. The environment map is handed to every launcher run, which points the install
// root, the shortcuts and the program search path into that home.
struct EndToEnd : ::testing::Test {
  TempFolder home;
  std::uint16_t port = freePort();
  // The install is expected below LOCALAPPDATA, which the environment below sets to home/local.
  std::string root = home / "local/ZandrelDeviceBridge";
  std::string dataDir = root + "/data";
  std::string browserLog = home / "browser.log";
  std::map<std::string, std::string> environment;

  EndToEnd() {
    EXPECT_TRUE(sys::makeDirs(home / "bin"));
    // xdg-open stand-in: records the address it was asked to open.
    writeText(home / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + browserLog + "'\n", 0700);
    environment = {{"LOCALAPPDATA", home / "local"},
                   {"HOME", home.path()},
                   {"XDG_DATA_HOME", home / "share"},
                   {"XDG_CONFIG_HOME", home / "config"},
                   {"PATH", home / "bin:/usr/bin:/bin"},
                   {"ZANDREL_BRIDGE_PORT", std::to_string(port)}};
  }

  // isServiceProcess is checked first, so a stale bridge.pid whose number now names some other
  // process does not get that process killed.
  ~EndToEnd() override {
    // The service outlives the launcher by design; the test ends it.
    if (auto pid = servicePid(); pid > 0 && isServiceProcess(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // A missing or empty pid file gives 0, which callers treat as "no service". std::stol skips
  // leading blanks and stops at the trailing newline.
  long servicePid() {
    const std::string text = readText(dataDir + "/bridge.pid");
    return text.empty() ? 0 : std::stol(text);
  }

  // Runs the launcher to its end; it always exits with 0.
  void runLauncher(const std::vector<std::string>& arguments, const std::string& program = LAUNCHER_BINARY) {
    // The launcher's own output goes to launcher.out. A failing ASSERT here only returns from this
    // helper, so the calling test keeps running and reports its own checks as well.
    ChildProcess launcher(program, arguments, environment, home / "launcher.out");
    const int status = launcher.wait();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }

  // A fresh Launcher on the real platform asks the fixture's port whether a service of version
  // "0.7.4" answers. The launcher logs that same version when it starts.
  ReadyAnswer probe() {
    PosixPlatform platform;
    LauncherConfig config;
    config.port = port;
    return Launcher(platform, config).bridgeReady("0.7.4");
  }

  std::string setupLog() { return readText(dataDir + "/setup.log"); }
};

// The three phases share one service and must run in this order: the second expects the first
// phase's process still alive, and the third kills it.
TEST_F(EndToEnd, InstallsStartsRelaunchesAndRestartsTheService) {
  {
    SCOPED_TRACE("first run: install and start");
    runLauncher({});
    const long pid = servicePid();
    // The setup log is printed on failure to show why no pid was written.
    ASSERT_GT(pid, 0) << setupLog();
    EXPECT_TRUE(isServiceProcess(pid));
    EXPECT_TRUE(probe().ready) << "the launcher only ends after the service answered";
    // 0100 is the owner-execute bit of the installed service program.
    EXPECT_EQ(permissionsOf(root + "/app/zandrel-bridge") & 0100, 0100U);
    EXPECT_EQ(readText(root + "/app/static/zandrel-device-bridge.ico"), readText(LAUNCHER_ICON_FILE))
        << "the shortcuts' icon is the launcher's own";
    // The copy placed in the root must match the running launcher byte for byte.
    EXPECT_EQ(readText(root + "/Zandrel Device Bridge"), readText(LAUNCHER_BINARY));
    EXPECT_TRUE(fileExists(home / "share/applications/Zandrel Device Bridge.desktop"));
    EXPECT_TRUE(fileExists(home / "config/autostart/Zandrel Device Bridge.desktop"));
    EXPECT_TRUE(fileExists(dataDir + "/bridge-console.log"));
    const std::string log = setupLog();
    // Lines in the setup log end with "\r\n", not "\n".
    EXPECT_NE(log.find("Z Launcher 0.7.4 started (launchOnly=false background=false)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Z Bridge process started with PID " + std::to_string(pid) + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    const std::string console = "http://127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_TRUE(eventually([&] { return readText(browserLog) == console; })) << readText(browserLog);
  }
  const long firstPid = servicePid();
  {
    SCOPED_TRACE("--launch while it answers: nothing is stopped or started");
    runLauncher({"--launch"});
    EXPECT_EQ(servicePid(), firstPid);
    EXPECT_FALSE(processGone(static_cast<pid_t>(firstPid)));
    // Still one start recorded, so the answering service was reused.
    EXPECT_EQ(countOf(setupLog(), "Bridge process started"), 1U);
    // A second address is appended because --launch opens the console again.
    EXPECT_TRUE(eventually([&] { return countOf(readText(browserLog), "http://") == 2; }));
  }
  {
    SCOPED_TRACE("--background after the service was killed: started again");
    ASSERT_EQ(::kill(static_cast<pid_t>(firstPid), SIGKILL), 0);
    // Both conditions are needed: with a dead process but a port that still answers, the launcher
    // would see a ready service and start nothing.
    ASSERT_TRUE(eventually([&] { return processGone(static_cast<pid_t>(firstPid)) && !probe().ready; }));
    runLauncher({"--background"});
    const long secondPid = servicePid();
    EXPECT_NE(secondPid, firstPid);
    EXPECT_TRUE(isServiceProcess(secondPid));
    EXPECT_TRUE(probe().ready);
    EXPECT_EQ(countOf(setupLog(), "Bridge process started"), 2U);
    EXPECT_EQ(countOf(readText(browserLog), "http://"), 2U) << "background mode opens no browser";
  }
}

// The old service is started directly with its own data folder. Its id is therefore not in the
// fixture's bridge.pid, and the launcher can only find it through the port.
TEST_F(EndToEnd, AnOldServiceHoldingThePortIsStoppedFirst) {
  ASSERT_TRUE(sys::makeDirs(home / "old-data"));
  ChildProcess old(BRIDGE_BINARY, {},
                   {{"ZANDREL_BRIDGE_PORT", std::to_string(port)},
                    {"ZANDREL_BRIDGE_DATA_DIR", home / "old-data"},
                    {"ZANDREL_BRIDGE_AUTO_OPEN", "0"}},
                   home / "old.out");
  ASSERT_TRUE(eventually([&] { return probe().ready; })) << readText(home / "old.out");

  runLauncher({});

  // WIFSIGNALED means it was killed by a signal rather than exiting by itself.
  EXPECT_TRUE(WIFSIGNALED(old.wait())) << "the old service was ended by the launcher";
  EXPECT_NE(servicePid(), static_cast<long>(old.pid()));
  EXPECT_TRUE(probe().ready) << setupLog();
}

TEST_F(EndToEnd, AServiceOfAnotherVersionMakesTheLauncherGiveUp) {
  // Something that is not the service holds the port and answers with another version. It is not
  // ours to stop, so the new service cannot listen and the wait runs out.
  ScriptedServer other("HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"version\":\"0.7.3\"}");
  // Only the port is redirected. The launcher still installs into the fixture's home.
  environment["ZANDREL_BRIDGE_PORT"] = std::to_string(other.port());

  // This launcher build waits a shorter time; the log line checked below names a 4 second wait.
  runLauncher({"--background"}, SHORT_DEADLINE_LAUNCHER_BINARY);

  const std::string log = setupLog();
  EXPECT_NE(log.find("Z Background start failed: local bridge did not become ready within 4 seconds\r\n"),
            std::string::npos)
      << log;
  // The service was still started even though it never became ready.
  EXPECT_NE(log.find("Bridge process started with PID"), std::string::npos) << log;
  // The probe's request reached the scripted server, which kept holding the port.
  EXPECT_TRUE(other.lastRequest().starts_with("GET /api/status?launcher=1 HTTP/1.1")) << "the test's server still runs";
}

}  // namespace
}  // namespace zdb::test
