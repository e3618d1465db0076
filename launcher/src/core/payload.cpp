// Unpacking the carried application into a fresh staging folder and swapping it in as app.
#include <vector>

#include "launcher.hpp"

namespace zdb {

std::string cleanPath(std::string_view path, char separator) {
  std::string prefix;  // kept as it is: a drive ("C:") or the leading "\\" of a UNC path
  if (separator == '\\') {
    if (path.size() >= 2 && path[1] == ':') {
      prefix = path.substr(0, 2);
      path.remove_prefix(2);
    } else if (path.starts_with("\\\\")) {
      prefix = "\\";
      path.remove_prefix(1);
    }
  }
  const bool rooted = !path.empty() && path.front() == separator;
  std::vector<std::string_view> parts;
  std::size_t position = 0;
  while (position <= path.size()) {
    std::size_t next = path.find(separator, position);
    if (next == std::string_view::npos) {
      next = path.size();
    }
    const std::string_view part = path.substr(position, next - position);
    position = next + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string cleaned = prefix;
  if (rooted) {
    cleaned += separator;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      cleaned += separator;
    }
    cleaned += parts[i];
  }
  if (cleaned.empty()) {
    cleaned = ".";
  }
  return cleaned;
}

namespace {

// Windows drops trailing dots and spaces from each name element when it opens a file, so ".. " would
// act as ".." after the guard has passed it; such names are refused there.
bool hasTrailingDotOrSpace(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('\\', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view element = relative.substr(start, end - start);
    if (!element.empty() && (element.back() == '.' || element.back() == ' ')) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<> Launcher::extractZip(std::span<const std::byte> archive, const std::string& dest) {
  auto zip = config_.openZip(archive);
  if (!zip) {
    return std::unexpected(zip.error());
  }
  const char separator = sys::pathSeparator();
  const std::string base = cleanPath(dest, separator);
  const std::string prefix = base + separator;

  for (std::size_t index = 0; index < (*zip)->entryCount(); ++index) {
    const ZipEntry entry = (*zip)->entry(index);
    std::string name = entry.name;
    // A NUL would cut the path short behind the guard's back; a colon on Windows names a drive or
    // an alternate data stream. Neither belongs in an application file name.
    const bool forbidden = name.find('\0') != std::string::npos || (separator == '\\' && name.find(':') != std::string::npos);
    for (char& c : name) {
      if (c == '/') {
        c = separator;
      }
    }
    const std::string target = cleanPath(dest + separator + name, separator);
    if (forbidden || (target != base && !target.starts_with(prefix)) ||
        (separator == '\\' && hasTrailingDotOrSpace(std::string_view(target).substr(std::min(target.size(), prefix.size()))))) {
      return failure("unsafe path in release payload");
    }
    if (entry.isFolder) {
      if (auto made = sys::makeDirs(target); !made) {
        return made;
      }
      continue;
    }
    const auto cut = target.rfind(separator);
    if (cut != std::string::npos && cut > 0) {
      if (auto made = sys::makeDirs(target.substr(0, cut)); !made) {
        return made;
      }
    }
    // Files are private to the user; on POSIX the service program keeps its execute bit.
    auto file = sys::File::open(target, sys::OpenMode::truncate, entry.executable ? 0700 : 0600);
    if (!file) {
      return std::unexpected(file.error());
    }
    auto copied = (*zip)->copyEntry(index, [&](std::string_view piece) { return file->writeAll(piece); });
    auto closed = file->close();
    if (!copied) {
      return copied;
    }
    if (!closed) {
      return closed;
    }
  }
  return {};
}

Result<> Launcher::installPayload(const std::string& root, const std::string& appDir) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(platform_.wallClock().time_since_epoch()).count();
  const std::string staging = joinPath(root, fmt::format("staging-{}", nanoseconds));

  if (auto removed = sys::removeAll(staging); !removed) {
    return removed;
  }
  if (auto made = sys::makeDirs(staging); !made) {
    return made;
  }
  if (auto extracted = extractZip(config_.payloadArchive, staging); !extracted) {
    return extracted;
  }
  if (!fileExists(joinPath(staging, platform_.serviceProgramName()))) {
    return failure("release payload is incomplete");
  }

  const std::string previous = joinPath(root, "app.previous");
  (void)sys::removeAll(previous);
  if (fileExists(appDir)) {
    if (!platform_.renamePath(appDir, previous)) {
      if (auto removed = sys::removeAll(appDir); !removed) {
        return removed;
      }
    }
  }
  if (auto swapped = platform_.renamePath(staging, appDir); !swapped) {
    (void)platform_.renamePath(previous, appDir);
    return swapped;
  }
  (void)sys::removeAll(previous);
  return {};
}

}  // namespace zdb
