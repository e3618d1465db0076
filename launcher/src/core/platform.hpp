// What the install sequence asks of the operating system besides files: clocks, child processes,
// the service's process and port, the loopback status probe, the browser, shortcuts and the
// progress display. PosixPlatform and Win32Platform implement it; tests derive fakes from
// PosixPlatform to script the clock, the probe or the processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "system.hpp"

namespace zdb {

struct HttpAnswer {
  int status = 0;
  std::string body;
  // The answer carried its own length (Content-Length or chunked), so it is complete without
  // waiting for the server to close the connection.
  bool delimited = false;
};

struct EnvironmentEntry {
  std::string name;
  std::string value;
};

// One shortcut set: the installed launcher, started from `workingFolder` with the icon.
struct ShortcutTarget {
  std::string program;        // the installed launcher
  std::string workingFolder;  // the install root
  std::string icon;           // the shortcut icon in the application folder
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Environment and clocks.
  virtual std::string environment(std::string_view name) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point wallClock() = 0;
  virtual void sleepFor(std::chrono::milliseconds pause) = 0;

  // The folder that holds the install root (the user's local application-data folder).
  virtual Result<std::string> localDataFolder() = 0;
  // The same folder for the setup log, with the platform's fallback; empty when there is none.
  virtual std::string logBaseFolder() = 0;
  // The user's temporary folder.
  virtual std::string temporaryFolder() = 0;
  // File names inside the install root and the application folder.
  virtual std::string serviceProgramName() = 0;
  virtual std::string installedLauncherName() = 0;
  virtual Result<std::string> ownExecutable() = 0;

  // Runs a program hidden, waits for it, and appends its output to logPath (empty: discarded).
  // A bare name is looked up on PATH only, never in the current folder.
  virtual Result<> runHidden(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& logPath) = 0;
  // Starts the service program hidden, without arguments and without waiting, in workingFolder,
  // with the launcher's environment plus `overrides`, its output going to consoleLog.
  virtual Result<std::int64_t> startService(const std::string& program, const std::string& workingFolder,
                                            const std::vector<EnvironmentEntry>& overrides,
                                            sys::File& consoleLog) = 0;
  // Force-stops the process with this id (the text from bridge.pid) and its children, but only
  // when it is a bridge service process; anything else that now holds the id is left alone.
  virtual void stopServiceProcess(std::string_view pidText, const std::string& logPath) = 0;
  // Force-stops every bridge service process listening on 127.0.0.1:port.
  virtual void stopPortListener(std::uint16_t port, const std::string& logPath) = 0;
  // HTTP GET http://127.0.0.1:port<target>, directly, with `limit` for the whole exchange.
  virtual Result<HttpAnswer> loopbackGet(std::uint16_t port, std::string_view target,
                                         std::chrono::milliseconds limit) = 0;
  virtual void openBrowser(const std::string& address) = 0;
  // Writes the desktop, menu (both "--launch") and sign-in ("--background") shortcuts.
  virtual Result<> writeShortcuts(const ShortcutTarget& target, const std::string& logPath) = 0;

  // The rename of the application swap; a seam so that tests can make one fail.
  virtual Result<> renamePath(const std::string& from, const std::string& to) { return sys::renamePath(from, to); }

  // Progress display: a repaint request after every progress change, and the close after success.
  // Both do nothing when no window (or terminal line) is shown.
  virtual void progressChanged() = 0;
  virtual void closeWindow() = 0;
};

}  // namespace zdb
