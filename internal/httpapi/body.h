// Reading JSON request bodies into request records: the body's first JSON
// value, decoded into a record of the wire package (internal/wire/fields.h:
// the record names its fields once, in `bindFields`, and the same list reads
// the request and writes a reply).
#pragma once

#include <nlohmann/json.hpp>

#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"
#include "internal/wire/fields.h"

namespace httpapi {

// Reads the first JSON value of the request body. Fails with "EOF" (kind
// platform::ErrEOF) on a body that is empty or only white space, with
// "unexpected EOF" (platform::ErrUnexpectedEOF) on one that ends inside the
// value, with "json: nesting deeper than 64 levels" on arrays and objects
// nested deeper than that (refused before parsing), with the parser's
// message on other malformed text, and with the body read's own error. Bytes
// after the first value are not looked at.
platform::Result<nlohmann::ordered_json> readJSONValue(platform::Request& r);

// Reads the request body into `target`. A request without a body, or whose
// declared length is 0, succeeds at once and leaves `target` as it was.
// Routes answer a failure with 400 "invalid body: " and its text.
template <typename T>
platform::Status readJSON(platform::Request& r, T& target) {
  if (r.ContentLength() == 0) return platform::OK();
  auto value = readJSONValue(r);
  if (!value) return platform::Fail(std::move(value.error()));
  return wire::Decode(*value, target);
}

}  // namespace httpapi
