#pragma once
// The device record that every part of the bridge works on, its enumerations, the discovery
// candidate, and the request records that the HTTP interface accepts. Parsing request bodies into
// these records (with the 422 answers) lives in validation.hpp.
//
// All types here are plain values: no locking, safe to copy between threads.
#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json.hpp"

namespace zandrel {

struct CompliancePolicy;  // compliance.hpp

// ---------------------------------------------------------------------------------------------
// Enumerations. Each value travels and is stored as its text; the enumerators are declared in the
// same order as their texts below, so the text table is indexed by the enumerator's value.

enum class DeviceType { printer, scale, scanner, sensor, plc, iot, checkweigher, unknown };
enum class Transport {
  tcp, serial, usb, bluetooth, keyboard, simulated, spooler, mqtt, opcua, modbus_tcp, modbus_rtu
};
enum class DeviceStatus { online, warning, offline, testing, unknown };
enum class ApprovalState { approved, pending, disabled };
enum class IdentityState { unverified, verified, mismatch };
enum class CalibrationState { unknown, current, due, overdue, out_of_tolerance, not_required };

template <class E>
struct EnumTexts;  // specialised below for every enumeration of the device record

template <>
struct EnumTexts<DeviceType> {
  static constexpr std::array<std::string_view, 8> values{
      "printer", "scale", "scanner", "sensor", "plc", "iot", "checkweigher", "unknown"};
};
template <>
struct EnumTexts<Transport> {
  static constexpr std::array<std::string_view, 11> values{
      "tcp",     "serial", "usb",   "bluetooth",  "keyboard",  "simulated",
      "spooler", "mqtt",   "opcua", "modbus_tcp", "modbus_rtu"};
};
template <>
struct EnumTexts<DeviceStatus> {
  static constexpr std::array<std::string_view, 5> values{"online", "warning", "offline", "testing",
                                                          "unknown"};
};
template <>
struct EnumTexts<ApprovalState> {
  static constexpr std::array<std::string_view, 3> values{"approved", "pending", "disabled"};
};
template <>
struct EnumTexts<IdentityState> {
  static constexpr std::array<std::string_view, 3> values{"unverified", "verified", "mismatch"};
};
template <>
struct EnumTexts<CalibrationState> {
  static constexpr std::array<std::string_view, 6> values{
      "unknown", "current", "due", "overdue", "out_of_tolerance", "not_required"};
};

// An enumeration of the device record (one with an EnumTexts table).
template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumTexts<E>::values; };

// The text of an enumeration value, e.g. to_text(Transport::modbus_tcp) == "modbus_tcp".
template <TextEnum E>
constexpr std::string_view to_text(E value) {
  return EnumTexts<E>::values[static_cast<std::size_t>(value)];
}

