#pragma once
// Validation of request bodies and query parameters, with the 422 answer form
//   {"detail": [{"loc": ["body", "name"], "msg": "...", "type": "..."}, ...]}
// holding one entry per broken rule.
//
// Each record's rules are declared once, as a table of member descriptors (`validation::Field`):
// the member's name, its kind, whether null is allowed, whether it is required, its range or
// length, its choices and its normalisation. One engine (`validation::check_value`) applies any
// table; rules that involve several members are small functions run after the member rules pass.
// A member's default is the default of the record's own declaration (models.hpp): an absent
// member leaves it untouched.
//
// JSON types are enforced strictly: booleans must be JSON booleans, texts JSON strings, integers
// JSON integers (a float with an integral value such as 5.0 is taken as 5), numbers any JSON
// number. Lengths count Unicode code points. Members a record does not define are ignored.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "models.hpp"

namespace zandrel {

struct ValidationIssue {
  Json loc;          // e.g. ["body", "port"], ["body", "raw_samples", 3], ["query", "limit"]
  std::string msg;   // for the texts a rule gives ("Unsupported parity"), exactly that text
  std::string type;  // e.g. "missing", "int_type", "value_error"

  bool operator==(const ValidationIssue&) const = default;
};
using ValidationErrors = std::vector<ValidationIssue>;

// The 422 answer body for `errors`, entries in the order found.
Json validation_detail(const ValidationErrors& errors);

// Request bodies. `body` is the parsed JSON body, or nullptr when the request carried none (that is
// refused with loc ["body"], "Field required"). A body that is not a JSON object is refused too.
// The body {} is accepted whenever every member has a default.
std::expected<DeviceCreate, ValidationErrors> parse_device_create(const Json* body);
std::expected<DeviceUpdate, ValidationErrors> parse_device_update(const Json* body);
std::expected<DiscoveryRequest, ValidationErrors> parse_discovery_request(const Json* body);
std::expected<PrinterTestRequest, ValidationErrors> parse_printer_test_request(const Json* body);
std::expected<ScaleReadRequest, ValidationErrors> parse_scale_read_request(const Json* body);
std::expected<ScalePreviewRequest, ValidationErrors> parse_scale_preview_request(const Json* body);
std::expected<ScaleProbeRequest, ValidationErrors> parse_scale_probe_request(const Json* body);
std::expected<ScaleTeachRequest, ValidationErrors> parse_scale_teach_request(const Json* body);
std::expected<PairingRequest, ValidationErrors> parse_pairing_request(const Json* body);
std::expected<CompliancePolicyUpdate, ValidationErrors> parse_compliance_policy_update(
    const Json* body);
std::expected<IdentityApprovalRequest, ValidationErrors> parse_identity_approval_request(
    const Json* body);
std::expected<CalibrationUpdate, ValidationErrors> parse_calibration_update(const Json* body);

// An integer query parameter. `text` is the raw parameter value, none when the query lacks it
// (then `default_value`). Accepts optional surrounding blanks, an optional sign and decimal
// digits; anything else is refused at loc ["query", name]. Out-of-range limits are the caller's
// to clamp, so a value beyond 64 bits saturates instead of failing.
std::expected<long long, ValidationErrors> parse_query_int(std::string_view name,
                                                           std::optional<std::string_view> text,
                                                           long long default_value);

// JSON forms of the request records (every member, in declaration order), e.g. for the details of
// an event-log entry.
Json record_json(const DiscoveryRequest& request);
Json record_json(const PrinterTestRequest& request);
Json record_json(const ScaleReadRequest& request);
Json record_json(const ScalePreviewRequest& request);
Json record_json(const ScaleProbeRequest& request);
Json record_json(const ScaleTeachRequest& request);
Json record_json(const PairingRequest& request);
Json record_json(const CompliancePolicyUpdate& request);
Json record_json(const IdentityApprovalRequest& request);
Json record_json(const CalibrationUpdate& request);

// ---------------------------------------------------------------------------------------------
// The engine behind the functions above, shared with the stored device form (models.cpp).
namespace validation {

enum class Kind { boolean, integer, number, text, text_list, integer_list, object };

// The rules of one member. Ranges (`ge`, `le`) apply to integers and numbers; lengths apply to
// texts (code points) and lists (items).
struct Rule {
  Kind kind = Kind::text;
  bool required = false;
  bool nullable = false;
  std::optional<double> ge{};
  std::optional<double> le{};
  std::optional<std::size_t> min_length{};
  std::optional<std::size_t> max_length{};
  // Texts only: the allowed values, and how a wrong one is reported ("enum" for the device
  // enumerations, "literal_error" for fixed choices of one record).
  std::span<const std::string_view> choices{};
  std::string_view choice_type = "enum";
  // Texts only, applied in this order before the other checks.
  bool trim = false;           // strip leading and trailing white space
  bool lower = false;          // ASCII lowercase
  bool empty_to_null = false;  // an empty text (after trimming) becomes null
  // Texts only: a last check. `reject_msg`, when set, also replaces the generated message for a
  // value outside `choices`; both are reported with `reject_type`.
  bool (*accepts)(std::string_view) = nullptr;
  std::string_view reject_msg{};
  std::string_view reject_type = "value_error";
};

// Checks one member. `value` is the member's JSON value, nullptr when the body lacks it. Adds one
// issue at `loc` (or one per broken list item) for every broken rule and returns none; returns none
// as well for an absent optional member. Otherwise returns the normalised value: integers as JSON
// integers, numbers as JSON floats, texts after normalisation (null for an emptied text).
std::optional<Json> check_value(const Json* value, const Rule& rule, const Json& loc,
                                ValidationErrors& errors);

// The body as an object, or nullptr after adding the issue for a missing or non-object body.
const Json* body_object(const Json* body, ValidationErrors& errors);

// Unicode code points in a UTF-8 text.
std::size_t count_characters(std::string_view utf8);

// `text` without leading and trailing white space (Unicode white space, as a text trim does).
std::string_view trim_white_space(std::string_view text);

// True for an IPv4 network in address/prefix notation: four dotted decimal octets (0 to 255,
// without leading zeros), "/", and a prefix length of 0 to 32. Host bits may be set.
bool is_ipv4_network(std::string_view text);

// --- Tables of members bound to a record type ---

template <class R>
struct Field {
  std::string_view name;
  Rule rule;
  void (*store)(R&, const Json&) = nullptr;  // null: the member is validated, then dropped
  Json (*load)(const R&) = nullptr;
};

// Conversions between a checked JSON value and a record member.
inline void assign(const Json& value, std::string& out) { out = value.get<std::string>(); }
inline void assign(const Json& value, bool& out) { out = value.get<bool>(); }
inline void assign(const Json& value, int& out) { out = static_cast<int>(value.get<long long>()); }
inline void assign(const Json& value, long long& out) { out = value.get<long long>(); }
inline void assign(const Json& value, double& out) { out = value.get<double>(); }
inline void assign(const Json& value, Json& out) { out = value; }
template <TextEnum E>
void assign(const Json& value, E& out) {
  out = parse_enum<E>(value.get_ref<const std::string&>()).value();
}
template <class T>
void assign(const Json& value, std::vector<T>& out) {
  out.clear();
  out.reserve(value.size());
  for (const Json& item : value) assign(item, out.emplace_back());
}
template <class T>
void assign(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
  } else {
    assign(value, out.emplace());
  }
}

inline Json to_value(const std::string& value) { return value; }
inline Json to_value(bool value) { return value; }
inline Json to_value(int value) { return value; }
inline Json to_value(long long value) { return value; }
inline Json to_value(double value) { return value; }
inline Json to_value(const Json& value) { return value; }
template <TextEnum E>
Json to_value(E value) {
  return std::string(to_text(value));
}
template <class T>
Json to_value(const std::vector<T>& values) {
  Json array = Json::array();
  for (const T& value : values) array.push_back(to_value(value));
  return array;
}
template <class T>
Json to_value(const std::optional<T>& value) {
  return value ? to_value(*value) : Json(nullptr);
}

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
};

