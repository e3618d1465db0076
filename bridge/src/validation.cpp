/*
 * Turns request bodies into the typed records of models.hpp, collecting every problem as a
 * ValidationIssue (location, message, type) instead of stopping at the first one. Each record has
 * a constexpr table of Field entries, built by bind from a member pointer, the member's name and a
 * Rule. check_value sends one value to the checker for its Rule kind. Device updates take their
 * own path: members are checked one by one into a JSON object so that absent and null stay apart.
 * validation_detail shapes the issues as a detail list, and record_json turns a parsed record back
 * into JSON through the same tables.
 */
#include "validation.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace zandrel {
namespace validation {
namespace {

// Records one issue and returns none, so a checker can report and give up in a single return
// statement.
std::optional<Json> fail(ValidationErrors& errors, const Json& loc, std::string msg,
                         std::string_view type) {
  errors.push_back(ValidationIssue{loc, std::move(msg), std::string(type)});
  return std::nullopt;
}

// "'a', 'b' or 'c'"
std::string choices_text(std::span<const std::string_view> choices) {
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text += fmt::format("'{}'", choices[i]);
  }
  return text;
}

// Bounds print as the shortest text that reads back as the same number: 1, 65535, 0.2.
std::string bound_text(double bound) { return fmt::format("{}", bound); }

std::string_view plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Bounds are inclusive. The lower bound is checked first, and at most one issue is added per
// value.
bool in_range(double number, const Rule& rule, const Json& loc, ValidationErrors& errors) {
  if (rule.ge && number < *rule.ge) {
    fail(errors, loc, "Input should be greater than or equal to " + bound_text(*rule.ge),
         "greater_than_equal");
    return false;
  }
  if (rule.le && number > *rule.le) {
    fail(errors, loc, "Input should be less than or equal to " + bound_text(*rule.le),
         "less_than_equal");
    return false;
  }
  return true;
}

std::optional<Json> check_integer(const Json& value, const Rule& rule, const Json& loc,
                                  ValidationErrors& errors) {
  // `approx` serves the range check, `exact` the stored value; a value beyond 64 bits has only
  // the former, so it is refused either by its range or as no valid integer.
  std::optional<long long> exact;
  double approx = 0.0;
  // A value held as unsigned gets an exact value only up to the long long maximum. e.g.
  // 18446744073709551615 keeps only its approximation, so it is refused either by an upper bound
  // or as int_type.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    approx = static_cast<double>(number);
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
      exact = static_cast<long long>(number);
    }
  } else if (value.is_number_integer()) {
    exact = value.get<std::int64_t>();
    approx = static_cast<double>(*exact);
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
      return fail(errors, loc, "Input should be a finite number", "finite_number");
    }
    // A float with a fractional part is refused before any range check, e.g. 2.5 for a port.
    // 8080.0 passes as integral.
    if (std::trunc(number) != number) {
      return fail(errors, loc,
                  "Input should be a valid integer, got a number with a fractional part",
                  "int_from_float");
    }
    approx = number;
    // 2^63 is exactly representable; every integral double below it and at or above -2^63 fits.
    if (number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
      exact = static_cast<long long>(number);
    }
  } else {
    return fail(errors, loc, "Input should be a valid integer", "int_type");
  }
  // Range comes before exactness, so an oversized value under a rule with an upper bound reports
  // the bound. e.g. 1e20 for a port reports "less than or equal to 65535".
  if (!in_range(approx, rule, loc, errors)) return std::nullopt;
  if (!exact) return fail(errors, loc, "Input should be a valid integer", "int_type");
  // The result is rebuilt from the exact value, so 8080.0 leaves as the integer 8080.
  return Json(*exact);
}

std::optional<Json> check_number(const Json& value, const Rule& rule, const Json& loc,
                                 ValidationErrors& errors) {
  // Integers are accepted too and read as doubles, so 3 for a timeout is stored as 3.0.
  if (!value.is_number()) return fail(errors, loc, "Input should be a valid number", "float_type");
  const double number = value.get<double>();
  if (!std::isfinite(number)) {
    return fail(errors, loc, "Input should be a finite number", "finite_number");
  }
  if (!in_range(number, rule, loc, errors)) return std::nullopt;
  return Json(number);
}

