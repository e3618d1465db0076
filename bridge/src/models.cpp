/*
 * Describes the stored JSON forms of Device and DiscoveredDevice as constexpr field tables; each
 * entry binds a member to its JSON name and a validation Rule. validation::fields_json writes a
 * record in table order, and check_fields reads one back, gathering every error. device_from_json
 * joins those errors into one message, and apply_update writes through the same table while
 * skipping members only the service sets. The remaining functions build new devices with fresh ids
 * and derive identity state and blocking from a CompliancePolicy.
 */
#include "models.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "compliance.hpp"
#include "validation.hpp"

namespace zandrel {
namespace {

using validation::bind;
using validation::Field;
using validation::Kind;
using validation::Rule;

// The member name is stringized, so each JSON name equals its member name.
#define ZANDREL_FIELD(Record, member, ...) bind<&Record::member>(#member, __VA_ARGS__)

template <TextEnum E>
constexpr Rule stored_enum(bool required = false) {
  // An enumeration is stored as text and must be one of EnumTexts<E>::values.
  return Rule{.kind = Kind::text, .required = required, .choices = EnumTexts<E>::values};
}

// The stored form is written by the service itself, so only its shape is checked here: JSON types,
// nulls and enumeration texts. Ranges and lengths are request rules; integers only have to fit.
constexpr Rule kText{.kind = Kind::text};
constexpr Rule kRequiredText{.kind = Kind::text, .required = true};
constexpr Rule kOptionalText{.kind = Kind::text, .nullable = true};
constexpr Rule kBool{.kind = Kind::boolean};
// Bounded to int's range, so a JSON integer too large for the member is rejected rather than
// truncated.
constexpr Rule kInt{.kind = Kind::integer,
                    .ge = std::numeric_limits<int>::min(),
                    .le = std::numeric_limits<int>::max()};
constexpr Rule kOptionalInt{.kind = Kind::integer,
                            .nullable = true,
                            .ge = std::numeric_limits<int>::min(),
                            .le = std::numeric_limits<int>::max()};
// Count rules carry no bounds.
constexpr Rule kOptionalCount{.kind = Kind::integer, .nullable = true};
constexpr Rule kCount{.kind = Kind::integer};

// Every member of the device record, in the order of its JSON form.
constexpr auto kDeviceFields = std::to_array<Field<Device>>({
    ZANDREL_FIELD(Device, id, kRequiredText),
    ZANDREL_FIELD(Device, name, kRequiredText),
    ZANDREL_FIELD(Device, type, stored_enum<DeviceType>(true)),
    ZANDREL_FIELD(Device, transport, stored_enum<Transport>(true)),
    ZANDREL_FIELD(Device, host, kOptionalText),
    ZANDREL_FIELD(Device, port, kOptionalInt),
    ZANDREL_FIELD(Device, serial_port, kOptionalText),
    ZANDREL_FIELD(Device, queue_name, kOptionalText),
    ZANDREL_FIELD(Device, baud_rate, kOptionalInt),
    ZANDREL_FIELD(Device, data_bits, kInt),
    ZANDREL_FIELD(Device, parity, kText),
    ZANDREL_FIELD(Device, stop_bits, kInt),
    ZANDREL_FIELD(Device, protocol, kText),
    ZANDREL_FIELD(Device, profile_id, kOptionalText),
    ZANDREL_FIELD(Device, profile_version, kOptionalText),
    ZANDREL_FIELD(Device, manufacturer, kOptionalText),
    ZANDREL_FIELD(Device, model, kOptionalText),
    ZANDREL_FIELD(Device, serial_number, kOptionalText),
    ZANDREL_FIELD(Device, site, kOptionalText),
    ZANDREL_FIELD(Device, area, kOptionalText),
    ZANDREL_FIELD(Device, line, kOptionalText),
    ZANDREL_FIELD(Device, asset, kOptionalText),
    ZANDREL_FIELD(Device, approval_state, stored_enum<ApprovalState>()),
    ZANDREL_FIELD(Device, regulated_use, kBool),
    ZANDREL_FIELD(Device, expected_unit, kOptionalText),
    ZANDREL_FIELD(Device, identity_fingerprint, kOptionalText),
    ZANDREL_FIELD(Device, identity_state, stored_enum<IdentityState>()),
    ZANDREL_FIELD(Device, calibration_state, stored_enum<CalibrationState>()),
    ZANDREL_FIELD(Device, calibration_due_at, kOptionalText),
    ZANDREL_FIELD(Device, calibration_reference, kOptionalText),
    ZANDREL_FIELD(Device, use_blocked, kBool),
    ZANDREL_FIELD(Device, permitted_capabilities, Rule{.kind = Kind::text_list}),
    ZANDREL_FIELD(Device, command, kOptionalText),
    ZANDREL_FIELD(Device, terminator, kText),
    ZANDREL_FIELD(Device, status, stored_enum<DeviceStatus>()),
    ZANDREL_FIELD(Device, last_seen, kOptionalText),
    ZANDREL_FIELD(Device, last_error, kOptionalText),
    ZANDREL_FIELD(Device, latency_ms, kOptionalCount),
    ZANDREL_FIELD(Device, failure_count, kCount),
    ZANDREL_FIELD(Device, auto_reconnect, kBool),
    ZANDREL_FIELD(Device, metadata, Rule{.kind = Kind::object}),
});

// Members that only the service sets; an update never touches them.
constexpr std::array<std::string_view, 9> kNotUpdatable{
    "id",        "type",       "transport",  "identity_fingerprint", "status",
    "last_seen", "last_error", "latency_ms", "failure_count"};

// Same scheme as the device table, for discovery candidates.
constexpr auto kDiscoveredDeviceFields = std::to_array<Field<DiscoveredDevice>>({
    ZANDREL_FIELD(DiscoveredDevice, discovery_id, kRequiredText),
    ZANDREL_FIELD(DiscoveredDevice, name, kRequiredText),
    ZANDREL_FIELD(DiscoveredDevice, type, stored_enum<DeviceType>(true)),
    ZANDREL_FIELD(DiscoveredDevice, transport, stored_enum<Transport>(true)),
    ZANDREL_FIELD(DiscoveredDevice, host, kOptionalText),
    ZANDREL_FIELD(DiscoveredDevice, port, kOptionalInt),
    ZANDREL_FIELD(DiscoveredDevice, serial_port, kOptionalText),
    ZANDREL_FIELD(DiscoveredDevice, queue_name, kOptionalText),
    ZANDREL_FIELD(DiscoveredDevice, protocol, kText),
    ZANDREL_FIELD(DiscoveredDevice, profile_id, kOptionalText),
    ZANDREL_FIELD(DiscoveredDevice, profile_version, kOptionalText),
    ZANDREL_FIELD(DiscoveredDevice, manufacturer, kOptionalText),
    ZANDREL_FIELD(DiscoveredDevice, model, kOptionalText),
    ZANDREL_FIELD(DiscoveredDevice, confidence, kInt),
    ZANDREL_FIELD(DiscoveredDevice, reason, kRequiredText),
    ZANDREL_FIELD(DiscoveredDevice, metadata, Rule{.kind = Kind::object}),
});

#undef ZANDREL_FIELD

// Linear search by JSON name; an unknown name gives nullptr.
const Field<Device>* device_field(std::string_view name) {
  const auto found = std::ranges::find(kDeviceFields, name, &Field<Device>::name);
  return found == kDeviceFields.end() ? nullptr : &*found;
}

// "port", "permitted_capabilities.2"
std::string loc_text(const Json& loc) {
  // ["permitted_capabilities", 2] gives "permitted_capabilities.2": strings are used as they are,
  // other parts through dump.
  std::string text;
  for (const Json& part : loc) {
    if (!text.empty()) text += '.';
    text += part.is_string() ? part.get<std::string>() : part.dump();
  }
  return text;
}

}  // namespace

Json device_json(const Device& device) { return validation::fields_json(device, kDeviceFields); }

std::expected<Device, std::string> device_from_json(const Json& payload) {
  // The message names the JSON type found, for example "array".
  if (!payload.is_object()) {
    return std::unexpected(
        fmt::format("invalid device record: expected a JSON object, got {}", payload.type_name()));
  }
  ValidationErrors errors;
  Device device;
  // The empty array is the root location, so error paths start at the member name.
  validation::check_fields(payload, kDeviceFields, Json::array(), device, errors);
  if (!errors.empty()) {
    std::string text = "invalid device record: ";
    // Errors are joined with "; ", as in "invalid device record: name: <msg>; port: <msg>".
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) text += "; ";
      text += fmt::format("{}: {}", loc_text(errors[i].loc), errors[i].msg);
    }
    return std::unexpected(std::move(text));
  }
  return device;
}

