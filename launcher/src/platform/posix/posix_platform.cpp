/*
 * Implements the launcher's platform layer for Linux and macOS on top of POSIX calls. Children are
 * started with posix_spawn, always with stdin on /dev/null and default signal handling; runHidden
 * waits for its child, while startService and openBrowser put theirs in a new session and return
 * without waiting. Service processes are found through /proc: their executable's file name is
 * checked before a process tree is killed, either by a recorded id or by the loopback port it
 * listens on. loopbackGet performs one HTTP GET over a non-blocking socket under a single
 * deadline. runProgressDisplay and progressChanged share a mutex and a condition variable, so
 * worker-thread updates redraw a one-line terminal bar.
 */
#include "posix_platform.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#ifdef __APPLE__
#include <libproc.h>
#endif

// The launcher's own environment, handed unchanged to runHidden and openBrowser children and
// filtered into a copy by startService.
extern char** environ;

namespace zdb {

namespace {

std::string systemText(int code) { return std::strerror(code); }

#ifdef MSG_NOSIGNAL
// Keeps send on a connection the peer has closed from raising SIGPIPE, which would end the
// launcher.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;  // SO_NOSIGPIPE on the socket instead
#endif

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up in the absolute folders of PATH; empty and relative entries (which
// would mean the current folder) are skipped.
Result<std::string> resolveProgram(const std::string& program, const std::string& path) {
  // Any name with a slash, relative or absolute, is used as given and is not checked for existence
  // or execute permission.
  if (program.find('/') != std::string::npos) {
    return program;
  }
  // Example: PATH "/usr/bin::bin:/bin" and program "ls" skip "" and "bin", then try /usr/bin/ls
  // and /bin/ls in that order, returning the first that is a regular executable file.
  std::string_view folders = path;
  while (!folders.empty()) {
    const auto cut = folders.find(':');
    const std::string_view folder = folders.substr(0, cut);
    folders = cut == std::string_view::npos ? std::string_view{} : folders.substr(cut + 1);
    if (!isAbsolute(folder)) {
      continue;
    }
    std::string candidate = std::string(folder) + "/" + program;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return failure("exec: \"" + program + "\": executable file not found in $PATH");
}

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// The pointers point into the strings of words, so words must outlive the result and must not be
// resized; the final nullptr ends the list as exec-style calls require.
std::vector<char*> argumentVector(std::vector<std::string>& words) {
  std::vector<char*> vector;
  for (auto& word : words) {
    vector.push_back(word.data());
  }
  vector.push_back(nullptr);
  return vector;
}

// Children start with default signal handling, whatever the launcher's own was.
void resetSignals(posix_spawnattr_t& attributes) {
  // These settings take effect only when the caller also sets POSIX_SPAWN_SETSIGMASK and
  // POSIX_SPAWN_SETSIGDEF, as every caller here does.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
}

std::string exitText(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  // Neither exited nor signalled: the raw wait status is shown as a number.
  return "exit status " + std::to_string(status);
}

#ifdef __APPLE__
std::string processExecutable(long pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE];
  const int length = proc_pidpath(static_cast<int>(pid), path, sizeof path);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}
#else
std::string processExecutable(long pid) {
  // readlink writes no terminating NUL, so the buffer is cut to the returned length.
  std::string link(4096, '\0');
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
  if (length <= 0) {
    return {};
  }
  link.resize(static_cast<std::size_t>(length));
  // A replaced or removed binary shows this suffix; stripping it lets the file-name check in
  // isServiceProcess still match.
  constexpr std::string_view deleted = " (deleted)";
  if (link.ends_with(deleted)) {
    link.resize(link.size() - deleted.size());
  }
  return link;
}
#endif

// Where /proc cannot be opened the list is empty, which leaves killTree with only the given id and
// listenersOnLoopbackPort with no owners.
std::vector<long> allProcesses() {
  std::vector<long> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return ids;
  }
  while (dirent* item = ::readdir(proc)) {
    long id = 0;
    const std::string_view name = item->d_name;
    // The whole entry name must parse as a positive number, so entries such as "self" or "." are
    // skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), id).ptr == name.data() + name.size() && id > 0) {
      ids.push_back(id);
    }
  }
  ::closedir(proc);
  return ids;
}

long parentOf(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // A vanished process gives an empty text, no ')' and so parent 0.
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces; the parent id follows the state.
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  // Example: "123 (my prog) S 1 ..." leaves " S 1 ...", so state reads "S" and parent reads 1.
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long parent = 0;
  rest >> state >> parent;
  return parent;
}

// Ends the process and everything below it with SIGKILL, the children first found.
void killTree(long pid) {
  // Breadth-first walk: the index loop is used because push_back would invalidate iterators, and
  // each newly added id is later searched for children of its own.
  std::vector<long> tree{pid};
  const auto processes = allProcesses();
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (long candidate : processes) {
      if (parentOf(candidate) == tree[i] && std::find(tree.begin(), tree.end(), candidate) == tree.end()) {
        tree.push_back(candidate);
      }
    }
  }
  // Ids go in the order found, the given process first, so descendants can still be alive and
  // reparented while earlier ones are killed.
  for (long id : tree) {
    ::kill(static_cast<pid_t>(id), SIGKILL);
  }
#ifdef __APPLE__
  // No process table to walk here: the service leads its own session (see startService), so its
  // process group holds its children.
  ::killpg(static_cast<pid_t>(pid), SIGKILL);
#endif
}

}  // namespace

