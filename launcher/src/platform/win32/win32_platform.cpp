/*
 * Carries out the launcher's platform calls on Windows: environment and folders, clocks, helper
 * programs, the service process, a loopback HTTP request, shortcuts and window notices. Helper
 * programs go through runHidden, which finds the program on PATH, starts it hidden with input from
 * NUL and output to an append-mode log or NUL, and waits for its exit code; stopServiceProcess,
 * stopPortListener and writeShortcuts all build on it. startService works differently: it merges
 * an environment block, starts the service with the given console log and returns its process id
 * without waiting. progressChanged and closeWindow only post to mainWindow, so they do nothing
 * until main has set it.
 */
#include "win32_platform.hpp"

#include <shellapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <charconv>
#include <cwctype>
#include <thread>

#include "wide.hpp"

namespace zdb {

namespace {

// Must equal the value that main.cpp handles in its window procedure.
constexpr UINT progressChangedMessage = WM_APP + 1;
// A PowerShell list of older shortcut names, deleted from each folder before the current shortcut
// is written.
constexpr std::string_view oldShortcutNames =
    "'Zandrel Device Bridge Startup.lnk','Zandrel Device Bridge Agent.lnk','Zandrel Device Bridge.cmd.lnk'";

// The first call returns the size including the terminator, or 0 when the variable is unset, which
// yields "". The second returns the length without the terminator, so resize trims the null.
std::string environmentValue(std::string_view name) {
  const std::wstring wide = win::widen(name);
  const DWORD length = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (length == 0) return {};
  std::wstring value(length, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide.c_str(), value.data(), length);
  value.resize(written);
  return win::narrow(value);
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool isAbsoluteFolder(std::wstring_view folder) {
  return (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) ||
         folder.starts_with(L"\\\\");
}

// A bare name is looked up in the absolute folders of PATH, with the extensions of PATHEXT when it
// has none. The current folder is never searched.
Result<std::wstring> resolveProgram(const std::string& program) {
  const std::wstring name = win::widen(program);
  // A name with a separator or a drive colon is returned as given, without checking that it
  // exists.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::vector<std::wstring> extensions{L""};
  // A name with a dot, such as taskkill.exe, is tried only as written. Without a dot, as with
  // powershell, each PATHEXT extension is tried in order.
  if (name.find(L'.') == std::wstring::npos) {
    extensions.clear();
    std::wstring pathext = win::widen(environmentValue("PATHEXT"));
    if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
    std::size_t start = 0;
    // Splits on ';' and skips the empty pieces left by doubled or trailing separators.
    while (start <= pathext.size()) {
      const auto cut = pathext.find(L';', start);
      const std::wstring extension = pathext.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start);
      if (!extension.empty()) extensions.push_back(extension);
      if (cut == std::wstring::npos) break;
      start = cut + 1;
    }
  }
  const std::wstring path = win::widen(environmentValue("PATH"));
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto cut = path.find(L';', start);
    std::wstring folder = path.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start);
    // After the last piece, start moves past the end so the loop stops.
    start = cut == std::wstring::npos ? path.size() + 1 : cut + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
    if (!isAbsoluteFolder(folder)) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    for (const auto& extension : extensions) {
      const std::wstring candidate = folder + name + extension;
      // The first existing file wins, so PATH order and then extension order decide.
      if (isFile(candidate)) return candidate;
    }
  }
  return failure("exec: \"" + program + "\": executable file not found in %PATH%");
}

// Closes its handle on scope exit. Null and INVALID_HANDLE_VALUE both count as no handle, since
// CreateFileW fails with the latter. Copying is deleted so a handle is never closed twice.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

// Opens the NUL device as inheritable, so a child can take it as a standard handle.
HANDLE inheritableNull(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& arguments) {
  // The program is quoted too, because it becomes the child's first argument.
  std::wstring line = quoteArgument(program);
  for (const auto& argument : arguments) {
    line += L' ';
    line += quoteArgument(win::widen(argument));
  }
  return line;
}

// Starts the program hidden, with its standard handles given; the caller owns the returned handles.
Result<PROCESS_INFORMATION> startHidden(const std::wstring& program, const std::vector<std::string>& arguments,
                                        HANDLE input, HANDLE output, const wchar_t* folder, void* environmentBlock) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // STARTF_USESTDHANDLES works only because CreateProcessW below inherits handles, so the handles
  // passed in must be inheritable.
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  // Kept in a mutable string because CreateProcessW may write into its command-line buffer.
  std::wstring line = commandLine(program, arguments);
  PROCESS_INFORMATION process{};
  // CREATE_UNICODE_ENVIRONMENT matches the wide block that startService builds. With a null block
  // the child gets this process's environment.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environmentBlock, folder, &startup,
                      &process)) {
    return failure("fork/exec " + win::narrow(program) + ": " + win::systemMessage(GetLastError()));
  }
  return process;
}

