// Error values, Go style: a default-constructed Error means "no error". An error carries
// its full text, an optional cause (the error it wraps, so callers can inspect the chain),
// a kind that callers test, and a code (errno, AMQP reply code, ...) whose meaning depends
// on the kind. Errors are cheap to copy: the payload is shared and immutable.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace skelvar {

enum class ErrorKind {
  kGeneric,
  kEOF,               // end of input ("EOF")
  kSystem,            // operating-system error; code() is the errno value
  kServerClosed,      // the HTTP server was closed by a graceful shutdown
  kTimeout,           // a deadline passed
  kCreateCommand,     // the command for a message could not be built
  kAcknowledgment,    // a message could not be settled
  kAmqpClosed,        // the broker closed the connection or channel; code() is the reply code
  kAmqp,              // any other AMQP client error
  kChannelClosed,     // an operation on a channel or connection that is already closed
  kExecutionAborted,  // a stop cut the message's execution short (or came before it); the
                      // message went back to the queue and the cycle must end
};

class Error {
 public:
  Error() = default;

  static Error New(std::string text, ErrorKind kind = ErrorKind::kGeneric, int code = 0);
  // `text` is the whole message (usually the prefix plus cause.text()); `cause` stays
  // reachable through cause(), Is() and Find(), like Go's %w.
  static Error Wrap(std::string text, Error cause, ErrorKind kind = ErrorKind::kGeneric,
                    int code = 0);
  // strerror text of `errnum`, kind kSystem, code errnum.
  static Error FromErrno(int errnum);
  // "<prefix>: <strerror>" with kind kSystem, like Go's *PathError ("open x: no such file...").
  static Error FromErrno(int errnum, std::string_view prefix);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // Empty text when there is no error.
  const std::string& text() const;
  ErrorKind kind() const;
  int code() const;
  // The wrapped error, or a no-error value.
  Error cause() const;

  // True when this error or any error in its cause chain has `kind`.
  bool Is(ErrorKind kind) const;
  // The first error of the chain (this one included) with `kind`, or a no-error value.
  Error Find(ErrorKind kind) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Either a value or an error. Use ok() before value().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // A no-error value when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace skelvar

// "{}" prints the error's text, or "<nil>" for no error (as Go's %v does).
template <>
struct fmt::formatter<skelvar::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const skelvar::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : "<nil>", ctx);
  }
};
