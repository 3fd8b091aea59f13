// A fake Identity v3 + Networking v2.0 service for tests: a real HTTP server
// on 127.0.0.1, port 0, inside the test process.
//
// Identity, at "/v3/auth/tokens" (IdentityURL() + "/auth/tokens") and at
// "/identity/v3/auth/tokens" (for an Identity URL with a path of its own);
// any other path, "/v3/v3/auth/tokens" included, is a 404:
//   POST  password authentication with a project scope by id. The user name,
//         the password, the user's domain name and the project id must equal
//         the configured ones; when the configured domain is empty the request
//         must carry no "domain" object. 201 with `X-Subject-Token` and
//         {"token":{..., "issued_at", "expires_at", "catalog":[...]}}; 401 on
//         any mismatch, 400 on a body that is not JSON.
//   GET   token validation: `X-Auth-Token` must be a live token (else 401),
//         `X-Subject-Token` a live token (else 404); 200 with the same body
//         form (the catalog included) and `X-Subject-Token` echoed.
// Times in bodies have six fraction digits ("2024-05-01T10:00:00.000000Z").
// A token is live while the clock's wall time is before its expiry.
//
// Catalog: services "compute" (listed first, a trap for a client that ignores
// the type), "network" and "identity". The network service has by default
// one endpoint per interface (admin, internal, public, in that order) and
// region (RegionOne, RegionTwo), each with `region_id` and `region` and the
// URL EndpointURL(interface, region) = URL() + "/net/<interface>/<region>"
// (no trailing slash). The Networking routes answer only below the path of a
// catalog network endpoint, taken with exactly one trailing slash, followed by
// "v2.0/": so the logged path shows which entry a client chose, and a path
// with a doubled or missing slash is a 404.
//
// Networking (every request needs a live `X-Auth-Token`, else 401):
//   GET   <prefix>v2.0/floatingips: filters floating_ip_address, port_id,
//         project_id, tenant_id and id (a repeated filter matches any of its
//         values; an empty value matches only an equal string, so
//         "port_id=" matches no record, an absent port being null);
//         project_id and tenant_id both match a record's project_id, or its
//         tenant_id when project_id is absent or empty (and the other way
//         round), and an empty one matches nothing; repeated `fields=`
//         parameters keep only those keys; `limit` and `marker` page through
//         the records in byte order of id, taking the ids above the marker.
//         The page holds min(limit, page cap) records (limit 0 or absent:
//         the cap; no cap and no limit: all). A full page carries
//         "floatingips_links" with a rel "next" link: the absolute URL of the
//         listener that got the request, the same path and the same raw query
//         with `marker` set to the page's last id (replaced in place, else
//         appended). A request with a marker also gets a rel "previous" link,
//         listed before "next", whose query has `page_reverse`, which this
//         fake refuses: a client must pick links by rel. Any other query
//         parameter, or a limit that is not a whole number, is a 400.
//   GET   <prefix>v2.0/floatingips/{id}: the first record with that id (the
//         segment is percent-decoded), `fields` allowed; 404 when unknown.
//   PUT   <prefix>v2.0/floatingips/{id}: {"floatingip":{"port_id":"X"}} or
//         {"floatingip":{"port_id":null}} with a JSON Content-Type (else 415);
//         sets the port of every record with that id and answers 200 with the
//         record; 400 on another body, 404 when the id is unknown.
// Errors have Neutron's {"NeutronError":{"type","message","detail"}} or
// Keystone's {"error":{"code","title","message"}} form. Unknown paths are 404.
//
// Every request, whatever its outcome, is logged first; then the first
// scripted fault that matches it is applied, before any token check. Faults
// that change "the normal reply" change whatever the fake would have answered
// (a 401 or 404 included); the next-link faults change list replies only.
//
// Connections: HTTP/1.1 with keep-alive (5 s idle), up to 64 connections
// served at once on 127.0.0.1 (8 on the other host); more wait in the
// listen backlog.
//
// Thread safety: every member may be called from any thread at any time,
// also while requests are being served; one mutex guards all state.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/clock.h"

namespace openstack::fakecloud {

using platform::Duration;
using platform::WallTime;

// What the fake expects of a password authentication, and how long tokens live.
struct Options {
  // Tokens expire on this clock's wall time; the real clock when null. It must
  // outlive the fake.
  platform::Clock* clock = nullptr;
  std::string username = "fake-user";
  std::string password = "fake-password";
  // Empty: the authentication must carry no domain at all.
  std::string user_domain_name = "Default";
  std::string project_id = "fake-project";
  Duration token_lifetime = std::chrono::hours(1);
  // The page cap of the list (0: none); see also SetPageCap.
  int page_cap = 0;
};

// One endpoint of the catalog's network service. Absent regions leave their
// key out of the catalog.
struct CatalogEndpoint {
  std::string interface;
  std::optional<std::string> region_id;
  std::optional<std::string> region;
  std::string url;
};

// One floating IP as the fake stores it. Replies carry these keys exactly as
// seeded (an absent project_id or tenant_id leaves its key out; an absent
// port_id is null), plus status, floating_network_id, fixed_ip_address,
// router_id and description, so that a `fields` selection is visible.
struct FloatingIPRecord {
  std::string id;
  std::string floating_ip_address;
  std::optional<std::string> port_id;
  std::optional<std::string> project_id;
  std::optional<std::string> tenant_id;
  bool operator==(const FloatingIPRecord&) const = default;
};

// One request as it reached the fake.
struct LoggedRequest {
  std::string host;    // "127.0.0.1:<port>", or OtherHostURL()'s host and port
  std::string method;  // "GET", "POST", ...
  std::string path;    // raw, as sent, endpoint prefix included
  std::string query;   // raw, without the '?'; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // every header sent, by name
  std::string body;

