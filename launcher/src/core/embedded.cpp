// The application archive and the launcher icon, linked in from embedded.S at build time.
#include "launcher.hpp"

extern "C" {
extern const unsigned char zandrel_payload_archive[];
extern const unsigned char zandrel_payload_archive_end[];
extern const unsigned char zandrel_launcher_icon[];
extern const unsigned char zandrel_launcher_icon_end[];
}

namespace zdb {

std::span<const std::byte> embeddedPayloadArchive() {
  return {reinterpret_cast<const std::byte*>(zandrel_payload_archive),
          static_cast<std::size_t>(zandrel_payload_archive_end - zandrel_payload_archive)};
}

std::span<const std::byte> embeddedLauncherIcon() {
  return {reinterpret_cast<const std::byte*>(zandrel_launcher_icon),
          static_cast<std::size_t>(zandrel_launcher_icon_end - zandrel_launcher_icon)};
}

}  // namespace zdb