// The value whose text is exactly `text` (case-sensitive, no trimming); none for any other text.
template <TextEnum E>
constexpr std::optional<E> parse_enum(std::string_view text) {
  const auto& texts = EnumTexts<E>::values;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The device record. Members are declared in the order of the JSON form.

// The read command's default line end: the four characters backslash, r, backslash, n (escape
// text; the scale driver turns it into CR LF).
inline constexpr std::string_view kDefaultTerminator = "\\r\\n";

struct Device {
  std::string id;
  std::string name;
  DeviceType type{};
  Transport transport{};
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> serial_port;
  std::optional<std::string> queue_name;
  std::optional<int> baud_rate;  // null: device access uses 9600
  int data_bits = 8;
  std::string parity = "none";
  int stop_bits = 1;
  std::string protocol = "auto";
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_version;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> serial_number;
  std::optional<std::string> site;
  std::optional<std::string> area;
  std::optional<std::string> line;
  std::optional<std::string> asset;
  ApprovalState approval_state = ApprovalState::approved;
  bool regulated_use = false;
  std::optional<std::string> expected_unit;
  std::optional<std::string> identity_fingerprint;  // set by the service only
  IdentityState identity_state = IdentityState::unverified;  // derived
  CalibrationState calibration_state = CalibrationState::unknown;
  std::optional<std::string> calibration_due_at;
  std::optional<std::string> calibration_reference;
  bool use_blocked = false;  // derived
  std::vector<std::string> permitted_capabilities;
  std::optional<std::string> command;  // escape text
  std::string terminator{kDefaultTerminator};  // escape text
  DeviceStatus status = DeviceStatus::unknown;
  std::optional<std::string> last_seen;
  std::optional<std::string> last_error;
  std::optional<long long> latency_ms;
  long long failure_count = 0;
  bool auto_reconnect = true;
  Json metadata = Json::object();

  bool operator==(const Device&) const = default;
};

// The JSON form of a device: every member present (null when absent), enumerations as their
// texts, `metadata` as stored, in declaration order. It is both the answer form (`public_device`)
// and the stored payload.
Json device_json(const Device& device);

// Decodes a stored payload. Refuses (with a text that names every broken member) a value that is
// not an object, a missing `id`, `name`, `type` or `transport`, a member of the wrong JSON type,
// an unknown enumeration text, and null in a member that is never null. Other missing members take
// their defaults, and unknown members are ignored, so older payloads still load.
std::expected<Device, std::string> device_from_json(const Json& payload);

// The derivation rule for the two derived members. `current_identity_fingerprint` is the identity
// fingerprint of the device as it is now; the caller computes it.
//   identity_state: unverified without a stored fingerprint (null or empty), verified when the
//                   stored one equals the current one, mismatch otherwise;
//   use_blocked:    policy enabled and (block_identity_mismatch and mismatch, or
//                   block_out_of_tolerance and out_of_tolerance), for every device.
void refresh_identity_state(Device& device, const CompliancePolicy& policy,
                            std::string_view current_identity_fingerprint);

// A random version-4 UUID in its 36-character lowercase text form (OpenSSL's generator).
// Throws std::runtime_error when the generator cannot deliver.
std::string new_uuid4();

// A new device id: the first 16 lowercase hexadecimal digits of a random version-4 UUID (so the
// 13th digit is always 4).
std::string new_device_id();

// ---------------------------------------------------------------------------------------------
// Registration and change.

// Body of a registration. `device` holds the request's members over the device defaults (except
// that `baud_rate` defaults to 9600); its `id` and the members the service sets are left at their
// defaults.
struct DeviceCreate {
  Device device = [] {
    Device defaults;
    defaults.baud_rate = 9600;
    return defaults;
  }();
  // Whether the body named `regulated_use` at all: a scale registered without it is regulated.
  bool regulated_use_given = false;

  bool operator==(const DeviceCreate&) const = default;
};

// A new device from a registration: a fresh id, the request's members, and for a scale without a
// `regulated_use` member regulated use switched on. The derived members start as unverified and
// unblocked whatever the request said; run refresh_identity_state before saving.
Device make_device(const DeviceCreate& request);

// Body of a change. Only the members that the body named are present, so "absent" (leave as is)
// and "null" (clear) stay apart.
struct DeviceUpdate {
  // The device members named by the body, with their validated values, in the device record's
  // member order. Members that an update cannot change (`id`, `type`, `transport`, `status`, ...)
  // never appear.
  Json fields = Json::object();
  // Not device members. Null in the body counts as absent.
  std::optional<std::string> change_reason;
  std::optional<std::string> actor_id;

  bool has(std::string_view member) const { return fields.contains(member); }
  bool operator==(const DeviceUpdate&) const = default;
};

// Applies every member of `update` to `device` (lists and `metadata` replace, never merge) and
// returns the applied member names sorted by their characters. A member counts as changed when it
// is present, even with the value the device already has. Precondition: `update` comes from
// parse_device_update, so every value fits its member (a null for a never-null member was already
// refused there with a 422 entry, so nothing here can store one).
std::vector<std::string> apply_update(Device& device, const DeviceUpdate& update);

// ---------------------------------------------------------------------------------------------
// Discovery candidate (not stored; answered by the discovery request).

struct DiscoveredDevice {
  std::string discovery_id;
  std::string name;
  DeviceType type{};
  Transport transport{};
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> serial_port;
  std::optional<std::string> queue_name;
  std::string protocol = "auto";
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_version;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  int confidence = 0;  // 0 to 100
  std::string reason;
  Json metadata = Json::object();

  bool operator==(const DiscoveredDevice&) const = default;
};

// Every member present (null when absent), in declaration order.
Json discovered_device_json(const DiscoveredDevice& candidate);

// ---------------------------------------------------------------------------------------------
// Request records. Member defaults are the defaults of an absent member.

struct DiscoveryRequest {
  bool scan_network = true;
  bool scan_serial = true;
  bool scan_printers = true;
  std::optional<std::string> subnet;  // IPv4 address/prefix, as sent (host bits may be set)
  int timeout_ms = 250;

  bool operator==(const DiscoveryRequest&) const = default;
};

struct PrinterTestRequest {
  std::string title = "Zandrel Omnira Device Bridge";
  std::string message = "Printer connected successfully";
  int copies = 1;

  bool operator==(const PrinterTestRequest&) const = default;
};

struct ScaleReadRequest {
  bool require_stable = true;
  double timeout_seconds = 3.0;
  std::string record_class = "diagnostic";  // "diagnostic", "production" or "verification"
  std::optional<std::string> transaction_id;
  std::optional<std::string> actor_id;
  Json process_context = Json::object();

  bool operator==(const ScaleReadRequest&) const = default;
};

// `transport` is one of tcp, serial, simulated.
struct ScalePreviewRequest {
  Transport transport{};
  std::optional<std::string> serial_port;
  std::optional<std::string> host;
  std::optional<int> port;
  int baud_rate = 9600;
  int data_bits = 8;
  std::string parity = "none";  // any text; not checked
  int stop_bits = 1;
  std::optional<std::string> profile_id;
  std::optional<std::string> command;
  std::string protocol = "auto";
  double timeout_seconds = 2.0;

  bool operator==(const ScalePreviewRequest&) const = default;
};

// `transport` is one of tcp, serial, simulated.
struct ScaleProbeRequest {
  Transport transport{};
  std::optional<std::string> serial_port;
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<int> baud_rate;
  std::optional<std::string> manufacturer_hint;
  std::optional<std::string> model_hint;
  std::optional<std::string> preferred_profile_id;
  double timeout_seconds = 1.3;

  bool operator==(const ScaleProbeRequest&) const = default;
};

struct ScaleTeachRequest {
  std::vector<std::string> raw_samples;  // 1 to 30
  double displayed_value = 0.0;
  std::string unit;  // 1 to 12 characters
  std::vector<long long> stable_sample_indexes;  // accepted, not used
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;

  bool operator==(const ScaleTeachRequest&) const = default;
};

struct PairingRequest {
  std::string mode = "demo";  // "demo", "cloud" or "onprem"
  std::optional<std::string> endpoint;
  std::optional<std::string> pairing_code;

  bool operator==(const PairingRequest&) const = default;
};

// The policy members as sent; compliance.hpp turns them into a CompliancePolicy.
struct CompliancePolicyUpdate {
  bool enabled = true;
  bool preserve_raw_response = true;
  bool require_stable_weight = true;
  bool block_identity_mismatch = true;
  bool block_out_of_tolerance = true;
  bool require_change_reason = true;
  int clock_jump_warning_seconds = 5;
  int queue_warning_records = 50000;
  bool allow_local_diagnostic_reads = true;
  std::string change_reason;  // 3 to 500 characters
  std::optional<std::string> actor_id;

  bool operator==(const CompliancePolicyUpdate&) const = default;
};

struct IdentityApprovalRequest {
  std::string reason;  // 3 to 500 characters
  std::optional<std::string> actor_id;

  bool operator==(const IdentityApprovalRequest&) const = default;
};

struct CalibrationUpdate {
  CalibrationState state{};
  std::optional<std::string> due_at;
  std::optional<std::string> reference;  // at most 300 characters
  std::string reason;  // 3 to 500 characters
  std::optional<std::string> actor_id;

  bool operator==(const CalibrationUpdate&) const = default;
};

}  // namespace zandrel
