// A small reader of the zip central directory, with zlib's raw inflate for deflated entries. The
// Windows build uses it because zlib is there and libzip is not; the tests run it beside libzip
// over the same archives. Stored (0) and deflate (8) entries only; no ZIP64, no encryption.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zip_archive.hpp"

namespace zdb {

namespace {

constexpr std::uint32_t endOfDirectorySignature = 0x06054b50;
constexpr std::uint32_t directoryEntrySignature = 0x02014b50;
constexpr std::uint32_t localHeaderSignature = 0x04034b50;

// One central-directory record as read by openZipWithInflate. The data offset is not stored here,
// because the local header's name and extra lengths can differ from the directory's, so copyEntry
// recomputes it from localHeaderOffset.
struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t size = 0;
  std::uint32_t localHeaderOffset = 0;
  std::uint16_t madeBy = 0;
  std::uint32_t externalAttributes = 0;
};

// Little-endian reads with bounds checks; out-of-range reads report false.
class Bytes {
 public:
  explicit Bytes(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  bool u16(std::size_t at, std::uint16_t& value) const {
    // Comparing `at` with the size first keeps `size - at` from wrapping: with 10 bytes, at 9
    // leaves 1 byte, so a two-byte read fails, and at 11 fails before any subtraction.
    if (at > bytes_.size() || bytes_.size() - at < 2) return false;
    value = static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
    return true;
  }
  bool u32(std::size_t at, std::uint32_t& value) const {
    if (at > bytes_.size() || bytes_.size() - at < 4) return false;
    value = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
    return true;
  }
  bool text(std::size_t at, std::size_t length, std::string& value) const {
    if (at > bytes_.size() || bytes_.size() - at < length) return false;
    value.assign(reinterpret_cast<const char*>(bytes_.data() + at), length);
    return true;
  }
  // Unlike the readers above it checks no bounds; copyEntry validates the start and length before
  // calling it.
  std::span<const std::byte> slice(std::size_t at, std::size_t length) const { return bytes_.subspan(at, length); }

 private:
  std::uint32_t byte(std::size_t at) const { return std::to_integer<std::uint32_t>(bytes_[at]); }
  std::span<const std::byte> bytes_;
};

// Holds a view of the caller's bytes, not a copy, so those bytes must outlive the archive.
class InflateArchive final : public ZipArchive {
 public:
  InflateArchive(std::span<const std::byte> bytes, std::vector<Entry> entries)
      : bytes_(bytes), entries_(std::move(entries)) {}

  std::size_t entryCount() const override { return entries_.size(); }

  ZipEntry entry(std::size_t index) const override {
    const Entry& e = entries_.at(index);
    // The high byte of "version made by" names the host system, with 3 meaning Unix. Only then do
    // the high 16 bits of the external attributes hold a Unix mode, whose 0100 bit is owner
    // execute; 0100755 << 16 reads back as executable.
    const bool madeOnUnix = (e.madeBy >> 8) == 3;
    return ZipEntry{e.name, !e.name.empty() && e.name.back() == '/', madeOnUnix && ((e.externalAttributes >> 16) & 0100) != 0};
  }

  Result<> copyEntry(std::size_t index, const std::function<Result<>(std::string_view)>& sink) const override {
    const Entry& e = entries_.at(index);
    // Bit 0 of the general-purpose flags marks an encrypted entry.
    if ((e.flags & 1U) != 0) {
      return failure("zip: encrypted entries are not supported");
    }
    std::uint32_t signature = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    // The local header's fixed part is 30 bytes, with the name length at offset 26 and the extra
    // length at 28.
    if (!bytes_.u32(e.localHeaderOffset, signature) || signature != localHeaderSignature ||
        !bytes_.u16(e.localHeaderOffset + 26, nameLength) || !bytes_.u16(e.localHeaderOffset + 28, extraLength)) {
      return failure("zip: not a valid zip archive (local header)");
    }
    // Widened to size_t so the sum cannot wrap in 32 bits; a header at 100 with a 9-byte name and
    // no extra puts the data at 139.
    const std::size_t dataStart = std::size_t{e.localHeaderOffset} + 30 + nameLength + extraLength;
    if (dataStart > bytes_.size() || bytes_.size() - dataStart < e.compressedSize) {
      return failure("zip: not a valid zip archive (entry data)");
    }
    const auto data = bytes_.slice(dataStart, e.compressedSize);

    // Starts from zlib's initial CRC value and runs over exactly the bytes passed to the sink.
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t written = 0;
    // The size check comes before the sink call, so the piece that would cross the recorded size
    // is never delivered and the sink sees at most e.size bytes.
    auto deliver = [&](const char* piece, std::size_t length) -> Result<> {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece), static_cast<uInt>(length));
      written += length;
      if (written > e.size) {
        return failure("zip: entry is larger than recorded");
      }
      return sink(std::string_view(piece, length));
    };

