// Checks of the Windows platform layer, run under Wine by the window test: digests, command-line
// quoting, hidden children, path rules, the archive guard with Windows names, and the probe.
// Prints one line per check and "N passed, N failed" at the end; exits non-zero on a failure.
#include <windows.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher.hpp"
#include "wide.hpp"
#include "win32_platform.hpp"

namespace {

// Each check adds to one of these two counters and prints an ok or FAIL line with optional detail,
// and main's exit code depends only on the failure count. main works in a scratch folder under the
// platform's temporary folder, removing it before and after. storedZip builds uncompressed
// archives by hand, so each guard case puts its name in the archive byte for byte. The launcher
// built from the default config is used only for extractZip, and a second one with port 1 is used
// only for the probe.
int passed = 0;
int failed = 0;

void check(bool ok, const std::string& name, const std::string& detail = "") {
  (ok ? passed : failed)++;
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
}

// A zip archive with stored entries, enough for the guard checks.
std::vector<std::byte> storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string local;
  std::string directory;
  // Writes a 16-bit value low byte first; u32 writes two such halves, low half first.
  const auto u16 = [](std::string& out, unsigned v) { out += char(v & 0xFF); out += char((v >> 8) & 0xFF); };
  const auto u32 = [&](std::string& out, unsigned long v) { u16(out, v & 0xFFFF); u16(out, (v >> 16) & 0xFFFF); };
  for (const auto& [name, content] : entries) {
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
    // The offset is taken before the header is written, so the central record points at the start
    // of this entry's local header.
    const unsigned long offset = local.size();
    u32(local, 0x04034b50); u16(local, 20); u16(local, 0); u16(local, 0); u16(local, 0); u16(local, 0);
    // Compressed and uncompressed sizes both equal the content size, as the entry is stored as is.
    u32(local, crc); u32(local, content.size()); u32(local, content.size()); u16(local, name.size()); u16(local, 0);
    local += name + content;
    u32(directory, 0x02014b50); u16(directory, 20); u16(directory, 20); u16(directory, 0); u16(directory, 0);
    u16(directory, 0); u16(directory, 0); u32(directory, crc); u32(directory, content.size());
    u32(directory, content.size()); u16(directory, name.size()); u16(directory, 0); u16(directory, 0);
    u16(directory, 0); u16(directory, 0); u32(directory, 0); u32(directory, offset);
    directory += name;
  }
  std::string end;
  // The entry count is written twice and then the directory's size and offset; the offset equals
  // the local part's size, since the directory follows it.
  u32(end, 0x06054b50); u16(end, 0); u16(end, 0); u16(end, entries.size()); u16(end, entries.size());
  u32(end, directory.size()); u32(end, local.size()); u16(end, 0);
  const std::string all = local + directory + end;
  std::vector<std::byte> bytes(all.size());
  std::memcpy(bytes.data(), all.data(), all.size());
  return bytes;
}

}  // namespace

