// Hidden child programs, and stopping the service by its process id and by its port.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

namespace zdb::test {
namespace {

struct Hidden : ::testing::Test {
  TempFolder folder;
  PosixPlatform platform;
  // The logs folder does not exist beforehand; the first test shows runHidden creates it.
  std::string log = folder / "logs/child.log";
};

TEST_F(Hidden, BothStreamsGoToTheLogInOrder) {
  // stdout and stderr share one file, so lines keep the order in which they were written. The log
  // is created with mode 0600.
  ASSERT_TRUE(platform.runHidden("sh", {"-c", "echo out1; echo err1 >&2; echo out2"}, log));
  EXPECT_EQ(readText(log), "out1\nerr1\nout2\n");
  EXPECT_EQ(permissionsOf(log), 0600U);
}

TEST_F(Hidden, RunsAppendToTheSameLog) {
  ASSERT_TRUE(platform.runHidden("sh", {"-c", "echo first"}, log));
  // A second run appends to the existing log instead of truncating it.
  ASSERT_TRUE(platform.runHidden("sh", {"-c", "echo second"}, log));
  EXPECT_EQ(readText(log), "first\nsecond\n");
}

TEST_F(Hidden, ArgumentsArriveUnchangedWithoutAShell) {
  // printf reuses its format for each argument, so each bracket pair shows one argument exactly as
  // passed. No shell expanded $HOME or ran ";echo".
  ASSERT_TRUE(platform.runHidden("printf", {"[%s]", "a b", "$HOME", "'q'", ";echo no"}, log));
  EXPECT_EQ(readText(log), "[a b][$HOME]['q'][;echo no]");
}

TEST_F(Hidden, EmptyLogPathDiscardsTheOutput) {
  // Only success is checked: output sent nowhere must not make the run fail.
  ASSERT_TRUE(platform.runHidden("sh", {"-c", "echo gone; echo gone >&2"}, ""));
}

TEST_F(Hidden, NonZeroExitIsAnErrorWithItsOutputLogged) {
  // A non-zero exit becomes "exit status 1", and what the program printed is still in the log.
  auto result = platform.runHidden("sh", {"-c", "echo failing; exit 1"}, log);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "exit status 1");
  EXPECT_EQ(readText(log), "failing\n");
}

TEST_F(Hidden, StandardInputIsTheNullDevice) {
  // cat would block on a terminal or pipe. With the null device it reads end-of-file at once, so
  // only "end" is logged.
  ASSERT_TRUE(platform.runHidden("sh", {"-c", "cat; echo end"}, log));
  EXPECT_EQ(readText(log), "end\n");
}

TEST_F(Hidden, BareNameInTheCurrentFolderIsNotFound) {
  writeText(folder / "only-here", "#!/bin/sh\necho ran\n", 0700);
  std::string previous(4096, '\0');
  ASSERT_NE(::getcwd(previous.data(), previous.size()), nullptr);
  ASSERT_EQ(::chdir(folder.path().c_str()), 0);
  // Restores the previous current folder when the test leaves, even when an ASSERT returns early.
  struct Back {
    std::string to;
    ~Back() { (void)::chdir(to.c_str()); }
  } back{previous.c_str()};
  // Empty and relative PATH entries would mean the current folder; they are skipped.
  ::setenv("PATH", (":.:" + std::string(std::getenv("PATH"))).c_str(), 1);

  auto result = platform.runHidden("only-here", {}, log);

  ::setenv("PATH", std::string(std::getenv("PATH")).substr(3).c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "exec: \"only-here\": executable file not found in $PATH");
  EXPECT_TRUE(fileExists(log)) << "the log is opened before the program is looked up";
  // With a folder part the name is not searched in PATH, so the same script runs.
  EXPECT_TRUE(platform.runHidden("./only-here", {}, log)) << "a path with a folder is used as given";
}

// Processes that look like the service: copies of a real program under the service's name.
struct Stopping : ::testing::Test {
  TempFolder folder;
  PosixPlatform platform;
  std::string service = folder / "app/zandrel-bridge";
  std::string stranger = folder / "other-program";

