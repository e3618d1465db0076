/*
 * Resolves the data directory from the environment and installs a process-wide spdlog logger. Its
 * only sink writes bridge.log and does its own size-based rollover. Start-up failures are recorded
 * in a separate file. Lines logged through spdlog's default logger reach bridge.log only after
 * setup_rotating_log has run. The sink's base class guards each call with its mutex, so the stream
 * and size_ are used by one thread at a time.
 */
#include "service_log.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace zandrel {

namespace fs = std::filesystem;

// Returns a copy because the pointer from getenv may be invalidated by later changes to the
// environment.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

fs::path resolve_data_dir(const fs::path& fallback) {
  fs::path dir = fallback;
  // The first variable wins when both are set. Either may be relative, since the result is made
  // absolute against the working directory.
  if (auto v = env_value("ZANDREL_BRIDGE_DATA_DIR")) {
    dir = *v;
  } else if (auto w = env_value("ZANDREL_BRIDGE_DATA")) {
    dir = *w;
  }
  // Without an error code this throws on failure; a directory that already exists is not an error.
  fs::create_directories(dir);
  return fs::absolute(dir);
}

namespace {

// Maps spdlog levels onto the names of the line form. trace folds into DEBUG, and any level not
// listed prints as INFO.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    case spdlog::level::debug:
    case spdlog::level::trace: return "DEBUG";
    default: return "INFO";
  }
}

// bridge.log with bridge.log.1 .. bridge.log.5. spdlog's own rotating sink names its copies
// "bridge.1.log" and rolls only past the limit, so the rule is kept here: a record that would
// bring the file to the limit or beyond rolls it over first.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RollingFileSink(fs::path path) : path_(std::move(path)) { open(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The time is turned into local calendar time at second precision, and the milliseconds are
    // taken separately from the epoch count. e.g. an epoch count of 1700000000123 ms prints
    // ",123".
    auto local = fmt::localtime(std::chrono::system_clock::to_time_t(msg.time));
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S},{:03d} {} {} {}\n", local, millis, level_name(msg.level),
                                   fmt::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   fmt::string_view(msg.payload.data(), msg.payload.size()));
    // size_ > 0 keeps a single oversized record from rolling over an empty file. With the
    // 2,000,000 limit and a file of 1,999,950 bytes, a 60-byte line rolls first (2,000,010) and a
    // 40-byte line does not (1,999,990).
    if (size_ > 0 && size_ + line.size() >= kLogRollBytes) roll();
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Each line is flushed at once, so the file holds every record written so far.
    out_.flush();
    // size_ counts the file's bytes: its size at open plus every line written through this stream
    // since.
    size_ += line.size();
  }
  void flush_() override { out_.flush(); }

 private:
  void open() {
    // Append mode keeps earlier runs' lines. Binary mode stops newline translation, so size_
    // matches the bytes on disk.
    out_.open(path_, std::ios::binary | std::ios::app);
    if (!out_) throw fs::filesystem_error("cannot open the log file", path_, std::make_error_code(std::errc::io_error));
    std::error_code ec;
    auto size = fs::file_size(path_, ec);
    // When the size cannot be read, counting starts at zero.
    size_ = ec ? 0 : size;
  }

  // Drops the .5 copy, then renames from the highest number down (.4 to .5 ... .1 to .2) so no
  // rename overwrites a copy not yet moved. It then moves the live file to .1 and reopens an empty
  // one. Filesystem errors are gathered in ec and ignored, but open() can still throw from inside
  // a log call.
  void roll() {
    out_.close();
    std::error_code ec;
    auto numbered = [&](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
    fs::remove(numbered(kLogBackups), ec);
    for (int n = kLogBackups - 1; n >= 1; --n) {
      if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
    }
    fs::rename(path_, numbered(1), ec);
    open();
  }

  fs::path path_;
  std::ofstream out_;
  std::uintmax_t size_ = 0;
};

}  // namespace

// The logger's name fills the component column. flush_on(info) makes spdlog flush after every
// record at INFO or above.
void setup_rotating_log(const fs::path& dir) {
  auto sink = std::make_shared<RollingFileSink>(dir / "bridge.log");
  auto logger = std::make_shared<spdlog::logger>("zandrel.bridge", sink);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

void write_startup_error(const fs::path& dir, const std::string& type_name, const std::string& message,
                         const std::string& trace) {
  std::error_code ec;
  // The directory is made here as well, since start-up can fail before the data directory exists.
  // Both this step and opening the file return quietly on failure.
  fs::create_directories(dir, ec);
  if (ec) return;
  std::ofstream out(dir / "startup-error.log", std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << type_name << ": " << message << "\n\n" << trace << "\n";
}

}  // namespace zandrel
