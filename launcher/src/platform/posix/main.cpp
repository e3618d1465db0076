// The launcher's entry on Linux and macOS. It always ends with exit code 0; failures are in
// setup.log (and on the terminal line in window mode).
#include <string>
#include <vector>

#include "launcher.hpp"
#include "posix_platform.hpp"

int main(int argc, char** argv) {
  zdb::PosixPlatform platform;
  zdb::LauncherConfig config;
  config.port = zdb::servicePort(platform);
  config.payloadArchive = zdb::embeddedPayloadArchive();
#ifdef ZANDREL_READY_TIMEOUT_SECONDS
  config.readyTimeout = std::chrono::seconds(ZANDREL_READY_TIMEOUT_SECONDS);
#endif
  zdb::Launcher launcher(platform, std::move(config));

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const zdb::LaunchFlags flags = launcher.startUp(arguments);
  if (flags.background) {
    launcher.runBackground();
    return 0;
  }
  platform.runProgressDisplay(launcher, flags.launchOnly);
  return 0;
}
