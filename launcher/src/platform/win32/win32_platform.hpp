// The launcher's platform on Windows: hidden child processes with CreateProcessW, the service
// started detached, taskkill and PowerShell for stopping, WinSock for the status probe,
// ShellExecuteW for the browser, PowerShell's WScript.Shell for the shortcuts, and the progress
// window's messages.
#pragma once

#include <windows.h>

#include "launcher.hpp"
#include "platform.hpp"

namespace zdb {

class Win32Platform : public Platform {
 public:
  std::string environment(std::string_view name) override;
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wallClock() override;
  void sleepFor(std::chrono::milliseconds pause) override;

  Result<std::string> localDataFolder() override;
  std::string logBaseFolder() override;
  std::string temporaryFolder() override;
  std::string serviceProgramName() override { return "zandrel-bridge.exe"; }
  std::string installedLauncherName() override { return "Zandrel Device Bridge.exe"; }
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

  // The progress window; set by the main thread before the worker starts, 0 in background mode.
  HWND mainWindow = nullptr;
};

// The argument quoted for a command line by the rules the C runtime uses to split it again.
std::wstring quoteArgument(std::wstring_view argument);
// The PowerShell command line that writes the three shortcuts.
std::string shortcutScript(const ShortcutTarget& target);
// The PowerShell command line that stops bridge processes listening on 127.0.0.1:port.
std::string listenerStopScript(std::uint16_t port);

}  // namespace zdb
