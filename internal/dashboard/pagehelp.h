// Small pieces the page handlers share: reading a form strictly (the body's
// fields for POST, PUT and PATCH, then the URL query's), and the head of a
// page record.
#pragma once

#include <string_view>

#include "internal/dashboard/server.h"
#include "internal/platform/errors.h"
#include "internal/platform/form.h"
#include "internal/platform/http_server.h"

namespace dashboard {

// A form that does not read: "invalid form: " and the reader's text. It is no
// refusal of tolvane's, so the banner shows it as an error.
platform::Error invalidForm(const platform::Error& err);

// The form of `r`; fails with invalidForm of the reader's error.
platform::Result<platform::Values> readForm(platform::Request& r);

// The head of a page whose banner is `banner` and whose sidebar entry is `nav`.
PageData pageHead(bannerData banner, std::string_view nav);

}  // namespace dashboard
