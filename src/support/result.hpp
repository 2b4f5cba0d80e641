// Result<T>: a value or an error. Errors cross module boundaries as values. An error's text is what the
// user or the page finally sees, so callers add context with `context(...)` rather than wrapping types;
// its kind is what a caller that must tell failures apart decides on, never the text.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tulvik {

// The failures that callers treat apart. Other is every error that no caller needs to tell apart.
enum class ErrorKind {
  Other,
  NotFound,  // what the operation needs is not there (no stored session)
  Io,        // a store or file failure
  Http,      // a request that got no response or a refused one
  Decode,    // a body that is not the expected record
  Unsupported,  // the system or the file system cannot do what was asked
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }
inline Error fail(ErrorKind kind, std::string text) { return Error{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).text; }
  ErrorKind error_kind() const { assert(!ok()); return std::get<1>(v_).kind; }
  Error take_error() { assert(!ok()); return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return error_.text; }
  ErrorKind error_kind() const { assert(failed_); return error_.kind; }
  Error take_error() { assert(failed_); return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

// "prefix: cause" — the one way a lower-level error text is wrapped.
inline Error context(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text += ": ";
  text += cause;
  return fail(std::move(text));
}

}  // namespace tulvik
