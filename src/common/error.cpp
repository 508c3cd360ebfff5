/*
 * Error copies share one immutable Impl, and a null pointer means no error, so each accessor falls
 * back to a default and text() to an empty string. Find walks the cause chain outward from this
 * error.
 */
#include "common/error.h"

#include <cstring>

#include "common/strings.h"

namespace skelvar {

namespace {
// text() returns a reference, so the no-error case needs a string that outlives the call.
const std::string kEmpty;
}

struct Error::Impl {
  std::string text;
  ErrorKind kind;
  int code;
  Error cause;
};

ErrorKind Error::kind() const { return impl_ ? impl_->kind : ErrorKind::kGeneric; }
int Error::code() const { return impl_ ? impl_->code : 0; }
Error Error::cause() const { return impl_ ? impl_->cause : Error(); }

Error Error::New(std::string text, ErrorKind kind, int code) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), kind, code, Error()});
  return e;
}

Error Error::Wrap(std::string text, Error cause, ErrorKind kind, int code) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), kind, code, std::move(cause)});
  return e;
}

Error Error::FromErrno(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return New(LowerFirst(msg), ErrorKind::kSystem, errnum);
}

Error Error::FromErrno(int errnum, std::string_view prefix) {
  Error base = FromErrno(errnum);
  // The wrapper and its cause both carry kind kSystem and the errno, and the cause keeps the bare
  // strerror text.
  return Wrap(std::string(prefix) + ": " + base.text(), base, ErrorKind::kSystem, errnum);
}

const std::string& Error::text() const { return impl_ ? impl_->text : kEmpty; }

bool Error::Is(ErrorKind kind) const { return static_cast<bool>(Find(kind)); }

Error Error::Find(ErrorKind kind) const {
  for (Error e = *this; e; e = e.cause()) {
    if (e.kind() == kind) return e;
  }
  return Error();
}

}  // namespace skelvar