int main() {
  zdb::Win32Platform platform;
  const std::string temp = platform.temporaryFolder();
  const std::string work = zdb::joinPath(temp, "zdb-platform-checks");
  (void)zdb::sys::removeAll(work);
  // Both a and b are missing, so this needs every missing parent created.
  check(static_cast<bool>(zdb::sys::makeDirs(zdb::joinPath(work, "a", "b"))), "makeDirs with parents");

  check(zdb::shortErrorCode(zdb::Error{"abc"}) == "ZDB-BA7816", "shortErrorCode(abc) through BCrypt",
        zdb::shortErrorCode(zdb::Error{"abc"}));
  check(zdb::shortErrorCode(zdb::Error{""}) == "ZDB-E3B0C4", "shortErrorCode of the empty text");

  const std::vector<std::pair<std::wstring, std::wstring>> quoting{
      {L"plain", L"plain"},          {L"", L"\"\""},
      {L"a b", L"\"a b\""},          {L"a\"b", L"\"a\\\"b\""},
      {L"C:\\a\\b", L"C:\\a\\b"},    {L"C:\\a b\\", L"\"C:\\a b\\\\\""},
      {L"x\\\"y z", L"\"x\\\\\\\"y z\""},
  };
  for (const auto& [argument, quoted] : quoting) {
    check(zdb::quoteArgument(argument) == quoted, "quoteArgument " + zdb::win::narrow(argument),
          zdb::win::narrow(zdb::quoteArgument(argument)));
  }

  const std::string log = zdb::joinPath(work, "logs", "child.log");
  // cmd writes one word to standard output and one to standard error, and both must land in the
  // same log.
  auto ran = platform.runHidden("cmd.exe", {"/c", "echo out& echo err 1>&2"}, log);
  const std::string logged = zdb::sys::readFile(log).value_or("");
  check(ran && logged.find("out") != std::string::npos && logged.find("err") != std::string::npos,
        "runHidden sends both streams to the log", logged);
  // A non-zero exit becomes an error with the text exit status 3.
  auto exited = platform.runHidden("cmd.exe", {"/c", "exit 3"}, log);
  check(!exited && exited.error().text == "exit status 3", "runHidden reports the exit code",
        exited ? "success" : exited.error().text);
  // An unknown program without a path fails the lookup, and no log is written.
  auto missing = platform.runHidden("zdb-no-such-program", {}, "");
  check(!missing && missing.error().text.find("executable file not found") != std::string::npos,
        "runHidden of an unknown bare name", missing ? "success" : missing.error().text);

  check(zdb::samePath("C:\\Root\\x\\..\\Zandrel Device Bridge.exe", "c:\\root\\zandrel device bridge.EXE"),
        "samePath ignores case and resolves ..");
  check(!zdb::samePath("C:\\Root\\a.exe", "C:\\Root\\b.exe"), "samePath tells different files apart");
  // Single quotes inside are doubled, so the apostrophe in the path survives PowerShell quoting.
  check(zdb::psQuote("C:\\Users\\O'Brien") == "'C:\\Users\\O''Brien'", "psQuote");
  const zdb::ShortcutTarget target{"C:\\Users\\O'Brien\\ZandrelDeviceBridge\\Zandrel Device Bridge.exe",
                                   "C:\\Users\\O'Brien\\ZandrelDeviceBridge",
                                   "C:\\Users\\O'Brien\\ZandrelDeviceBridge\\app\\static\\zandrel-device-bridge.ico"};
  const std::string script = zdb::shortcutScript(target);
  check(script.find("$l.TargetPath='C:\\Users\\O''Brien\\ZandrelDeviceBridge\\Zandrel Device Bridge.exe'") !=
            std::string::npos,
        "shortcut script quotes the target");
  check(script.find("'--background'") != std::string::npos && script.find("'--launch'") != std::string::npos,
        "shortcut script has both kinds of shortcut");

  zdb::LauncherConfig config;
  zdb::Launcher launcher(platform, config);
  const std::string dest = zdb::joinPath(work, "staging");
  struct GuardCase {
    std::string name;
    bool safe;
  };
  // Parent steps with either slash, components ending in a space or dot, a drive-relative prefix
  // and a stream colon are refused; a leading slash and a step that resolves back inside are
  // accepted.
  const std::vector<GuardCase> guard{
      {"ok/file.txt", true}, {"/rooted.txt", true},    {"a\\..\\b.txt", true}, {"..\\outside.txt", false},
      {"../outside.txt", false}, {".. /outside.txt", false}, {"x/.. /.. /y.txt", false},
      {"C:outside.txt", false},  {"name.txt:stream", false},  {"trailing./x.txt", false},
  };
  for (const auto& row : guard) {
    (void)zdb::sys::removeAll(dest);
    (void)zdb::sys::makeDirs(dest);
    auto extracted = launcher.extractZip(storedZip({{row.name, "content"}}), dest);
    check(static_cast<bool>(extracted) == row.safe, "extractZip " + row.name,
          extracted ? "extracted" : extracted.error().text);
  }

  // Port 1 is expected to be closed, so the probe fails with a dial error as its reason.
  config.port = 1;
  zdb::Launcher probe(platform, config);
  const zdb::ReadyAnswer ready = probe.bridgeReady("0.7.4");
  check(!ready.ready && ready.reason && ready.reason->text.starts_with("dial tcp 127.0.0.1:1"),
        "probe of a closed port", ready.reason ? ready.reason->text : "no reason");

  // Passes this process's own id; reaching the next check shows the process was not stopped.
  platform.stopServiceProcess(std::to_string(GetCurrentProcessId()), "");
  check(true, "stopping by id spares a process that is not the service");

  (void)zdb::sys::removeAll(work);
  std::printf("%d passed, %d failed\n", passed, failed);
  // Any failed check makes the exit code 1, which the window test reads as a failure.
  return failed == 0 ? 0 : 1;
}
