// The device record, its JSON form, and the validation of every request record.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compliance.hpp"
#include "models.hpp"
#include "validation.hpp"

namespace zandrel {
namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

template <auto Parse>
ValidationErrors issues_of(const Json* body) {
  // issues_of adapts each parse_* function to the one IssuesFn signature, returning an empty list
  // on success and the issue list on failure. This lets a single table mix every record type.
  auto result = Parse(body);
  return result ? ValidationErrors{} : result.error();
}
using IssuesFn = ValidationErrors (*)(const Json*);

// One expected 422 entry. loc is parsed before comparison, so its spacing does not matter, but msg
// and type must match exactly.
struct Expected {
  std::string loc;  // JSON text of the location
  std::string msg;
  std::string type;
};

// Entries are compared position by position, so the tests pin the order of issues as well as their
// content. A length mismatch prints the whole detail document to show what came back.
void expect_issues(const ValidationErrors& actual, const std::vector<Expected>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << validation_detail(actual).dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].loc, Json::parse(expected[i].loc)) << "entry " << i;
    EXPECT_EQ(actual[i].msg, expected[i].msg) << "entry " << i;
    EXPECT_EQ(actual[i].type, expected[i].type) << "entry " << i;
  }
}

// `extra` over a minimal valid registration.
Json create_body(const Json& extra = Json::object()) {
  // These three are the members the empty-object case reports as missing for DeviceCreate.
  // update() overwrites keys that are already present, so extra can also replace one of them, for
  // example with an empty name.
  Json body = {{"name", "Line scale"}, {"type", "scale"}, {"transport", "tcp"}};
  body.update(extra);
  return body;
}

DeviceCreate created(const Json& body) {
  auto result = parse_device_create(&body);
  // ADD_FAILURE records the failure but lets the test continue, so the default-constructed record
  // is returned and the caller's own checks still run.
  if (!result) ADD_FAILURE() << validation_detail(result.error()).dump();
  return result.value_or(DeviceCreate{});
}

DeviceUpdate updated(const Json& body) {
  auto result = parse_device_update(&body);
  if (!result) ADD_FAILURE() << validation_detail(result.error()).dump();
  return result.value_or(DeviceUpdate{});
}

// Used with multi-byte units such as "é", so that a length limit is tested in characters. 100
// copies of "é" are 200 bytes, yet they must pass a 100-character limit.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

Json samples(std::size_t count) {
  Json list = Json::array();
  // Every sample is the same raw line; only the count matters for the 1 to 30 item limits.
  for (std::size_t i = 0; i < count; ++i) list.push_back("ST,GS,  12.5 kg");
  return list;
}

// A device with every member set away from its default.
Device full_device() {
  // Every member differs from its default, so a round trip that drops or resets any member changes
  // the record and fails the equality check.
  Device d;
  d.id = "0123456789ab4def";
  d.name = "Packing scale";
  d.type = DeviceType::checkweigher;
  d.transport = Transport::modbus_rtu;
  d.host = "10.0.0.5";
  d.port = 4001;
  d.serial_port = "COM3";
  d.queue_name = "Zebra";
  d.baud_rate = 19200;
  d.data_bits = 7;
  d.parity = "even";
  d.stop_bits = 2;
  d.protocol = "mettler-sics";
  d.profile_id = "mettler-sics-v1";
  d.profile_version = "1.2";
  d.manufacturer = "Maker";
  d.model = "M1";
  d.serial_number = "SN-1";
  d.site = "Plant 1";
  d.area = "Packing";
  d.line = "L2";
  d.asset = "A-7";
  d.approval_state = ApprovalState::pending;
  d.regulated_use = true;
  d.expected_unit = "kg";
  // 64 characters, the same length the later tests use for a current fingerprint.
  d.identity_fingerprint = std::string(64, 'a');
  d.identity_state = IdentityState::mismatch;
  d.calibration_state = CalibrationState::out_of_tolerance;
  d.calibration_due_at = "2026-01-31";
  d.calibration_reference = "CERT-9";
  d.use_blocked = true;
  d.permitted_capabilities = {"read_weight", "stream_weight"};
  d.command = "SI";
  // The terminator is stored as escaped text, a backslash followed by 'r', not as a
  // carriage-return byte; the default "\\r\\n" follows the same form.
  d.terminator = "\\r";
  d.status = DeviceStatus::warning;
  d.last_seen = "2025-01-31T14:05:09.123456+00:00";
  d.last_error = "Timed out";
  d.latency_ms = 42;
  d.failure_count = 3;
  d.auto_reconnect = false;
  d.metadata = {{"demo", true}, {"last_reading", {{"value", 12.5}}}};
  return d;
}

// ---------------------------------------------------------------------------------------------
// Enumerations and identifiers

TEST(Enumerations, TextsConvertBothWays) {
  EXPECT_EQ(to_text(Transport::modbus_rtu), "modbus_rtu");
  EXPECT_EQ(to_text(CalibrationState::out_of_tolerance), "out_of_tolerance");
  EXPECT_EQ(parse_enum<DeviceType>("checkweigher"), DeviceType::checkweigher);
  EXPECT_EQ(parse_enum<DeviceStatus>("testing"), DeviceStatus::testing);
  // Parsing is exact: a capitalised value or one with leading whitespace is refused, with no case
  // folding or trimming.
  EXPECT_EQ(parse_enum<IdentityState>("Verified"), std::nullopt);
  EXPECT_EQ(parse_enum<ApprovalState>(" pending"), std::nullopt);
  // Every listed Transport text must parse and convert back to the same text.
  for (std::string_view text : EnumTexts<Transport>::values) {
    EXPECT_EQ(to_text(parse_enum<Transport>(text).value()), text);
  }
}

TEST(Identifiers, Uuid4HasVersionAndVariant) {
  // The expected form is 36 characters: lowercase hex digits with hyphens at indexes 8, 13, 18 and
  // 23.
  const std::string uuid = new_uuid4();
  ASSERT_EQ(uuid.size(), 36u);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-') << uuid;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(uuid[i])) &&
                  !std::isupper(static_cast<unsigned char>(uuid[i])))
          << uuid;
    }
  }
  // Index 14 holds the version digit and index 19 the variant digit, which must be one of 8, 9, a
  // or b.
  EXPECT_EQ(uuid[14], '4') << uuid;
  EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
}

TEST(Identifiers, DeviceIdIsSixteenLowercaseHexDigitsWithVersionDigit) {
  std::set<std::string> seen;
  // Fifty draws must all be distinct, which checks that ids are random rather than fixed or
  // sequential.
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_device_id();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Index 12 of the 16 digits carries the version digit '4'.
    EXPECT_EQ(id[12], '4') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// ---------------------------------------------------------------------------------------------
// Device JSON form

TEST(DeviceJson, HasEveryMemberInRecordOrderWithNulls) {
  // Keys must come out in record order rather than sorted, so this test depends on Json keeping
  // insertion order.
  const std::vector<std::string> order = {"id",
                                          "name",
                                          "type",
                                          "transport",
                                          "host",
                                          "port",
                                          "serial_port",
                                          "queue_name",
                                          "baud_rate",
                                          "data_bits",
                                          "parity",
                                          "stop_bits",
                                          "protocol",
                                          "profile_id",
                                          "profile_version",
                                          "manufacturer",
                                          "model",
                                          "serial_number",
                                          "site",
                                          "area",
                                          "line",
                                          "asset",
                                          "approval_state",
                                          "regulated_use",
                                          "expected_unit",
                                          "identity_fingerprint",
                                          "identity_state",
                                          "calibration_state",
                                          "calibration_due_at",
                                          "calibration_reference",
                                          "use_blocked",
                                          "permitted_capabilities",
                                          "command",
                                          "terminator",
                                          "status",
                                          "last_seen",
                                          "last_error",
                                          "latency_ms",
                                          "failure_count",
                                          "auto_reconnect",
                                          "metadata"};
  Device d;
  d.id = "abc";
  d.name = "P";
  const Json json = device_json(d);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, order);
  // The exact dump pins every default. Type is printer, transport tcp, data_bits 8, parity "none",
  // stop_bits 1, protocol "auto" and approval_state approved. The terminator is the escaped text
  // \r\n, failure_count is 0, auto_reconnect is true and metadata is {}. Every unset optional
  // member is written as null rather than left out.
  EXPECT_EQ(
      json.dump(),
      R"({"id":"abc","name":"P","type":"printer","transport":"tcp","host":null,"port":null,)"
      R"("serial_port":null,"queue_name":null,"baud_rate":null,"data_bits":8,"parity":"none",)"
      R"("stop_bits":1,"protocol":"auto","profile_id":null,"profile_version":null,)"
      R"("manufacturer":null,"model":null,"serial_number":null,"site":null,"area":null,)"
      R"("line":null,"asset":null,"approval_state":"approved","regulated_use":false,)"
      R"("expected_unit":null,"identity_fingerprint":null,"identity_state":"unverified",)"
      R"("calibration_state":"unknown","calibration_due_at":null,)"
      R"("calibration_reference":null,"use_blocked":false,"permitted_capabilities":[],)"
      R"("command":null,"terminator":"\\r\\n","status":"unknown","last_seen":null,)"
      R"("last_error":null,"latency_ms":null,"failure_count":0,"auto_reconnect":true,)"
      R"("metadata":{}})");
}

