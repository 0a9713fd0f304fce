// SPDX-License-Identifier: GPL-3.0-or-later
#include "Error.h"

#include <cctype>
#include <cstring>

namespace keyfern {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(const std::string& context, const Error& cause) {
  if (!cause) return New(context);
  return WithCause(context + ": " + cause.Message(), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Error::Sys(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // The platform's texts are lower case in our messages ("no such file or directory").
  if (!reason.empty() && std::isupper(static_cast<unsigned char>(reason[0])) &&
      !(reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  auto impl = std::make_shared<Impl>();
  impl->message = path.empty() ? op + ": " + reason : op + " " + path + ": " + reason;
  impl->kind = ErrorKind::System;
  impl->code = err;
  impl->path = path;
  return Error(std::move(impl));
}

Error Error::InsecurePerms(const std::string& path) {
  auto impl = std::make_shared<Impl>();
  impl->message = "insecure file permissions on " + path;
  impl->kind = ErrorKind::InsecurePerms;
  impl->path = path;
  return Error(std::move(impl));
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }
const std::string& Error::Path() const { return impl_ ? impl_->path : kEmpty; }

Error Error::Find(ErrorKind kind) const {
  for (Error e = *this; e; e = e.Cause()) {
    if (e.Kind() == kind) return e;
  }
  return Error();
}

bool Error::IsErrno(int err) const {
  for (Error e = *this; e; e = e.Cause()) {
    if (e.Kind() == ErrorKind::System && e.Code() == err) return true;
  }
  return false;
}

}  // namespace keyfern
