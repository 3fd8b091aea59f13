/*
 * Reads and changes the single ingress settings row (id = 1), whose port and TLS lists are stored
 * as JSON text. A read decodes both columns and fails as a whole if either is malformed; a change
 * validates its arguments first and then issues one UPDATE, so a refused change writes nothing.
 * Neither path creates the row: without it both return ErrNotFound.
 */
#include <set>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/json.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrap;
using platform::Wrapf;

namespace {

// Checks JSON types, not port ranges or repeats, which validateInboundPorts checks before a write.
// A number with a fraction part, such as 443.0, is refused too.
Result<std::vector<int64_t>> decodePorts(std::string_view text) {
  PLATFORM_ASSIGN_OR_RETURN(auto j, platform::ParseJSON(text));
  std::vector<int64_t> ports;
  if (j.is_null()) return ports;
  if (!j.is_array()) return Fail(Error("not a JSON array"));
  for (const auto& p : j) {
    if (!p.is_number_integer()) return Fail(platform::Errorf("{} is not an integer", p.dump()));
    ports.push_back(p.get<int64_t>());
  }
  return ports;
}

}  // namespace

Status validateInboundPorts(const std::vector<int64_t>& ports) {
  std::set<int64_t> seen;
  // The first fault in list order is reported: {22, 65536, 22} names 65536, not the repeated 22.
  for (int64_t p : ports) {
    if (p < 1 || p > 65535) return Fail(Wrapf(Error(ErrValidation), "port {} out of range 1..65535", p));
    if (!seen.insert(p).second) return Fail(Wrapf(Error(ErrValidation), "duplicate port {}", p));
  }
  return OK();
}

Result<InboundChecksSettings> DB::GetInboundChecks(const ContextPtr& ctx) {
  // Stays empty when the query yields no row, since the callback then never runs; that is how a
  // missing row is told from one with empty lists.
  std::optional<InboundChecksSettings> out;
  PLATFORM_RETURN_IF_ERROR(QueryRow(
      ctx, "SELECT ports, icmp, tls_checks, created_at, updated_at FROM inbound_checks_settings WHERE id = 1", {},
      [&](const Row& r) -> Status {
        InboundChecksSettings s;
        auto ports = decodePorts(r.Text(0));
        if (!ports) return Fail(Wrap("decode inbound check ports", ports.error()));
        s.Ports = std::move(*ports);
        s.ICMP = r.Bool(1);
        auto tls = inbound::DecodeTLSChecks(r.Text(2));
        if (!tls) return Fail(Wrap("decode inbound TLS checks", tls.error()));
        s.TLSChecks = std::move(*tls);
        PLATFORM_ASSIGN_OR_RETURN(s.CreatedAt, r.RequiredTime(3));
        PLATFORM_ASSIGN_OR_RETURN(s.UpdatedAt, r.RequiredTime(4));
        out = std::move(s);
        return OK();
      }));
  if (!out) return Fail(Error(ErrNotFound));
  return std::move(*out);
}

Status DB::SetInboundChecks(const ContextPtr& ctx, const std::vector<int64_t>& ports, bool icmp,
                            const TLSChecksArg& tls) {
  PLATFORM_RETURN_IF_ERROR(validateInboundPorts(ports));
  if (tls.given && tls.checks) {
    if (auto s = inbound::ValidateTLSChecks(*tls.checks); !s) {
      // ErrValidation is the wrapped cause, so callers can match it while the text begins with the
      // specific fault.
      return Fail(Wrap(s.error().text(), Error(ErrValidation)));
    }
  }
  const std::string now = timeToDB(Now());
  Result<ExecResult> r;
  // Null is a storable value of its own, so keeping the old list needs a statement that leaves
  // tls_checks out.
  if (tls.given) {
    r = Exec(ctx, "UPDATE inbound_checks_settings SET ports = ?, icmp = ?, tls_checks = ?, updated_at = ? WHERE id = 1",
             {jsonIntArray(ports), icmp, inbound::EncodeTLSChecks(tls.checks), now});
  } else {
    r = Exec(ctx, "UPDATE inbound_checks_settings SET ports = ?, icmp = ?, updated_at = ? WHERE id = 1",
             {jsonIntArray(ports), icmp, now});
  }
  if (!r) return Fail(std::move(r.error()));
  // An UPDATE that matches no row is no SQL error; the row count is the sign.
  if (r->rows_affected == 0) return Fail(Error(ErrNotFound));
  return OK();
}

}  // namespace db