TEST(DeviceJson, RoundTripsThroughStoredText) {
  const Device d = full_device();
  // Dumping to text and parsing back follows the stored-text path. Both the record and its JSON
  // must survive unchanged.
  const auto back = device_from_json(Json::parse(device_json(d).dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(device_json(*back), device_json(d));
}

TEST(DeviceJson, MissingOptionalMembersTakeDefaultsAndUnknownOnesAreIgnored) {
  // Only id, name, type and transport are needed in the stored form. legacy_member must be ignored
  // rather than cause an error.
  const Json payload = {
      {"id", "x"}, {"name", "n"}, {"type", "scale"}, {"transport", "serial"}, {"legacy_member", 1}};
  const auto d = device_from_json(payload);
  ASSERT_TRUE(d) << d.error();
  Device expected;
  expected.id = "x";
  expected.name = "n";
  expected.type = DeviceType::scale;
  expected.transport = Transport::serial;
  EXPECT_EQ(*d, expected);
}

// damage breaks one or more members of a valid payload, and error_part is a substring that the
// error text must contain.
struct StoredCase {
  std::string label;
  std::function<void(Json&)> damage;
  std::string error_part;
};

class DeviceFromJsonRejects : public testing::TestWithParam<StoredCase> {};

TEST_P(DeviceFromJsonRejects, NamesTheBrokenMember) {
  // Starting from the full device means only the damage applied next can make the payload invalid.
  Json payload = device_json(full_device());
  GetParam().damage(payload);
  const auto result = device_from_json(payload);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(GetParam().error_part), std::string::npos) << result.error();
}

// Stored-form errors are text of the form "member: message". An array item is written as
// member.index. Several errors are joined with "; " in record order. An integer beyond int range,
// a fractional count, and null for a member that needs a value are all refused.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceFromJsonRejects,
    testing::Values(
        StoredCase{"NotAnObject", [](Json& p) { p = Json::array({1}); }, "expected a JSON object"},
        StoredCase{"MissingId", [](Json& p) { p.erase("id"); }, "id: Field required"},
        StoredCase{"MissingTransport", [](Json& p) { p.erase("transport"); },
                   "transport: Field required"},
        StoredCase{"NullName", [](Json& p) { p["name"] = nullptr; },
                   "name: Input should be a valid string"},
        StoredCase{"UnknownType", [](Json& p) { p["type"] = "robot"; }, "type: Input should be"},
        StoredCase{"UpperCaseStatus", [](Json& p) { p["status"] = "ONLINE"; }, "status:"},
        StoredCase{"PortAsText", [](Json& p) { p["port"] = "80"; },
                   "port: Input should be a valid integer"},
        StoredCase{"PortBeyondInt", [](Json& p) { p["port"] = 1LL << 40; }, "port:"},
        StoredCase{"MetadataList", [](Json& p) { p["metadata"] = Json::array(); }, "metadata:"},
        StoredCase{"NullMetadata", [](Json& p) { p["metadata"] = nullptr; }, "metadata:"},
        StoredCase{"CapabilityNotText",
                   [](Json& p) {
                     // The number sits at index 1, which is why the expected error names
                     // permitted_capabilities.1.
                     p["permitted_capabilities"] = {"read_weight", 5};
                   },
                   "permitted_capabilities.1: Input should be a valid string"},
        StoredCase{"NullRegulatedUse", [](Json& p) { p["regulated_use"] = nullptr; },
                   "regulated_use: Input should be a valid boolean"},
        StoredCase{"NullTerminator", [](Json& p) { p["terminator"] = nullptr; }, "terminator:"},
        StoredCase{"FractionalFailureCount", [](Json& p) { p["failure_count"] = 1.5; },
                   "failure_count:"},
        StoredCase{"TwoBrokenMembers",
                   [](Json& p) {
                     // Two members are broken here; the expected text lists data_bits before
                     // auto_reconnect, following record order.
                     p["data_bits"] = "8";
                     p["auto_reconnect"] = 1;
                   },
                   "data_bits: Input should be a valid integer; auto_reconnect: Input should be a "
                   "valid boolean"}),
    [](const auto& test_info) { return test_info.param.label; });

// ---------------------------------------------------------------------------------------------
// Derivation rule

struct DerivationCase {
  std::string label;
  // stored is the device's saved fingerprint. The test always passes "current" as the current
  // fingerprint, so "current" matches and any other text is a mismatch.
  std::optional<std::string> stored;
  CalibrationState calibration;
  CompliancePolicy policy;
  IdentityState state;
  bool blocked;
};

class Derivation : public testing::TestWithParam<DerivationCase> {};

TEST_P(Derivation, SetsIdentityStateAndUseBlock) {
  const DerivationCase& c = GetParam();
  Device d;
  d.identity_fingerprint = c.stored;
  d.calibration_state = c.calibration;
  // Start from the opposite of the expectation so that nothing passes by leaving a value alone.
  d.identity_state =
      c.state == IdentityState::verified ? IdentityState::mismatch : IdentityState::verified;
  d.use_blocked = !c.blocked;
  // The call must set identity_state from the fingerprint comparison and use_blocked from the
  // calibration state and the policy.
  refresh_identity_state(d, c.policy, "current");
  EXPECT_EQ(d.identity_state, c.state);
  EXPECT_EQ(d.use_blocked, c.blocked);
}

// The default policy must block on both a mismatch and out-of-tolerance, as the Differing and
// OutOfTolerance cases show. Each named variant turns off one switch through a designated
// initializer.
constexpr CompliancePolicy kDefaultPolicy{};
constexpr CompliancePolicy kDisabled{.enabled = false};
constexpr CompliancePolicy kNoMismatchBlock{.block_identity_mismatch = false};
constexpr CompliancePolicy kNoToleranceBlock{.block_out_of_tolerance = false};

// A missing or empty fingerprint leaves the device unverified. An equal fingerprint gives
// verified, a different one mismatch, and this holds even with the policy disabled. Blocking needs
// the policy enabled and either a mismatch under block_identity_mismatch or out_of_tolerance under
// block_out_of_tolerance. Either cause alone blocks, and an unverified device is still blocked for
// tolerance. Overdue never blocks.
INSTANTIATE_TEST_SUITE_P(
    Table, Derivation,
    testing::Values(
        DerivationCase{"NoFingerprint", std::nullopt, CalibrationState::current, kDefaultPolicy,
                       IdentityState::unverified, false},
        DerivationCase{"EmptyFingerprint", "", CalibrationState::unknown, kDefaultPolicy,
                       IdentityState::unverified, false},
        DerivationCase{"Matching", "current", CalibrationState::current, kDefaultPolicy,
                       IdentityState::verified, false},
        DerivationCase{"Differing", "approved", CalibrationState::current, kDefaultPolicy,
                       IdentityState::mismatch, true},
        DerivationCase{"DifferingPolicyOff", "approved", CalibrationState::current, kDisabled,
                       IdentityState::mismatch, false},
        DerivationCase{"DifferingNoMismatchBlock", "approved", CalibrationState::current,
                       kNoMismatchBlock, IdentityState::mismatch, false},
        DerivationCase{"OutOfTolerance", "current", CalibrationState::out_of_tolerance,
                       kDefaultPolicy, IdentityState::verified, true},
        DerivationCase{"OutOfToleranceUnverified", std::nullopt, CalibrationState::out_of_tolerance,
                       kDefaultPolicy, IdentityState::unverified, true},
        DerivationCase{"OutOfTolerancePolicyOff", "current", CalibrationState::out_of_tolerance,
                       kDisabled, IdentityState::verified, false},
        DerivationCase{"OutOfToleranceNoToleranceBlock", "current",
                       CalibrationState::out_of_tolerance, kNoToleranceBlock,
                       IdentityState::verified, false},
        DerivationCase{"MismatchStillBlockedWithoutToleranceBlock", "approved",
                       CalibrationState::out_of_tolerance, kNoToleranceBlock,
                       IdentityState::mismatch, true},
        DerivationCase{"OverdueDoesNotBlock", "current", CalibrationState::overdue, kDefaultPolicy,
                       IdentityState::verified, false}),
    [](const auto& test_info) { return test_info.param.label; });

