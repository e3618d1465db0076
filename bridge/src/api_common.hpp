#pragma once
// Small helpers shared by the endpoint areas.
#include <expected>
#include <utility>

#include "http.hpp"
#include "validation.hpp"

namespace zandrel {

// The parsed record, or a 422 answer listing every broken rule.
template <class Record>
Record valid_or_422(std::expected<Record, ValidationErrors> parsed) {
  if (!parsed) throw http::HttpError{422, validation_detail(parsed.error())["detail"]};
  return std::move(*parsed);
}

}  // namespace zandrel
