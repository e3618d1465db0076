// Sign-in start on macOS: a user launch agent that runs the installed launcher with
// "--background". The Dock and Launchpad have no shortcut files of their own to write.
#include "posix_platform.hpp"

namespace zdb {

namespace {

std::string xmlText(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

Result<> PosixPlatform::writeShortcuts(const ShortcutTarget& target, const std::string& /*logPath*/) {
  const std::string home = environment("HOME");
  if (home.empty()) {
    return failure("HOME is unset: no launch agent folder");
  }
  const std::string folder = home + "/Library/LaunchAgents";
  if (auto made = sys::makeDirs(folder); !made) {
    return made;
  }
  const std::string agent =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>Label</key><string>com.zandrel.devicebridge</string>\n"
      "  <key>ProgramArguments</key><array><string>" + xmlText(target.program) +
      "</string><string>--background</string></array>\n"
      "  <key>WorkingDirectory</key><string>" + xmlText(target.workingFolder) + "</string>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "</dict>\n</plist>\n";
  const std::string path = folder + "/com.zandrel.devicebridge.plist";
  if (auto written = sys::writeFile(path + ".new", agent, 0600); !written) {
    return written;
  }
  return sys::renamePath(path + ".new", path);
}

}  // namespace zdb
