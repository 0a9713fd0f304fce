// SPDX-License-Identifier: GPL-3.0-or-later
// Errors are values: a message, an optional wrapped cause and a kind.
// A default-constructed Error means "no error".
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace keyfern {

enum class ErrorKind {
  Generic,
  System,         // an operating-system call failed; Code() holds errno
  InsecurePerms,  // a key file that group or others may access; Path() names it
};

class Error {
 public:
  Error() = default;

  // A plain error with this message.
  static Error New(std::string message);
  // "context: cause", keeping the cause inside so its kind stays recognisable.
  static Error Wrap(const std::string& context, const Error& cause);
  // A full message that already contains the cause's text somewhere ("... %w ..."),
  // keeping the cause inside.
  static Error WithCause(std::string message, const Error& cause);
  // The platform's text for a failed system call: "op path: reason" (errno).
  static Error Sys(const std::string& op, const std::string& path, int err);
  // "insecure file permissions on <path>".
  static Error InsecurePerms(const std::string& path);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  const std::string& Message() const;
  ErrorKind Kind() const { return impl_ ? impl_->kind : ErrorKind::Generic; }
  // errno for System errors, 0 otherwise.
  int Code() const { return impl_ ? impl_->code : 0; }
  // The path of an InsecurePerms or System error.
  const std::string& Path() const;
  // The wrapped cause, or an empty Error.
  Error Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

  // The first error of this kind in the chain (this one included), or an empty Error.
  Error Find(ErrorKind kind) const;
  bool Is(ErrorKind kind) const { return static_cast<bool>(Find(kind)); }
  // The first System error in the chain with this errno.
  bool IsErrno(int err) const;

 private:
  struct Impl {
    std::string message;
    ErrorKind kind = ErrorKind::Generic;
    int code = 0;
    std::string path;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value returned beside an error. Some operations return both (a partial
// result with the error), so the value is always present.
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit success
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit failure
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

}  // namespace keyfern
