#pragma once
// Errors are values: an operation that can fail returns one of these.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct Error {
  std::string message;
};

// A value or the error that stopped it from being made.
template <class T>
using Result = std::expected<T, Error>;

// An operation without a value: empty on success.
using MaybeError = std::optional<Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// "op path: reason" for a failed system call, reason from errno's text.
Error systemError(std::string_view op, std::string_view subject, int err);
