// Strict reading of HTML form submissions. A form is the body's fields
// (for POST, PUT and PATCH with an urlencoded body) followed by the URL
// query's; the "post form" is the body's fields alone. Unlike ParseQuery,
// which skips pairs it cannot read, a bad escape or a ';' fails the parse.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace platform {

// Parses an urlencoded text ("a=1&b=x+y"). Empty pairs are skipped; a pair
// without '=' has an empty value. Fails with `invalid semicolon separator in
// query` when a pair holds a ';' and `invalid URL escape "%zz"` on a bad
// escape.
Result<Values> ParseQueryStrict(std::string_view raw);

struct Form {
  Values All;   // body fields, then query fields
  Values Post;  // body fields only
};

// Reads and parses the form of `r`. The body is read only for POST, PUT and
// PATCH whose Content-Type is application/x-www-form-urlencoded (parameters
// and letter case aside). `max_body_bytes` > 0 caps the body for this call:
// a longer one fails with ErrBodyTooLarge, before it is read when its length
// is declared. Errors of reading the body are passed on.
Result<Form> ParseForm(Request& r, size_t max_body_bytes = 0);

}  // namespace platform
