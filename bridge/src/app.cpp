/*
 * Builds the Service and its shared operations. The constructor opens the database under the data
 * folder and then registers the status routes. The other methods read or create stored settings,
 * describe the local host and account, and write start and stop events to the event log.
 */
#include "app.hpp"

#include <fmt/format.h>

#include "platform/system_info.hpp"

namespace zandrel {

Service::Service(boost::asio::io_context& l, std::filesystem::path data, std::filesystem::path statics)
    : loop(l), data_dir(std::move(data)), static_dir(std::move(statics)), db(data_dir / "bridge.db") {
  register_status_routes(*this);
}

std::string Service::bridge_identifier() {
  Json stored = db.get_setting("bridge_identifier", nullptr);
  // An identifier that is missing, empty or not a string is replaced by a new UUID, which is
  // stored so that every later call returns the same value.
  if (stored.is_string() && !stored.get<std::string>().empty()) return stored.get<std::string>();
  std::string id = new_uuid4();
  db.set_setting("bridge_identifier", id);
  return id;
}

std::string Service::local_actor() const {
  std::string host = platform::host_name();
  // Backslash-separated, for example "HOST\\operator"; with no account name the host name is
  // returned alone.
  if (auto account = platform::account_name()) return host + "\\" + *account;
  return host;
}

CompliancePolicy Service::compliance_policy() {
  // An empty object stands in when nothing is stored, so from_value then yields every default.
  return CompliancePolicy::from_value(db.get_setting("compliance_policy", Json::object()));
}

Json Service::public_device(const Device& device) const { return device_json(device); }

void Service::broadcast(const Json& event) { hub.broadcast(event); }

void Service::start_steps() {
  // The log call records the data folder in the event details, so each start in the event log
  // shows which store was opened.
  db.log("info", "bridge.started", fmt::format("Zandrel Device Bridge {} started", kVersion), std::nullopt,
         Json{{"data_dir", data_dir.string()}});
}

void Service::stop_steps() {
  db.log("info", "bridge.stopped", "Zandrel Device Bridge stopped");
}

}  // namespace zandrel
