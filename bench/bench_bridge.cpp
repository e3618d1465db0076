// Hot paths of the service: validating a device body, the device's stored JSON form both ways,
// and the database's event append and device save (each a full durable transaction).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "db.hpp"
#include "models.hpp"
#include "validation.hpp"

namespace {

using namespace zandrel;
namespace fs = std::filesystem;

// The single device body used by every benchmark. It is parsed once at static initialisation, so
// JSON parsing of the request text stays outside every timed loop.
const Json kCreateBody = Json::parse(R"({
  "name": "Packing line scale 3", "type": "scale", "transport": "serial", "serial_port": "COM4",
  "baud_rate": 9600, "parity": " Even ", "protocol": "mettler-sics", "site": "Plant 1", "area": "Packing",
  "manufacturer": "Acme", "model": "X100", "serial_number": "SN-000123", "expected_unit": "kg",
  "permitted_capabilities": ["read_weight", "read_stable_weight"],
  "metadata": {"verification": {"physical_value": 1.0, "unit": "kg", "bridge_value": 1.0, "verified_at": "2026-01-01T00:00:00+00:00"}}
})");

void BM_ValidateDeviceCreate(benchmark::State& state) {
  // DoNotOptimize keeps the parse result alive so the compiler cannot drop the validation work.
  for (auto _ : state) benchmark::DoNotOptimize(parse_device_create(&kCreateBody));
}
BENCHMARK(BM_ValidateDeviceCreate);

void BM_DeviceJsonRoundTrip(benchmark::State& state) {
  // The device is built once, before timing starts; each iteration then times only serialise,
  // dump, parse and rebuild.
  Device device = make_device(*parse_device_create(&kCreateBody));
  for (auto _ : state) {
    std::string text = dump_json(device_json(device));
    benchmark::DoNotOptimize(device_from_json(Json::parse(text)));
  }
}
BENCHMARK(BM_DeviceJsonRoundTrip);

struct BenchDb {
  // dir is declared before db, so it is initialised first. The comma expression empties the folder
  // before Database opens bridge.db in it, so each benchmark starts from a fresh store.
  BenchDb() : dir(fs::temp_directory_path() / "zandrel-bench-db"), db((fs::remove_all(dir), dir / "bridge.db")) {}
  ~BenchDb() { fs::remove_all(dir); }
  fs::path dir;
  Database db;
};

void BM_EventLogAppend(benchmark::State& state) {
  BenchDb bench;
  // Each call is a full insert transaction with synchronous FULL, and every hundredth call in a
  // run also prunes, so the average includes the pruning.
  for (auto _ : state) bench.db.log("info", "device.status_changed", "Scale is now online", "0123456789abcdef", Json{{"old", "offline"}, {"new", "online"}});
}
BENCHMARK(BM_EventLogAppend)->Unit(benchmark::kMicrosecond);

void BM_SaveDevice(benchmark::State& state) {
  BenchDb bench;
  Device device = make_device(*parse_device_create(&kCreateBody));
  // The same device is saved each time, so after the first insert every iteration updates the
  // existing row by id.
  for (auto _ : state) bench.db.save_device(device);
}
BENCHMARK(BM_SaveDevice)->Unit(benchmark::kMicrosecond);

void BM_ListDevices(benchmark::State& state) {
  BenchDb bench;
  // Before timing starts, the loop saves state.range(0) devices: 10 for one run and 200 for the
  // other.
  for (int i = 0; i < state.range(0); ++i) {
    Device device = make_device(*parse_device_create(&kCreateBody));
    bench.db.save_device(device);
  }
  for (auto _ : state) benchmark::DoNotOptimize(bench.db.list_devices());
}
BENCHMARK(BM_ListDevices)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
