/*
 * Opens a zip archive with the inflate reader by default.
 */
#include "zip_archive.hpp"

namespace zdb {
Result<std::unique_ptr<ZipArchive>> openZipArchive(std::span<const std::byte> bytes) { return openZipWithInflate(bytes); }
}  // namespace zdb