std::optional<Json> check_text(const Json& value, const Rule& rule, const Json& loc,
                               ValidationErrors& errors) {
  if (!value.is_string()) return fail(errors, loc, "Input should be a valid string", "string_type");
  const std::string& raw = value.get_ref<const std::string&>();
  // Trimming comes before lowering and before the empty check. So under empty_to_null, blanks
  // alone become null, and " EVEN " matches the choice "even".
  std::string text(rule.trim ? trim_white_space(raw) : std::string_view(raw));
  if (rule.lower) {
    for (char& c : text) {
      // Only ASCII letters are lowered; every other byte, including those of multibyte UTF-8
      // sequences, is left as it is.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // An empty result becomes null before any length, choice or predicate rule, so those rules never
  // see it.
  if (rule.empty_to_null && text.empty()) return Json(nullptr);

  // Lengths count characters, not bytes: a two-byte "é" counts as one toward min_length and
  // max_length.
  const std::size_t length = count_characters(text);
  if (rule.min_length && length < *rule.min_length) {
    return fail(errors, loc,
                fmt::format("String should have at least {} character{}", *rule.min_length,
                            plural(*rule.min_length)),
                "string_too_short");
  }
  if (rule.max_length && length > *rule.max_length) {
    return fail(errors, loc,
                fmt::format("String should have at most {} character{}", *rule.max_length,
                            plural(*rule.max_length)),
                "string_too_long");
  }
  // Choices are checked after the lengths and must match the normalised text exactly. A set
  // reject_msg replaces the generated message, e.g. "Unsupported parity" instead of the list of
  // parities.
  if (!rule.choices.empty()) {
    bool allowed = false;
    for (std::string_view choice : rule.choices) allowed = allowed || choice == text;
    if (!allowed) {
      if (!rule.reject_msg.empty()) {
        return fail(errors, loc, std::string(rule.reject_msg), rule.reject_type);
      }
      return fail(errors, loc, "Input should be " + choices_text(rule.choices), rule.choice_type);
    }
  }
  // A custom predicate runs last and always reports reject_msg under reject_type.
  if (rule.accepts && !rule.accepts(text)) {
    return fail(errors, loc, std::string(rule.reject_msg), rule.reject_type);
  }
  // The normalised text (trimmed, lowered) is what the record keeps, not the text as sent.
  return Json(std::move(text));
}

std::optional<Json> check_list(const Json& value, const Rule& rule, const Json& loc,
                               ValidationErrors& errors) {
  if (!value.is_array()) return fail(errors, loc, "Input should be a valid list", "list_type");
  Json items = Json::array();
  bool valid = true;
  // Every item is checked even after a failure, so one request reports every bad item, each at its
  // own index, e.g. ["body", "raw_samples", 2].
  for (std::size_t i = 0; i < value.size(); ++i) {
    Json item_loc = loc;
    item_loc.push_back(i);
    std::optional<Json> item;
    if (rule.kind == Kind::text_list) {
      // Items use a bare rule: no bounds, no trimming, and no null.
      item = check_text(value[i], Rule{.kind = Kind::text}, item_loc, errors);
    } else {
      item = check_integer(value[i], Rule{.kind = Kind::integer}, item_loc, errors);
    }
    if (item) {
      items.push_back(std::move(*item));
    } else {
      valid = false;
    }
  }
  // The count rules run only on a list whose items all passed, and they count the items after
  // validation.
  if (!valid) return std::nullopt;
  const std::size_t count = items.size();
  if (rule.min_length && count < *rule.min_length) {
    return fail(errors, loc,
                fmt::format("List should have at least {} item{} after validation, not {}",
                            *rule.min_length, plural(*rule.min_length), count),
                "too_short");
  }
  if (rule.max_length && count > *rule.max_length) {
    return fail(errors, loc,
                fmt::format("List should have at most {} item{} after validation, not {}",
                            *rule.max_length, plural(*rule.max_length), count),
                "too_long");
  }
  return items;
}

// Decodes the UTF-8 sequence at `text[i]`; returns its length (1 for a malformed byte, which then
// stands for U+FFFD and never counts as white space).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& code_point) {
  // The lead byte's high bits give the sequence length: 0xxxxxxx one byte, 110xxxxx two, 1110xxxx
  // three, 11110xxx four. Any other lead, such as a stray continuation byte, is malformed.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    code_point = 0xFFFD;
    return 1;
  }
  // A sequence cut off by the end of the text is malformed.
  if (i + length > text.size()) {
    code_point = 0xFFFD;
    return 1;
  }
  // Each continuation byte must be 10xxxxxx and adds six bits. e.g. C3 A9 gives (0x03 << 6) | 0x29
  // = 0xE9.
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      code_point = 0xFFFD;
      return 1;
    }
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return length;
}

// The white space that a Unicode-aware trim removes (the characters with the White_Space
// property, plus the four information separators).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// A decimal number of 1 to 3 digits, without a leading zero, of at most `max`.
bool is_small_decimal(std::string_view text, int max) {
  // With max 255, "0", "7" and "255" pass; "", "00", "08", "256", "1000" and "-1" fail.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each well-formed sequence
// counts once. Malformed text is counted by the same byte rule without decoding.
std::size_t count_characters(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Trims code points from both ends. The front scan decodes forward and stops at the first code
// point that is not white space, or at a malformed byte.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t length = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    if (decode_at(text, start, c) != end - start || !is_white_space(c)) break;
    end = start;
  }
  // The result views text and must not outlive it. e.g. a tab, "ab" and a no-break space give
  // "ab".
  return text.substr(begin, end - begin);
}