std::string PosixPlatform::environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // An unset variable and one set to the empty string both give "".
  return value != nullptr ? value : "";
}

std::chrono::steady_clock::time_point PosixPlatform::now() { return std::chrono::steady_clock::now(); }
std::chrono::system_clock::time_point PosixPlatform::wallClock() { return std::chrono::system_clock::now(); }
void PosixPlatform::sleepFor(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// LOCALAPPDATA when set (the same variable as on Windows, so that one set-up drives both), else
// the XDG data home, else ~/.local/share; on macOS ~/Library/Application Support.
Result<std::string> PosixPlatform::localDataFolder() {
  // LOCALAPPDATA is taken as any non-empty value, whereas XDG_DATA_HOME below is used only when
  // absolute.
  if (auto local = environment("LOCALAPPDATA"); !local.empty()) {
    return local;
  }
#ifdef __APPLE__
  if (auto home = environment("HOME"); !home.empty()) {
    return home + "/Library/Application Support";
  }
#else
  if (auto xdg = environment("XDG_DATA_HOME"); isAbsolute(xdg)) {
    return xdg;
  }
  if (auto home = environment("HOME"); !home.empty()) {
    return home + "/.local/share";
  }
#endif
  return failure("local application-data folder is unavailable (LOCALAPPDATA and HOME are unset)");
}

// A failure is turned into an empty folder instead of an error.
std::string PosixPlatform::logBaseFolder() { return localDataFolder().value_or(""); }

std::string PosixPlatform::temporaryFolder() {
  auto folder = environment("TMPDIR");
  // An unset or relative TMPDIR falls back to /tmp.
  return isAbsolute(folder) ? folder : "/tmp";
}

Result<std::string> PosixPlatform::ownExecutable() {
  const std::string path = processExecutable(static_cast<long>(::getpid()));
  if (path.empty()) {
    // errno is whatever readlink or proc_pidpath left behind inside processExecutable.
    return failure("cannot find the launcher's own executable: " + systemText(errno));
  }
  return path;
}

Result<> PosixPlatform::runHidden(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& logPath) {
  sys::File log;
  if (!logPath.empty()) {
    // The log's folder is created best-effort; cut > 0 avoids creating "" for a path such as
    // "/x.log".
    if (const auto cut = logPath.rfind('/'); cut != std::string::npos && cut > 0) {
      (void)sys::makeDirs(logPath.substr(0, cut));
    }
    // If the log cannot be opened, the child's output goes to /dev/null below instead of failing
    // the run.
    if (auto opened = sys::File::open(logPath, sys::OpenMode::append, 0600)) {
      log = std::move(*opened);
    }
  }
  auto resolved = resolveProgram(program, environment("PATH"));
  if (!resolved) {
    return std::unexpected(resolved.error());
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (log.isOpen()) {
    const int fd = static_cast<int>(log.nativeHandle());
    // The log was opened with O_CLOEXEC, but dup2 onto 1 and 2 clears that flag on the copies, so
    // only stdout and stderr reach the child.
    posix_spawn_file_actions_adddup2(&setup.actions, fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  }
  resetSignals(setup.attributes);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the name as given, while the resolved path is what gets executed.
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  auto argv = argumentVector(words);
  pid_t child = 0;
  if (const int error = posix_spawn(&child, resolved->c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
      error != 0) {
    return failure("fork/exec " + *resolved + ": " + systemText(error));
  }
  int status = 0;
  // Retrying on EINTR keeps a signal delivered to the launcher from being reported as a failed
  // wait.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return failure("wait: " + systemText(errno));
    }
  }
  // Only a normal exit with status 0 counts as success; a signal or any other status becomes an
  // error text from exitText.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  return failure(exitText(status));
}

Result<std::int64_t> PosixPlatform::startService(const std::string& program, const std::string& workingFolder,
                                                 const std::vector<EnvironmentEntry>& overrides,
                                                 sys::File& consoleLog) {
  // Inherited entries whose name matches any override are dropped and the overrides are appended
  // in order, so environ "PATH=/bin" with override PATH=/opt yields only "PATH=/opt".
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced =
        std::any_of(overrides.begin(), overrides.end(), [&](const EnvironmentEntry& o) { return o.name == name; });
    if (!replaced) {
      entries.emplace_back(text);
    }
  }
  for (const auto& override : overrides) {
    entries.push_back(override.name + "=" + override.value);
  }
  // envp and argv point into entries and words, which stay alive until posix_spawn has returned.
  auto envp = argumentVector(entries);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // The handle is used without an isOpen check, so the caller must pass an open log.
  const int fd = static_cast<int>(consoleLog.nativeHandle());
  posix_spawn_file_actions_adddup2(&setup.actions, fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, fd, 2);
  posix_spawn_file_actions_addchdir_np(&setup.actions, workingFolder.c_str());
  resetSignals(setup.attributes);
  // Its own session: the service outlives the launcher and ignores the terminal's signals.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<std::string> words{program};
  auto argv = argumentVector(words);
  pid_t child = 0;
  // posix_spawn does no PATH search, so program must be a path to the executable.
  if (const int error = posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
      error != 0) {
    return failure("fork/exec " + program + ": " + systemText(error));
  }
  // The child is not waited for; the id is returned so that it can later be passed to
  // stopServiceProcess.
  return static_cast<std::int64_t>(child);
}

bool isServiceProcess(long pid) {
  const std::string executable = processExecutable(pid);
  const auto cut = executable.rfind('/');
  // An empty path, as for a vanished process, has no '/' and so gives false.
  return cut != std::string::npos && executable.substr(cut + 1) == "zandrel-bridge";
}

void PosixPlatform::stopServiceProcess(std::string_view pidText, const std::string& /*logPath*/) {
  long pid = 0;
  const auto [end, error] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  // Text such as "12x" or "" is rejected, and ids 0 and 1 are never signalled, since kill treats 0
  // as the caller's process group and 1 is init.
  if (error != std::errc{} || end != pidText.data() + pidText.size() || pid <= 1) {
    return;
  }
  // The id may have been reused since it was recorded (for example after a restart).
  if (isServiceProcess(pid)) {
    killTree(pid);
  }
}

std::vector<long> listenersOnLoopbackPort(std::uint16_t port) {
  // /proc/net/tcp: "sl local_address rem_address st ... inode", addresses as hex "0100007F:1F95".
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line is the column header.
  std::getline(table, line);
  char wanted[16];
  // The port becomes four upper-case hex digits, so port 8080 gives the suffix ":1F90".
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // A row counts only when its local field matches exactly and its state field is "0A"; its
    // inode is stored in the form readlink shows for socket descriptors.
    if (local == wanted && state == "0A") {
      inodes.insert("socket:[" + inode + "]");
    }
  }
  std::vector<long> owners;
  if (inodes.empty()) {
    return owners;
  }
  for (long pid : allProcesses()) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (descriptors == nullptr) {
      continue;
    }
    while (dirent* item = ::readdir(descriptors)) {
      // Socket links are short, so 64 bytes is enough for "socket:[inode]"; longer links are cut
      // and cannot match.
      std::string link(64, '\0');
      const std::string path = folder + "/" + item->d_name;
      const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
      if (length > 0 && inodes.contains(link.substr(0, static_cast<std::size_t>(length)))) {
        owners.push_back(pid);
        // One match is enough to list the process, and each process appears at most once.
        break;
      }
    }
    ::closedir(descriptors);
  }
  return owners;
}

