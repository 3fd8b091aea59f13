// The settings page: the automatic cycle, the check parameters, the ingress
// checks and the subnets, each change one admin call after which all four
// panels are read again and drawn anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/dto.h"
#include "internal/inbound/tls.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace dashboard {

// Minutes as an operator types them ("1,5", "0.5") in whole seconds, halves
// away from zero. Fails on text that is no number, NaN, an infinity, or more
// than 1,000,000 minutes either way.
platform::Result<int64_t> parseMinutes(std::string_view text);

// What the inbound form asks for the TLS checks: `Send` false leaves the
// stored list as it is; otherwise `List` is sent (no value: the default rule).
struct inboundTLSChoice {
  bool Send = false;
  std::optional<std::vector<inbound::TLSCheck>> List;
};
// Reads "tls_mode" of `all` and, for "custom", the rows "tls_port" and
// "tls_version" of the body fields `post`.
platform::Result<inboundTLSChoice> parseInboundTLSForm(const platform::Values& all, const platform::Values& post);

// The "ports" field: comma-separated whole numbers; none gives no list.
platform::Result<std::optional<std::vector<int64_t>>> parsePortsField(std::string_view text);

// The "subnets" text area: one subnet a line, the label after the first
// blank.
subnetList parseSubnetsField(std::string_view text);

}  // namespace dashboard