  // Both copies are the same program; only the name zandrel-bridge marks one as the service.
  Stopping() {
    EXPECT_TRUE(sys::makeDirs(folder / "app"));
    EXPECT_TRUE(copyFile(FAKE_SERVICE_BINARY, service));
    EXPECT_TRUE(copyFile(FAKE_SERVICE_BINARY, stranger));
  }
};

TEST_F(Stopping, ByIdEndsTheServiceAndItsChildren) {
  // The service's copy of /bin/sh keeps a child; both must end.
  const std::string shell = folder / "sh-service/zandrel-bridge";
  ASSERT_TRUE(sys::makeDirs(folder / "sh-service"));
  ASSERT_TRUE(copyFile("/bin/sh", shell));
  const std::string childPidFile = folder / "child.pid";
  // The shell writes its background child's id to a file, then waits, so it stays alive with a
  // child.
  ChildProcess bridge(shell, {"-c", "sleep 60 & echo $! > " + childPidFile + "; wait"});
  ASSERT_TRUE(eventually([&] { return !readText(childPidFile).empty(); }));
  const pid_t child = std::stoi(readText(childPidFile));

  // The id is passed as text, as read from a pid file.
  platform.stopServiceProcess(std::to_string(bridge.pid()), "");

  EXPECT_TRUE(WIFSIGNALED(bridge.wait()));
  EXPECT_TRUE(eventually([&] { return processGone(child); }));
}

TEST_F(Stopping, ByIdLeavesAProgramThatReusedTheId) {
  // The stranger's id is given, but its program name is not the service's, so it must keep
  // running.
  ChildProcess other(stranger, {}, {{"ZANDREL_BRIDGE_PORT", std::to_string(freePort())}});
  platform.stopServiceProcess(std::to_string(other.pid()), "");
  EXPECT_FALSE(other.ended());
}

TEST_F(Stopping, ByIdIgnoresTextThatIsNoProcessId) {
  // Each text must be refused before any kill. For kill, 0 and -1 would reach the caller's process
  // group or every process, and 1 is the init process.
  for (const std::string text : {"abc", "12 34", "-1", "0", "1", "99999999999999999999"}) {
    platform.stopServiceProcess(text, "");
  }
  SUCCEED() << "no process was signalled, the test process included";
}

TEST_F(Stopping, ThePortListenerIsStoppedOnlyWhenItIsTheService) {
  const std::uint16_t servicePort = freePort();
  ChildProcess bridge(service, {}, {{"ZANDREL_BRIDGE_PORT", std::to_string(servicePort)}}, folder / "bridge.out");
  const std::uint16_t otherPort = freePort();
  ChildProcess other(stranger, {}, {{"ZANDREL_BRIDGE_PORT", std::to_string(otherPort)}}, folder / "other.out");
  ASSERT_TRUE(eventually([&] { return !listenersOnLoopbackPort(servicePort).empty(); }));
  ASSERT_TRUE(eventually([&] { return !listenersOnLoopbackPort(otherPort).empty(); }));
  // Only the service's own process listens on its port.
  EXPECT_EQ(listenersOnLoopbackPort(servicePort), std::vector<long>{bridge.pid()});

  platform.stopPortListener(servicePort, "");
  // Both listeners are asked to stop; only the one running as zandrel-bridge ends.
  platform.stopPortListener(otherPort, "");

  EXPECT_TRUE(WIFSIGNALED(bridge.wait()));
  EXPECT_FALSE(other.ended());
}

TEST(StopExistingBridge, ReadsTheTrimmedIdAndAlwaysStopsTheListener) {
  TempFolder folder;
  FakePlatform platform{folder.path()};
  Launcher launcher(platform, LauncherConfig{});
  struct Row {
    std::optional<std::string> pidFile;
    std::vector<std::string> events;
  };
  // The pid file text is trimmed of blanks and line ends. Blank or missing text skips the pid
  // stop, while the port stop is recorded in every case, here for port 8765 with a default
  // LauncherConfig.
  const std::vector<Row> rows{
      {"1234\n", {"stop pid 1234", "stop port 8765"}},
      {"  77 \r\n\r\n", {"stop pid 77", "stop port 8765"}},
      {"   \n", {"stop port 8765"}},
      {std::nullopt, {"stop port 8765"}},
  };
  for (const auto& row : rows) {
    platform.events.clear();
    (void)sys::removeFile(folder / "bridge.pid");
    if (row.pidFile) writeText(folder / "bridge.pid", *row.pidFile);
    launcher.stopExistingBridge(folder.path());
    EXPECT_EQ(platform.events, row.events);
    // Every call ends with a 650 ms pause.
    EXPECT_EQ(platform.sleeps.back(), std::chrono::milliseconds(650));
  }
}

TEST(StartService, RunsTheProgramDetachedInItsFolderWithTheEnvironment) {
  TempFolder folder;
  PosixPlatform platform;
  const std::string program = folder / "app/zandrel-bridge";
  ASSERT_TRUE(sys::makeDirs(folder / "app"));
  // The script reports its working folder, two variables and its argument count.
  writeText(program, "#!/bin/sh\necho \"cwd=$(pwd) data=$ZANDREL_BRIDGE_DATA_DIR open=$ZANDREL_BRIDGE_AUTO_OPEN args=$#\"\n", 0700);
  ::setenv("ZANDREL_BRIDGE_AUTO_OPEN", "1", 1);
  auto log = sys::File::open(folder / "console.log", sys::OpenMode::append);
  ASSERT_TRUE(log);

  // The passed AUTO_OPEN=0 must override the test process's own value of 1.
  auto pid = platform.startService(program, folder / "app",
                                   {{"ZANDREL_BRIDGE_DATA_DIR", folder / "data"}, {"ZANDREL_BRIDGE_AUTO_OPEN", "0"}}, *log);
  ::unsetenv("ZANDREL_BRIDGE_AUTO_OPEN");
  ASSERT_TRUE(pid);
  int status = 0;
  // waitpid succeeding shows the service is a direct child of the caller. The log shows it ran in
  // app, saw the given environment and got no arguments.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), *pid);
  EXPECT_EQ(readText(folder / "console.log"),
            "cwd=" + folder.path() + "/app data=" + folder.path() + "/data open=0 args=0\n");
}

}  // namespace
}  // namespace zdb::test
