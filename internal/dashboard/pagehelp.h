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

// The form of `r`; fails with "invalid form: " and the reader's text.
platform::Result<platform::Values> readForm(platform::Request& r);

// The head of a page whose banner is `banner` and whose sidebar entry is `nav`.
PageData pageHead(bannerData banner, std::string_view nav);

}  // namespace dashboard
