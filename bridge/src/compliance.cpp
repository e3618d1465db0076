/*
 * Converts the compliance policy between its struct form and JSON, and builds it from a validated
 * update. from_value reads each member on its own through take_bool and take_int. A member that is
 * absent, has the wrong JSON type or is out of range keeps its default, so one damaged member
 * leaves the others in force. public_json writes the same nine names, so its output reads back
 * through from_value as an equal policy.
 */
#include "compliance.hpp"

#include <cstdint>
#include <limits>

namespace zandrel {
namespace {

// Overwrites the member only for a real JSON boolean; 1, "true" or null leave the current value in
// place.
void take_bool(const Json& object, const char* name, bool& member) {
  const auto found = object.find(name);
  if (found != object.end() && found->is_boolean()) member = found->get<bool>();
}

void take_int(const Json& object, const char* name, int& member) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return;
  // JSON parsing stores non-negative integers as unsigned, so this branch handles them; for
  // example, 3000000000 is above INT_MAX and keeps the default, while 5 is taken.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      member = static_cast<int>(value);
    }
    return;
  }
  // Negative integers arrive here as signed; -5 fits in int and is taken. Floats such as 5.0 were
  // already turned away by is_number_integer above.
  const auto value = found->get<std::int64_t>();
  if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
    member = static_cast<int>(value);
  }
}

}  // namespace

Json CompliancePolicy::public_json() const {
  return Json{{"enabled", enabled},
              {"preserve_raw_response", preserve_raw_response},
              {"require_stable_weight", require_stable_weight},
              {"block_identity_mismatch", block_identity_mismatch},
              {"block_out_of_tolerance", block_out_of_tolerance},
              {"require_change_reason", require_change_reason},
              {"clock_jump_warning_seconds", clock_jump_warning_seconds},
              {"queue_warning_records", queue_warning_records},
              {"allow_local_diagnostic_reads", allow_local_diagnostic_reads}};
}

CompliancePolicy CompliancePolicy::from_value(const Json& value) {
  CompliancePolicy policy;
  if (!value.is_object()) return policy;
  take_bool(value, "enabled", policy.enabled);
  take_bool(value, "preserve_raw_response", policy.preserve_raw_response);
  take_bool(value, "require_stable_weight", policy.require_stable_weight);
  take_bool(value, "block_identity_mismatch", policy.block_identity_mismatch);
  take_bool(value, "block_out_of_tolerance", policy.block_out_of_tolerance);
  take_bool(value, "require_change_reason", policy.require_change_reason);
  take_int(value, "clock_jump_warning_seconds", policy.clock_jump_warning_seconds);
  take_int(value, "queue_warning_records", policy.queue_warning_records);
  take_bool(value, "allow_local_diagnostic_reads", policy.allow_local_diagnostic_reads);
  return policy;
}

// Copies all nine members straight across, with no clamping or forcing.
CompliancePolicy policy_from_update(const CompliancePolicyUpdate& update) {
  return CompliancePolicy{
      .enabled = update.enabled,
      .preserve_raw_response = update.preserve_raw_response,
      .require_stable_weight = update.require_stable_weight,
      .block_identity_mismatch = update.block_identity_mismatch,
      .block_out_of_tolerance = update.block_out_of_tolerance,
      .require_change_reason = update.require_change_reason,
      .clock_jump_warning_seconds = update.clock_jump_warning_seconds,
      .queue_warning_records = update.queue_warning_records,
      .allow_local_diagnostic_reads = update.allow_local_diagnostic_reads,
  };
}

}  // namespace zandrel
