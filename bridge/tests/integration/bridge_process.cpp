/*
 * Starts the bridge program as a child process for integration tests, and later stops and reaps
 * it. The constructor copies the parent's environment and forces the data directory and port. It
 * then applies the caller's overrides and sends the child's standard output and error to one log
 * file named by port, before spawning with posix_spawn and polling the status endpoint. wait_exit
 * stores the reaped exit code in exit_code_. stop(), ready() and the destructor check that value
 * first, so a child that has already been reaped is not signalled again. TempDir is a separate
 * helper: it makes a randomly named scratch folder and removes it recursively.
 */
#include "bridge_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace zandrel::test {

namespace fs = std::filesystem;

// Tries up to 100 random names. create_directory returns false when the name already exists, so a
// collision just moves on to the next number.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("zandrel-test-" + std::to_string(rd()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal in ec instead of throwing it out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

BridgeProcess::BridgeProcess(const fs::path& data_dir, BridgeOptions options) {
  port_ = free_port();
  std::map<std::string, std::string> env;
  // Each entry is split at its first '=', so "A=b=c" gives key "A" and value "b=c". Entries with
  // no '=' are skipped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["ZANDREL_BRIDGE_DATA_DIR"] = data_dir.string();
  env["ZANDREL_BRIDGE_PORT"] = std::to_string(port_);
  // Inherited values are removed so they never reach the child by accident. A caller can still set
  // them again through options.env below.
  env.erase("ZANDREL_BRIDGE_DATA");
  env.erase("ZANDREL_BRIDGE_AUTO_OPEN");
  for (const auto& [name, value] : options.env) {
    // Keeps port_ in step with an overridden port, so get() and ready() talk to the port the child
    // was told to use. An unparsable value leaves the free port in port_.
    if (name == "ZANDREL_BRIDGE_PORT") {
      try {
        port_ = static_cast<std::uint16_t>(std::stoi(value));
      } catch (const std::exception&) {
        // a deliberately bad value: the program is expected to refuse it
      }
    }
    // These overrides come after the defaults, so they win over them. For example,
    // {"ZANDREL_BRIDGE_DATA_DIR", ""} drops the data directory entirely.
    if (value.empty()) env.erase(name);
    else env[name] = value;
  }
  // envp points into the strings held by entries, so entries must stay alive until posix_spawn has
  // returned.
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  output_ = fs::temp_directory_path() / ("zandrel-bridge-output-" + std::to_string(port_) + ".log");
  const std::string binary = options.binary ? options.binary->string() : std::string(ZANDREL_BRIDGE_BINARY);
  const fs::path cwd = options.working_dir ? *options.working_dir : data_dir.parent_path();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout is opened truncated with mode 0600. The dup2 then makes stderr the same
  // descriptor, so both streams go into one log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), nullptr};
  // posix_spawn does no PATH search, so binary must be a usable path. It returns an error number
  // instead of setting errno.
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
  // Output is read before stop() so the message shows what the program printed. stop() reaps the
  // child here because a throwing constructor never runs the destructor.
  if (options.wait_ready && !ready(std::chrono::seconds(30))) {
    std::string output = console_output();
    stop();
    throw std::runtime_error("the bridge did not answer; its output:\n" + output);
  }
}

BridgeProcess::~BridgeProcess() {
  stop();
  std::error_code ec;
  fs::remove(output_, ec);
}

// A missing log makes the stream fail, and the two iterators then compare equal, giving an empty
// string.
std::string BridgeProcess::console_output() const {
  std::ifstream in(output_);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls every 50 ms. A child that has already exited ends the wait at once with false. A refused
// connection counts as not yet listening, and any status other than 200 keeps polling.
bool BridgeProcess::ready(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait_exit(std::chrono::seconds(0))) return false;
    try {
      if (get("/api/status").status == 200) return true;
    } catch (const std::exception&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Polls with WNOHANG every 20 ms. A limit of zero gives exactly one check. The code is cached
// because a child can be reaped only once.
std::optional<int> BridgeProcess::wait_exit(std::chrono::seconds limit) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // For example, a child killed by SIGTERM (15) reports 143.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends SIGTERM and waits up to limit, then sends SIGKILL and waits 10 more seconds. It returns -1
// if no child was started or the child still has not been reaped.
int BridgeProcess::stop(std::chrono::seconds limit) {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  if (auto code = wait_exit(limit)) return *code;
  kill(pid_, SIGKILL);
  return wait_exit(std::chrono::seconds(10)).value_or(-1);
}

}  // namespace zandrel::test
