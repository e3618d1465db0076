#pragma once
// The one JSON type of the bridge. Member order is kept as inserted, because several answers
// (the device form, the status answer, the policy) have a fixed member order.
#include <nlohmann/json.hpp>

namespace zandrel {
using Json = nlohmann::ordered_json;
}  // namespace zandrel

#include <string>

namespace zandrel {
// Compact JSON text. Invalid UTF-8 coming from devices or callers is replaced rather than thrown on,
// so an answer or a stored row can always be written.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace zandrel
