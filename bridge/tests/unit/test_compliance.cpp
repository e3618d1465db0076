// The compliance policy: defaults, answer form and reading a stored value.
#include <gtest/gtest.h>

#include <string>

#include "compliance.hpp"
#include "models.hpp"
#include "validation.hpp"

namespace zandrel {
namespace {

// The default policy as compact JSON text, in answer order; public_json().dump() must produce
// exactly this, so it fixes both the default values and the member order.
constexpr const char* kDefaultPolicyText =
    R"({"enabled":true,"preserve_raw_response":true,"require_stable_weight":true,)"
    R"("block_identity_mismatch":true,"block_out_of_tolerance":true,)"
    R"("require_change_reason":true,"clock_jump_warning_seconds":5,)"
    R"("queue_warning_records":50000,"allow_local_diagnostic_reads":true})";

TEST(CompliancePolicy, DefaultsInAnswerOrder) {
  EXPECT_EQ(CompliancePolicy{}.public_json().dump(), kDefaultPolicyText);
}

// Sets every member away from its default, then checks that the answer shows each one and that
// from_value reads the answer back into an equal policy.
TEST(CompliancePolicy, AnswerCarriesEveryMember) {
  const CompliancePolicy policy{.enabled = false,
                                .preserve_raw_response = false,
                                .require_stable_weight = false,
                                .block_identity_mismatch = false,
                                .block_out_of_tolerance = false,
                                .require_change_reason = false,
                                .clock_jump_warning_seconds = 60,
                                .queue_warning_records = 100,
                                .allow_local_diagnostic_reads = false};
  EXPECT_EQ(policy.public_json().dump(),
            R"({"enabled":false,"preserve_raw_response":false,"require_stable_weight":false,)"
            R"("block_identity_mismatch":false,"block_out_of_tolerance":false,)"
            R"("require_change_reason":false,"clock_jump_warning_seconds":60,)"
            R"("queue_warning_records":100,"allow_local_diagnostic_reads":false})");
  EXPECT_EQ(CompliancePolicy::from_value(policy.public_json()), policy);
}

// One row of the from_value table: a label used as the test name, the value as stored, and the
// members expected to end up changed.
struct StoredPolicyCase {
  std::string label;
  Json stored;
  Json expected;  // members that differ from the defaults
};

class FromValue : public testing::TestWithParam<StoredPolicyCase> {};

// Builds the full expected answer by overlaying the row's changes on the default text, so each row
// lists only what differs.
TEST_P(FromValue, NeverFails) {
  Json expected = Json::parse(kDefaultPolicyText);
  expected.update(GetParam().expected);
  EXPECT_EQ(CompliancePolicy::from_value(GetParam().stored).public_json(), expected);
}

// The rows show that from_value falls back member by member: a value that is not an object gives
// all defaults, and a member of the wrong type keeps its default without spoiling the others.
// SwitchAsText keeps enabled at true yet still applies require_stable_weight false. Switches must
// be real booleans, and thresholds must be integers that fit an int. A negative integer is kept as
// stored, and a nested policy object is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, FromValue,
    testing::Values(
        StoredPolicyCase{"EmptyObject", Json::object(), Json::object()},
        StoredPolicyCase{"Null", Json(nullptr), Json::object()},
        StoredPolicyCase{"List", Json::array({false, 1}), Json::object()},
        StoredPolicyCase{"Number", Json(7), Json::object()},
        StoredPolicyCase{"Text", Json("enabled"), Json::object()},
        StoredPolicyCase{"DisabledWithUnknownMember", Json{{"enabled", false}, {"surprise", true}},
                         Json{{"enabled", false}}},
        StoredPolicyCase{
            "Thresholds",
            Json{{"clock_jump_warning_seconds", 120}, {"queue_warning_records", 1000000}},
            Json{{"clock_jump_warning_seconds", 120}, {"queue_warning_records", 1000000}}},
        StoredPolicyCase{"SwitchAsText",
                         Json{{"enabled", "false"}, {"require_stable_weight", false}},
                         Json{{"require_stable_weight", false}}},
        StoredPolicyCase{"SwitchAsNumber", Json{{"block_identity_mismatch", 0}}, Json::object()},
        StoredPolicyCase{"SwitchNull", Json{{"allow_local_diagnostic_reads", nullptr}},
                         Json::object()},
        StoredPolicyCase{"ThresholdAsText", Json{{"clock_jump_warning_seconds", "30"}},
                         Json::object()},
        StoredPolicyCase{"ThresholdAsFloat", Json{{"clock_jump_warning_seconds", 30.0}},
                         Json::object()},
        StoredPolicyCase{"ThresholdAsBoolean", Json{{"queue_warning_records", true}},
                         Json::object()},
        StoredPolicyCase{"ThresholdBeyondInt", Json{{"queue_warning_records", 1LL << 40}},
                         Json::object()},
        StoredPolicyCase{"NegativeThresholdTakenAsStored", Json{{"clock_jump_warning_seconds", -1}},
                         Json{{"clock_jump_warning_seconds", -1}}},
        StoredPolicyCase{"NestedPolicyIsNotUnwrapped", Json{{"policy", {{"enabled", false}}}},
                         Json::object()}),
    [](const auto& test_info) { return test_info.param.label; });

// from_value drops unknown members, so the answer has exactly the nine policy members.
TEST(CompliancePolicy, UnknownMembersLeaveNoTrace) {
  const Json answer =
      CompliancePolicy::from_value(Json{{"enabled", false}, {"surprise", 1}}).public_json();
  EXPECT_FALSE(answer.contains("surprise"));
  EXPECT_EQ(answer.size(), 9u);
}

// A validated update carries change_reason and actor_id besides the policy members.
// policy_from_update keeps only the policy members, and any member not in the body stays at its
// default, so require_stable_weight remains true.
TEST(CompliancePolicy, FromAValidatedUpdate) {
  const Json body = {{"enabled", false},
                     {"preserve_raw_response", false},
                     {"clock_jump_warning_seconds", 30},
                     {"queue_warning_records", 2000},
                     {"allow_local_diagnostic_reads", false},
                     {"change_reason", "Quarterly review"},
                     {"actor_id", "qa-1"}};
  const CompliancePolicy policy = policy_from_update(parse_compliance_policy_update(&body).value());
  EXPECT_EQ(policy, (CompliancePolicy{.enabled = false,
                                      .preserve_raw_response = false,
                                      .clock_jump_warning_seconds = 30,
                                      .queue_warning_records = 2000,
                                      .allow_local_diagnostic_reads = false}));
}

}  // namespace
}  // namespace zandrel