// ---------------------------------------------------------------------------------------------
// Every record: the body itself

struct RecordCase {
  std::string label;
  // The parser under test; empty_object holds the issues expected for the body {}.
  IssuesFn parse;
  std::vector<Expected> empty_object;  // the issues of the body {}
};

class EveryRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(EveryRecord, RefusesAMissingBody) {
  // An absent body gives a single "missing" entry located at the body itself, not at any member.
  expect_issues(GetParam().parse(nullptr), {{R"(["body"])", "Field required", "missing"}});
}

TEST_P(EveryRecord, RefusesABodyThatIsNoObject) {
  // Any JSON that is not an object, including a JSON null body, gives the same single
  // model_attributes_type entry.
  for (const Json& body : {Json::array(), Json("text"), Json(3), Json(nullptr)}) {
    SCOPED_TRACE(body.dump());
    expect_issues(
        GetParam().parse(&body),
        {{R"(["body"])", "Input should be a valid dictionary or object to extract fields from",
          "model_attributes_type"}});
  }
}

TEST_P(EveryRecord, EmptyObjectLacksOnlyTheRequiredMembers) {
  const Json body = Json::object();
  // Only required members are reported for {}, in their declared order, and records with no
  // required member accept {}.
  expect_issues(GetParam().parse(&body), GetParam().empty_object);
}

Expected missing(std::string_view member) {
  // For example, missing("name") gives loc ["body","name"] with type "missing".
  return {R"(["body",")" + std::string(member) + R"("])", "Field required", "missing"};
}

// DeviceCreate requires name, type and transport. Preview and probe require transport, teach
// requires its samples, value and unit, and the policy update requires change_reason. Approval
// requires reason, and calibration requires state and reason. The remaining five records accept an
// empty object.
INSTANTIATE_TEST_SUITE_P(
    Table, EveryRecord,
    testing::Values(
        RecordCase{"DeviceCreate",
                   issues_of<parse_device_create>,
                   {missing("name"), missing("type"), missing("transport")}},
        RecordCase{"DeviceUpdate", issues_of<parse_device_update>, {}},
        RecordCase{"DiscoveryRequest", issues_of<parse_discovery_request>, {}},
        RecordCase{"PrinterTestRequest", issues_of<parse_printer_test_request>, {}},
        RecordCase{"ScaleReadRequest", issues_of<parse_scale_read_request>, {}},
        RecordCase{
            "ScalePreviewRequest", issues_of<parse_scale_preview_request>, {missing("transport")}},
        RecordCase{
            "ScaleProbeRequest", issues_of<parse_scale_probe_request>, {missing("transport")}},
        RecordCase{"ScaleTeachRequest",
                   issues_of<parse_scale_teach_request>,
                   {missing("raw_samples"), missing("displayed_value"), missing("unit")}},
        RecordCase{"PairingRequest", issues_of<parse_pairing_request>, {}},
        RecordCase{"CompliancePolicyUpdate",
                   issues_of<parse_compliance_policy_update>,
                   {missing("change_reason")}},
        RecordCase{"IdentityApprovalRequest",
                   issues_of<parse_identity_approval_request>,
                   {missing("reason")}},
        RecordCase{"CalibrationUpdate",
                   issues_of<parse_calibration_update>,
                   {missing("state"), missing("reason")}}),
    [](const auto& test_info) { return test_info.param.label; });

// ---------------------------------------------------------------------------------------------
// Member rules: bodies and their 422 entries (an empty list means accepted)

struct BodyCase {
  std::string label;
  IssuesFn parse;
  Json body;
  std::vector<Expected> expected;
};

class Bodies : public testing::TestWithParam<BodyCase> {};

TEST_P(Bodies, GiveTheExpectedEntries) {
  // The body lives in the parameter, so its address stays valid for the duration of the parse
  // call.
  expect_issues(GetParam().parse(&GetParam().body), GetParam().expected);
}

// Short names for the table below; each is a function pointer that converts to IssuesFn.
const auto kCreate = issues_of<parse_device_create>;
const auto kUpdate = issues_of<parse_device_update>;
const auto kDiscovery = issues_of<parse_discovery_request>;
const auto kPrintTest = issues_of<parse_printer_test_request>;
const auto kRead = issues_of<parse_scale_read_request>;
const auto kPreview = issues_of<parse_scale_preview_request>;
const auto kProbe = issues_of<parse_scale_probe_request>;
const auto kTeach = issues_of<parse_scale_teach_request>;
const auto kPairing = issues_of<parse_pairing_request>;
const auto kPolicy = issues_of<parse_compliance_policy_update>;
const auto kApproval = issues_of<parse_identity_approval_request>;
const auto kCalibration = issues_of<parse_calibration_update>;

// The enum message lists every allowed text in quotes, joined by commas, with "or" before the last
// one.
const std::string kDeviceTypes =
    "Input should be 'printer', 'scale', 'scanner', 'sensor', 'plc', 'iot', 'checkweigher' or "
    "'unknown'";
const std::string kCalibrationStates =
    "Input should be 'unknown', 'current', 'due', 'overdue', 'out_of_tolerance' or "
    "'not_required'";

