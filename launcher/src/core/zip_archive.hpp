// Reading the application archive. Two readers share this interface: libzip where the system has
// it, and a small central-directory reader over zlib's raw inflate for the Windows build, which
// has zlib but no libzip. Each checks sizes and CRC-32 while an entry is read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zdb {

struct ZipEntry {
  std::string name;  // as stored, forward slashes
  bool isFolder = false;
  // Made on a Unix system with the owner's execute bit set (the service program).
  bool executable = false;
};

class ZipArchive {
 public:
  virtual ~ZipArchive() = default;
  // Entries in the order of the central directory.
  virtual std::size_t entryCount() const = 0;
  virtual ZipEntry entry(std::size_t index) const = 0;
  // Streams the entry's uncompressed content to `sink` in pieces. A size or CRC-32 mismatch, or
  // an error of the sink, ends the copy with an error.
  virtual Result<> copyEntry(std::size_t index,
                             const std::function<Result<>(std::string_view piece)>& sink) const = 0;
};

// The archive must outlive the reader: no copy of the bytes is made.
Result<std::unique_ptr<ZipArchive>> openZipWithLibzip(std::span<const std::byte> bytes);
Result<std::unique_ptr<ZipArchive>> openZipWithInflate(std::span<const std::byte> bytes);
// The reader of this build.
Result<std::unique_ptr<ZipArchive>> openZipArchive(std::span<const std::byte> bytes);

}  // namespace zdb