void refresh_identity_state(Device& device, const CompliancePolicy& policy,
                            std::string_view current_identity_fingerprint) {
  // An empty stored fingerprint counts as none.
  if (!device.identity_fingerprint || device.identity_fingerprint->empty()) {
    device.identity_state = IdentityState::unverified;
  } else if (*device.identity_fingerprint == current_identity_fingerprint) {
    device.identity_state = IdentityState::verified;
  } else {
    device.identity_state = IdentityState::mismatch;
  }
  const bool identity_block =
      policy.block_identity_mismatch && device.identity_state == IdentityState::mismatch;
  const bool calibration_block = policy.block_out_of_tolerance &&
                                 device.calibration_state == CalibrationState::out_of_tolerance;
  // Blocking needs the policy enabled, and either an identity mismatch or an out-of-tolerance
  // calibration, each with its policy switch on.
  device.use_blocked = policy.enabled && (identity_block || calibration_block);
}

std::string new_uuid4() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success; any other result throws instead of returning weak bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the random generator failed");
  }
  // Clears the high nibble of byte 6 and sets it to 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits of byte 8 to binary 10.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

std::string new_device_id() {
  std::string digits = new_uuid4();
  std::erase(digits, '-');
  // The 32 hex digits are cut to the first 16, that is, bytes 0 to 7; hex digit 12 is therefore
  // always '4', from the version nibble.
  digits.resize(16);
  return digits;
}