// Update rules are that name is at most 100 characters, the port is in range, parity is not
// checked, change_reason is at most 500 and actor_id at most 200. Members such as type, transport,
// status and id are ignored whatever their value or type. Discovery needs timeout_ms from 50 to
// 2000, scan flags as strict booleans, and takes a null subnet. The printer test needs copies from
// 1 to 10 and a string title.
std::vector<BodyCase> body_cases() {
  // The policy record requires change_reason, so the cases start from this base and only the
  // member under test can fail.
  const Json policy_base = {{"change_reason", "Annual review"}};
  // Preview and probe check the transport after the member rules. tcp needs a non-empty host and a
  // port, and serial needs a non-empty serial_port. A failure is reported at ["body"] as
  // value_error. When a member rule already fails, only that entry appears and no address entry is
  // added. Preview accepts only serial, tcp and simulated, refuses a null baud_rate, takes any
  // parity text and needs timeout at least 0.25. Probe accepts a null baud_rate and needs timeout
  // at most 4.
  auto policy = [&](Json extra) {
    Json body = policy_base;
    // The extra members overwrite the base, so a case could also replace change_reason. Teach
    // needs 1 to 30 string samples and a unit of 1 to 12 characters, where 12 two-byte "ü" pass.
    // displayed_value must be a number. Stable indexes must be integers, and an integral float
    // counts as one. The largest 64-bit unsigned value is a type error for an index, while for a
    // port it is a range error.
    body.update(extra);
    return body;
  };
  // Create rules are that name is 1 to 100 characters, counted as characters and not bytes, and
  // port runs from 1 to 65535. An integral float port is accepted, a fraction gives
  // int_from_float, and text or a boolean gives int_type. baud_rate runs from 110 to 921600 and
  // may be null. data_bits has a minimum of 5 and may not be null, and stop_bits a maximum of 2.
  // Parity must be a supported value. regulated_use must be a real boolean. Unknown members,
  // including id, are ignored. Every broken member is reported, in declared order.
  return {
      // --- DeviceCreate ---
      {"CreateMinimal", kCreate, create_body(), {}},
      {"CreateUnsupportedParity",
       kCreate,
       create_body({{"parity", "1"}}),
       {{R"(["body","parity"])", "Unsupported parity", "value_error"}}},
      {"CreateParityNotText",
       kCreate,
       create_body({{"parity", 1}}),
       {{R"(["body","parity"])", "Input should be a valid string", "string_type"}}},
      {"CreateEmptyName",
       kCreate,
       create_body({{"name", ""}}),
       {{R"(["body","name"])", "String should have at least 1 character", "string_too_short"}}},
      {"CreateName100Accepted", kCreate, create_body({{"name", std::string(100, 'n')}}), {}},
      {"CreateName101",
       kCreate,
       create_body({{"name", std::string(101, 'n')}}),
       {{R"(["body","name"])", "String should have at most 100 characters", "string_too_long"}}},
      {"CreateName100TwoByteCharacters", kCreate, create_body({{"name", repeat("é", 100)}}), {}},
      {"CreateName101TwoByteCharacters",
       kCreate,
       create_body({{"name", repeat("é", 101)}}),
       {{R"(["body","name"])", "String should have at most 100 characters", "string_too_long"}}},
      {"CreateNullName",
       kCreate,
       create_body({{"name", nullptr}}),
       {{R"(["body","name"])", "Input should be a valid string", "string_type"}}},
      {"CreateUnknownType",
       kCreate,
       create_body({{"type", "robot"}}),
       {{R"(["body","type"])", kDeviceTypes, "enum"}}},
      {"CreateTransportWrongCase",
       kCreate,
       create_body({{"transport", "TCP"}}),
       {{R"(["body","transport"])",
         "Input should be 'tcp', 'serial', 'usb', 'bluetooth', 'keyboard', 'simulated', "
         "'spooler', 'mqtt', 'opcua', 'modbus_tcp' or 'modbus_rtu'",
         "enum"}}},
      {"CreatePortBounds", kCreate, create_body({{"port", 1}}), {}},
      {"CreatePortUpperBound", kCreate, create_body({{"port", 65535}}), {}},
      {"CreatePortZero",
       kCreate,
       create_body({{"port", 0}}),
       {{R"(["body","port"])", "Input should be greater than or equal to 1",
         "greater_than_equal"}}},
      {"CreatePortTooLarge",
       kCreate,
       create_body({{"port", 65536}}),
       {{R"(["body","port"])", "Input should be less than or equal to 65535", "less_than_equal"}}},
      {"CreatePortHuge",
       kCreate,
       create_body({{"port", 18446744073709551615ULL}}),
       {{R"(["body","port"])", "Input should be less than or equal to 65535", "less_than_equal"}}},
      {"CreatePortAsText",
       kCreate,
       create_body({{"port", "9100"}}),
       {{R"(["body","port"])", "Input should be a valid integer", "int_type"}}},
      {"CreatePortAsBoolean",
       kCreate,
       create_body({{"port", true}}),
       {{R"(["body","port"])", "Input should be a valid integer", "int_type"}}},
      {"CreatePortIntegralFloat", kCreate, create_body({{"port", 9100.0}}), {}},
      {"CreatePortFraction",
       kCreate,
       create_body({{"port", 9100.5}}),
       {{R"(["body","port"])",
         "Input should be a valid integer, got a number with a fractional part",
         "int_from_float"}}},
      {"CreateBaudTooLow",
       kCreate,
       create_body({{"baud_rate", 109}}),
       {{R"(["body","baud_rate"])", "Input should be greater than or equal to 110",
         "greater_than_equal"}}},
      {"CreateBaudTooHigh",
       kCreate,
       create_body({{"baud_rate", 921601}}),
       {{R"(["body","baud_rate"])", "Input should be less than or equal to 921600",
         "less_than_equal"}}},
      {"CreateBaudNull", kCreate, create_body({{"baud_rate", nullptr}}), {}},
      {"CreateDataBits",
       kCreate,
       create_body({{"data_bits", 4}}),
       {{R"(["body","data_bits"])", "Input should be greater than or equal to 5",
         "greater_than_equal"}}},
      {"CreateDataBitsNull",
       kCreate,
       create_body({{"data_bits", nullptr}}),
       {{R"(["body","data_bits"])", "Input should be a valid integer", "int_type"}}},
      {"CreateStopBits",
       kCreate,
       create_body({{"stop_bits", 3}}),
       {{R"(["body","stop_bits"])", "Input should be less than or equal to 2", "less_than_equal"}}},
      {"CreateRegulatedUseText",
       kCreate,
       create_body({{"regulated_use", "yes"}}),
       {{R"(["body","regulated_use"])", "Input should be a valid boolean", "bool_type"}}},
      {"CreateRegulatedUseNumber",
       kCreate,
       create_body({{"regulated_use", 1}}),
       {{R"(["body","regulated_use"])", "Input should be a valid boolean", "bool_type"}}},
      {"CreateMetadataList",
       kCreate,
       create_body({{"metadata", Json::array()}}),
       {{R"(["body","metadata"])", "Input should be a valid dictionary", "dict_type"}}},
      {"CreateCapabilitiesNotList",
       kCreate,
       create_body({{"permitted_capabilities", "read_weight"}}),
       {{R"(["body","permitted_capabilities"])", "Input should be a valid list", "list_type"}}},
      {"CreateCapabilityItems",
       kCreate,
       create_body({{"permitted_capabilities", {"read_weight", 7, nullptr}}}),
       {{R"(["body","permitted_capabilities",1])", "Input should be a valid string", "string_type"},
        {R"(["body","permitted_capabilities",2])", "Input should be a valid string",
         "string_type"}}},
      {"CreateIdentityStateStillValidated",
       kCreate,
       create_body({{"identity_state", "trusted"}}),
       {{R"(["body","identity_state"])", "Input should be 'unverified', 'verified' or 'mismatch'",
         "enum"}}},
      {"CreateCalibrationState",
       kCreate,
       create_body({{"calibration_state", "expired"}}),
       {{R"(["body","calibration_state"])", kCalibrationStates, "enum"}}},
      {"CreateUnknownMembersIgnored", kCreate, create_body({{"colour", "red"}, {"id", 5}}), {}},
      {"CreateEveryBrokenMemberReported",
       kCreate,
       Json{{"type", "robot"}, {"port", 0}, {"parity", "x"}},
       {missing("name"),
        {R"(["body","type"])", kDeviceTypes, "enum"},
        missing("transport"),
        {R"(["body","port"])", "Input should be greater than or equal to 1", "greater_than_equal"},
        {R"(["body","parity"])", "Unsupported parity", "value_error"}}},

      // --- DeviceUpdate ---
      {"UpdateHostNull", kUpdate, Json{{"host", nullptr}, {"port", nullptr}}, {}},
      {"UpdateNameTooLong",
       kUpdate,
       Json{{"name", std::string(101, 'x')}},
       {{R"(["body","name"])", "String should have at most 100 characters", "string_too_long"}}},
      {"UpdatePortRange",
       kUpdate,
       Json{{"port", 70000}},
       {{R"(["body","port"])", "Input should be less than or equal to 65535", "less_than_equal"}}},
      {"UpdateParityNotChecked", kUpdate, Json{{"parity", "whatever"}}, {}},
      {"UpdateChangeReasonTooLong",
       kUpdate,
       Json{{"change_reason", std::string(501, 'r')}},
       {{R"(["body","change_reason"])", "String should have at most 500 characters",
         "string_too_long"}}},
      {"UpdateChangeReasonLimit", kUpdate, Json{{"change_reason", std::string(500, 'r')}}, {}},
      {"UpdateActorTooLong",
       kUpdate,
       Json{{"actor_id", std::string(201, 'a')}},
       {{R"(["body","actor_id"])", "String should have at most 200 characters",
         "string_too_long"}}},
      {"UpdateFixedMembersIgnored",
       kUpdate,
       Json{{"type", 5}, {"transport", "nonsense"}, {"status", nullptr}, {"id", Json::array()}},
       {}},
      {"UpdateApprovalState",
       kUpdate,
       Json{{"approval_state", "revoked"}},
       {{R"(["body","approval_state"])", "Input should be 'approved', 'pending' or 'disabled'",
         "enum"}}},

      // --- DiscoveryRequest ---
      {"DiscoveryTimeoutBounds", kDiscovery, Json{{"timeout_ms", 50}}, {}},
      {"DiscoveryTimeoutUpper", kDiscovery, Json{{"timeout_ms", 2000}}, {}},
      {"DiscoveryTimeoutLow",
       kDiscovery,
       Json{{"timeout_ms", 49}},
       {{R"(["body","timeout_ms"])", "Input should be greater than or equal to 50",
         "greater_than_equal"}}},
      {"DiscoveryTimeoutHigh",
       kDiscovery,
       Json{{"timeout_ms", 2001}},
       {{R"(["body","timeout_ms"])", "Input should be less than or equal to 2000",
         "less_than_equal"}}},
      {"DiscoveryScanFlagText",
       kDiscovery,
       Json{{"scan_serial", "false"}},
       {{R"(["body","scan_serial"])", "Input should be a valid boolean", "bool_type"}}},
      {"DiscoverySubnetNull", kDiscovery, Json{{"subnet", nullptr}}, {}},

      // --- PrinterTestRequest ---
      {"PrintCopiesZero",
       kPrintTest,
       Json{{"copies", 0}},
       {{R"(["body","copies"])", "Input should be greater than or equal to 1",
         "greater_than_equal"}}},
      {"PrintCopiesEleven",
       kPrintTest,
       Json{{"copies", 11}},
       {{R"(["body","copies"])", "Input should be less than or equal to 10", "less_than_equal"}}},
      {"PrintTitleNumber",
       kPrintTest,
       Json{{"title", 5}},
       {{R"(["body","title"])", "Input should be a valid string", "string_type"}}},

      // --- ScaleReadRequest ---
      {"ReadTimeoutLowest", kRead, Json{{"timeout_seconds", 0.2}}, {}},
      {"ReadTimeoutHighestAsInteger", kRead, Json{{"timeout_seconds", 15}}, {}},
      {"ReadTimeoutTooLow",
       kRead,
       Json{{"timeout_seconds", 0.19}},
       {{R"(["body","timeout_seconds"])", "Input should be greater than or equal to 0.2",
         "greater_than_equal"}}},
      {"ReadTimeoutTooHigh",
       kRead,
       Json{{"timeout_seconds", 15.5}},
       {{R"(["body","timeout_seconds"])", "Input should be less than or equal to 15",
         "less_than_equal"}}},
      {"ReadTimeoutText",
       kRead,
       Json{{"timeout_seconds", "3"}},
       {{R"(["body","timeout_seconds"])", "Input should be a valid number", "float_type"}}},
      {"ReadRecordClass",
       kRead,
       Json{{"record_class", "audit"}},
       {{R"(["body","record_class"])",
         "Input should be 'diagnostic', 'production' or 'verification'", "literal_error"}}},
      {"ReadTransactionTooLong",
       kRead,
       Json{{"transaction_id", std::string(201, 't')}},
       {{R"(["body","transaction_id"])", "String should have at most 200 characters",
         "string_too_long"}}},
      {"ReadProcessContextList",
       kRead,
       Json{{"process_context", Json::array()}},
       {{R"(["body","process_context"])", "Input should be a valid dictionary", "dict_type"}}},

      // --- ScalePreviewRequest and ScaleProbeRequest ---
      {"PreviewTcpWithoutPort",
       kPreview,
       Json{{"transport", "tcp"}, {"host", "10.0.0.9"}},
       {{R"(["body"])", "Enter a network address and port", "value_error"}}},
      {"PreviewTcpWithoutHost",
       kPreview,
       Json{{"transport", "tcp"}, {"port", 4001}},
       {{R"(["body"])", "Enter a network address and port", "value_error"}}},
      {"PreviewTcpEmptyHost",
       kPreview,
       Json{{"transport", "tcp"}, {"host", ""}, {"port", 4001}},
       {{R"(["body"])", "Enter a network address and port", "value_error"}}},
      {"PreviewTcpComplete",
       kPreview,
       Json{{"transport", "tcp"}, {"host", "h"}, {"port", 4001}},
       {}},
      {"PreviewSerialWithoutPort",
       kPreview,
       Json{{"transport", "serial"}},
       {{R"(["body"])", "Select a serial or USB COM port", "value_error"}}},
      {"PreviewSerialEmptyPort",
       kPreview,
       Json{{"transport", "serial"}, {"serial_port", ""}},
       {{R"(["body"])", "Select a serial or USB COM port", "value_error"}}},
      {"PreviewSerialComplete",
       kPreview,
       Json{{"transport", "serial"}, {"serial_port", "COM4"}},
       {}},
      {"PreviewSimulatedNeedsNothing", kPreview, Json{{"transport", "simulated"}}, {}},
      {"PreviewOtherTransport",
       kPreview,
       Json{{"transport", "usb"}, {"serial_port", "COM4"}},
       {{R"(["body","transport"])", "Input should be 'serial', 'tcp' or 'simulated'",
         "literal_error"}}},
      {"PreviewMemberRulesFirst",
       kPreview,
       Json{{"transport", "tcp"}, {"port", 0}},
       {{R"(["body","port"])", "Input should be greater than or equal to 1",
         "greater_than_equal"}}},
      {"PreviewBaudNull",
       kPreview,
       Json{{"transport", "simulated"}, {"baud_rate", nullptr}},
       {{R"(["body","baud_rate"])", "Input should be a valid integer", "int_type"}}},
      {"PreviewParityAnyText", kPreview, Json{{"transport", "simulated"}, {"parity", "Q"}}, {}},
      {"PreviewTimeoutTooLow",
       kPreview,
       Json{{"transport", "simulated"}, {"timeout_seconds", 0.24}},
       {{R"(["body","timeout_seconds"])", "Input should be greater than or equal to 0.25",
         "greater_than_equal"}}},
      {"ProbeTcpWithoutPort",
       kProbe,
       Json{{"transport", "tcp"}, {"host", "10.0.0.9"}},
       {{R"(["body"])", "Enter a network address and port", "value_error"}}},
      {"ProbeSerialWithoutPort",
       kProbe,
       Json{{"transport", "serial"}, {"serial_port", nullptr}},
       {{R"(["body"])", "Select a serial or USB COM port", "value_error"}}},
      {"ProbeBaudNull", kProbe, Json{{"transport", "simulated"}, {"baud_rate", nullptr}}, {}},
      {"ProbeTimeoutTooHigh",
       kProbe,
       Json{{"transport", "simulated"}, {"timeout_seconds", 4.01}},
       {{R"(["body","timeout_seconds"])", "Input should be less than or equal to 4",
         "less_than_equal"}}},

      // --- ScaleTeachRequest ---
      {"TeachThirtySamples",
       kTeach,
       Json{{"raw_samples", samples(30)}, {"displayed_value", 12.5}, {"unit", "kg"}},
       {}},
      {"TeachThirtyOneSamples",
       kTeach,
       Json{{"raw_samples", samples(31)}, {"displayed_value", 12.5}, {"unit", "kg"}},
       {{R"(["body","raw_samples"])", "List should have at most 30 items after validation, not 31",
         "too_long"}}},
      {"TeachNoSamples",
       kTeach,
       Json{{"raw_samples", Json::array()}, {"displayed_value", 12.5}, {"unit", "kg"}},
       {{R"(["body","raw_samples"])", "List should have at least 1 item after validation, not 0",
         "too_short"}}},
      {"TeachSampleNotText",
       kTeach,
       Json{{"raw_samples", {"ok", 12.5}}, {"displayed_value", 12.5}, {"unit", "kg"}},
       {{R"(["body","raw_samples",1])", "Input should be a valid string", "string_type"}}},
      {"TeachUnitTwelve",
       kTeach,
       Json{{"raw_samples", samples(1)}, {"displayed_value", 1}, {"unit", repeat("ü", 12)}},
       {}},
      {"TeachUnitThirteen",
       kTeach,
       Json{{"raw_samples", samples(1)}, {"displayed_value", 1}, {"unit", std::string(13, 'g')}},
       {{R"(["body","unit"])", "String should have at most 12 characters", "string_too_long"}}},
      {"TeachUnitEmpty",
       kTeach,
       Json{{"raw_samples", samples(1)}, {"displayed_value", 1}, {"unit", ""}},
       {{R"(["body","unit"])", "String should have at least 1 character", "string_too_short"}}},
      {"TeachDisplayedValueText",
       kTeach,
       Json{{"raw_samples", samples(1)}, {"displayed_value", "12.5"}, {"unit", "kg"}},
       {{R"(["body","displayed_value"])", "Input should be a valid number", "float_type"}}},
      {"TeachStableIndexBeyond64Bits",
       kTeach,
       Json{{"raw_samples", samples(1)},
            {"displayed_value", 1},
            {"unit", "kg"},
            {"stable_sample_indexes", {18446744073709551615ULL}}},
       {{R"(["body","stable_sample_indexes",0])", "Input should be a valid integer", "int_type"}}},
      {"TeachStableIndexes",
       kTeach,
       Json{{"raw_samples", samples(1)},
            {"displayed_value", 1},
            {"unit", "kg"},
            {"stable_sample_indexes", {0, 1.5}}},
       {{R"(["body","stable_sample_indexes",1])",
         "Input should be a valid integer, got a number with a fractional part",
         "int_from_float"}}},

      // --- PairingRequest ---
      {"PairingMode", kPairing, Json{{"mode", "cloud"}, {"endpoint", "https://x"}}, {}},
      {"PairingUnknownMode",
       kPairing,
       Json{{"mode", "Cloud"}},
       {{R"(["body","mode"])", "Input should be 'demo', 'cloud' or 'onprem'", "literal_error"}}},

      // --- CompliancePolicyUpdate ---
      {"PolicyReasonTooShort",
       kPolicy,
       Json{{"change_reason", "ok"}},
       {{R"(["body","change_reason"])", "String should have at least 3 characters",
         "string_too_short"}}},
      {"PolicyReasonLongest", kPolicy, Json{{"change_reason", std::string(500, 'r')}}, {}},
      {"PolicyReasonTooLong",
       kPolicy,
       Json{{"change_reason", std::string(501, 'r')}},
       {{R"(["body","change_reason"])", "String should have at most 500 characters",
         "string_too_long"}}},
      {"PolicyClockJumpZero",
       kPolicy,
       policy({{"clock_jump_warning_seconds", 0}}),
       {{R"(["body","clock_jump_warning_seconds"])", "Input should be greater than or equal to 1",
         "greater_than_equal"}}},
      {"PolicyClockJump301",
       kPolicy,
       policy({{"clock_jump_warning_seconds", 301}}),
       {{R"(["body","clock_jump_warning_seconds"])", "Input should be less than or equal to 300",
         "less_than_equal"}}},
      {"PolicyQueueBounds",
       kPolicy,
       policy({{"queue_warning_records", 100}, {"clock_jump_warning_seconds", 300}}),
       {}},
      {"PolicyQueueTooSmall",
       kPolicy,
       policy({{"queue_warning_records", 99}}),
       {{R"(["body","queue_warning_records"])", "Input should be greater than or equal to 100",
         "greater_than_equal"}}},
      {"PolicyQueueTooLarge",
       kPolicy,
       policy({{"queue_warning_records", 1000001}}),
       {{R"(["body","queue_warning_records"])", "Input should be less than or equal to 1000000",
         "less_than_equal"}}},
      {"PolicySwitchText",
       kPolicy,
       policy({{"enabled", "false"}}),
       {{R"(["body","enabled"])", "Input should be a valid boolean", "bool_type"}}},

      // --- IdentityApprovalRequest ---
      {"ApprovalReasonNull",
       kApproval,
       Json{{"reason", nullptr}},
       {{R"(["body","reason"])", "Input should be a valid string", "string_type"}}},
      {"ApprovalReasonThreeCharacters", kApproval, Json{{"reason", "Yes"}}, {}},
      {"ApprovalActorTooLong",
       kApproval,
       Json{{"reason", "Replaced"}, {"actor_id", std::string(201, 'a')}},
       {{R"(["body","actor_id"])", "String should have at most 200 characters",
         "string_too_long"}}},

      // --- CalibrationUpdate ---
      {"CalibrationUnknownState",
       kCalibration,
       Json{{"state", "bad"}, {"reason", "Audit"}},
       {{R"(["body","state"])", kCalibrationStates, "enum"}}},
      {"CalibrationReference300",
       kCalibration,
       Json{{"state", "due"}, {"reason", "Audit"}, {"reference", std::string(300, 'c')}},
       {}},
      {"CalibrationReference301",
       kCalibration,
       Json{{"state", "due"}, {"reason", "Audit"}, {"reference", std::string(301, 'c')}},
       {{R"(["body","reference"])", "String should have at most 300 characters",
         "string_too_long"}}},
  };
}

