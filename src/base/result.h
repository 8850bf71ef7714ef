// Result: a value or an error, the way errors cross module boundaries.
//
// An error is a text for people and a kind for code: the kind tells a caller what it
// may do about it (try another name, copy instead of rename, answer 404 or 507).
// Lower layers return Result<T>; only api/ turns an error into a status code and
// a reply. No exception crosses a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quarn {

// The kinds the callers act on; the platform layer fills them from errno or
// GetLastError (systemError, platform/errors.h); tooLarge is an input over one of
// the agent's named limits; busy is a queue with no room left; everything else is
// `other`.
enum class ErrorKind { other, notFound, denied, exists, crossDevice, noSpace, tooLarge, busy };

struct Error {
  std::string Text;
  ErrorKind Kind = ErrorKind::other;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).Text; }
  ErrorKind kind() const { return std::get<1>(v_).Kind; }
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.Text; }
  ErrorKind kind() const { return err_.Kind; }
  const Error& failure() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

inline Error fail(std::string text, ErrorKind kind = ErrorKind::other) {
  return Error{std::move(text), kind};
}

}  // namespace quarn
