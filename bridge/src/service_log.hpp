#pragma once
// Start-up plumbing of the service program: where the data directory is, the rotating bridge.log,
// and the record of a failed start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zandrel {

inline constexpr std::uintmax_t kLogRollBytes = 2'000'000;
inline constexpr int kLogBackups = 5;

// An environment variable, with "set but empty" treated as absent.
std::optional<std::string> env_value(const char* name);

// The data directory: ZANDREL_BRIDGE_DATA_DIR, else ZANDREL_BRIDGE_DATA, else `fallback`.
// The directory is created with its missing parents; failure throws std::filesystem_error.
std::filesystem::path resolve_data_dir(const std::filesystem::path& fallback);

// Sets up the process-wide rotating log in `dir`/bridge.log at level INFO, with the line form
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL component message" in local time. Throws when the file cannot be
// opened.
void setup_rotating_log(const std::filesystem::path& dir);

// Writes `dir`/startup-error.log (replacing an older one): "Type: message", an empty line, then
// `trace`. Failures to write are swallowed: the failure being recorded still ends the process.
void write_startup_error(const std::filesystem::path& dir, const std::string& type_name,
                         const std::string& message, const std::string& trace);

}  // namespace zandrel
