// Files, digests and paths on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "system.hpp"

namespace zdb::sys {

namespace {

// Builds messages such as "open /x: No such file or directory".
std::unexpected<Error> pathError(std::string_view operation, const std::string& path, int code) {
  return failure(std::string(operation) + " " + path + ": " + std::strerror(code));
}

}  // namespace

char pathSeparator() { return '/'; }

bool pathsIgnoreCase() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

Result<File> File::open(const std::string& path, OpenMode mode, unsigned permissions) {
  // O_CLOEXEC keeps descriptors out of spawned children unless a spawn file action duplicates them
  // onto a standard descriptor.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::read:
      flags |= O_RDONLY;
      break;
    case OpenMode::truncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  // The permissions matter only when O_CREAT creates the file, and the umask still applies; read
  // mode ignores them.
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  if (fd < 0) {
    return pathError("open", path, errno);
  }
  return File(fd, path);
}

// The source is left with handle -1, so only one object ever closes the descriptor.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before the other's is taken, so it does not leak.
    if (handle_ >= 0) {
      ::close(static_cast<int>(handle_));
    }
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
}

bool File::isOpen() const { return handle_ >= 0; }

Result<std::size_t> File::read(char* buffer, std::size_t size) {
  while (true) {
    // A count of 0 means end of file, which readFile uses to stop; only EINTR is retried.
    const ssize_t count = ::read(static_cast<int>(handle_), buffer, size);
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return pathError("read", path_, errno);
    }
  }
}

Result<> File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop keeps going until all are written or a real
    // error occurs.
    const ssize_t count = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return pathError("write", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

Result<> File::close() {
  if (handle_ < 0) {
    return {};
  }
  const int fd = static_cast<int>(handle_);
  // The handle is cleared before closing, so a later close or the destructor does nothing even if
  // this close fails.
  handle_ = -1;
  if (::close(fd) != 0) {
    return pathError("close", path_, errno);
  }
  return {};
}

Result<> makeDirs(const std::string& path) {
  struct stat info {};
  // An existing directory is success, and an existing non-directory reports ENOTDIR.
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return {};
    }
    return pathError("mkdir", path, ENOTDIR);
  }
  // Parents are made first: for "/a/b/c" with only /a existing, the calls create /a/b and then
  // /a/b/c; cut > 0 stops at the root.
  const auto cut = path.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    if (auto parent = makeDirs(path.substr(0, cut)); !parent) {
      return parent;
    }
  }
  // EEXIST is tolerated in case another process made the folder between stat and mkdir.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return pathError("mkdir", path, errno);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  auto file = File::open(path, OpenMode::read);
  if (!file) {
    return std::unexpected(file.error());
  }
  std::string content;
  // The file is read in 16 KiB chunks until read returns 0.
  char buffer[16 * 1024];
  while (true) {
    auto count = file->read(buffer, sizeof buffer);
    if (!count) {
      return std::unexpected(count.error());
    }
    if (*count == 0) {
      return content;
    }
    content.append(buffer, *count);
  }
}

Result<> writeFile(const std::string& path, std::string_view bytes, unsigned permissions) {
  auto file = File::open(path, OpenMode::truncate, permissions);
  if (!file) {
    return std::unexpected(file.error());
  }
  auto written = file->writeAll(bytes);
  // Close is always attempted; a write error is reported ahead of a close error.
  auto closed = file->close();
  return written ? closed : written;
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<> removeAll(const std::string& path) {
  struct stat info {};
  // lstat makes a symbolic link count as a file, so the link itself is removed and its target is
  // left untouched; a missing path counts as success.
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? Result<>{} : pathError("remove", path, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) {
      return pathError("open folder", path, errno);
    }
    Result<> result;
    while (dirent* item = ::readdir(folder)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      // Removal continues after a failed entry, and only the first error is kept and returned.
      if (auto removed = removeAll(path + "/" + std::string(name)); !removed && result) {
        result = removed;
      }
    }
    ::closedir(folder);
    // A folder with a failed entry is not removed itself, since rmdir would fail on it anyway.
    if (!result) {
      return result;
    }
    if (::rmdir(path.c_str()) != 0) {
      return pathError("remove", path, errno);
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0) {
    return pathError("remove", path, errno);
  }
  return {};
}

Result<> removeFile(const std::string& path) {
  // Unlike removeAll, a missing file is reported as an error.
  if (::unlink(path.c_str()) != 0) {
    return pathError("remove", path, errno);
  }
  return {};
}

Result<> renamePath(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step on the same file system, which writeEntry and
  // the launch-agent writer rely on.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return failure("rename " + from + " " + to + ": " + std::strerror(errno));
  }
  return {};
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') {
    return path;
  }
  // A relative path is joined to the working folder without normalising, so "../x" in /home/u
  // gives "/home/u/../x", and "" gives the folder followed by "/".
  std::string folder(4096, '\0');
  if (::getcwd(folder.data(), folder.size()) == nullptr) {
    return failure(std::string("getcwd: ") + std::strerror(errno));
  }
  folder.resize(std::strlen(folder.c_str()));
  return folder + "/" + path;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  // One-shot OpenSSL SHA-256 over the bytes, giving the 32-byte digest.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace zdb::sys
