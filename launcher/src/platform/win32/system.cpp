// Files, digests and paths on Windows. Folders and files get the default (user-only) access of the
// local application-data folder they live in; the POSIX permission bits do not apply.
#include <windows.h>
#include <bcrypt.h>

#include <string>
#include <vector>

#include "system.hpp"
#include "wide.hpp"

namespace zdb::sys {

namespace {

// Gives errors the form "<operation> <path>: <system message>".
std::unexpected<Error> pathError(std::string_view operation, const std::string& path, DWORD code) {
  return failure(std::string(operation) + " " + path + ": " + win::systemMessage(code));
}

// File keeps the handle as an integer, with -1 meaning none; this converts it back for the Win32
// calls.
HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

char pathSeparator() { return '\\'; }
bool pathsIgnoreCase() { return true; }

// Read opens only an existing file. Truncate creates the file or empties it. Append opens or
// creates it with FILE_APPEND_DATA alone, so every write lands at the end. Other openers may read,
// write or delete the file meanwhile.
Result<File> File::open(const std::string& path, OpenMode mode, unsigned /*permissions*/) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if (mode == OpenMode::truncate) {
    access = GENERIC_WRITE;
    disposition = CREATE_ALWAYS;
  } else if (mode == OpenMode::append) {
    access = FILE_APPEND_DATA | SYNCHRONIZE;
    disposition = OPEN_ALWAYS;
  }
  HANDLE handle = CreateFileW(win::widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return pathError("open", path, GetLastError());
  }
  // The path is kept so that later read, write and close errors can name it.
  return File(reinterpret_cast<std::intptr_t>(handle), path);
}

// The source is left at -1 so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

// The handle held so far is closed before the other's is taken, so it is not leaked.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(asHandle(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
}

bool File::isOpen() const { return handle_ != -1; }

// Makes one call, not a loop: it returns what ReadFile gave, which is 0 at end of file. It asks
// for at most 0x40000000 bytes so the size fits a DWORD.
Result<std::size_t> File::read(char* buffer, std::size_t size) {
  DWORD count = 0;
  const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(asHandle(handle_), buffer, chunk, &count, nullptr)) {
    return pathError("read", path_, GetLastError());
  }
  return static_cast<std::size_t>(count);
}

// Loops because WriteFile may write fewer bytes than asked. Each pass is capped so its size fits a
// DWORD.
Result<> File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD count = 0;
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(asHandle(handle_), bytes.data(), chunk, &count, nullptr)) {
      return pathError("write", path_, GetLastError());
    }
    bytes.remove_prefix(count);
  }
  return {};
}

// The handle is cleared before closing, so the destructor does not retry a failed close.
Result<> File::close() {
  if (handle_ == -1) return {};
  HANDLE handle = asHandle(handle_);
  handle_ = -1;
  if (!CloseHandle(handle)) {
    return pathError("close", path_, GetLastError());
  }
  return {};
}

// An existing directory is success and an existing file is an error. Otherwise the parents are
// made first. For C:\a\b it recurses to C:\a, whose parent is the drive C: and is not created,
// then creates C:\a and C:\a\b.
Result<> makeDirs(const std::string& path) {
  const std::wstring wide = win::widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return pathError("mkdir", path, ERROR_DIRECTORY);
  }
  const auto cut = path.find_last_of("\\/");
  // cut > 0 stops the recursion at a leading separator, and the ':' test stops it at a drive root.
  if (cut != std::string::npos && cut > 0 && path[cut - 1] != ':') {
    if (auto parent = makeDirs(path.substr(0, cut)); !parent) return parent;
  }
  // ERROR_ALREADY_EXISTS is accepted in case the folder appeared after the attribute check.
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return pathError("mkdir", path, GetLastError());
  }
  return {};
}

// Reads in 16 KiB pieces until read returns 0.
Result<std::string> readFile(const std::string& path) {
  auto file = File::open(path, OpenMode::read);
  if (!file) return std::unexpected(file.error());
  std::string content;
  char buffer[16 * 1024];
  while (true) {
    auto count = file->read(buffer, sizeof buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return content;
    content.append(buffer, *count);
  }
}

Result<> writeFile(const std::string& path, std::string_view bytes, unsigned permissions) {
  auto file = File::open(path, OpenMode::truncate, permissions);
  if (!file) return std::unexpected(file.error());
  auto written = file->writeAll(bytes);
  // The file is closed even when writing failed. The write error takes precedence; otherwise the
  // close result is returned.
  auto closed = file->close();
  return written ? closed : written;
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win::widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A missing path counts as removed. The read-only flag is cleared first so the delete is allowed.
// A real directory's entries are removed one by one; after a failure the rest are still tried, the
// first error is returned, and the directory itself is left.
Result<> removeAll(const std::string& path) {
  const std::wstring wide = win::widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Result<>{} : pathError("remove", path, code);
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  // A junction or symbolic link is removed itself, never followed.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW item;
    HANDLE search = FindFirstFileW((wide + L"\\*").c_str(), &item);
    Result<> result;
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view name = item.cFileName;
        if (name == L"." || name == L"..") continue;
        if (auto removed = removeAll(path + "\\" + win::narrow(name)); !removed && result) result = removed;
      } while (FindNextFileW(search, &item));
      FindClose(search);
    }
    if (!result) return result;
  }
  // A directory reparse point arrives here without being searched, and RemoveDirectoryW removes
  // only the link.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!RemoveDirectoryW(wide.c_str())) return pathError("remove", path, GetLastError());
  } else if (!DeleteFileW(wide.c_str())) {
    return pathError("remove", path, GetLastError());
  }
  return {};
}

// Unlike removeAll, a missing file is an error here.
Result<> removeFile(const std::string& path) {
  if (!DeleteFileW(win::widen(path).c_str())) return pathError("remove", path, GetLastError());
  return {};
}

// An existing file at the destination is replaced.
Result<> renamePath(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return failure("rename " + from + " " + to + ": " + win::systemMessage(GetLastError()));
  }
  return {};
}

Result<std::string> absolutePath(const std::string& path) {
  const std::wstring wide = win::widen(path);
  // The first call returns the size including the terminator and the second the length without it.
  // For C:\x that is 5 and then 4, and resize drops the trailing null.
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return pathError("absolute path of", path, GetLastError());
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  full.resize(written);
  return win::narrow(full);
}

// Hashes the whole input in one pass. If the provider or the hash object cannot be made, the
// value-initialised digest is returned unchanged.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return digest;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    // The const_cast only satisfies the API signature; BCryptHashData reads the data.
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(bytes.size()), 0);
    BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return digest;
}

}  // namespace zdb::sys