bool is_ipv4_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  if (!is_small_decimal(text.substr(slash + 1), 32)) return false;
  const std::string_view address = text.substr(0, slash);
  int octets = 0;
  std::size_t start = 0;
  for (;;) {
    // When no dot is left, dot is npos and the octet runs to the end of the address. An empty
    // octet, as in "1..2.3/8", fails is_small_decimal.
    const std::size_t dot = address.find('.', start);
    if (!is_small_decimal(address.substr(start, dot - start), 255)) return false;
    ++octets;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return octets == 4;
}

// value is null when the member is absent. A required member then reports "Field required"; any
// other yields none with no issue, and the caller keeps its default.
std::optional<Json> check_value(const Json* value, const Rule& rule, const Json& loc,
                                ValidationErrors& errors) {
  if (value == nullptr) {
    if (rule.required) return fail(errors, loc, "Field required", "missing");
    return std::nullopt;
  }
  // Explicit null passes only under a nullable rule. Otherwise it falls to the kind's type check,
  // e.g. null for data_bits reports int_type.
  if (value->is_null() && rule.nullable) return Json(nullptr);
  switch (rule.kind) {
    case Kind::boolean:
      if (!value->is_boolean()) {
        return fail(errors, loc, "Input should be a valid boolean", "bool_type");
      }
      return *value;
    case Kind::integer:
      return check_integer(*value, rule, loc, errors);
    case Kind::number:
      return check_number(*value, rule, loc, errors);
    case Kind::text:
      return check_text(*value, rule, loc, errors);
    case Kind::text_list:
    case Kind::integer_list:
      return check_list(*value, rule, loc, errors);
    case Kind::object:
      if (!value->is_object()) {
        return fail(errors, loc, "Input should be a valid dictionary", "dict_type");
      }
      return *value;
  }
  // Reached only for a kind value outside the enumeration.
  return std::nullopt;
}

// A missing body and a non-object body each add one issue at ["body"] and return null. Every
// parser in this file then stops with that issue alone.
const Json* body_object(const Json* body, ValidationErrors& errors) {
  if (body == nullptr) {
    fail(errors, Json::array({"body"}), "Field required", "missing");
    return nullptr;
  }
  if (!body->is_object()) {
    fail(errors, Json::array({"body"}),
         "Input should be a valid dictionary or object to extract fields from",
         "model_attributes_type");
    return nullptr;
  }
  return body;
}

}  // namespace validation

// ---------------------------------------------------------------------------------------------
// The records' rules.

