// The launcher's platform on Linux and macOS. Window mode is a one-line progress display on the
// terminal (nothing without one); hidden children are posix_spawn'ed with their output in a log.
#pragma once

#include <condition_variable>
#include <mutex>

#include "launcher.hpp"
#include "platform.hpp"

namespace zdb {

class PosixPlatform : public Platform {
 public:
  std::string environment(std::string_view name) override;
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wallClock() override;
  void sleepFor(std::chrono::milliseconds pause) override;

  Result<std::string> localDataFolder() override;
  std::string logBaseFolder() override;
  std::string temporaryFolder() override;
  std::string serviceProgramName() override { return "zandrel-bridge"; }
  std::string installedLauncherName() override { return "Zandrel Device Bridge"; }
  Result<std::string> ownExecutable() override;

  Result<> runHidden(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& logPath) override;
  Result<std::int64_t> startService(const std::string& program, const std::string& workingFolder,
                                    const std::vector<EnvironmentEntry>& overrides, sys::File& consoleLog) override;
  void stopServiceProcess(std::string_view pidText, const std::string& logPath) override;
  void stopPortListener(std::uint16_t port, const std::string& logPath) override;
  Result<HttpAnswer> loopbackGet(std::uint16_t port, std::string_view target,
                                 std::chrono::milliseconds limit) override;
  void openBrowser(const std::string& address) override;
  Result<> writeShortcuts(const ShortcutTarget& target, const std::string& logPath) override;

  void progressChanged() override;
  void closeWindow() override;

  // Window mode: runs the sequence on a worker thread and shows its progress on the terminal
  // until the worker ends (success closes the display, a failure leaves its line).
  void runProgressDisplay(Launcher& launcher, bool launchOnly);

 private:
  std::mutex displayMutex_;
  std::condition_variable displayChanged_;
  bool displayActive_ = false;  // guarded by displayMutex_
  bool changed_ = false;        // guarded by displayMutex_
  bool workerDone_ = false;     // guarded by displayMutex_
};

// The id of the process listening on 127.0.0.1:port (the system's socket table), if any.
std::vector<long> listenersOnLoopbackPort(std::uint16_t port);
// Whether the process runs the bridge service program.
bool isServiceProcess(long pid);

}  // namespace zdb
