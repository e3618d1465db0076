// Helpers for the launcher tests: temporary folders, real zip archives, free loopback ports,
// child processes that are always stopped, a scripted loopback HTTP server, and a platform whose
// clock, probe and service processes are scripted while files stay real.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher.hpp"
#include "posix_platform.hpp"

namespace zdb::test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct ZipItem {
  std::string name;
  std::string content;
  bool folder = false;
  bool stored = false;  // method 0 instead of deflate
  bool executable = false;
};
std::vector<std::byte> makeZip(const std::vector<ZipItem>& items);
std::string readText(const std::string& path);
void writeText(const std::string& path, std::string_view text, unsigned permissions = 0600);
unsigned permissionsOf(const std::string& path);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();

// A child process that is killed and reaped when the object goes, unless it has been waited for.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {}, const std::string& outputPath = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the end and returns the raw wait status.
  int wait();
  // True once the process has ended (reaping it when it is our child).
  bool ended();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// True when the process no longer runs (gone, or a zombie that nobody reaped yet).
bool processGone(pid_t pid);
// Polls until the condition holds or the bound passes; the bound only keeps a broken run finite.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(20));

// Serves one scripted raw answer per connection on 127.0.0.1:<port>. With `hang`, it accepts and
// reads but never answers until it is stopped.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string rawAnswer, bool hang = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  std::uint16_t port() const { return port_; }
  std::string lastRequest() const;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string answer_;
  bool hang_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string lastRequest_;  // guarded by mutex_
  std::thread thread_;
};

// Real files and real child programs; scripted clock, environment, probe, service start, stops,
// browser, window and shortcuts. Everything scripted is recorded in `events`.
class FakePlatform : public PosixPlatform {
 public:
  explicit FakePlatform(std::string localData);

  std::map<std::string, std::string> env;
  std::vector<std::string> events;
  std::vector<std::int64_t> progressSeen;  // progress at every repaint request
  Launcher* launcher = nullptr;            // for progressSeen
  std::chrono::steady_clock::time_point clock{};
  std::chrono::system_clock::time_point wall{std::chrono::sys_days{std::chrono::January / 31 / 2025} +
                                             std::chrono::hours(8) + std::chrono::minutes(15)};
  std::vector<std::chrono::milliseconds> sleeps;
  std::string ownPath;
  // The probe: answered by this function (default: nothing listens).
  std::function<Result<HttpAnswer>()> probe;
  // The service start (default: pid 4242, after which `probe` is asked again).
  std::function<Result<std::int64_t>(const std::string& program)> start;
  // Renames for which this answers true fail with an injected error.
  std::function<bool(const std::string& from, const std::string& to)> failRename;

  std::string environment(std::string_view name) override;
  std::chrono::steady_clock::time_point now() override { return clock; }
  std::chrono::system_clock::time_point wallClock() override { return wall; }
  void sleepFor(std::chrono::milliseconds pause) override;
  Result<std::string> ownExecutable() override;
  Result<std::int64_t> startService(const std::string& program, const std::string& workingFolder,
                                    const std::vector<EnvironmentEntry>& overrides, sys::File& consoleLog) override;
  void stopServiceProcess(std::string_view pidText, const std::string& logPath) override;
  void stopPortListener(std::uint16_t port, const std::string& logPath) override;
  Result<HttpAnswer> loopbackGet(std::uint16_t port, std::string_view target, std::chrono::milliseconds limit) override;
  void openBrowser(const std::string& address) override;
  Result<> writeShortcuts(const ShortcutTarget& target, const std::string& logPath) override;
  Result<> renamePath(const std::string& from, const std::string& to) override;
  void progressChanged() override;
  void closeWindow() override;
};

HttpAnswer statusAnswer(std::string_view version);

}  // namespace zdb::test