namespace {

using validation::accept_only;
using validation::bind;
using validation::Field;
using validation::Kind;
using validation::Rule;

// A table entry for `Record::member`, named after the member.
#define ZANDREL_FIELD(Record, member, ...) bind<&Record::member>(#member, __VA_ARGS__)

constexpr Rule required(Rule rule) {
  rule.required = true;
  return rule;
}

// The choices are the enumeration's text table, so a body must send the exact text, e.g.
// "checkweigher". Anything else is reported with the full list of texts.
template <TextEnum E>
constexpr Rule enum_rule() {
  return Rule{.kind = Kind::text, .choices = EnumTexts<E>::values};
}

constexpr Rule kBool{.kind = Kind::boolean};
constexpr Rule kText{.kind = Kind::text};
constexpr Rule kOptionalText{.kind = Kind::text, .nullable = true};
// Identity and location texts of a registration: blanks around are dropped, nothing left is null.
constexpr Rule kTrimmedText{
    .kind = Kind::text, .nullable = true, .trim = true, .empty_to_null = true};
constexpr Rule kObject{.kind = Kind::object};
constexpr Rule kTextList{.kind = Kind::text_list};
constexpr Rule kName{.kind = Kind::text, .min_length = 1, .max_length = 100};
constexpr Rule kPort{.kind = Kind::integer, .nullable = true, .ge = 1, .le = 65535};
constexpr Rule kBaudRate{.kind = Kind::integer, .nullable = true, .ge = 110, .le = 921600};
constexpr Rule kDataBits{.kind = Kind::integer, .ge = 5, .le = 8};
constexpr Rule kStopBits{.kind = Kind::integer, .ge = 1, .le = 2};
// Identifiers that callers send (actors, transactions): text of at most 200 characters, or null.
constexpr Rule kOptionalId{.kind = Kind::text, .nullable = true, .max_length = 200};
// Required even though every record using it has a string member, so a body without a reason fails
// with "Field required", and blanks around it count toward the 3-character minimum.
constexpr Rule kReason{.kind = Kind::text, .required = true, .min_length = 3, .max_length = 500};

constexpr std::array<std::string_view, 5> kParities{"none", "even", "odd", "mark", "space"};
// Used only by registration: " Even " is stored as "even", and anything else outside the five
// parities gets "Unsupported parity".
constexpr Rule kNormalisedParity{.kind = Kind::text,
                                 .choices = kParities,
                                 .trim = true,
                                 .lower = true,
                                 .reject_msg = "Unsupported parity"};

// The table has no entry for id, status, last_seen, last_error, latency_ms, failure_count or
// identity_fingerprint, so a registration leaves them at the defaults of DeviceCreate.
constexpr auto kDeviceCreateFields = std::to_array<Field<Device>>({
    ZANDREL_FIELD(Device, name, required(kName)),
    ZANDREL_FIELD(Device, type, required(enum_rule<DeviceType>())),
    ZANDREL_FIELD(Device, transport, required(enum_rule<Transport>())),
    ZANDREL_FIELD(Device, host, kTrimmedText),
    ZANDREL_FIELD(Device, port, kPort),
    ZANDREL_FIELD(Device, serial_port, kOptionalText),
    ZANDREL_FIELD(Device, queue_name, kOptionalText),
    ZANDREL_FIELD(Device, baud_rate, kBaudRate),
    ZANDREL_FIELD(Device, data_bits, kDataBits),
    ZANDREL_FIELD(Device, parity, kNormalisedParity),
    ZANDREL_FIELD(Device, stop_bits, kStopBits),
    ZANDREL_FIELD(Device, protocol, kText),
    ZANDREL_FIELD(Device, profile_id, kOptionalText),
    ZANDREL_FIELD(Device, profile_version, kOptionalText),
    ZANDREL_FIELD(Device, manufacturer, kTrimmedText),
    ZANDREL_FIELD(Device, model, kTrimmedText),
    ZANDREL_FIELD(Device, serial_number, kTrimmedText),
    ZANDREL_FIELD(Device, site, kTrimmedText),
    ZANDREL_FIELD(Device, area, kTrimmedText),
    ZANDREL_FIELD(Device, line, kTrimmedText),
    ZANDREL_FIELD(Device, asset, kTrimmedText),
    ZANDREL_FIELD(Device, approval_state, enum_rule<ApprovalState>()),
    ZANDREL_FIELD(Device, regulated_use, kBool),
    ZANDREL_FIELD(Device, expected_unit, kOptionalText),
    // Accepted so that a client may echo a device back, then replaced by the derived values.
    accept_only<Device>("identity_state", enum_rule<IdentityState>()),
    ZANDREL_FIELD(Device, calibration_state, enum_rule<CalibrationState>()),
    ZANDREL_FIELD(Device, calibration_due_at, kOptionalText),
    ZANDREL_FIELD(Device, calibration_reference, kOptionalText),
    accept_only<Device>("use_blocked", kBool),
    ZANDREL_FIELD(Device, permitted_capabilities, kTextList),
    ZANDREL_FIELD(Device, command, kOptionalText),
    ZANDREL_FIELD(Device, terminator, kText),
    ZANDREL_FIELD(Device, auto_reconnect, kBool),
    ZANDREL_FIELD(Device, metadata, kObject),
});

// The device members that an update may set. Values are stored as sent (no trimming, no parity
// check). A member that is never null in a stored device refuses null here, with the same entry as
// any other value of the wrong type, so that no such update can reach storage.
struct UpdateMember {
  std::string_view name;
  Rule rule;
};
// Looked up by name, in this order, by parse_device_update. type, transport, id and status have no
// entry.
constexpr auto kDeviceUpdateMembers = std::to_array<UpdateMember>({
    {"name", kName},
    {"host", kOptionalText},
    {"port", kPort},
    {"serial_port", kOptionalText},
    {"queue_name", kOptionalText},
    {"baud_rate", kBaudRate},
    {"data_bits", kDataBits},
    {"parity", kText},
    {"stop_bits", kStopBits},
    {"protocol", kText},
    {"profile_id", kOptionalText},
    {"profile_version", kOptionalText},
    {"manufacturer", kOptionalText},
    {"model", kOptionalText},
    {"serial_number", kOptionalText},
    {"site", kOptionalText},
    {"area", kOptionalText},
    {"line", kOptionalText},
    {"asset", kOptionalText},
    {"approval_state", enum_rule<ApprovalState>()},
    {"regulated_use", kBool},
    {"expected_unit", kOptionalText},
    {"identity_state", enum_rule<IdentityState>()},
    {"calibration_state", enum_rule<CalibrationState>()},
    {"calibration_due_at", kOptionalText},
    {"calibration_reference", kOptionalText},
    {"use_blocked", kBool},
    {"permitted_capabilities", kTextList},
    {"command", kOptionalText},
    {"terminator", kText},
    {"auto_reconnect", kBool},
    {"metadata", kObject},
});
// The two non-device members go through an ordinary table into the DeviceUpdate itself.
// change_reason has only an upper length here; it may be short, null or absent.
constexpr auto kDeviceUpdateExtras = std::to_array<Field<DeviceUpdate>>({
    ZANDREL_FIELD(DeviceUpdate, change_reason,
                  Rule{.kind = Kind::text, .nullable = true, .max_length = 500}),
    ZANDREL_FIELD(DeviceUpdate, actor_id, kOptionalId),
});

// subnet passes only in the address/prefix form accepted by is_ipv4_network; timeout_ms must lie
// between 50 and 2000.
constexpr auto kDiscoveryRequestFields = std::to_array<Field<DiscoveryRequest>>({
    ZANDREL_FIELD(DiscoveryRequest, scan_network, kBool),
    ZANDREL_FIELD(DiscoveryRequest, scan_serial, kBool),
    ZANDREL_FIELD(DiscoveryRequest, scan_printers, kBool),
    ZANDREL_FIELD(DiscoveryRequest, subnet,
                  Rule{.kind = Kind::text,
                       .nullable = true,
                       .accepts = validation::is_ipv4_network,
                       .reject_msg = "Input is not a valid IPv4 network",
                       .reject_type = "ip_v4_network"}),
    ZANDREL_FIELD(DiscoveryRequest, timeout_ms, Rule{.kind = Kind::integer, .ge = 50, .le = 2000}),
});

constexpr auto kPrinterTestRequestFields = std::to_array<Field<PrinterTestRequest>>({
    ZANDREL_FIELD(PrinterTestRequest, title, kText),
    ZANDREL_FIELD(PrinterTestRequest, message, kText),
    ZANDREL_FIELD(PrinterTestRequest, copies, Rule{.kind = Kind::integer, .ge = 1, .le = 10}),
});

constexpr std::array<std::string_view, 3> kRecordClasses{"diagnostic", "production",
                                                         "verification"};
// timeout_seconds accepts integers too, e.g. 3 is stored as 3.0. Any record_class outside the
// three texts is reported as literal_error with "Input should be 'diagnostic', 'production' or
// 'verification'".
constexpr auto kScaleReadRequestFields = std::to_array<Field<ScaleReadRequest>>({
    ZANDREL_FIELD(ScaleReadRequest, require_stable, kBool),
    ZANDREL_FIELD(ScaleReadRequest, timeout_seconds,
                  Rule{.kind = Kind::number, .ge = 0.2, .le = 15}),
    ZANDREL_FIELD(
        ScaleReadRequest, record_class,
        Rule{.kind = Kind::text, .choices = kRecordClasses, .choice_type = "literal_error"}),
    ZANDREL_FIELD(ScaleReadRequest, transaction_id, kOptionalId),
    ZANDREL_FIELD(ScaleReadRequest, actor_id, kOptionalId),
    ZANDREL_FIELD(ScaleReadRequest, process_context, kObject),
});

// The connections a scale can be tried over before it is registered.
constexpr std::array<std::string_view, 3> kScaleTransports{"serial", "tcp", "simulated"};
// Required and without a default, so a preview or probe body without transport fails with "Field
// required".
constexpr Rule kScaleTransport{.kind = Kind::text,
                               .required = true,
                               .choices = kScaleTransports,
                               .choice_type = "literal_error"};

// baud_rate here is not nullable, unlike kBaudRate, because the preview record holds a plain int
// defaulting to 9600.
constexpr auto kScalePreviewRequestFields = std::to_array<Field<ScalePreviewRequest>>({
    ZANDREL_FIELD(ScalePreviewRequest, transport, kScaleTransport),
    ZANDREL_FIELD(ScalePreviewRequest, serial_port, kOptionalText),
    ZANDREL_FIELD(ScalePreviewRequest, host, kOptionalText),
    ZANDREL_FIELD(ScalePreviewRequest, port, kPort),
    ZANDREL_FIELD(ScalePreviewRequest, baud_rate,
                  Rule{.kind = Kind::integer, .ge = 110, .le = 921600}),
    ZANDREL_FIELD(ScalePreviewRequest, data_bits, kDataBits),
    ZANDREL_FIELD(ScalePreviewRequest, parity, kText),
    ZANDREL_FIELD(ScalePreviewRequest, stop_bits, kStopBits),
    ZANDREL_FIELD(ScalePreviewRequest, profile_id, kOptionalText),
    ZANDREL_FIELD(ScalePreviewRequest, command, kOptionalText),
    ZANDREL_FIELD(ScalePreviewRequest, protocol, kText),
    ZANDREL_FIELD(ScalePreviewRequest, timeout_seconds,
                  Rule{.kind = Kind::number, .ge = 0.25, .le = 8}),
});

// baud_rate may be null or absent here and stays unset in the record. The probe's timeout range
// (0.3 to 4) differs from the preview's (0.25 to 8).
constexpr auto kScaleProbeRequestFields = std::to_array<Field<ScaleProbeRequest>>({
    ZANDREL_FIELD(ScaleProbeRequest, transport, kScaleTransport),
    ZANDREL_FIELD(ScaleProbeRequest, serial_port, kOptionalText),
    ZANDREL_FIELD(ScaleProbeRequest, host, kOptionalText),
    ZANDREL_FIELD(ScaleProbeRequest, port, kPort),
    ZANDREL_FIELD(ScaleProbeRequest, baud_rate, kBaudRate),
    ZANDREL_FIELD(ScaleProbeRequest, manufacturer_hint, kOptionalText),
    ZANDREL_FIELD(ScaleProbeRequest, model_hint, kOptionalText),
    ZANDREL_FIELD(ScaleProbeRequest, preferred_profile_id, kOptionalText),
    ZANDREL_FIELD(ScaleProbeRequest, timeout_seconds,
                  Rule{.kind = Kind::number, .ge = 0.3, .le = 4}),
});

// raw_samples must hold 1 to 30 texts after validation. displayed_value and unit are required as
// well, and unit must have 1 to 12 characters.
constexpr auto kScaleTeachRequestFields = std::to_array<Field<ScaleTeachRequest>>({
    ZANDREL_FIELD(
        ScaleTeachRequest, raw_samples,
        Rule{.kind = Kind::text_list, .required = true, .min_length = 1, .max_length = 30}),
    ZANDREL_FIELD(ScaleTeachRequest, displayed_value, Rule{.kind = Kind::number, .required = true}),
    ZANDREL_FIELD(ScaleTeachRequest, unit,
                  Rule{.kind = Kind::text, .required = true, .min_length = 1, .max_length = 12}),
    ZANDREL_FIELD(ScaleTeachRequest, stable_sample_indexes, Rule{.kind = Kind::integer_list}),
    ZANDREL_FIELD(ScaleTeachRequest, manufacturer, kOptionalText),
    ZANDREL_FIELD(ScaleTeachRequest, model, kOptionalText),
});

constexpr std::array<std::string_view, 3> kPairingModes{"demo", "cloud", "onprem"};
// mode outside the three texts is reported as literal_error, listing 'demo', 'cloud' or 'onprem'.
constexpr auto kPairingRequestFields = std::to_array<Field<PairingRequest>>({
    ZANDREL_FIELD(
        PairingRequest, mode,
        Rule{.kind = Kind::text, .choices = kPairingModes, .choice_type = "literal_error"}),
    ZANDREL_FIELD(PairingRequest, endpoint, kOptionalText),
    ZANDREL_FIELD(PairingRequest, pairing_code, kOptionalText),
});

// change_reason is required with 3 to 500 characters. Every flag and limit may be left out and
// then keeps the record's default.
constexpr auto kCompliancePolicyUpdateFields = std::to_array<Field<CompliancePolicyUpdate>>({
    ZANDREL_FIELD(CompliancePolicyUpdate, enabled, kBool),
    ZANDREL_FIELD(CompliancePolicyUpdate, preserve_raw_response, kBool),
    ZANDREL_FIELD(CompliancePolicyUpdate, require_stable_weight, kBool),
    ZANDREL_FIELD(CompliancePolicyUpdate, block_identity_mismatch, kBool),
    ZANDREL_FIELD(CompliancePolicyUpdate, block_out_of_tolerance, kBool),
    ZANDREL_FIELD(CompliancePolicyUpdate, require_change_reason, kBool),
    ZANDREL_FIELD(CompliancePolicyUpdate, clock_jump_warning_seconds,
                  Rule{.kind = Kind::integer, .ge = 1, .le = 300}),
    ZANDREL_FIELD(CompliancePolicyUpdate, queue_warning_records,
                  Rule{.kind = Kind::integer, .ge = 100, .le = 1000000}),
    ZANDREL_FIELD(CompliancePolicyUpdate, allow_local_diagnostic_reads, kBool),
    ZANDREL_FIELD(CompliancePolicyUpdate, change_reason, kReason),
    ZANDREL_FIELD(CompliancePolicyUpdate, actor_id, kOptionalId),
});

constexpr auto kIdentityApprovalRequestFields = std::to_array<Field<IdentityApprovalRequest>>({
    ZANDREL_FIELD(IdentityApprovalRequest, reason, kReason),
    ZANDREL_FIELD(IdentityApprovalRequest, actor_id, kOptionalId),
});

// state is required; due_at may be any text or null.
constexpr auto kCalibrationUpdateFields = std::to_array<Field<CalibrationUpdate>>({
    ZANDREL_FIELD(CalibrationUpdate, state, required(enum_rule<CalibrationState>())),
    ZANDREL_FIELD(CalibrationUpdate, due_at, kOptionalText),
    ZANDREL_FIELD(CalibrationUpdate, reference,
                  Rule{.kind = Kind::text, .nullable = true, .max_length = 300}),
    ZANDREL_FIELD(CalibrationUpdate, reason, kReason),
    ZANDREL_FIELD(CalibrationUpdate, actor_id, kOptionalId),
});

#undef ZANDREL_FIELD

// Built once on first use and shared; callers copy it before appending a member name.
const Json& body_loc() {
  static const Json loc = Json::array({"body"});
  return loc;
}

// Parses a body against a table; `check_record` (optional) holds the rules between members and
// runs only when every member passed.
template <class R, class Table>
std::expected<R, ValidationErrors> parse_record(const Json* body, const Table& table,
                                                void (*check_record)(const R&,
                                                                     ValidationErrors&) = nullptr,
                                                R record = {}) {
  ValidationErrors errors;
  const Json* object = validation::body_object(body, errors);
  if (object == nullptr) return std::unexpected(std::move(errors));
  // Every member of the table is checked against the object, and the values that pass are written
  // into record.
  validation::check_fields(*object, table, body_loc(), record, errors);
  // Cross-member rules are skipped once any member failed. e.g. {"transport": "tcp", "port": "x"}
  // reports only the port's int_type, not also "Enter a network address and port".
  if (errors.empty() && check_record) check_record(record, errors);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return record;
}

// Null and empty both count as no route; text is not trimmed here, so a single space counts as
// given.
bool blank(const std::optional<std::string>& text) { return !text || text->empty(); }

// A scale connection to be tried must name its route.
template <class R>
void check_scale_connection(const R& request, ValidationErrors& errors) {
  // Both issues attach to ["body"] as value_error. A simulated transport needs no route, and a
  // body with tcp and nothing else gets the tcp entry only.
  if (request.transport == Transport::serial && blank(request.serial_port)) {
    errors.push_back({body_loc(), "Select a serial or USB COM port", "value_error"});
  }
  if (request.transport == Transport::tcp && (blank(request.host) || !request.port)) {
    errors.push_back({body_loc(), "Enter a network address and port", "value_error"});
  }
}

}  // namespace

