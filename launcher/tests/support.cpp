/*
 * Builds the test fixtures on POSIX systems. TempFolder creates a folder with mkdtemp and removes
 * it again, and makeZip uses one to write a real archive with libzip and return its bytes.
 * ChildProcess spawns a program with a merged environment and kills and reaps it unless it was
 * waited for. ScriptedServer answers loopback connections from a background thread until it is
 * destroyed. FakePlatform records each scripted call in `events`, advances its own clock on sleeps
 * and leaves renames to PosixPlatform unless a failure is injected.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "request_head.hpp"

extern char** environ;

namespace zdb::test {

TempFolder::TempFolder() {
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer itself becomes the new folder's
  // path.
  std::string pattern = "/tmp/zdb-launcher-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

// Removal errors are dropped; the destructor reports nothing.
TempFolder::~TempFolder() { (void)sys::removeAll(path_); }

// The archive is written to a temporary folder that is removed once its bytes have been read back.
std::vector<std::byte> makeZip(const std::vector<ZipItem>& items) {
  TempFolder folder;
  const std::string path = folder / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    throw std::runtime_error("zip_open failed");
  }
  for (const auto& item : items) {
    zip_int64_t index = -1;
    if (item.folder) {
      // zip_dir_add would append its own slash; the raw name is added as an empty entry instead.
      zip_source_t* empty = zip_source_buffer(archive, nullptr, 0, 0);
      index = zip_file_add(archive, item.name.c_str(), empty, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    } else {
      // libzip frees this copy after zip_close writes it (last flag 1), so the item's text need
      // not outlive the call.
      void* copy = std::malloc(item.content.size() + 1);
      std::memcpy(copy, item.content.data(), item.content.size());
      zip_source_t* source = zip_source_buffer(archive, copy, item.content.size(), 1);
      index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_RAW);
    }
    if (index < 0) {
      throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
    }
    // Folders are always stored; files are deflated unless `stored` is set.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), item.stored || item.folder ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    // Full Unix modes with their type bits (directory, executable file, plain file), placed in the
    // high 16 bits of the external attributes where the readers test the 0100 bit.
    const zip_uint32_t mode = item.folder ? 040755 : item.executable ? 0100755 : 0100644;
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  // zip_close writes the archive, so write errors only show up here.
  if (zip_close(archive) != 0) {
    throw std::runtime_error(std::string("zip_close: ") + zip_strerror(archive));
  }
  const std::string bytes = readText(path);
  std::vector<std::byte> result(bytes.size());
  std::memcpy(result.data(), bytes.data(), bytes.size());
  return result;
}

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeText(const std::string& path, std::string_view text, unsigned permissions) {
  if (auto written = sys::writeFile(path, text, permissions); !written) {
    throw std::runtime_error(written.error().text);
  }
}

unsigned permissionsOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission bits plus setuid, setgid and sticky: a mode of 0100755 gives 0755.
  return info.st_mode & 07777;
}

// Binding port 0 lets the kernel choose a port, which is read back and released, so another
// process may take it before the test uses it.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The child gets the current environment minus every name in `environment`, then those pairs; a
// map holding PATH replaces the inherited PATH rather than adding a second one.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, const std::string& outputPath) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // An entry's name is the text before its first '='.
    if (!environment.contains(text.substr(0, text.find('=')))) {
      entries.push_back(text);
    }
  }
  for (const auto& [name, value] : environment) {
    entries.push_back(name + "=" + value);
  }
  // argv and envp point into `words` and `entries`, which must stay alive until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin always comes from /dev/null. With an output path, stdout is appended to that file and
  // stderr is duplicated onto it; otherwise both are inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!outputPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // posix_spawn does no PATH search, so `program` must be a path.
  const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::runtime_error("cannot start " + program);
  }
}

// Kills and reaps a child that nobody waited for, so no process or zombie outlives the test.
ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

int ChildProcess::wait() {
  if (!reaped_) {
    // Retries when a signal interrupts the wait; later calls return the stored status.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

bool ChildProcess::ended() {
  if (reaped_) {
    return true;
  }
  // WNOHANG returns 0 while the child runs; only a return of its own pid counts as reaped.
  const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
  if (done == pid_) {
    reaped_ = true;
  }
  return reaped_;
}

// A missing /proc entry counts as gone. The state field follows the last ')', because the command
// name may itself contain parentheses; Z is a zombie and X is dead.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return true;
  }
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// Polls every 20 ms and checks once more after the deadline, so a condition that became true
// during the last sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Binds an ephemeral loopback port, then serves one connection at a time on a thread; the 50 ms
// poll timeout lets the thread see `stopping_` without a connection arriving.
ScriptedServer::ScriptedServer(std::string rawAnswer, bool hang) : answer_(std::move(rawAnswer)), hang_(hang) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
    throw std::runtime_error("ScriptedServer: bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) {
        continue;
      }
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) {
        continue;
      }
      const std::string request = readRequestHead(client);
      {
        std::lock_guard lock(mutex_);
        // Written under the mutex because lastRequest reads it from the test's thread.
        lastRequest_ = request;
      }
      // In hang mode the connection is held open unanswered until the server is stopped.
      if (hang_) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        (void)::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  });
}

ScriptedServer::~ScriptedServer() {
  // The thread is joined before the listener is closed, so it never polls a closed descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string ScriptedServer::lastRequest() const {
  std::lock_guard lock(mutex_);
  return lastRequest_;
}

FakePlatform::FakePlatform(std::string localData) {
  env["LOCALAPPDATA"] = std::move(localData);
  // PATH is copied so that real child programs are still found.
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  probe = [] { return Result<HttpAnswer>(failure("dial tcp 127.0.0.1:8765: connection refused")); };
  start = [](const std::string&) { return Result<std::int64_t>(4242); };
}

std::string FakePlatform::environment(std::string_view name) {
  auto found = env.find(std::string(name));
  // A name missing from `env` reads as an empty string.
  return found == env.end() ? "" : found->second;
}

// Advances the scripted clock instead of sleeping, so now() moves by exactly the recorded pauses.
void FakePlatform::sleepFor(std::chrono::milliseconds pause) {
  sleeps.push_back(pause);
  clock += pause;
}

Result<std::string> FakePlatform::ownExecutable() {
  if (ownPath.empty()) return failure("cannot find the launcher's own executable");
  return ownPath;
}

Result<std::int64_t> FakePlatform::startService(const std::string& program, const std::string& workingFolder,
                                                const std::vector<EnvironmentEntry>& overrides, sys::File& consoleLog) {
  std::string text = "start " + program + " in " + workingFolder;
  for (const auto& entry : overrides) text += " " + entry.name + "=" + entry.value;
  events.push_back(text);
  (void)consoleLog.writeAll("service output\n");
  return start(program);
}

void FakePlatform::stopServiceProcess(std::string_view pidText, const std::string&) {
  events.push_back("stop pid " + std::string(pidText));
}

void FakePlatform::stopPortListener(std::uint16_t port, const std::string&) {
  events.push_back("stop port " + std::to_string(port));
}

Result<HttpAnswer> FakePlatform::loopbackGet(std::uint16_t, std::string_view, std::chrono::milliseconds) { return probe(); }

void FakePlatform::openBrowser(const std::string& address) { events.push_back("browser " + address); }

Result<> FakePlatform::writeShortcuts(const ShortcutTarget& target, const std::string&) {
  events.push_back("shortcuts " + target.program);
  return {};
}

Result<> FakePlatform::renamePath(const std::string& from, const std::string& to) {
  // With no failRename set, or when it answers false, the real rename runs.
  if (failRename && failRename(from, to)) {
    return failure("rename " + from + " " + to + ": injected failure");
  }
  return PosixPlatform::renamePath(from, to);
}

void FakePlatform::progressChanged() {
  // Records progress only once `launcher` is set, reading its progress state at each repaint
  // request.
  if (launcher != nullptr) progressSeen.push_back(launcher->progressState.read().progress);
}

void FakePlatform::closeWindow() { events.push_back("close"); }

HttpAnswer statusAnswer(std::string_view version) {
  return HttpAnswer{200, "{\"version\":\"" + std::string(version) + "\",\"status\":\"ok\"}", true};
}

}  // namespace zdb::test
