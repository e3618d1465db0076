// Status, the console's page and files.
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <iterator>

#include "app.hpp"
#include "discovery.hpp"
#include "platform/system_info.hpp"

namespace zandrel {

namespace {

// The version number of the toolchain the service was built with.
std::string runtime_version() {
#if defined(__clang__)
  // The Clang check comes first because Clang also defines __GNUC__; in this order, a Clang build
  // reports its own version.
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// Counts overlap on purpose. For example, a device that is online but blocked for use adds to
// warning and attention, not online. A device in any non-online status adds to attention, and to
// warning only when that status is warning.
Json device_counts(const std::vector<Device>& devices) {
  long long online = 0, warning = 0, attention = 0, scales = 0, printers = 0;
  std::set<std::string> sites;
  for (const auto& d : devices) {
    if (d.status == DeviceStatus::online && !d.use_blocked) ++online;
    if (d.status == DeviceStatus::warning || d.use_blocked) ++warning;
    if (d.status != DeviceStatus::online || d.use_blocked) ++attention;
    if (d.type == DeviceType::scale) ++scales;
    if (d.type == DeviceType::printer) ++printers;
    // Distinct, non-empty site names; devices with no site or an empty site do not add to the
    // count.
    if (d.site && !d.site->empty()) sites.insert(*d.site);
  }
  return Json{{"total", devices.size()}, {"online", online},     {"warning", warning},
              {"attention", attention},  {"scales", scales},     {"printers", printers},
              {"sites", sites.size()}};
}

Json status_answer(Service& s) {
  // When nothing is stored, the answer reports an unpaired cloud pairing; the default is not
  // written back to settings.
  Json pairing = s.db.get_setting("pairing", nullptr);
  if (pairing.is_null()) pairing = Json{{"mode", "cloud"}, {"state", "not_paired"}, {"sync_state", "not_paired"}};
  // Each status request reads the policy, queue counts and ledger anchors from the database, so
  // the answer reflects the store at that moment.
  Json compliance{{"policy", s.compliance_policy().public_json()},
                  {"queue", s.db.queue_stats()},
                  {"ledgers", s.db.ledger_summary()},
                  {"last_integrity_verification", s.db.get_setting("last_integrity_verification", nullptr)},
                  {"last_clock_change", s.db.get_setting("last_clock_change", nullptr)}};
  return Json{{"version", kVersion},
              {"bridge", "online"},
              {"bridge_identifier", s.bridge_identifier()},
              {"hostname", platform::host_name()},
              {"platform", platform::platform_description()},
              {"python", runtime_version()},
              {"local_subnet", default_subnet()},
              {"pairing", std::move(pairing)},
              {"devices", device_counts(s.db.list_devices())},
              {"monitor_interval_seconds", kMonitorIntervalSeconds},
              {"data_directory", s.data_dir.string()},
              {"demo", s.demo.status()},
              {"compliance", std::move(compliance)},
              {"timestamp", utc_now()}};
}

// A file of the console folder. Only a plain file name directly inside the folder is served.
http::Response console_file(const Service& s, const std::string& name) {
  // Rejects forward and back slashes, colons and NUL bytes; the explicit length 4 keeps the NUL
  // inside the set. The names "." and ".." are refused as well.
  const bool plain_name = !name.empty() && name != "." && name != ".." &&
                          name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
  if (plain_name) {
    std::error_code ec;
    auto root = std::filesystem::weakly_canonical(s.static_dir, ec);
    auto path = std::filesystem::weakly_canonical(s.static_dir / name, ec);
    // weakly_canonical resolves links and "..", so a name that resolves outside the folder, or
    // into a subfolder, has a different parent and is refused.
    if (!ec && path.parent_path() == root && std::filesystem::is_regular_file(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        http::Response res;
        res.content_type = std::string(http::content_type_for(name));
        res.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return res;
      }
    }
  }
  // Every refusal or read failure gives the same 404, so a client cannot tell a bad name from a
  // missing file.
  return http::Response::error(404, "Not Found");
}

}  // namespace

void register_status_routes(Service& s) {
  // Each handler captures the Service by reference, so the Service must outlive the router and
  // every request in flight.
  s.router.add("GET", "/api/status", [&s](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(status_answer(s));
  });
  s.router.add("GET", "/", [&s](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return console_file(s, "index.html");
  });
  // {file} holds one path segment; console_file then checks it again before any file is opened.
  s.router.add("GET", "/static/{file}", [&s](http::Request& req) -> boost::asio::awaitable<http::Response> {
    co_return console_file(s, req.params.at("file"));
  });
}

}  // namespace zandrel
