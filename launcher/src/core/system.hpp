// File access, digests and paths as the launcher needs them. One implementation per operating
// system (platform/posix/system.cpp, platform/win32/system.cpp); paths are UTF-8 text everywhere.
// Files are created with permission bits 0600 (or as asked), folders with 0700; Windows keeps the
// user-only access of the folders the launcher works in and ignores the bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zdb::sys {

// The separator of the platform's paths: '\\' on Windows, '/' elsewhere.
char pathSeparator();

enum class OpenMode {
  read,      // existing file, read only
  truncate,  // write only, created when missing, emptied when present
  append,    // write only, created when missing, every write at the end
};

// An open file. Move-only; the destructor closes quietly, close() reports the error.
class File {
 public:
  static Result<File> open(const std::string& path, OpenMode mode, unsigned permissions = 0600);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const;
  // Reads up to size bytes; 0 at the end of the file.
  Result<std::size_t> read(char* buffer, std::size_t size);
  Result<> writeAll(std::string_view bytes);
  Result<> close();
  // The descriptor (POSIX) or HANDLE (Windows), for handing to a child process.
  std::intptr_t nativeHandle() const { return handle_; }
  const std::string& path() const { return path_; }

 private:
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Creates the folder and every missing parent, permission bits 0700. An existing folder is success.
Result<> makeDirs(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Creates or truncates the file and writes the bytes.
Result<> writeFile(const std::string& path, std::string_view bytes, unsigned permissions = 0600);
// True when the file's or folder's information can be read; any error counts as missing.
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Removes the file or the folder with everything in it; a missing path is success.
Result<> removeAll(const std::string& path);
Result<> removeFile(const std::string& path);
// Renames; a file at `to` is replaced.
Result<> renamePath(const std::string& from, const std::string& to);
// The path made absolute against the current folder (not cleaned).
Result<std::string> absolutePath(const std::string& path);

// Whether the platform's file names ignore letter case (Windows, macOS) or not (Linux).
bool pathsIgnoreCase();

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace zdb::sys