  // The first value of the header (name case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

enum class FaultKind {
  kPass,            // answer normally (after the delay): lets N requests through
  kStatus,          // answer `status` with `body` and `content_type`
  kDrop,            // close the connection without a reply
  kTruncate,        // the normal reply's headers, Content-Length of the whole
                    // body, half of the body, then close
  kBadJSON,         // the normal status and headers with half of the body
                    // (not JSON), Content-Length matching
  kOtherHostNextLink,  // list: the next link (present even on a short page)
                       // points at OtherHostURL() with the same path and query
                       // and the page's last id as marker
  kSelfNextLink,    // list: the next link is this request's own URL (the same
                    // page again)
};

// A scripted fault. It matches a request by method ("" matches any) and by
// the end of the raw path ("" matches any), is used `times` times (below 0:
// for ever) and then drops out. The faults form one script: a request is
// claimed by the first matching fault that has uses left, so a kPass fault
// placed before another lets that many requests through first.
// Written with designated initializers:
//   fake.AddFault({.method = "GET", .path_suffix = "/floatingips",
//                  .kind = FaultKind::kStatus, .status = 503, .times = 2});
struct Fault {
  std::string method{};
  std::string path_suffix{};
  FaultKind kind = FaultKind::kStatus;
  int status = 500;
  std::string body{};
  std::string content_type = "application/json";
  int times = 1;
  // Waited (real time) before anything else; ended early, with a dropped
  // connection, when the fake shuts down.
  Duration delay{0};
  // Extra header fields of a kStatus reply (a Location, for instance).
  std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeCloud {
 public:
  // Starts listening on 127.0.0.1 port 0, and on 127.0.0.2 port 0 as
  // "another host"; serves on threads of its own until destroyed.
  explicit FakeCloud(Options options = {});
  // Stops both listeners (requests held by a delay end at once), joins them.
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // URL() + "/v3".
  std::string IdentityURL() const;
  // "http://127.0.0.2:<port>": another host, served by the same fake, whose
  // requests are logged with its own host. Nothing a correct client does
  // should ever reach it.
  std::string OtherHostURL() const;

  // --- Catalog ---
  // URL() + "/net/<interface>/<region>" (no trailing slash).
  std::string EndpointURL(std::string_view interface, std::string_view region) const;
  // "/net/<interface>/<region>/": the path prefix of that default endpoint.
  static std::string PathPrefix(std::string_view interface, std::string_view region);
  std::vector<CatalogEndpoint> NetworkEndpoints() const;
  // Replaces the network endpoints of the catalog (and the prefixes that the
  // Networking routes answer under). Tokens issued before see the new catalog.
  void SetNetworkEndpoints(std::vector<CatalogEndpoint> endpoints);

  // --- Tokens ---
  // A new live token (for token mode), expiring after the token lifetime.
  std::string IssueToken();
  // The same scoped to this project (its validation names it, with the
  // catalog), or, for nullopt, an unscoped token: its validation names no
  // project and carries no catalog, as Identity's does.
  std::string IssueTokenFor(std::optional<std::string> project_id);
  // Adds a token with the given expiry.
  void AddToken(std::string token, WallTime expires_at);
  // Makes the token expire now; unknown tokens are ignored.
  void ExpireToken(std::string_view token);
  // Makes every token known so far expire now.
  void ExpireAllTokens();
  // The next n Networking requests answer 401 whatever their token.
  void RejectNextRequests(int n);
  // The lifetime of tokens issued from now on.
  void SetTokenLifetime(Duration lifetime);
  // Successful password authentications so far.
  int PasswordAuthCount() const;
  // Token validations (GET) answered 200 so far.
  int TokenValidationCount() const;
  // Tokens issued by password authentication, oldest first.
  std::vector<std::string> IssuedTokens() const;

  // --- Floating IPs ---
  // Adds a record; duplicate ids and addresses are allowed. A GET or PUT by
  // id sees the first (a PUT sets them all); a marker equal to a duplicated
  // id skips all its records, so duplicates should not straddle pages.
  void AddFloatingIP(FloatingIPRecord record);
  void SetFloatingIPs(std::vector<FloatingIPRecord> records);
  // The records in byte order of id (stable for equal ids).
  std::vector<FloatingIPRecord> FloatingIPs() const;
  // The list's page cap; 0 means none.
  void SetPageCap(int cap);
  // As Networking does (off until set): a PUT that puts a floating IP on a
  // port which already holds another one changes nothing and answers 409
  // FloatingIPPortAlreadyAssociated when that one is of the same project,
  // 500 HTTPInternalServerError when it is of another project (at once,
  // where Networking takes minutes).
  void SetOneFloatingIPPerPort(bool on);

  // --- Faults ---
  void AddFault(Fault fault);
  void ClearFaults();

  // --- Request log ---
  // Copies of the logged requests, oldest first.
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  // Waits (real time, at most `limit`) until the log holds at least n
  // requests, so that a test can act once a request is in flight. Returns
  // whether it does.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace openstack::fakecloud