// body_cases runs once when the suite is registered. Further rules in its table are these. Pairing
// mode is case-sensitive. Policy change_reason is 3 to 500 characters, clock jump 1 to 300 and
// queue 100 to 1000000. The approval reason must be a string and three characters pass. The
// calibration state is an enum, and its reference is at most 300 characters.
INSTANTIATE_TEST_SUITE_P(Table, Bodies, testing::ValuesIn(body_cases()),
                         [](const auto& test_info) { return test_info.param.label; });

// ---------------------------------------------------------------------------------------------
// Subnet of a discovery request

struct SubnetCase {
  std::string text;
  // valid tells whether the subnet text must be accepted as sent or refused with one ip_v4_network
  // entry.
  bool valid;
};

class Subnets : public testing::TestWithParam<SubnetCase> {};

TEST_P(Subnets, AreIpv4NetworksInPrefixNotation) {
  const Json body = {{"subnet", GetParam().text}};
  const auto result = parse_discovery_request(&body);
  if (GetParam().valid) {
    ASSERT_TRUE(result) << validation_detail(result.error()).dump();
    EXPECT_EQ(result->subnet, GetParam().text);  // kept as sent
  } else {
    ASSERT_FALSE(result);
    expect_issues(result.error(),
                  {{R"(["body","subnet"])", "Input is not a valid IPv4 network", "ip_v4_network"}});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Subnets,
    testing::Values(SubnetCase{"192.168.1.0/24", true}, SubnetCase{"10.0.0.0/8", true},
                    SubnetCase{"0.0.0.0/0", true}, SubnetCase{"255.255.255.255/32", true},
                    SubnetCase{"192.168.1.77/24", true}, SubnetCase{"127.0.0.0/30", true},
                    SubnetCase{"192.168.1.0", false}, SubnetCase{"192.168.1.0/", false},
                    SubnetCase{"/24", false}, SubnetCase{"", false},
                    SubnetCase{"192.168.1.0/33", false}, SubnetCase{"192.168.1.0/024", false},
                    SubnetCase{"192.168.1.0/+4", false}, SubnetCase{"256.1.1.0/24", false},
                    SubnetCase{"01.2.3.0/24", false}, SubnetCase{"1.2.3/24", false},
                    SubnetCase{"1.2.3.4.5/24", false}, SubnetCase{"1..3.4/24", false},
                    SubnetCase{"1.2.3.4/24/8", false}, SubnetCase{" 1.2.3.0/24", false},
                    SubnetCase{"1.2.3.0/24 ", false}, SubnetCase{"1.2.3.0/255.255.255.0", false},
                    SubnetCase{"fe80::/64", false}, SubnetCase{"a.b.c.d/24", false},
                    SubnetCase{"1.2.3.1000/24", false}));

// ---------------------------------------------------------------------------------------------
// Registration values

TEST(DeviceCreateValues, ParityIsTrimmedAndLowercased) {
  // On registration, parity has its surrounding whitespace removed, including tab and newline, and
  // is lowercased. The update path below stores it as sent.
  EXPECT_EQ(created(create_body({{"parity", " Even "}})).device.parity, "even");
  EXPECT_EQ(created(create_body({{"parity", "\tSPACE\n"}})).device.parity, "space");
}

TEST(DeviceCreateValues, IdentityAndLocationTextsAreTrimmedAndBlanksBecomeNull) {
  // The non-breaking space U+00A0 and the ideographic space U+3000 count as whitespace. A value
  // that is blank after trimming becomes nullopt rather than an empty string, while inner spaces
  // such as in "SN 1" stay.
  const DeviceCreate request = created(create_body({{"host", "  "},
                                                    {"site", ""},
                                                    {"area", " Packing "},
                                                    {"manufacturer", "\u00a0Acme\u3000"},
                                                    {"serial_number", " SN 1 "}}));
  EXPECT_EQ(request.device.host, std::nullopt);
  EXPECT_EQ(request.device.site, std::nullopt);
  EXPECT_EQ(request.device.area, "Packing");
  EXPECT_EQ(request.device.manufacturer, "Acme");
  EXPECT_EQ(request.device.serial_number, "SN 1");
}

TEST(DeviceCreateValues, OtherTextsAreTakenUnchanged) {
  // These members keep their text exactly, whitespace included; an empty expected_unit stays an
  // empty string and does not become null.
  const DeviceCreate request = created(create_body({{"name", " Scale "},
                                                    {"serial_port", " COM3 "},
                                                    {"protocol", " SICS"},
                                                    {"expected_unit", ""}}));
  EXPECT_EQ(request.device.name, " Scale ");
  EXPECT_EQ(request.device.serial_port, " COM3 ");
  EXPECT_EQ(request.device.protocol, " SICS");
  EXPECT_EQ(request.device.expected_unit, "");
}

TEST(DeviceCreateValues, DefaultsAndExplicitNulls) {
  const DeviceCreate defaults = created(create_body());
  EXPECT_EQ(defaults.device.baud_rate, 9600);
  EXPECT_EQ(defaults.device.data_bits, 8);
  EXPECT_EQ(defaults.device.parity, "none");
  EXPECT_EQ(defaults.device.terminator, "\\r\\n");
  EXPECT_EQ(defaults.device.approval_state, ApprovalState::approved);
  EXPECT_TRUE(defaults.device.auto_reconnect);
  EXPECT_EQ(defaults.device.metadata, Json::object());
  // Leaving baud_rate out gives 9600, but sending null stores no baud rate at all.
  EXPECT_EQ(created(create_body({{"baud_rate", nullptr}})).device.baud_rate, std::nullopt);
  // An integral float port is stored as the integer 4001.
  EXPECT_EQ(created(create_body({{"port", 4001.0}})).device.port, 4001);
}

TEST(DeviceCreateValues, ClientValuesOfDerivedMembersAreReplaced) {
  // identity_state, use_blocked and calibration_state all pass validation, yet make_device does
  // not take the client's identity state or block.
  const DeviceCreate request = created(create_body(
      {{"identity_state", "verified"}, {"use_blocked", true}, {"calibration_state", "current"}}));
  Device device = make_device(request);
  EXPECT_EQ(device.identity_state, IdentityState::unverified);
  EXPECT_FALSE(device.use_blocked);
  // The new device has no stored fingerprint, so even a 64-character current fingerprint leaves it
  // unverified. With the calibration not out of tolerance, nothing blocks it.
  refresh_identity_state(device, CompliancePolicy{}, std::string(64, 'f'));
  EXPECT_EQ(device.identity_state, IdentityState::unverified);
  EXPECT_FALSE(device.use_blocked);
}

struct RegulatedCase {
  std::string type;
  // given is the regulated_use value sent in the body, with nullopt meaning the member is left
  // out; regulated is the expected result.
  std::optional<bool> given;
  bool regulated;
};

class RegulatedUse : public testing::TestWithParam<RegulatedCase> {};

TEST_P(RegulatedUse, DependsOnPresenceForScales) {
  Json body = create_body({{"type", GetParam().type}});
  if (GetParam().given) body["regulated_use"] = *GetParam().given;
  const DeviceCreate request = created(body);
  // regulated_use_given records whether the member was present at all, which is what make_device
  // needs to tell an explicit false from an absent one.
  EXPECT_EQ(request.regulated_use_given, GetParam().given.has_value());
  EXPECT_EQ(make_device(request).regulated_use, GetParam().regulated);
}

// An absent value makes a scale regulated and leaves every other type unregulated, checkweigher
// included. An explicit value wins for any type.
INSTANTIATE_TEST_SUITE_P(Table, RegulatedUse,
                         testing::Values(RegulatedCase{"scale", std::nullopt, true},
                                         RegulatedCase{"scale", false, false},
                                         RegulatedCase{"scale", true, true},
                                         RegulatedCase{"printer", std::nullopt, false},
                                         RegulatedCase{"checkweigher", std::nullopt, false},
                                         RegulatedCase{"printer", true, true}));

TEST(DeviceCreateValues, MakeDeviceGivesAFreshIdAndKeepsTheRequest) {
  const DeviceCreate request =
      created(create_body({{"host", "10.0.0.5"}, {"port", 4001}, {"metadata", {{"k", 1}}}}));
  // Calling make_device twice on one request gives two ids, so the id is drawn per call and not
  // held in the request.
  const Device a = make_device(request);
  const Device b = make_device(request);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 16u);
  EXPECT_EQ(a.host, "10.0.0.5");
  EXPECT_EQ(a.port, 4001);
  EXPECT_EQ(a.metadata, (Json{{"k", 1}}));
  // Status and failure_count start at their defaults, whatever the request held.
  EXPECT_EQ(a.status, DeviceStatus::unknown);
  EXPECT_EQ(a.failure_count, 0);
}

