#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

namespace qanto {

// What kind of failure an error is; callers branch on the code, people read
// the message.
enum class ErrorCode {
  kFailed,
  kNotFound,
  kInvalid,
  kCanceled,
  kTimeout,
  kExists,
};

// An error value: a code, the full message text and, when it wraps another
// error, that cause. Sentinel errors (made with `Sentinel`) are compared by
// identity through `Is`, wherever they sit in a chain of wrapped errors.
class Error {
 public:
  Error() = default;
  // Two arguments on purpose: a Result<std::string> must not mistake a text
  // for an error.
  Error(std::string message, ErrorCode code) : code_(code), message_(std::move(message)) {}

  static Error New(std::string message, ErrorCode code = ErrorCode::kFailed) { return Error(std::move(message), code); }

  static Error Sentinel(std::string message, ErrorCode code = ErrorCode::kFailed) {
    Error e(std::move(message), code);
    e.identity_ = std::make_shared<int>(0);
    return e;
  }

  // "context: message", keeping the code and this error as the cause.
  Error Wrap(std::string_view context) const {
    Error e(fmt::format("{}: {}", context, message_), code_);
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }

  // A new message made by the caller (for formats that put the cause
  // elsewhere than at the end); keeps the code and this error as the cause.
  Error Rewrap(std::string message) const {
    Error e(std::move(message), code_);
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  bool IsNotFound() const { return code_ == ErrorCode::kNotFound; }

  // True when this error or one of its causes is the given sentinel.
  bool Is(const Error& sentinel) const {
    if (!sentinel.identity_) return false;
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->identity_ == sentinel.identity_) return true;
    }
    return false;
  }

 private:
  ErrorCode code_ = ErrorCode::kFailed;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
};

template <typename... Args>
Error Errorf(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), code);
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), ErrorCode::kFailed);
}

// Raised only when a caller takes the value of a failed result, which is a
// programming error.
class BadResultAccess : public std::runtime_error {
 public:
  explicit BadResultAccess(const Error& e) : std::runtime_error(e.message()) {}
};

[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw BadResultAccess(e);
}

template <typename T = void>
using Result = boost::system::result<T, Error>;

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace qanto

template <>
struct fmt::formatter<qanto::Error> : fmt::formatter<std::string_view> {
  auto format(const qanto::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
