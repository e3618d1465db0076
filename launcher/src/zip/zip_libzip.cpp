// The archive reader on systems with libzip.
#include <zip.h>

#include <string>

#include "zip_archive.hpp"

namespace zdb {

namespace {

// The error must already be initialized; its text is copied before zip_error_fini releases it.
std::string errorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return "zip: " + text;
}

class LibzipArchive final : public ZipArchive {
 public:
  explicit LibzipArchive(zip_t* archive) : archive_(archive) {}
  // The archive is opened read-only, so it is discarded rather than closed, and nothing is written
  // back.
  ~LibzipArchive() override { zip_discard(archive_); }
  LibzipArchive(const LibzipArchive&) = delete;
  LibzipArchive& operator=(const LibzipArchive&) = delete;

  std::size_t entryCount() const override {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    // libzip reports failure as a negative count, which is shown here as an empty archive.
    return count < 0 ? 0 : static_cast<std::size_t>(count);
  }

  ZipEntry entry(std::size_t index) const override {
    zip_stat_t stat;
    zip_stat_init(&stat);
    ZipEntry entry;
    // Raw encoding keeps the name's bytes unconverted. When stat fails the name stays empty, so
    // isFolder is false.
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &stat) == 0 && (stat.valid & ZIP_STAT_NAME) != 0) {
      entry.name = stat.name;
    }
    entry.isFolder = !entry.name.empty() && entry.name.back() == '/';
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // Only entries made on Unix can be marked executable; for every other host, executable keeps
    // its default.
    if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
      entry.executable = ((attributes >> 16) & 0100) != 0;
    }
    return entry;
  }

  Result<> copyEntry(std::size_t index, const std::function<Result<>(std::string_view)>& sink) const override {
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (file == nullptr) {
      return failure("zip: " + std::string(zip_strerror(archive_)));
    }
    std::string buffer(64 * 1024, '\0');
    Result<> copied;
    // Reads up to 64 KiB per round; a read of zero ends the entry, and a read error or a failing
    // sink stops the loop.
    while (copied) {
      const zip_int64_t count = zip_fread(file, buffer.data(), buffer.size());
      if (count < 0) {
        copied = failure("zip: " + std::string(zip_file_strerror(file)));
      } else if (count == 0) {
        break;
      } else {
        copied = sink(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
      }
    }
    // The file is closed on every path; a close error is reported only when copying succeeded, so
    // an earlier failure is the one returned.
    const int closed = zip_fclose(file);
    if (copied && closed != 0) {
      zip_error_t error;
      zip_error_init_with_code(&error, closed);
      return failure(errorText(&error));
    }
    return copied;
  }

 private:
  zip_t* archive_;
};

}  // namespace

Result<std::unique_ptr<ZipArchive>> openZipWithLibzip(std::span<const std::byte> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  if (bytes.size() < 22) {
    // libzip takes an empty source for a new, empty archive; as a payload it is no archive at all.
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    return failure(errorText(&error));
  }
  // With the last flag 0, libzip does not free the bytes, so they must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    return failure(errorText(&error));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller, so it is freed here; on success the archive
    // owns it and frees it in zip_discard.
    zip_source_free(source);
    return failure(errorText(&error));
  }
  zip_error_fini(&error);
  return std::make_unique<LibzipArchive>(archive);
}

}  // namespace zdb
