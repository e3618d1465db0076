// zandrel-bridge: the local service. It reads no arguments except --help and --version; it is
// configured by its environment (data directory, browser opening, and the port for tests).
#include <cxxabi.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "app.hpp"
#include "platform/system_info.hpp"
#include "service_log.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zandrel;

// Also the port shown in the help text.
constexpr std::uint16_t kDefaultPort = 8765;

constexpr const char* kHelp =
    "Usage: zandrel-bridge [--help | --version]\n"
    "\n"
    "Zandrel Device Bridge: the local service that connects plant equipment to Zandrel Omnira.\n"
    "It listens on 127.0.0.1 only and serves its console at http://127.0.0.1:8765/.\n"
    "\n"
    "Environment:\n"
    "  ZANDREL_BRIDGE_DATA_DIR   data directory (first choice)\n"
    "  ZANDREL_BRIDGE_DATA       data directory when the first is not set\n"
    "  ZANDREL_BRIDGE_AUTO_OPEN  \"1\" opens the console in the browser once the service answers\n"
    "  ZANDREL_BRIDGE_PORT       listening port (default 8765)\n";

// What the start was doing, for startup-error.log; the most recent step is last.
std::vector<std::string> g_steps;

// A distinct type, so start-up errors from invalid settings show their own name in the error log.
struct StartupFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole text must be a decimal number from 1 to 65535: "8765x" fails because parsing stops
// before the end; "", "0" and "70000" also fail.
std::uint16_t listening_port() {
  auto text = env_value("ZANDREL_BRIDGE_PORT");
  if (!text) return kDefaultPort;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > 65535) {
    throw StartupFailure("ZANDREL_BRIDGE_PORT must be a port number from 1 to 65535, not \"" + *text + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

// One GET of /api/status with a 0.5-second limit; true on a success status.
bool status_answers(std::uint16_t port) {
  // A private io_context, so the probe never touches the service loop; run_for abandons whatever
  // has not finished in 0.5 s.
  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  bool ok = false;
  std::string request = fmt::format("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  // async_read waits for all 16 bytes, so a shorter reply ends with an error and counts as
  // failure.
  std::array<char, 16> head{};
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  socket.async_connect(endpoint, [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code wec, std::size_t) {
      if (wec) return;
      asio::async_read(socket, asio::buffer(head), [&](boost::system::error_code rec, std::size_t n) {
        std::string_view line(head.data(), n);
        // "HTTP/1.1 204 ..." counts as success; a 3xx or 4xx does not.
        ok = !rec && line.starts_with("HTTP/1.1 2");
      });
    });
  });
  ctx.run_for(std::chrono::milliseconds(500));
  return ok;
}

// Waits (40 tries, 0.25 s apart) until the service answers, then opens the console once.
void open_browser_when_ready(std::uint16_t port) {
  try {
    // At most about 10 seconds of pauses, plus up to 0.5 s for each probe.
    for (int attempt = 0; attempt < 40; ++attempt) {
      if (status_answers(port)) {
        platform::open_browser(fmt::format("http://127.0.0.1:{}/", port));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  } catch (...) {
    // The opener is a convenience; nothing it meets may reach the service.
  }
}

// __cxa_demangle allocates with malloc, hence std::free; status 0 means it succeeded, otherwise
// the mangled name is used.
std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

std::string steps_trace() {
  std::string trace = "Start-up steps (most recent last):\n";
  for (const auto& step : g_steps) trace += "  " + step + "\n";
  return trace;
}

int serve(std::uint16_t port) {
  // Each step is recorded before it runs, so the last entry names the step that threw.
  g_steps.emplace_back("resolving the application's data directory");
  const fs::path app_dir = platform::program_folder();
  const fs::path data_dir = resolve_data_dir(app_dir / "data");

  // The hint of 1 matches the single thread that runs the loop.
  asio::io_context loop(1);
  g_steps.emplace_back("opening the database " + (data_dir / "bridge.db").string());
  Service service(loop, data_dir, app_dir / "static");

  g_steps.emplace_back(fmt::format("listening on 127.0.0.1:{}", port));
  http::HttpServer server(loop, service.router, service.hub);
  // A port already in use fails here, before any start steps run.
  server.listen(port);

  g_steps.emplace_back("running the start steps");
  service.start_steps();
  server.start();

  asio::signal_set signals(loop, SIGINT, SIGTERM);
  // Shutdown order: stop accepting and close event sockets, run the stop steps, then stop the
  // loop. A failing stop step is logged so the loop still stops.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    server.stop();
    try {
      service.stop_steps();
    } catch (const std::exception& e) {
      spdlog::error("The stop steps failed: {}", e.what());
    }
    loop.stop();
  });
  spdlog::info("Serving on http://127.0.0.1:{}/", port);
  std::printf("Zandrel Device Bridge %s listening on http://127.0.0.1:%u/\n", std::string(kVersion).c_str(),
              static_cast<unsigned>(port));
  std::fflush(stdout);
  // Returns after the signal handler stops the loop.
  loop.run();
  // Waits for the service's worker threads after the loop has stopped.
  service.workers.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Unknown arguments are ignored; the first of --help or --version wins.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("zandrel-bridge %s\n", std::string(kVersion).c_str());
      return 0;
    }
  }

  fs::path log_dir;
  try {
    g_steps.emplace_back("creating the log directory");
    // The log directory is resolved from the working directory, not from the program folder that
    // serve uses.
    log_dir = resolve_data_dir(fs::current_path() / "data");
    g_steps.emplace_back("opening " + (log_dir / "bridge.log").string());
    setup_rotating_log(log_dir);
    const std::uint16_t port = listening_port();
    // The opener thread starts before the server exists; its probes fail until the port answers.
    if (env_value("ZANDREL_BRIDGE_AUTO_OPEN") == "1") std::thread(open_browser_when_ready, port).detach();
    return serve(port);
  } catch (const std::exception& e) {
    // The startup error file is written only if the log directory was resolved; otherwise the
    // error goes only to the log and stderr.
    if (!log_dir.empty()) write_startup_error(log_dir, type_name(e), e.what(), steps_trace());
    spdlog::critical("Start-up failed: {}", e.what());
    std::fprintf(stderr, "zandrel-bridge: start-up failed: %s\n", e.what());
    return 1;
  }
}
