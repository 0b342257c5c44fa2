// Error values that carry a whole message and, when they wrap another error,
// that cause, so callers can look for a cause without parsing text.
// Nothing in kbpush throws across operations: they return Result or Status.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kbpush::base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: cause" with the cause kept attached.
  static Error wrap(std::string context, Error cause) {
    Error e(context + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // Like wrap, but the cause's text stands inside the message rather than at
  // its end (messages such as "git ls-tree failed: exit status 1: output").
  static Error withCause(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // An HTTP status carried by this error or by any error in its cause chain.
  Error& setHttpStatus(int status) {
    httpStatus_ = status;
    return *this;
  }
  std::optional<int> findHttpStatus() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->httpStatus_) {
        return e->httpStatus_;
      }
    }
    return std::nullopt;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> httpStatus_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> failWrap(std::string context, Error cause) {
  return std::unexpected<Error>(Error::wrap(std::move(context), std::move(cause)));
}

}  // namespace kbpush::base
