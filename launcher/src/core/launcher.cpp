/*
 * Implements the launcher core's small pieces: the locked progress record, flag parsing, start-up
 * and setup.log, failure reporting, and helpers for status text, port, error codes, timestamps and
 * paths. update and fail write ProgressState and then call platform_.progressChanged, so the
 * window repaints from a consistent copy taken by read. startUp has to run before anything is
 * logged, because logLine writes nothing while logPath is empty.
 */
#include "launcher.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

namespace zdb {

namespace {

// Each byte goes through unsigned char before tolower, so bytes above 127 are not passed as
// negative values; strings of different length never match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

void ProgressState::set(std::int64_t progress, std::string_view headline, std::string_view detail) {
  // Writers take the exclusive lock and read takes the shared one, returning a copy, so a paint
  // never mixes fields from two updates.
  std::unique_lock lock(mutex_);
  record_.progress = progress;
  record_.headline = headline;
  record_.detail = detail;
}

void ProgressState::setFailed(std::string_view headline, std::string_view detail) {
  std::unique_lock lock(mutex_);
  // A failure pins the progress at 100 as well as setting failed, which statusText checks first.
  record_.progress = 100;
  record_.headline = headline;
  record_.detail = detail;
  record_.failed = true;
}

ProgressSnapshot ProgressState::read() const {
  std::shared_lock lock(mutex_);
  return record_;
}

// Flags only ever switch on, so "--background --launch" still gives both, and "--LAUNCH" counts
// the same as "--launch".
LaunchFlags parseFlags(std::span<const std::string> argumentsAfterProgram) {
  LaunchFlags flags;
  for (const auto& argument : argumentsAfterProgram) {
    if (equalsIgnoringCase(argument, "--launch")) {
      flags.launchOnly = true;
    } else if (equalsIgnoringCase(argument, "--background")) {
      flags.launchOnly = true;
      flags.background = true;
    }
  }
  return flags;
}

Launcher::Launcher(Platform& platform, LauncherConfig config) : platform_(platform), config_(std::move(config)) {}

LaunchFlags Launcher::startUp(std::span<const std::string> argumentsAfterProgram) {
  const LaunchFlags flags = parseFlags(argumentsAfterProgram);
  if (flags.launchOnly) {
    statusMode = "starting";
  }
  const std::string base = platform_.logBaseFolder();
  if (base.empty()) {
    return flags;  // no local data folder at all: logging quietly does nothing
  }
  const std::string dataDir = joinPath(base, installFolderName, "data");
  (void)sys::makeDirs(dataDir);  // without it logging quietly does nothing
  logPath = joinPath(dataDir, "setup.log");
  logf("Launcher {} started (launchOnly={} background={})", launcherVersion, flags.launchOnly, flags.background);
  return flags;
}

void Launcher::runBackground() {
  // Runs the sequence with launchOnly true and interactive false.
  if (auto done = installAndLaunch(true, false); !done) {
    logf("Background start failed: {}", done.error().text);
  }
}

void Launcher::update(std::int64_t progress, std::string_view headline, std::string_view detail) {
  progressState.set(progress, headline, detail);
  platform_.progressChanged();
}

void Launcher::fail(const Error& error) {
  // The code is a hash of the error text, so the same text always produces the same code, and it
  // appears in both setup.log and the window for matching.
  const std::string code = shortErrorCode(error);
  logf("ERROR [{}] {}", code, error.text);
  progressState.setFailed("Setup could not complete", "Close this window and contact support with code " + code);
  platform_.progressChanged();
}

void Launcher::logLine(std::string_view message) {
  if (logPath.empty()) {
    return;
  }
  // The file is opened in append mode with owner-only permissions and closed after each line, so
  // every line reaches disk on its own.
  auto file = sys::File::open(logPath, sys::OpenMode::append, 0600);
  if (!file) {
    return;
  }
  std::string line = utcStamp(platform_.wallClock());
  line += ' ';
  line += message;
  line += "\r\n";
  (void)file->writeAll(line);
  (void)file->close();
}

std::string Launcher::consoleAddress() const { return fmt::format("http://127.0.0.1:{}", config_.port); }

std::string statusText(const ProgressSnapshot& progress, std::string_view statusMode) {
  if (progress.failed) {
    return "Installation couldn't finish";
  }
  if (statusMode == "starting" || progress.progress >= 74) {
    return "Starting…";
  }
  return "Installing…";
}

std::uint16_t servicePort(Platform& platform) {
  const std::string text = platform.environment("ZANDREL_BRIDGE_PORT");
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, trailing characters ("8080x"), 0 and anything above 65535, for example
  // "70000"; "8080" gives 8080.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
    return defaultServicePort;
  }
  return static_cast<std::uint16_t>(value);
}

std::string shortErrorCode(const Error& error) {
  const auto digest = sys::sha256(error.text);
  // Each of the first three digest bytes becomes two upper-case hex digits, so bytes 0x0a, 0xff,
  // 0x12 give "ZDB-0AFF12".
  return fmt::format("ZDB-{:02X}{:02X}{:02X}", digest[0], digest[1], digest[2]);
}

std::string utcStamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Truncates to whole seconds, then splits into the calendar day and the time since that day's
  // midnight.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

bool fileExists(const std::string& path) { return sys::pathExists(path); }

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) {
    return std::string{b};
  }
  std::string joined{a};
  const char separator = sys::pathSeparator();
  // A trailing '/' also counts as a separator, so "a/" and "b" join as "a/b" rather than getting a
  // second separator.
  if (joined.back() != separator && joined.back() != '/') {
    joined += separator;
  }
  joined += b;
  return joined;
}

}  // namespace zdb