// ---------------------------------------------------------------------------------------------
// Updates

TEST(DeviceUpdateValues, MetadataReplacesTheWholeObject) {
  Device d = full_device();
  // An empty object replaces the stored metadata outright; the old keys are not merged in.
  apply_update(d, updated(Json{{"metadata", Json::object()}}));
  EXPECT_EQ(d.metadata, Json::object());
}

TEST(DeviceUpdateValues, CapabilitiesReplaceTheWholeList) {
  Device d = full_device();
  // The list is replaced rather than extended, so the two earlier capabilities are gone.
  apply_update(d, updated(Json{{"permitted_capabilities", {"read_identity"}}}));
  EXPECT_EQ(d.permitted_capabilities, std::vector<std::string>{"read_identity"});
}

TEST(DeviceUpdateValues, ValuesAreStoredAsSent) {
  Device d = full_device();
  // Unlike registration, an update neither trims nor lowercases, so a blank host is kept as two
  // spaces instead of becoming null.
  apply_update(d, updated(Json{{"parity", "EVEN"}, {"host", "  "}, {"name", " N "}}));
  EXPECT_EQ(d.parity, "EVEN");
  EXPECT_EQ(d.host, "  ");
  EXPECT_EQ(d.name, " N ");
}

TEST(DeviceUpdateValues, NullClearsNullableMembers) {
  Device d = full_device();
  // An explicit null clears a nullable member.
  apply_update(d, updated(Json{{"host", nullptr}, {"port", nullptr}, {"command", nullptr}}));
  EXPECT_EQ(d.host, std::nullopt);
  EXPECT_EQ(d.port, std::nullopt);
  EXPECT_EQ(d.command, std::nullopt);
}