void PosixPlatform::stopPortListener(std::uint16_t port, const std::string& /*logPath*/) {
  for (long pid : listenersOnLoopbackPort(port)) {
    // Only a bridge service is stopped; any other program on the port is not ours to end.
    if (pid != static_cast<long>(::getpid()) && isServiceProcess(pid)) {
      killTree(pid);
    }
  }
}

Result<HttpAnswer> PosixPlatform::loopbackGet(std::uint16_t port, std::string_view target,
                                              std::chrono::milliseconds limit) {
  // One deadline covers connecting, sending and receiving together, and remaining() reports what
  // is left of it, never less than 0.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const auto remaining = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  const auto timedOut = [&] { return failure("Get \"http://" + where + std::string(target) + "\": timeout exceeded"); };

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return failure("socket: " + systemText(errno));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  const int noSignal = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &noSignal, sizeof noSignal);
#endif
  // Closes the socket on every return below, including the early failures.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket connect usually returns EINPROGRESS; writability then marks
  // completion, and SO_ERROR says whether it succeeded.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      return failure("dial tcp " + where + ": " + systemText(errno));
    }
    pollfd waiting{fd, POLLOUT, 0};
    // A zero timeout, meaning the deadline has passed, makes poll return 0 at once, which is
    // reported as a timeout.
    if (::poll(&waiting, 1, remaining()) <= 0) {
      return timedOut();
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      return failure("dial tcp " + where + ": " + systemText(error));
    }
  }

  // The request asks the server to close the connection, so an answer without length framing still
  // ends at end-of-stream.
  const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + where +
                              "\r\nAccept: application/json\r\nUser-Agent: zandrel-launcher/" +
                              std::string(launcherVersion) + "\r\nConnection: close\r\n\r\n";
  std::string_view unsent = request;
  while (!unsent.empty()) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, remaining()) <= 0) {
      return timedOut();
    }
    // send may accept only part of the request; the rest stays in unsent for the next round.
    const ssize_t sent = ::send(fd, unsent.data(), unsent.size(), sendFlags);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      return failure("write tcp " + where + ": " + systemText(errno));
    }
    unsent.remove_prefix(static_cast<std::size_t>(sent));
  }

  std::string raw;
  char buffer[8192];
  // 1 << 20 is 1,048,576 bytes.
  constexpr std::size_t answerLimit = 1 << 20;  // a status answer is small; anything larger is not ours
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, remaining()) <= 0) {
      return timedOut();
    }
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      return failure("read tcp " + where + ": " + systemText(errno));
    }
    if (count == 0) {
      break;
    }
    raw.append(buffer, static_cast<std::size_t>(count));
    if (raw.size() > answerLimit) {
      return failure("status answer too large");
    }
    // A complete answer ends the exchange even when the server keeps the connection open.
    if (auto answer = parseHttpAnswer(raw); answer && answer->delimited) {
      return answer;
    }
  }
  // The peer closed first, so whatever arrived is parsed as the final answer.
  return parseHttpAnswer(raw);
}