// e.g. one issue at ["body", "name"] with "Field required" gives {"detail": [{"loc": ["body",
// "name"], "msg": "Field required", "type": "missing"}]}.
Json validation_detail(const ValidationErrors& errors) {
  Json entries = Json::array();
  for (const ValidationIssue& issue : errors) {
    entries.push_back(Json{{"loc", issue.loc}, {"msg", issue.msg}, {"type", issue.type}});
  }
  return Json{{"detail", std::move(entries)}};
}

std::expected<DeviceCreate, ValidationErrors> parse_device_create(const Json* body) {
  ValidationErrors errors;
  const Json* object = validation::body_object(body, errors);
  if (object == nullptr) return std::unexpected(std::move(errors));
  // Starts from DeviceCreate's defaults, so baud_rate is 9600 unless the body names it.
  DeviceCreate request;
  validation::check_fields(*object, kDeviceCreateFields, body_loc(), request.device, errors);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  // Read from the raw body, so "regulated_use": false still counts as given and stops make_device
  // from switching regulated use on for a scale.
  request.regulated_use_given = object->contains("regulated_use");
  return request;
}

std::expected<DeviceUpdate, ValidationErrors> parse_device_update(const Json* body) {
  ValidationErrors errors;
  const Json* object = validation::body_object(body, errors);
  if (object == nullptr) return std::unexpected(std::move(errors));
  DeviceUpdate request;
  // Members are looked up one by one instead of through a Field table, so absent and null stay
  // apart. A named null is stored as JSON null in fields; an absent member never enters it.
  for (const UpdateMember& member : kDeviceUpdateMembers) {
    const std::string name(member.name);
    const auto found = object->find(name);
    if (found == object->end()) continue;
    Json loc = body_loc();
    loc.push_back(name);
    // A failing value adds its issue and leaves the member out, and the loop goes on, so every bad
    // member is reported in one answer.
    if (auto value = validation::check_value(&*found, member.rule, loc, errors)) {
      request.fields[name] = std::move(*value);
    }
  }
  // The extras are checked even when device members failed, so their issues join the same answer.
  validation::check_fields(*object, kDeviceUpdateExtras, body_loc(), request, errors);
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return request;
}

