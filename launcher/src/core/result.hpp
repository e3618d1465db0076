// Errors travel as values through the launcher: every operation returns a Result, nothing is
// thrown across operations. An error is its text; wrapping adds context as "prefix: inner".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zdb {

struct Error {
  std::string text;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> failure(std::string text) { return std::unexpected(Error{std::move(text)}); }

// "prefix: inner text", the one way the launcher adds context to an error.
inline Error wrap(std::string_view prefix, const Error& inner) {
  std::string text{prefix};
  text += ": ";
  text += inner.text;
  return Error{std::move(text)};
}

}  // namespace zdb
