/*
 * Answers platform questions on POSIX systems by calling the C library directly: the host name,
 * the effective account's name, the uname line, the executable's folder, and a browser launch.
 * Each query falls back to a fixed answer or to none when the system call fails. The one exception
 * is program_folder's last resort, current_path, which throws on failure. open_browser finds the
 * opener on PATH, sends its standard streams to /dev/null and waits for it to exit.
 */
#include "platform/system_info.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

// The process environment; posix_spawnp passes it on so the opener sees the service's variables.
extern char** environ;

namespace zandrel::platform {

std::string host_name() {
  std::array<char, 256> buf{};
  // One byte is held back from gethostname, so the zero-filled buffer still ends in a terminator
  // even when a long name is cut short without one. An empty name also gives "localhost".
  if (gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "localhost";
  return std::string(buf.data());
}

std::optional<std::string> account_name() {
  // getpwuid_r writes the entry's strings into this buffer. An entry too large for it makes the
  // call fail, which falls through to the environment.
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_name != nullptr && result->pw_name[0] != '\0') {
    return std::string(result->pw_name);
  }
  // Used when the password database gives no usable name. USER is tried, then LOGNAME; these come
  // from the login environment and can differ from the effective user.
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && value[0] != '\0') return std::string(value);
  }
  return std::nullopt;
}

std::string platform_description() {
  utsname info{};
  if (uname(&info) != 0) return "Unknown operating system";
  // e.g. sysname "Linux", release "6.1.0" and machine "x86_64" give "Linux 6.1.0 x86_64".
  return fmt::format("{} {} {}", info.sysname, info.release, info.machine);
}

std::filesystem::path program_folder() {
  std::error_code ec;
#ifdef __APPLE__
  // macOS has no /proc; the executable path comes from the loader.
  extern int _NSGetExecutablePath(char*, uint32_t*);
  std::array<char, 4096> buf{};
  uint32_t size = buf.size();
  // size carries the buffer length in. A path that does not fit makes the call fail, and the
  // working directory is used instead.
  if (_NSGetExecutablePath(buf.data(), &size) == 0) {
    // weakly_canonical resolves symbolic links and dot segments in the loader's path, which need
    // not be canonical.
    auto path = std::filesystem::weakly_canonical(buf.data(), ec);
    if (!ec) return path.parent_path();
  }
#else
  // /proc/self/exe is a link to the running executable's absolute path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return path.parent_path();
#endif
  // Last resort when the executable's path cannot be read.
  return std::filesystem::current_path();
}

bool open_browser(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // The url is one argv element, so spaces or shell characters in it are never interpreted.
  // posix_spawnp takes non-const char pointers, hence the casts.
  std::vector<char*> argv{const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, keeping the opener's output out of the service's
  // console.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // The opener hands the page to the browser and exits; reap it so no zombie stays behind.
  int status = 0;
  waitpid(pid, &status, 0);
  // Success means the opener exited normally with status 0; a signal or a nonzero exit counts as
  // failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zandrel::platform