std::expected<DiscoveryRequest, ValidationErrors> parse_discovery_request(const Json* body) {
  return parse_record<DiscoveryRequest>(body, kDiscoveryRequestFields);
}

std::expected<PrinterTestRequest, ValidationErrors> parse_printer_test_request(const Json* body) {
  return parse_record<PrinterTestRequest>(body, kPrinterTestRequestFields);
}

std::expected<ScaleReadRequest, ValidationErrors> parse_scale_read_request(const Json* body) {
  return parse_record<ScaleReadRequest>(body, kScaleReadRequestFields);
}

std::expected<ScalePreviewRequest, ValidationErrors> parse_scale_preview_request(const Json* body) {
  return parse_record<ScalePreviewRequest>(body, kScalePreviewRequestFields,
                                           &check_scale_connection<ScalePreviewRequest>);
}

std::expected<ScaleProbeRequest, ValidationErrors> parse_scale_probe_request(const Json* body) {
  return parse_record<ScaleProbeRequest>(body, kScaleProbeRequestFields,
                                         &check_scale_connection<ScaleProbeRequest>);
}

std::expected<ScaleTeachRequest, ValidationErrors> parse_scale_teach_request(const Json* body) {
  return parse_record<ScaleTeachRequest>(body, kScaleTeachRequestFields);
}