bool sameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  // ranges::equal returns false when the lengths differ. Characters are compared one at a time
  // through towlower.
  return std::ranges::equal(a, b, [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

}  // namespace

std::wstring quoteArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

std::string Win32Platform::environment(std::string_view name) { return environmentValue(name); }
std::chrono::steady_clock::time_point Win32Platform::now() { return std::chrono::steady_clock::now(); }
std::chrono::system_clock::time_point Win32Platform::wallClock() { return std::chrono::system_clock::now(); }
void Win32Platform::sleepFor(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// Unlike logBaseFolder, this has no fallback: a missing LOCALAPPDATA is an error.
Result<std::string> Win32Platform::localDataFolder() {
  std::string folder = environment("LOCALAPPDATA");
  if (folder.empty()) return failure("Windows LOCALAPPDATA is unavailable");
  return folder;
}

std::string Win32Platform::logBaseFolder() {
  std::string folder = environment("LOCALAPPDATA");
  // Falls back to USERPROFILE\AppData\Local so logs still have a folder.
  if (folder.empty()) folder = joinPath(environment("USERPROFILE"), "AppData", "Local");
  return folder;
}

std::string Win32Platform::temporaryFolder() {
  wchar_t buffer[MAX_PATH + 2];
  // GetTempPathW ends its result with a backslash. The loop strips it but keeps a root such as
  // C:\, which is three characters.
  const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  std::wstring folder(buffer, length);
  while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  return win::narrow(folder);
}

// GetModuleFileNameW signals truncation by filling the whole buffer, so a length equal to the size
// means retry with double the size: 260, then 520, then 1040.
Result<std::string> Win32Platform::ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return failure("GetModuleFileName: " + win::systemMessage(GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      return win::narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// Runs the program hidden and waits for it to finish. When a log path is given, its folder is made
// and the file is opened for appending. Either step may fail silently, and output then goes to
// NUL. Any nonzero exit code becomes "exit status N".
Result<> Win32Platform::runHidden(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& logPath) {
  sys::File log;
  if (!logPath.empty()) {
    if (const auto cut = logPath.rfind('\\'); cut != std::string::npos && cut > 0) {
      (void)sys::makeDirs(logPath.substr(0, cut));
    }
    if (auto opened = sys::File::open(logPath, sys::OpenMode::append, 0600)) {
      log = std::move(*opened);
      // Made inheritable so the child can write to it.
      SetHandleInformation(reinterpret_cast<HANDLE>(log.nativeHandle()), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  auto resolved = resolveProgram(program);
  if (!resolved) return std::unexpected(resolved.error());

  Handle input(inheritableNull(GENERIC_READ));
  Handle discard;
  HANDLE output = nullptr;
  if (log.isOpen()) {
    output = reinterpret_cast<HANDLE>(log.nativeHandle());
  } else {
    discard.value = inheritableNull(GENERIC_WRITE);
    output = discard.value;
  }
  // Null folder and environment: the child starts in this process's folder with this process's
  // environment.
  auto process = startHidden(*resolved, arguments, input.value, output, nullptr, nullptr);
  if (!process) return std::unexpected(process.error());
  Handle processHandle(process->hProcess);
  Handle threadHandle(process->hThread);
  // There is no time limit; the calling thread waits until the helper exits.
  WaitForSingleObject(process->hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process->hProcess, &code);
  (void)log.close();
  if (code != 0) return failure("exit status " + std::to_string(code));
  return {};
}

// Starts the service without waiting for it, with the overrides merged into its environment and
// its output and errors going to consoleLog, and returns its process id. The program path is used
// as given, not looked up on PATH.
Result<std::int64_t> Win32Platform::startService(const std::string& program, const std::string& workingFolder,
                                                 const std::vector<EnvironmentEntry>& overrides,
                                                 sys::File& consoleLog) {
  // The launcher's environment with the overrides; names compare without regard to case.
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring_view text = entry;
      // The '=' is searched from index 1 because some entries, such as the per-drive folder
      // entries, begin with '='.
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      const bool replaced = std::ranges::any_of(
          overrides, [&](const EnvironmentEntry& o) { return sameNameIgnoringCase(win::widen(o.name), name); });
      if (!replaced) entries.emplace_back(text);
    }
    FreeEnvironmentStringsW(block);
  }
  // Overrides go last, each as name=value. Any inherited entry whose name matched in any case was
  // dropped above.
  for (const auto& entry : overrides) entries.push_back(win::widen(entry.name + "=" + entry.value));
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // Each entry ends with a null, and one more null ends the block.
  block += L'\0';

  HANDLE output = reinterpret_cast<HANDLE>(consoleLog.nativeHandle());
  // The log handle is inheritable only while CreateProcessW runs, so helpers started later do not
  // inherit it.
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  Handle input(inheritableNull(GENERIC_READ));
  const std::wstring folder = win::widen(workingFolder);
  auto process = startHidden(win::widen(program), {}, input.value, output, folder.c_str(), block.data());
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
  if (!process) return std::unexpected(process.error());
  // Both handles are closed at once. The service keeps running and is tracked only by its id.
  CloseHandle(process->hThread);
  CloseHandle(process->hProcess);
  return static_cast<std::int64_t>(process->dwProcessId);
}

void Win32Platform::stopServiceProcess(std::string_view pidText, const std::string& logPath) {
  DWORD pid = 0;
  const auto [end, error] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  // Text such as 12a or 0 is ignored, as is a process that cannot be opened or queried.
  if (error != std::errc{} || end != pidText.data() + pidText.size() || pid == 0) return;
  // The id may belong to another program by now (for example after a restart): only a process
  // running the service program is ended, together with its children.
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.value == nullptr) return;
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process.value, 0, image.data(), &length)) return;
  image.resize(length);
  const auto cut = image.find_last_of(L"\\/");
  const std::wstring_view leaf = cut == std::wstring::npos ? std::wstring_view(image) : std::wstring_view(image).substr(cut + 1);
  // The leaf file name is compared with the service program's name, without regard to case.
  if (!sameNameIgnoringCase(leaf, win::widen(serviceProgramName()))) return;
  (void)runHidden("taskkill.exe", {"/PID", std::string(pidText), "/T", "/F"}, logPath);
}

std::string listenerStopScript(std::uint16_t port) {
  // Each listener's program is checked: a program that is not the service keeps running.
  return "$p=Get-NetTCPConnection -LocalAddress 127.0.0.1 -LocalPort " + std::to_string(port) +
         " -State Listen -ErrorAction SilentlyContinue|Select-Object -ExpandProperty OwningProcess -Unique;"
         "foreach($id in $p){if($id){$q=Get-Process -Id $id -ErrorAction SilentlyContinue;"
         "if($q -and $q.Path -and ([IO.Path]::GetFileName($q.Path) -ieq 'zandrel-bridge.exe')){"
         "Stop-Process -Id $id -Force -ErrorAction SilentlyContinue}}}";
}

// The exit status is ignored, and the script itself silences lookups that fail.
void Win32Platform::stopPortListener(std::uint16_t port, const std::string& logPath) {
  (void)runHidden("powershell.exe",
                  {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", listenerStopScript(port)},
                  logPath);
}

Result<HttpAnswer> Win32Platform::loopbackGet(std::uint16_t port, std::string_view target,
                                              std::chrono::milliseconds limit) {
  // A function-local static, so WinSock is started once, on the first call, even when calls come
  // from several threads.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (!started) return failure("dial tcp " + where + ": WinSock is unavailable");
  // One deadline covers the connect, the send and every read.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Returns the time left as a timeval, clamped at 0 so an expired deadline makes select return at
  // once. With 1.5 s left it gives {1, 500000}.
  const auto remaining = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    const long long micro = std::max<long long>(0, left.count());
    return timeval{static_cast<long>(micro / 1000000), static_cast<long>(micro % 1000000)};
  };
  const auto timedOut = [&] { return failure("Get \"http://" + where + std::string(target) + "\": timeout exceeded"); };
  const auto socketError = [&](std::string_view operation) {
    return failure(std::string(operation) + " tcp " + where + ": " + win::systemMessage(static_cast<DWORD>(WSAGetLastError())));
  };

  SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return socketError("dial");
  // Closes the socket on every return path.
  struct Closer {
    SOCKET fd;
    ~Closer() { closesocket(fd); }
  } closer{fd};
  u_long nonBlocking = 1;
  // Non-blocking, so every wait goes through select with the remaining time.
  ioctlsocket(fd, FIONBIO, &nonBlocking);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // WSAEWOULDBLOCK means the connect is in progress. select then reports success as writable and
    // failure in the exception set, where SO_ERROR holds the cause.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return socketError("dial");
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(fd, &writable);
    FD_SET(fd, &failed);
    timeval wait = remaining();
    // WinSock ignores the first argument of select. A result of 0, or an error, is reported as the
    // timeout.
    if (select(0, nullptr, &writable, &failed, &wait) <= 0) return timedOut();
    if (FD_ISSET(fd, &failed)) {
      int code = 0;
      int length = sizeof code;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length);
      return failure("dial tcp " + where + ": " + win::systemMessage(static_cast<DWORD>(code)));
    }
  }

  // Connection: close lets the server end the answer by closing the connection, which the read
  // loop also accepts.
  const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + where +
                              "\r\nAccept: application/json\r\nUser-Agent: zandrel-launcher/" +
                              std::string(launcherVersion) + "\r\nConnection: close\r\n\r\n";
  std::string_view unsent = request;
  while (!unsent.empty()) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd, &writable);
    timeval wait = remaining();
    if (select(0, nullptr, &writable, nullptr, &wait) <= 0) return timedOut();
    const int sent = send(fd, unsent.data(), static_cast<int>(unsent.size()), 0);
    if (sent == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return socketError("write");
    }
    unsent.remove_prefix(static_cast<std::size_t>(sent));
  }

  std::string raw;
  char buffer[8192];
  while (true) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait = remaining();
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return timedOut();
    const int count = recv(fd, buffer, sizeof buffer, 0);
    if (count == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return socketError("read");
    }
    if (count == 0) break;
    raw.append(buffer, static_cast<std::size_t>(count));
    // Answers larger than 1 MiB are refused.
    if (raw.size() > (1U << 20)) return failure("status answer too large");
    // Returns as soon as the parsed answer is delimited, without waiting for the close; otherwise
    // reading continues.
    if (auto answer = parseHttpAnswer(raw); answer && answer->delimited) return answer;
  }
  // Once the server closes, everything that arrived is parsed as the whole answer.
  return parseHttpAnswer(raw);
}