TEST(DeviceUpdateValues, FixedMembersAreIgnored) {
  const Device before = full_device();
  Device d = before;
  const DeviceUpdate update = updated(Json{{"type", "printer"},
                                           {"transport", "tcp"},
                                           {"id", "other"},
                                           {"identity_fingerprint", "x"},
                                           {"status", "online"},
                                           {"last_seen", nullptr},
                                           {"last_error", nullptr},
                                           {"latency_ms", 1},
                                           {"failure_count", 0}});
  // Fixed members are dropped during parsing, so fields is empty. apply_update then reports no
  // changed names and leaves the device identical.
  EXPECT_EQ(update.fields, Json::object());
  EXPECT_TRUE(apply_update(d, update).empty());
  EXPECT_EQ(d, before);
}

TEST(DeviceUpdateValues, ChangedFieldsAreSortedAndCountUnchangedValues) {
  Device d = full_device();
  // site is sent with the value it already has.
  const DeviceUpdate update = updated(Json{{"site", *d.site},
                                           {"baud_rate", 9600},
                                           {"area", nullptr},
                                           {"change_reason", "Moved"},
                                           {"actor_id", "op-7"},
                                           {"identity_state", "verified"}});
  EXPECT_EQ(update.change_reason, "Moved");
  EXPECT_EQ(update.actor_id, "op-7");
  EXPECT_TRUE(update.has("site"));
  // has() looks only at fields. change_reason and actor_id are held in their own members and are
  // not applied to the device.
  EXPECT_FALSE(update.has("change_reason"));
  // The changed names come out sorted. They include site, whose value did not change, and
  // identity_state; the sent order is ignored.
  EXPECT_EQ(apply_update(d, update),
            (std::vector<std::string>{"area", "baud_rate", "identity_state", "site"}));
  EXPECT_EQ(d.baud_rate, 9600);
  EXPECT_EQ(d.area, std::nullopt);
}

TEST(DeviceUpdateValues, NullReasonCountsAsAbsent) {
  // A null reason or actor is treated like a missing one rather than refused.
  const DeviceUpdate update = updated(Json{{"change_reason", nullptr}, {"actor_id", nullptr}});
  EXPECT_EQ(update.change_reason, std::nullopt);
  EXPECT_EQ(update.actor_id, std::nullopt);
}

TEST(DeviceUpdateValues, MembersOnlyTheServiceSetsAreNeverApplied) {
  Device d = full_device();
  DeviceUpdate update;
  // fields is set by hand to skip parsing, so apply_update itself must ignore members only the
  // service sets; only site is applied.
  update.fields = {{"type", "printer"}, {"status", "online"}, {"failure_count", 0}, {"site", "B"}};
  EXPECT_EQ(apply_update(d, update), std::vector<std::string>{"site"});
  EXPECT_EQ(d.type, DeviceType::checkweigher);
  EXPECT_EQ(d.status, DeviceStatus::warning);
  EXPECT_EQ(d.failure_count, 3);
}

TEST(DeviceUpdateValues, EmptyBodyChangesNothing) {
  Device d = full_device();
  // An empty update changes nothing and reports no changed names.
  EXPECT_TRUE(apply_update(d, updated(Json::object())).empty());
  EXPECT_EQ(d, full_device());
}

// An update may never store null where a stored device must have a value: refused with the type
// entry of the member, so the whole update is answered with 422 and nothing is stored.
class UpdateNullRefused : public testing::TestWithParam<std::string> {};

