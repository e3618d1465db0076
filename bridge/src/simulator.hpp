#pragma once
// The demonstration devices: a simulated label printer and a simulated scale on loopback.
#include "json.hpp"

namespace zandrel {

class DemoDevices {
 public:
  // running, printer_jobs, printer_bytes, last_print_preview, weight, stable, timestamp
  Json status() const;
  bool running() const { return running_; }

 private:
  long long printer_jobs_ = 0;
  long long printer_bytes_ = 0;
  std::string last_print_preview_;
  double weight_ = 12.340;
  bool stable_ = true;
  bool running_ = false;
};

}  // namespace zandrel
