/*
 * Reports the demonstration devices' counters, last print preview, weight and stability as one
 * JSON object, stamped by utc_now.
 */
#include "simulator.hpp"

#include "db.hpp"

namespace zandrel {

Json DemoDevices::status() const {
  return Json{{"running", running_},           {"printer_jobs", printer_jobs_}, {"printer_bytes", printer_bytes_},
              {"last_print_preview", last_print_preview_}, {"weight", weight_}, {"stable", stable_},
              {"timestamp", utc_now()}};
}

}  // namespace zandrel