void Win32Platform::openBrowser(const std::string& address) {
  // Opens the address with its default handler; the result is not checked.
  ShellExecuteW(nullptr, L"open", win::widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::string shortcutScript(const ShortcutTarget& target) {
  // $s is the WScript.Shell object that every shortcut is made with. Each shortcut creates its
  // folder, deletes the old names and saves Zandrel Device Bridge.lnk. Target fields go through
  // psQuote; the arguments and descriptions are inserted between single quotes as they stand.
  const auto shortcut = [&](std::string_view folder, std::string_view arguments, std::string_view description) {
    return "$d=" + std::string(folder) + ";[IO.Directory]::CreateDirectory($d)|Out-Null;foreach($o in @(" +
           std::string(oldShortcutNames) +
           ")){try{Remove-Item -LiteralPath (Join-Path $d $o) -Force -ErrorAction SilentlyContinue}catch{}};"
           "$l=$s.CreateShortcut((Join-Path $d 'Zandrel Device Bridge.lnk'));$l.TargetPath=" +
           psQuote(target.program) + ";$l.Arguments='" + std::string(arguments) + "';$l.WorkingDirectory=" +
           psQuote(target.workingFolder) + ";$l.IconLocation=" + psQuote(target.icon) + ";$l.Description='" +
           std::string(description) + "';$l.Save();";
  };
  // With 'Stop', the first failing command ends the script instead of letting it go on.
  std::string script = "$ErrorActionPreference='Stop';$s=New-Object -ComObject WScript.Shell;";
  // The two visible shortcuts share one body, run for the desktop and then the Start menu.
  script += "foreach($f in @([Environment]::GetFolderPath('Desktop'),(Join-Path $env:APPDATA 'Microsoft\\Windows\\Start "
            "Menu\\Programs'))){" +
            shortcut("$f", "--launch", "Connect local equipment to Zandrel Omnira") + "};";
  // The Startup shortcut passes --background to the launcher.
  script += shortcut("(Join-Path $env:APPDATA 'Microsoft\\Windows\\Start Menu\\Programs\\Startup')", "--background",
                     "Start Zandrel Device Bridge in the background");
  return script;
}

Result<> Win32Platform::writeShortcuts(const ShortcutTarget& target, const std::string& logPath) {
  // The shortcuts are written by a hidden PowerShell run, so failures arrive as its exit status.
  return runHidden("powershell.exe",
                   {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", shortcutScript(target)},
                   logPath);
}

void Win32Platform::progressChanged() {
  // Posted rather than sent, so the worker thread never waits on the window thread.
  if (mainWindow != nullptr) PostMessageW(mainWindow, progressChangedMessage, 0, 0);
}

void Win32Platform::closeWindow() {
  // WM_CLOSE ends the message loop in main, and with it the process.
  if (mainWindow != nullptr) PostMessageW(mainWindow, WM_CLOSE, 0, 0);
}

}  // namespace zdb