std::expected<PairingRequest, ValidationErrors> parse_pairing_request(const Json* body) {
  return parse_record<PairingRequest>(body, kPairingRequestFields);
}

std::expected<CompliancePolicyUpdate, ValidationErrors> parse_compliance_policy_update(
    const Json* body) {
  return parse_record<CompliancePolicyUpdate>(body, kCompliancePolicyUpdateFields);
}

std::expected<IdentityApprovalRequest, ValidationErrors> parse_identity_approval_request(
    const Json* body) {
  return parse_record<IdentityApprovalRequest>(body, kIdentityApprovalRequestFields);
}

std::expected<CalibrationUpdate, ValidationErrors> parse_calibration_update(const Json* body) {
  return parse_record<CalibrationUpdate>(body, kCalibrationUpdateFields);
}

// Absent text yields the default. Present text is trimmed and read as an optional sign followed by
// decimal digits only. e.g. " 25 " gives 25 and "-3" gives -3, while "", "+", "1.5" and "0x10" are
// refused with one int_parsing issue at ["query", name].
std::expected<long long, ValidationErrors> parse_query_int(std::string_view name,
                                                           std::optional<std::string_view> text,
                                                           long long default_value) {
  if (!text) return default_value;
  const std::string_view digits_and_sign = validation::trim_white_space(*text);
  std::string_view digits = digits_and_sign;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  bool valid = !digits.empty();
  // Accumulated towards the sign so that the most negative value is reachable; saturates.
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      // Any non-digit refuses the whole text; the value built so far is discarded.
      break;
    }
    const int digit = c - '0';
    if (negative) {
      // Each step compares before multiplying, so nothing overflows and too many digits pin the
      // value at the limit. e.g. "99999999999999999999" gives the long long maximum, and
      // "-9223372036854775808" reaches the minimum exactly.
      value = value < (std::numeric_limits<long long>::min() + digit) / 10
                  ? std::numeric_limits<long long>::min()
                  : value * 10 - digit;
    } else {
      value = value > (std::numeric_limits<long long>::max() - digit) / 10
                  ? std::numeric_limits<long long>::max()
                  : value * 10 + digit;
    }
  }
  if (!valid) {
    return std::unexpected(ValidationErrors{
        {Json::array({"query", std::string(name)}),
         "Input should be a valid integer, unable to parse string as an integer", "int_parsing"}});
  }
  return value;
}