template <auto M>
void store_member(typename MemberOf<decltype(M)>::record& record, const Json& value) {
  assign(value, record.*M);
}
template <auto M>
Json load_member(const typename MemberOf<decltype(M)>::record& record) {
  return to_value(record.*M);
}

// A table entry for the record member `M` named `name`.
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::record> bind(std::string_view name, Rule rule) {
  return {name, rule, &store_member<M>, &load_member<M>};
}

// A table entry that is validated and then dropped (no record member).
template <class R>
constexpr Field<R> accept_only(std::string_view name, Rule rule) {
  return {name, rule, nullptr, nullptr};
}

// Checks every member of `table` in `object` and stores the valid ones into `record`. Issues are
// located at `loc_prefix` followed by the member's name.
template <class R, class Table>
void check_fields(const Json& object, const Table& table, const Json& loc_prefix, R& record,
                  ValidationErrors& errors) {
  for (const Field<R>& field : table) {
    const auto found = object.find(std::string(field.name));
    const Json* value = found == object.end() ? nullptr : &*found;
    Json loc = loc_prefix;
    loc.push_back(field.name);
    if (auto checked = check_value(value, field.rule, loc, errors); checked && field.store) {
      field.store(record, *checked);
    }
  }
}

// The members of `record` as a JSON object, in table order.
template <class R, class Table>
Json fields_json(const R& record, const Table& table) {
  Json object = Json::object();
  for (const Field<R>& field : table) {
    if (field.load) object[std::string(field.name)] = field.load(record);
  }
  return object;
}

}  // namespace validation
}  // namespace zandrel
