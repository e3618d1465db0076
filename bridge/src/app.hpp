#pragma once
// The running service: the state it creates once at load, the shared operations every endpoint
// area uses, and the start and stop steps. Everything here is used from the event-loop thread,
// except `db` (which locks itself) and work handed to `workers`.
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "compliance.hpp"
#include "db.hpp"
#include "http.hpp"
#include "http_server.hpp"
#include "json.hpp"
#include "models.hpp"
#include "simulator.hpp"

namespace zandrel {

inline constexpr std::string_view kVersion = ZANDREL_VERSION;
inline constexpr int kMonitorIntervalSeconds = 15;  // MONITOR_INTERVAL

class Service {
 public:
  // Resolves nothing itself: `data_dir` must exist. Opens (and if need be recovers) bridge.db.
  Service(boost::asio::io_context& loop, std::filesystem::path data_dir, std::filesystem::path static_dir);

  // The bridge's stable identifier, created and stored on first need.
  std::string bridge_identifier();
  // "host\account", or the host name alone when the account is unknown.
  std::string local_actor() const;
  // The stored policy, read anew on every call.
  CompliancePolicy compliance_policy();
  Json public_device(const Device& device) const;
  void broadcast(const Json& event);

  void start_steps();
  void stop_steps();

  // Runs blocking work on the worker pool and resumes on the event loop with its result.
  template <class F>
  auto offload(F work) -> boost::asio::awaitable<decltype(work())> {
    using R = decltype(work());
    co_return co_await boost::asio::co_spawn(
        workers, [w = std::move(work)]() -> boost::asio::awaitable<R> { co_return w(); },
        boost::asio::use_awaitable);
  }

  boost::asio::io_context& loop;
  const std::filesystem::path data_dir;
  const std::filesystem::path static_dir;
  Database db;
  http::EventHub hub;
  http::Router router;
  DemoDevices demo;
  boost::asio::thread_pool workers{4};
};

// Endpoint areas; each adds its routes to service.router.
void register_status_routes(Service& service);

}  // namespace zandrel
