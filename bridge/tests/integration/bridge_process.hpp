#pragma once
// Starts the real zandrel-bridge program for a test, with its own data directory and port, and
// stops it again.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "test_client.hpp"

namespace zandrel::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct BridgeOptions {
  // Variables set for the program besides the inherited environment; an empty value unsets.
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> binary;  // default: the built program
  bool wait_ready = true;
};

class BridgeProcess {
 public:
  // Starts the program with ZANDREL_BRIDGE_DATA_DIR=`data_dir` (unless options.env names it) and a
  // free ZANDREL_BRIDGE_PORT, and waits until /api/status answers (unless told not to).
  explicit BridgeProcess(const std::filesystem::path& data_dir, BridgeOptions options = {});
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Output the program wrote to its standard output and error.
  std::string console_output() const;

  // SIGTERM and wait; the exit code (128+signal when killed by one).
  int stop(std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits for the program to end by itself; nullopt when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit);

  HttpResult get(const std::string& target) const { return http_get(port_, target); }
  HttpResult call(const HttpCall& c) const { return http_call(port_, c); }

 private:
  bool ready(std::chrono::seconds limit);
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path output_;
};

}  // namespace zandrel::test