Device make_device(const DeviceCreate& request) {
  // Members only the service owns are reset after the copy, whatever the request carried.
  Device device = request.device;
  device.id = new_device_id();
  // A scale defaults to regulated use unless the request gave regulated_use explicitly.
  if (device.type == DeviceType::scale && !request.regulated_use_given) device.regulated_use = true;
  device.identity_fingerprint.reset();
  device.identity_state = IdentityState::unverified;
  device.use_blocked = false;
  device.status = DeviceStatus::unknown;
  device.last_seen.reset();
  device.last_error.reset();
  device.latency_ms.reset();
  device.failure_count = 0;
  return device;
}

std::vector<std::string> apply_update(Device& device, const DeviceUpdate& update) {
  std::vector<std::string> changed;
  // Unknown names and service-only members are skipped silently and do not appear in the result.
  for (const auto& [name, value] : update.fields.items()) {
    if (std::ranges::find(kNotUpdatable, name) != kNotUpdatable.end()) continue;
    const Field<Device>* field = device_field(name);
    if (field == nullptr) continue;
    field->store(device, value);
    changed.push_back(name);
  }
  // Sorted, so the result does not depend on the order of the update's members.
  std::ranges::sort(changed);
  return changed;
}

Json discovered_device_json(const DiscoveredDevice& candidate) {
  return validation::fields_json(candidate, kDiscoveredDeviceFields);
}

}  // namespace zandrel
