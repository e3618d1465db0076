// The install-and-launch sequence: choose between installing and only starting, stop an older
// service, install, start, wait until the service answers with our version, then open the console.
#include "launcher.hpp"

namespace zdb {

Result<> Launcher::installAndLaunch(bool launchOnly, bool interactive) {
  auto base = platform_.localDataFolder();
  if (!base) {
    return std::unexpected(base.error());
  }
  const std::string root = joinPath(*base, installFolderName);
  const std::string appDir = joinPath(root, "app");
  const std::string dataDir = joinPath(root, "data");
  const std::string runtimeDir = joinPath(root, "runtime");

  if (auto made = sys::makeDirs(dataDir); !made) {
    return made;
  }

  const bool ready = bridgeReady(launcherVersion).ready;
  if (!(ready && launchOnly)) {
    const bool install = !launchOnly || !fileExists(joinPath(appDir, platform_.serviceProgramName()));
    if (install) {
      update(10, "Installing Zandrel Device Bridge…", "Existing devices and records will be preserved.");
      stopExistingBridge(dataDir);
      if (auto installed = installPayload(root, appDir); !installed) {
        return std::unexpected(wrap("install application", installed.error()));
      }
      if (auto shortcuts = installLauncherAndShortcuts(root, appDir); !shortcuts) {
        logf("Shortcut warning: {}", shortcuts.error().text);
      }
    } else {
      update(15, "Starting Zandrel Device Bridge…", "Your existing device configuration is being loaded.");
      stopExistingBridge(dataDir);
    }

    update(32, "Preparing the local runtime…", "This runs privately on the plant computer.");
    auto program = ensureRuntime(root, runtimeDir, dataDir);
    if (!program) {
      return std::unexpected(program.error());
    }

    update(62, "Loading device components…", "Scales, printers and local device profiles.");
    if (auto components = ensureDependencies(*program, appDir, runtimeDir, dataDir); !components) {
      return components;
    }

    update(78, "Starting the local service…", "No inbound firewall ports are required.");
    auto pid = startBridge(*program, appDir, dataDir);
    if (!pid) {
      return std::unexpected(pid.error());
    }
    logf("Bridge process started with PID {}", *pid);

    update(88, "Connecting…", "Waiting for the local service to become ready.");
    const auto deadline = platform_.now() + config_.readyTimeout;
    bool answered = false;
    while (platform_.now() < deadline) {
      if (bridgeReady(launcherVersion).ready) {
        answered = true;
        break;
      }
      platform_.sleepFor(config_.probePause);
    }
    if (!answered) {
      // The service is left running: it may still come up, and the next run stops it first.
      return failure(fmt::format("local bridge did not become ready within {} seconds",
                                 std::chrono::duration_cast<std::chrono::seconds>(config_.readyTimeout).count()));
    }
  }

  if (interactive) {
    update(100, "Zandrel Device Bridge is ready", "Opening in your browser…");
    openBrowser(consoleAddress());
    platform_.sleepFor(config_.closePause);
    platform_.closeWindow();
  }
  return {};
}

// The service is one native program at the root of the application folder: there is no
// interpreter to find, download or prepare.
Result<std::string> Launcher::ensureRuntime(const std::string& root, const std::string& /*runtimeDir*/,
                                            const std::string& /*dataDir*/) {
  return joinPath(root, "app", platform_.serviceProgramName());
}

// The service program links everything it needs; there are no packages to install.
Result<> Launcher::ensureDependencies(const std::string& /*program*/, const std::string& /*appDir*/,
                                      const std::string& /*runtimeDir*/, const std::string& /*dataDir*/) {
  return {};
}

}  // namespace zdb
