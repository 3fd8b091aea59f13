// Kinds of transport failures, shared by the HTTP client and by the callers
// that decide whether a failed request is worth another try. Errors of these
// kinds carry their own text (Error::OfKind), such as
// `Get "http://127.0.0.1:5000/v3": connection refused`.
#pragma once

#include "internal/platform/errors.h"

namespace platform {

// The peer closed the connection before any reply byte ("EOF").
inline constexpr ErrorKind ErrEOF{"EOF"};
// The reply was cut off part-way ("unexpected EOF").
inline constexpr ErrorKind ErrUnexpectedEOF{"unexpected EOF"};
// A network failure of the transport: a failed connect, a failed name lookup,
// a connection or request time-out, a reset or broken connection.
inline constexpr ErrorKind ErrNetwork{"network error"};

}  // namespace platform
