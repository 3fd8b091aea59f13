// Error values: a text, an optional kind and an optional cause.
//
// Kinds are fixed values with static storage (`ErrorKind`); callers test for
// them with `Is`, which looks through any number of wrappings. Wrapping puts
// context in front of the cause's text ("open sqlite: " + cause) and keeps the
// cause, so the kind survives. An error made from a plain text has no kind.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform {

// A fixed error value that callers test for by identity. Define each one once
// with static storage duration; two kinds with the same text are different.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(const char* text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr const char* text() const { return text_; }

 private:
  const char* text_;
};

class Error {
 public:
  // A plain error with this text and no kind.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The kind itself, with the kind's text.
  Error(const ErrorKind& kind) : text_(kind.text()), kind_(&kind) {}  // NOLINT: implicit on purpose

  // The full text, causes included.
  const std::string& text() const { return text_; }
  // The kind of this error itself (not of its causes); nullptr when none.
  const ErrorKind* kind() const { return kind_; }
  // The wrapped error; nullptr when none.
  const Error* cause() const { return cause_.get(); }

  // Full text `text` with `cause` kept as the cause (Go's `fmt.Errorf("...%w...")`).
  static Error WithCause(std::string text, const Error& cause);
  // An error of `kind` whose text is `text` rather than the kind's own (an
  // error type with fields, such as "floating ip not found: 10.0.0.1").
  static Error OfKind(std::string text, const ErrorKind& kind);

  // The HTTP status code this error itself carries (an unexpected reply of a
  // remote service); 0 when none. See `HTTPStatusOf` for the whole chain.
  int http_status() const { return http_status_; }
  // This error with an HTTP status code attached.
  Error WithHTTPStatus(int code) && {
    http_status_ = code;
    return std::move(*this);
  }

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  int http_status_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Whether `err` or any error it wraps is of `kind`.
bool Is(const Error& err, const ErrorKind& kind);

// The HTTP status code carried by `err` or the nearest error it wraps that
// carries one; 0 when none does.
int HTTPStatusOf(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A plain error from a format (Go's `errors.New`/`fmt.Errorf` without `%w`).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "<context>: <cause text>", keeping the cause (Go's `fmt.Errorf("context: %w", cause)`).
Error Wrap(std::string_view context, const Error& cause);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

inline Status OK() { return {}; }

}  // namespace platform

// Evaluates a Status or Result expression and returns its error from the
// enclosing function, which must return a Status or Result.
#define PLATFORM_RETURN_IF_ERROR(expr)                                   \
  do {                                                                   \
    auto platform_status_ = (expr);                                      \
    if (!platform_status_) return ::platform::Fail(std::move(platform_status_.error())); \
  } while (0)

#define PLATFORM_CONCAT_INNER_(a, b) a##b
#define PLATFORM_CONCAT_(a, b) PLATFORM_CONCAT_INNER_(a, b)

// PLATFORM_ASSIGN_OR_RETURN(auto v, expr): evaluates a Result, returns its error,
// or moves its value into the declaration.
#define PLATFORM_ASSIGN_OR_RETURN(decl, expr)                                      \
  auto PLATFORM_CONCAT_(platform_result_, __LINE__) = (expr);                      \
  if (!PLATFORM_CONCAT_(platform_result_, __LINE__))                               \
    return ::platform::Fail(std::move(PLATFORM_CONCAT_(platform_result_, __LINE__).error())); \
  decl = std::move(*PLATFORM_CONCAT_(platform_result_, __LINE__))
