/*
 * Builds error chains and searches them: each wrapper owns a copy of its cause, and the lookups
 * walk from the outermost error inwards.
 */
#include "internal/platform/errors.h"

namespace platform {

Error Error::WithCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  // Copying the cause lets callers change or drop theirs, and makes `e = Wrap("x", e)` work
  // without a cycle.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::OfKind(std::string text, const ErrorKind& kind) {
  Error e(std::move(text));
  e.kind_ = &kind;
  return e;
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error::WithCause(std::move(text), cause);
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Compares addresses, so equal texts do not match.
    if (e->kind() == &kind) return true;
  }
  return false;
}

int HTTPStatusOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->http_status() != 0) return e->http_status();
  }
  return 0;
}

}  // namespace platform
