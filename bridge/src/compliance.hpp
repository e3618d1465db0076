#pragma once
// The compliance policy: nine switches and thresholds kept in the setting `compliance_policy`.
// Read afresh from storage on every use; nothing caches it.
#include "json.hpp"
#include "models.hpp"

namespace zandrel {

// A value type: build one, pass it by const reference, replace it as a whole.
struct CompliancePolicy {
  // Master switch: when false, none of the blocking, stability and reason rules apply.
  bool enabled = true;
  // Raw responses are kept with every record anyway; saving the policy forces this to true.
  bool preserve_raw_response = true;
  bool require_stable_weight = true;
  bool block_identity_mismatch = true;
  bool block_out_of_tolerance = true;
  bool require_change_reason = true;
  int clock_jump_warning_seconds = 5;
  int queue_warning_records = 50000;
  bool allow_local_diagnostic_reads = true;

  // The nine members, in the order above (the answer form and the stored form).
  Json public_json() const;

  // The policy in a stored value; never fails. A value that is not an object gives the defaults.
  // Unknown members are ignored, and a member of the wrong JSON type (including null, a float for
  // an integer, or an integer beyond int) takes its default: the only writer stores validated
  // values, so such a member is damage, not intent.
  static CompliancePolicy from_value(const Json& value);

  bool operator==(const CompliancePolicy&) const = default;
};

// The policy members of a validated policy update, as sent. Forcing `preserve_raw_response` to
// true belongs to saving, not to this conversion.
CompliancePolicy policy_from_update(const CompliancePolicyUpdate& update);

}  // namespace zandrel