TEST_P(UpdateNullRefused, ForNeverNullMember) {
  // site is valid, so the single expected entry must come from the null member. Since parsing
  // fails, no part of the update is returned to apply.
  const Json body = {{GetParam(), nullptr}, {"site", "kept out"}};
  const auto result = parse_device_update(&body);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().size(), 1u);
  EXPECT_EQ(result.error()[0].loc, Json::array({"body", GetParam()}));
  // Only the start of the message is checked, because the type wording differs from member to
  // member.
  EXPECT_TRUE(result.error()[0].msg.starts_with("Input should be")) << result.error()[0].msg;
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateNullRefused,
                         testing::Values("name", "data_bits", "parity", "stop_bits", "protocol",
                                         "approval_state", "regulated_use", "identity_state",
                                         "calibration_state", "use_blocked",
                                         "permitted_capabilities", "terminator", "auto_reconnect",
                                         "metadata"));

// ---------------------------------------------------------------------------------------------
// Request record values

TEST(RequestValues, DefaultsOfEmptyBodies) {
  const Json empty = Json::object();
  // The defaults include timeout_ms 250 and a null subnet for discovery, copies 1 for the printer
  // test, and 3.0 seconds with record_class "diagnostic" and an empty process_context for a scale
  // read.
  EXPECT_EQ(record_json(parse_discovery_request(&empty).value()),
            Json::parse(R"({"scan_network":true,"scan_serial":true,"scan_printers":true,)"
                        R"("subnet":null,"timeout_ms":250})"));
  EXPECT_EQ(record_json(parse_printer_test_request(&empty).value()),
            Json::parse(R"({"title":"Zandrel Omnira Device Bridge",)"
                        R"("message":"Printer connected successfully","copies":1})"));
  EXPECT_EQ(record_json(parse_scale_read_request(&empty).value()),
            Json::parse(R"({"require_stable":true,"timeout_seconds":3.0,)"
                        R"("record_class":"diagnostic","transaction_id":null,"actor_id":null,)"
                        R"("process_context":{}})"));
  // A pairing request from {} must equal a default-constructed one.
  EXPECT_EQ(parse_pairing_request(&empty).value(), PairingRequest{});
}

TEST(RequestValues, PreviewAndProbeCarryTheirMembers) {
  const Json preview_body = {{"transport", "serial"},
                             {"serial_port", "COM4"},
                             {"baud_rate", 19200},
                             {"parity", "E"},
                             {"timeout_seconds", 8}};
  // The parity "E" is kept as sent, the integer 8 is read as 8.0 seconds, and an absent protocol
  // defaults to "auto".
  const ScalePreviewRequest preview = parse_scale_preview_request(&preview_body).value();
  EXPECT_EQ(preview.transport, Transport::serial);
  EXPECT_EQ(preview.serial_port, "COM4");
  EXPECT_EQ(preview.baud_rate, 19200);
  EXPECT_EQ(preview.parity, "E");
  EXPECT_DOUBLE_EQ(preview.timeout_seconds, 8.0);
  EXPECT_EQ(preview.protocol, "auto");

  const Json probe_body = {{"transport", "simulated"}, {"manufacturer_hint", "Acme"}};
  const ScaleProbeRequest probe = parse_scale_probe_request(&probe_body).value();
  EXPECT_EQ(probe.transport, Transport::simulated);
  // Probe has no baud-rate default and a default timeout of 1.3 seconds.
  EXPECT_EQ(probe.baud_rate, std::nullopt);
  EXPECT_EQ(probe.manufacturer_hint, "Acme");
  EXPECT_DOUBLE_EQ(probe.timeout_seconds, 1.3);
}

TEST(RequestValues, TeachAndCalibrationCarryTheirMembers) {
  const Json teach_body = {{"raw_samples", {"S S 1.0 g"}},
                           {"displayed_value", 1},
                           {"unit", "g"},
                           {"stable_sample_indexes", {0, 2.0}}};
  const ScaleTeachRequest teach = parse_scale_teach_request(&teach_body).value();
  EXPECT_EQ(teach.raw_samples, std::vector<std::string>{"S S 1.0 g"});
  EXPECT_DOUBLE_EQ(teach.displayed_value, 1.0);
  // The index 2.0 is accepted as an integral float and stored as the integer 2.
  EXPECT_EQ(teach.stable_sample_indexes, (std::vector<long long>{0, 2}));

  const Json calibration_body = {{"state", "out_of_tolerance"}, {"reason", "Drift found"}};
  const CalibrationUpdate calibration = parse_calibration_update(&calibration_body).value();
  EXPECT_EQ(calibration.state, CalibrationState::out_of_tolerance);
  // Optional calibration members that are absent stay nullopt.
  EXPECT_EQ(calibration.due_at, std::nullopt);
  EXPECT_EQ(calibration.reference, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Query parameters and the answer form

struct QueryCase {
  std::optional<std::string> text;
  // text is the raw query value, with nullopt meaning the parameter is absent; value is the
  // expected result.
  std::optional<long long> value;  // none: refused
};

class QueryInts : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryInts, ParseOrRefuse) {
  std::optional<std::string_view> text;
  if (GetParam().text) text = *GetParam().text;
  // An absent parameter yields the default 200. Surrounding spaces and a leading '+' are accepted.
  // A value past the long long range is clamped to the nearest limit rather than refused, for
  // example 99999999999999999999 giving 9223372036854775807. Empty text, a decimal point, an
  // exponent, a lone sign or trailing letters give one int_parsing entry at ["query","limit"].
  const auto result = parse_query_int("limit", text, 200);
  if (GetParam().value) {
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, *GetParam().value);
  } else {
    ASSERT_FALSE(result);
    expect_issues(
        result.error(),
        {{R"(["query","limit"])",
          "Input should be a valid integer, unable to parse string as an integer", "int_parsing"}});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueryInts,
    testing::Values(QueryCase{std::nullopt, 200}, QueryCase{"25", 25}, QueryCase{"-3", -3},
                    QueryCase{"+7", 7}, QueryCase{" 12 ", 12}, QueryCase{"0", 0},
                    QueryCase{"9223372036854775807", 9223372036854775807LL},
                    QueryCase{"-9223372036854775808", -9223372036854775807LL - 1},
                    QueryCase{"9000000000000000000", 9000000000000000000LL},
                    QueryCase{"-9000000000000000000", -9000000000000000000LL},
                    QueryCase{"99999999999999999999", 9223372036854775807LL},
                    QueryCase{"-99999999999999999999", -9223372036854775807LL - 1},
                    QueryCase{"", std::nullopt}, QueryCase{"abc", std::nullopt},
                    QueryCase{"2.5", std::nullopt}, QueryCase{"1e3", std::nullopt},
                    QueryCase{"-", std::nullopt}, QueryCase{"12abc", std::nullopt}));

TEST(ValidationDetail, HasOneEntryPerIssueWithLocMsgAndType) {
  const Json body = {{"copies", 0}, {"title", 1}};
  const auto result = parse_printer_test_request(&body);
  ASSERT_FALSE(result);
  // The issues are wrapped under "detail", each with loc, msg and type. title is listed before
  // copies even though the body sends copies first, so the order follows the record's members, not
  // the body.
  EXPECT_EQ(
      validation_detail(result.error()),
      Json::parse(
          R"({"detail":[)"
          R"({"loc":["body","title"],"msg":"Input should be a valid string","type":"string_type"},)"
          R"({"loc":["body","copies"],"msg":"Input should be greater than or equal to 1",)"
          R"("type":"greater_than_equal"}]})"));
}

// ---------------------------------------------------------------------------------------------
// Discovery candidate

TEST(DiscoveredDeviceJson, HasEveryMemberInOrder) {
  DiscoveredDevice c;
  c.discovery_id = "tcp:10.0.0.5:9100";
  c.name = "Printer at 10.0.0.5";
  c.type = DeviceType::printer;
  c.transport = Transport::tcp;
  c.host = "10.0.0.5";
  c.port = 9100;
  c.protocol = "zpl";
  c.confidence = 80;
  c.reason = "Port 9100 open";
  // Every member appears in a fixed order. Unset optional members are written as null, and unset
  // metadata as {}.
  EXPECT_EQ(discovered_device_json(c).dump(),
            R"({"discovery_id":"tcp:10.0.0.5:9100","name":"Printer at 10.0.0.5","type":"printer",)"
            R"("transport":"tcp","host":"10.0.0.5","port":9100,"serial_port":null,)"
            R"("queue_name":null,"protocol":"zpl","profile_id":null,"profile_version":null,)"
            R"("manufacturer":null,"model":null,"confidence":80,"reason":"Port 9100 open",)"
            R"("metadata":{}})");
}

}  // namespace
}  // namespace zandrel
