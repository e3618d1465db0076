// Shortcuts on Linux desktops: .desktop entries on the desktop and in the applications menu
// (both "--launch") and in the autostart folder ("--background"), after the XDG conventions.
#include <array>

#include "posix_platform.hpp"

namespace zdb {

namespace {

// Entry files under these names are deleted from each folder before the current entry is written.
constexpr std::array oldNames{"Zandrel Device Bridge Startup.desktop", "Zandrel Device Bridge Agent.desktop",
                              "Zandrel Device Bridge.cmd.desktop"};

// A value of type string: backslash and control characters escaped.
std::string entryValue(std::string_view text) {
  // Example: a comment holding a tab becomes a literal backslash followed by 't', which keeps the
  // entry on one line.
  std::string value;
  for (char c : text) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

// One argument of the Exec key: double-quoted with ", `, $ and \ escaped inside the quotes, "%"
// doubled (field codes), and then escaped once more as a string value.
std::string execArgument(std::string_view text) {
  // Example: /opt/a$b becomes "/opt/a\$b" inside quotes, and entryValue then doubles that
  // backslash to give "/opt/a\\$b".
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    // A literal % becomes %% so it is not read as a field code such as %f.
    quoted += c == '%' ? std::string("%%") : std::string(1, c);
  }
  quoted += '"';
  return entryValue(quoted);
}

std::string desktopEntry(const ShortcutTarget& target, std::string_view flag, std::string_view comment) {
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Version=1.0\n";
  entry += "Name=Zandrel Device Bridge\n";
  entry += "Comment=" + entryValue(comment) + "\n";
  // Only the program is quoted; the flag is appended as a bare word.
  entry += "Exec=" + execArgument(target.program) + " " + std::string(flag) + "\n";
  entry += "Path=" + entryValue(target.workingFolder) + "\n";
  entry += "Icon=" + entryValue(target.icon) + "\n";
  entry += "Terminal=false\n";
  entry += "Categories=Utility;\n";
  return entry;
}

Result<> writeEntry(const std::string& folder, const std::string& entry) {
  if (auto made = sys::makeDirs(folder); !made) {
    return made;
  }
  for (const char* old : oldNames) {
    (void)sys::removeFile(folder + "/" + old);
  }
  const std::string path = folder + "/Zandrel Device Bridge.desktop";
  // Writing to a .new file and renaming it over the entry means an existing entry is replaced in
  // one step, never left half-written; mode 0700 makes it executable.
  if (auto written = sys::writeFile(path + ".new", entry, 0700); !written) {
    return written;
  }
  return sys::renamePath(path + ".new", path);
}

}  // namespace

Result<> PosixPlatform::writeShortcuts(const ShortcutTarget& target, const std::string& /*logPath*/) {
  // Checked before any folder is touched, so a rejected target writes nothing.
  for (const std::string* text : {&target.program, &target.workingFolder, &target.icon}) {
    if (text->find_first_of("\n\r") != std::string::npos) {
      return failure("shortcut paths must not hold line breaks");
    }
  }
  const std::string home = environment("HOME");
  if (home.empty()) {
    return failure("HOME is unset: no desktop, menu or autostart folder");
  }
  const std::string xdgDesktop = environment("XDG_DESKTOP_DIR");
  const std::string xdgData = environment("XDG_DATA_HOME");
  const std::string xdgConfig = environment("XDG_CONFIG_HOME");
  // Each XDG variable is used only when it is an absolute path; otherwise the folder under HOME is
  // used.
  const std::string desktop = !xdgDesktop.empty() && xdgDesktop.front() == '/' ? xdgDesktop : home + "/Desktop";
  const std::string menu =
      (!xdgData.empty() && xdgData.front() == '/' ? xdgData : home + "/.local/share") + "/applications";
  const std::string autostart =
      (!xdgConfig.empty() && xdgConfig.front() == '/' ? xdgConfig : home + "/.config") + "/autostart";

  const std::string visible = desktopEntry(target, "--launch", "Connect local equipment to Zandrel Omnira");
  // Desktop and menu are written first; a failure there stops before autostart, and entries
  // already written stay in place.
  for (const std::string& folder : {desktop, menu}) {
    if (auto written = writeEntry(folder, visible); !written) {
      return written;
    }
  }
  return writeEntry(autostart, desktopEntry(target, "--background", "Start Zandrel Device Bridge in the background"));
}

}  // namespace zdb