// Each record_json uses the same table as its parser, so the JSON carries the same members under
// the same names that a body would use.
Json record_json(const DiscoveryRequest& request) {
  return validation::fields_json(request, kDiscoveryRequestFields);
}
Json record_json(const PrinterTestRequest& request) {
  return validation::fields_json(request, kPrinterTestRequestFields);
}
Json record_json(const ScaleReadRequest& request) {
  return validation::fields_json(request, kScaleReadRequestFields);
}
Json record_json(const ScalePreviewRequest& request) {
  return validation::fields_json(request, kScalePreviewRequestFields);
}
Json record_json(const ScaleProbeRequest& request) {
  return validation::fields_json(request, kScaleProbeRequestFields);
}
Json record_json(const ScaleTeachRequest& request) {
  return validation::fields_json(request, kScaleTeachRequestFields);
}
Json record_json(const PairingRequest& request) {
  return validation::fields_json(request, kPairingRequestFields);
}
Json record_json(const CompliancePolicyUpdate& request) {
  return validation::fields_json(request, kCompliancePolicyUpdateFields);
}
Json record_json(const IdentityApprovalRequest& request) {
  return validation::fields_json(request, kIdentityApprovalRequestFields);
}
Json record_json(const CalibrationUpdate& request) {
  return validation::fields_json(request, kCalibrationUpdateFields);
}

}  // namespace zandrel
