// The launcher's portable core: the install-and-launch sequence with its progress record, setup
// log, payload installation, service control and shortcuts. Everything that touches the operating
// system goes through Platform (processes, clock, probe, window) or sys (files).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform.hpp"
#include "result.hpp"
#include "zip_archive.hpp"

namespace zdb {

inline constexpr std::string_view launcherVersion = "0.7.4";
inline constexpr std::string_view installFolderName = "ZandrelDeviceBridge";
inline constexpr std::uint16_t defaultServicePort = 8765;

// The progress record the worker writes and the window paints. Readers and writers meet under a
// reader/writer lock so that a paint never sees a half-written record.
struct ProgressSnapshot {
  std::int64_t progress = 0;
  std::string headline;
  std::string detail;
  bool failed = false;
};

class ProgressState {
 public:
  void set(std::int64_t progress, std::string_view headline, std::string_view detail);
  void setFailed(std::string_view headline, std::string_view detail);
  ProgressSnapshot read() const;

 private:
  mutable std::shared_mutex mutex_;
  ProgressSnapshot record_;  // guarded by mutex_
};

// Readiness of the service: the flag, and the reason when a probe failed on the way.
struct ReadyAnswer {
  bool ready = false;
  std::optional<Error> reason;
};

struct LauncherConfig {
  // The service's TCP port on 127.0.0.1; tests move it with ZANDREL_BRIDGE_PORT.
  std::uint16_t port = defaultServicePort;
  std::chrono::milliseconds readyTimeout{75'000};
  std::chrono::milliseconds probePause{650};
  std::chrono::milliseconds probeLimit{1'500};
  std::chrono::milliseconds stopPause{650};
  std::chrono::milliseconds closePause{350};
  // The application archive carried inside the launcher.
  std::span<const std::byte> payloadArchive;
  // How archives are opened; the platform's reader unless a test picks another.
  std::function<Result<std::unique_ptr<ZipArchive>>(std::span<const std::byte>)> openZip = openZipArchive;
};

// Command-line flags: "--launch" sets launchOnly, "--background" sets both, compared ignoring
// case; anything else is ignored.
struct LaunchFlags {
  bool launchOnly = false;
  bool background = false;
};
LaunchFlags parseFlags(std::span<const std::string> argumentsAfterProgram);

class Launcher {
 public:
  Launcher(Platform& platform, LauncherConfig config);

  // Process-wide state, written before the worker starts and only read afterwards.
  std::string statusMode = "installing";
  std::string logPath;
  ProgressState progressState;

  // Start-up steps 1 to 5: flags, status mode, the data folder and setup.log, the start line.
  LaunchFlags startUp(std::span<const std::string> argumentsAfterProgram);
  // Start-up step 6: the sequence on the calling thread, its failure only logged.
  void runBackground();

  void update(std::int64_t progress, std::string_view headline, std::string_view detail);
  void fail(const Error& error);

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
  }

  Result<> installAndLaunch(bool launchOnly, bool interactive);
  Result<> installPayload(const std::string& root, const std::string& appDir);
  Result<> extractZip(std::span<const std::byte> archive, const std::string& dest);
  Result<std::string> ensureRuntime(const std::string& root, const std::string& runtimeDir,
                                    const std::string& dataDir);
  Result<> ensureDependencies(const std::string& program, const std::string& appDir,
                              const std::string& runtimeDir, const std::string& dataDir);
  Result<std::int64_t> startBridge(const std::string& program, const std::string& appDir,
                                   const std::string& dataDir);
  void stopExistingBridge(const std::string& dataDir);
  ReadyAnswer bridgeReady(std::string_view expected);
  void openBrowser(const std::string& address);
  Result<> installLauncherAndShortcuts(const std::string& root, const std::string& appDir);

  // The console's address, http://127.0.0.1:port with no path.
  std::string consoleAddress() const;
  const LauncherConfig& config() const { return config_; }
  Platform& platform() { return platform_; }

 private:
  void logLine(std::string_view message);

  Platform& platform_;
  LauncherConfig config_;
};

// The window's status line: "Installation couldn't finish" after a failure, "Starting…" when only
// starting or from progress 74 on, else "Installing…".
std::string statusText(const ProgressSnapshot& progress, std::string_view statusMode);
// The port from ZANDREL_BRIDGE_PORT when it holds a valid one, else 8765.
std::uint16_t servicePort(Platform& platform);
// The application archive and the icon built into this launcher.
std::span<const std::byte> embeddedPayloadArchive();
std::span<const std::byte> embeddedLauncherIcon();

// "ZDB-" and the first three bytes of the SHA-256 of the error's text, in upper-case hex.
std::string shortErrorCode(const Error& error);
// The text as a single-quoted PowerShell literal, single quotes doubled.
std::string psQuote(std::string_view text);
bool fileExists(const std::string& path);
// Paths joined with the platform's separator.
std::string joinPath(std::string_view a, std::string_view b);
template <typename... Rest>
std::string joinPath(std::string_view a, std::string_view b, Rest&&... rest) {
  return joinPath(joinPath(a, b), std::forward<Rest>(rest)...);
}
// Lexical cleaning: repeated separators merged, "." dropped, ".." resolved against the element
// before it (dropped at the root), no trailing separator. An empty result is ".".
std::string cleanPath(std::string_view path, char separator);
bool samePath(const std::string& a, const std::string& b);
Result<> copyFile(const std::string& source, const std::string& destination);
// "<UTC time to whole seconds>Z", for example 2025-01-31T08:15:00Z.
std::string utcStamp(std::chrono::system_clock::time_point time);
// The "version" member of a status answer: exact key first, else the same key in other case.
Result<std::string> decodeStatusVersion(std::string_view body);
// Splits a raw HTTP/1.1 answer into status and body (Content-Length, chunked or to the end).
Result<HttpAnswer> parseHttpAnswer(std::string_view raw);

}  // namespace zdb