void PosixPlatform::openBrowser(const std::string& address) {
#ifdef __APPLE__
  const std::string opener = "open";
#else
  const std::string opener = "xdg-open";
#endif
  // Without an opener on PATH nothing happens; spawn failures are ignored as well, and the child
  // is not waited for.
  auto resolved = resolveProgram(opener, environment("PATH"));
  if (!resolved) {
    return;
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  resetSignals(setup.attributes);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<std::string> words{opener, address};
  auto argv = argumentVector(words);
  pid_t child = 0;
  (void)posix_spawn(&child, resolved->c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
}

void PosixPlatform::progressChanged() {
  std::lock_guard lock(displayMutex_);
  // Before and after runProgressDisplay's loop, notices are dropped; changed_ merges several
  // notices into one redraw.
  if (displayActive_) {
    changed_ = true;
    displayChanged_.notify_all();
  }
}

// After success the worker ends right after this call; the display closes when it has.
void PosixPlatform::closeWindow() { progressChanged(); }

void PosixPlatform::runProgressDisplay(Launcher& launcher, bool launchOnly) {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  {
    std::lock_guard lock(displayMutex_);
    // Set before the worker starts so that its first progress notice is not dropped.
    displayActive_ = true;
  }
  // The worker captures by reference, so this function must join it before returning.
  std::thread worker([&] {
    // The true argument is passed through to installAndLaunch unchanged.
    if (auto done = launcher.installAndLaunch(launchOnly, true); !done) {
      launcher.fail(done.error());
    }
    std::lock_guard lock(displayMutex_);
    workerDone_ = true;
    displayChanged_.notify_all();
  });

  const auto draw = [&] {
    if (!terminal) {
      return;
    }
    const ProgressSnapshot progress = launcher.progressState.read();
    // Example: progress 47 is clamped to 0–100 and divided by 5, giving 9 '#' and 11 '.'; 100
    // gives 20 '#' and no dots.
    const auto filled = static_cast<int>(std::clamp<std::int64_t>(progress.progress, 0, 100) / 5);
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(20 - filled), '.');
    // "\r\033[K" returns to the line start and clears it so that each redraw overwrites the
    // previous line.
    std::fprintf(stderr, "\r\033[KZandrel Device Bridge: %s [%s] %3d%%  %s", statusText(progress, launcher.statusMode).c_str(),
                 bar.c_str(), static_cast<int>(progress.progress), progress.headline.c_str());
    if (progress.failed) {
      std::fprintf(stderr, "\n%s\n", progress.detail.c_str());
    }
    std::fflush(stderr);
  };

  draw();
  std::unique_lock lock(displayMutex_);
  while (!workerDone_) {
    // After the worker sets workerDone_, one more draw shows its final state before the loop ends.
    displayChanged_.wait(lock, [&] { return changed_ || workerDone_; });
    changed_ = false;
    // Drawing happens without the lock, so a worker calling progressChanged is not held up by
    // terminal output.
    lock.unlock();
    draw();
    lock.lock();
  }
  // Cleared before join so that later progressChanged calls from the ending worker are ignored.
  displayActive_ = false;
  lock.unlock();
  worker.join();
  // A failure already ended its output with the detail line and a newline, so only a successful
  // run needs one here.
  if (terminal && !launcher.progressState.read().failed) {
    std::fputc('\n', stderr);
  }
}

}  // namespace zdb