    // Stored data is passed through in 64 KiB pieces; an empty entry runs no rounds and still
    // reaches the size and CRC checks.
    if (e.method == 0) {
      if (e.compressedSize != e.size) {
        return failure("zip: stored entry with inconsistent sizes");
      }
      constexpr std::size_t step = 64 * 1024;
      for (std::size_t at = 0; at < data.size(); at += step) {
        const std::size_t length = std::min(step, data.size() - at);
        if (auto ok = deliver(reinterpret_cast<const char*>(data.data() + at), length); !ok) {
          return ok;
        }
      }
    } else if (e.method == 8) {
      z_stream stream{};
      // Negative window bits select raw deflate with no zlib header or trailer, which is how zip
      // stores deflated data.
      if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return failure("zip: cannot start inflate");
      }
      stream.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
      stream.avail_in = static_cast<uInt>(data.size());
      std::string buffer(64 * 1024, '\0');
      int status = Z_OK;
      Result<> copied;
      // Each round refills the whole output buffer; the loop ends at stream end, on a zlib error
      // or when deliver fails.
      while (copied && status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
          copied = failure("zip: compressed data is corrupt");
          break;
        }
        const std::size_t produced = buffer.size() - stream.avail_out;
        // A round that produced nothing, used all input and has not reached stream end can make no
        // progress, so it ends as truncated instead of spinning.
        if (produced == 0 && status == Z_OK && stream.avail_in == 0) {
          copied = failure("zip: compressed data is truncated");
          break;
        }
        if (produced > 0) {
          copied = deliver(buffer.data(), produced);
        }
      }
      // Runs on every path after a successful init, so zlib's state is freed before any failure is
      // returned.
      inflateEnd(&stream);
      if (!copied) {
        return copied;
      }
    } else {
      return failure("zip: compression method not supported");
    }

    // The size and CRC checks come only after all data went to the sink, so on failure the sink
    // has already received bytes and the caller must discard them.
    if (written != e.size) {
      return failure("zip: entry is shorter than recorded");
    }
    if (crc != e.crc) {
      return failure("zip: CRC error");
    }
    return {};
  }

 private:
  Bytes bytes_;
  std::vector<Entry> entries_;
};

}  // namespace

// Finds the end record, then reads every directory entry up front; local headers and data are
// checked only later, in copyEntry.
Result<std::unique_ptr<ZipArchive>> openZipWithInflate(std::span<const std::byte> raw) {
  const Bytes bytes(raw);
  const auto invalid = [] { return failure("zip: not a valid zip archive"); };
  if (bytes.size() < 22) {
    return invalid();
  }
  // The end record sits in the last 22 bytes plus up to 65,535 bytes of archive comment.
  std::size_t end = bytes.size() - 22;
  // The search floor: for a 100,000-byte input it is 100,000 - 22 - 65,535 = 34,443, and for
  // inputs of 65,557 bytes or fewer it is 0.
  const std::size_t lowest = bytes.size() > 22 + 0xFFFF ? bytes.size() - 22 - 0xFFFF : 0;
  std::uint32_t signature = 0;
  // Scans backwards one byte at a time; a failed read or another value keeps it moving, and
  // reaching the floor without a match rejects the input.
  while (!(bytes.u32(end, signature) && signature == endOfDirectorySignature)) {
    if (end == lowest) {
      return invalid();
    }
    --end;
  }
  std::uint16_t count = 0;
  std::uint32_t directorySize = 0;
  std::uint32_t directoryOffset = 0;
  // Offsets 10, 12 and 16 of the end record hold the total entry count, the directory size and the
  // directory's offset.
  if (!bytes.u16(end + 10, count) || !bytes.u32(end + 12, directorySize) || !bytes.u32(end + 16, directoryOffset)) {
    return invalid();
  }
  // All-ones values mark fields whose real values live in a ZIP64 record.
  if (count == 0xFFFF || directoryOffset == 0xFFFFFFFF) {
    return failure("zip: ZIP64 archives are not supported");
  }

  std::vector<Entry> entries;
  entries.reserve(count);
  std::size_t at = directoryOffset;
  for (std::uint16_t i = 0; i < count; ++i) {
    Entry e;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    std::uint16_t commentLength = 0;
    // Each directory record has a 46-byte fixed part followed by the name; any read past the end
    // rejects the whole archive.
    if (!bytes.u32(at, signature) || signature != directoryEntrySignature || !bytes.u16(at + 4, e.madeBy) ||
        !bytes.u32(at + 38, e.externalAttributes) || !bytes.u16(at + 8, e.flags) ||
        !bytes.u16(at + 10, e.method) || !bytes.u32(at + 16, e.crc) || !bytes.u32(at + 20, e.compressedSize) ||
        !bytes.u32(at + 24, e.size) || !bytes.u16(at + 28, nameLength) || !bytes.u16(at + 30, extraLength) ||
        !bytes.u16(at + 32, commentLength) || !bytes.u32(at + 42, e.localHeaderOffset) ||
        !bytes.text(at + 46, nameLength, e.name)) {
      return invalid();
    }
    // Per-entry ZIP64 markers are rejected too, since their real values would sit in the extra
    // field, which is skipped.
    if (e.size == 0xFFFFFFFF || e.compressedSize == 0xFFFFFFFF || e.localHeaderOffset == 0xFFFFFFFF) {
      return failure("zip: ZIP64 archives are not supported");
    }
    entries.push_back(std::move(e));
    // The sum is widened to size_t because 46 plus three 16-bit lengths can exceed 65,535.
    at += 46 + std::size_t{nameLength} + extraLength + commentLength;
  }
  return std::make_unique<InflateArchive>(raw, std::move(entries));
}

}  // namespace zdb
