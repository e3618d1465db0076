#pragma once
// Facts about the computer and the running program, one implementation per operating system.
#include <filesystem>
#include <optional>
#include <string>

namespace zandrel::platform {

// The computer's host name; "localhost" when the system gives none.
std::string host_name();

// The name of the account that runs the service, when the system can tell.
std::optional<std::string> account_name();

// One line naming the operating system and its version, e.g. "Linux 6.1.0-18-amd64 x86_64".
std::string platform_description();

// The folder that holds the running program (the application folder).
std::filesystem::path program_folder();

// Opens the user's default browser on `url` without waiting for it. Returns false when no opener
// could be started. The url is passed as one argument, never through a shell.
bool open_browser(const std::string& url);

}  // namespace zandrel::platform
