// The installed copy of the launcher in the install root, and the shortcuts that start it.
#include <algorithm>
#include <cctype>

#include "launcher.hpp"

namespace zdb {

Result<> Launcher::installLauncherAndShortcuts(const std::string& root, const std::string& appDir) {
  auto exe = platform_.ownExecutable();
  if (!exe) {
    return std::unexpected(exe.error());
  }
  const std::string target = joinPath(root, platform_.installedLauncherName());
  if (!samePath(*exe, target)) {
    if (auto copied = copyFile(*exe, target); !copied) {
      return copied;
    }
  }
  const ShortcutTarget shortcut{target, root, joinPath(appDir, "static", "zandrel-device-bridge.ico")};
  return platform_.writeShortcuts(shortcut, joinPath(root, "data", "shortcut.log"));
}

Result<> copyFile(const std::string& source, const std::string& destination) {
  auto input = sys::File::open(source, sys::OpenMode::read);
  if (!input) {
    return std::unexpected(input.error());
  }
  const char separator = sys::pathSeparator();
  if (const auto cut = destination.rfind(separator); cut != std::string::npos && cut > 0) {
    if (auto made = sys::makeDirs(destination.substr(0, cut)); !made) {
      return made;
    }
  }
  const std::string temporary = destination + ".new";
  auto output = sys::File::open(temporary, sys::OpenMode::truncate, 0700);
  if (!output) {
    return std::unexpected(output.error());
  }
  Result<> copied;
  std::string buffer(128 * 1024, '\0');
  while (copied) {
    auto count = input->read(buffer.data(), buffer.size());
    if (!count) {
      copied = std::unexpected(count.error());
    } else if (*count == 0) {
      break;
    } else {
      copied = output->writeAll(std::string_view(buffer.data(), *count));
    }
  }
  auto closed = output->close();
  if (!copied) {
    return copied;
  }
  if (!closed) {
    return closed;
  }
  (void)sys::removeFile(destination);
  return sys::renamePath(temporary, destination);
}

bool samePath(const std::string& a, const std::string& b) {
  auto absoluteA = sys::absolutePath(a);
  auto absoluteB = sys::absolutePath(b);
  if (!absoluteA || !absoluteB) {
    return false;
  }
  const char separator = sys::pathSeparator();
  const std::string cleanA = cleanPath(*absoluteA, separator);
  const std::string cleanB = cleanPath(*absoluteB, separator);
  if (!sys::pathsIgnoreCase()) {
    return cleanA == cleanB;
  }
  return std::ranges::equal(cleanA, cleanB, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// PowerShell ends a single-quoted literal at the typographic single quotes U+2018 to U+201B as
// well as at the ASCII one, so those are doubled too; otherwise a folder name holding one could
// end the literal and run the rest of the name as script.
std::string psQuote(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "''";
    } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view mark = text.substr(i, 3);
      quoted += mark;
      quoted += mark;
      i += 2;
    } else {
      quoted += text[i];
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace zdb
