// The FloatingIPClient of a real OpenStack project: Identity v3 for the token
// and the service catalog, then the floating IP calls of Networking v2.0, all
// over platform::HTTPClient.
//
// Every request is scoped to the configured project: list requests filter on
// it, and the lookups by address and by port check every returned record
// against it again. Nothing is cached besides the Identity token.
//
// Secrets: the token and the password travel only in request headers and in
// the authentication body, to the configured Identity URL and to the
// catalog's Networking endpoint (a next link elsewhere is never followed,
// redirects are never followed). No log line and no error text ever holds
// them: errors name the method, the URL and the status only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/fip_cache.h"
#include "internal/openstack/floating_ip_client.h"
#include "internal/openstack/paging.h"
#include "internal/platform/clock.h"
#include "internal/platform/http_client.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace openstack {

using platform::WallTime;

// How the client authenticates: "token" or "password" (exact spelling).
using AuthMethod = std::string;
inline constexpr std::string_view AuthMethodToken = "token";
inline constexpr std::string_view AuthMethodPassword = "password";

// What NewClient needs. Start-up fills it from the `openstack` section of the
// configuration and the environment variables that section names.
struct ClientConfig {
  // URL of the Identity service; "/v3" is appended unless it already ends so
  // (a trailing slash is dropped first).
  std::string AuthURL{};
  // "token" or "password"; empty counts as "token". Anything else, "Password"
  // included, is refused.
  AuthMethod Method{};
  // An existing Identity token (token mode), scoped to ProjectID. It is used
  // as it is: it is never renewed, and a Networking 401 comes back to the
  // caller (logged once, with the token's expiry).
  std::string Token{};
  // Password mode: user name, password and the user's domain name, all
  // required (Identity finds a user given by name only within its domain). The token is scoped to
  // ProjectID and renewed shortly before it expires, and once when a request
  // is answered 401.
  std::string Username{};
  std::string Password{};
  std::string UserDomainName{};
  // The project whose floating IPs are used. Required.
  std::string ProjectID{};
  // Region of the Networking endpoint (matched against the catalog's
  // region_id or region); empty takes the first network endpoint of the
  // interface.
  std::string Region{};
  // Endpoint interface of the catalog: "public", "internal" or "admin";
  // empty means "public". Any other value fails NewClient.
  std::string Interface{};
  // Time limit of every HTTP request of the client, authentication at start
  // included; 0 or less means none.
  Duration RequestTimeout{0};
  // Retries of one failed list page; below 0 means DefaultListPageRetries.
  int ListPageRetries = DefaultListPageRetries;
  // Page size of ListFreeFloatingIPs when its caller gives 0 or less; 0 or
  // less here too means DefaultListPageSize.
  int ListPageSize = 0;
  // The clock that token expiry is judged on; the real clock when null. It
  // must outlive the client. (Waits between list retries run on the caller's
  // context's clock.)
  platform::Clock* Clock = nullptr;
};

// The reply fields that a list page asks for, in this order.
inline constexpr std::array<std::string_view, 4> fipListFields = {"id", "floating_ip_address", "port_id",
                                                                   "project_id"};

// The parameters of one list page besides the field selection.
struct FloatingIPListOpts {
  int Limit = 0;           // left out when 0 or less
  std::string Marker{};      // left out when empty
  std::string ProjectID{};   // left out when empty
};

// The query text of a list page, '?' included: the set parameters in key
// order (limit, marker, project_id), percent-encoded, then the four `fields`
// parameters of fipListFields; "?fields=id&fields=..." when none is set.
std::string ToFloatingIPListQuery(const FloatingIPListOpts& opts);

class Client;

// Checks the configuration, authenticates under ctx (and under
// RequestTimeout), and finds the Networking endpoint. Errors, in the order
// checked: "openstack: auth URL is required", "openstack: project ID is
// required", "openstack: token is required for auth_method=token",
// "openstack: username and password are required for auth_method=password",
// "openstack: user domain name is required for auth_method=password ...",
// `openstack: unknown auth method "<m>"`, "openstack: authenticate: ...",
// in token mode "openstack: token is unscoped ..." and "openstack: token is
// scoped to project X, not Y", "openstack: networking client: ...". `log`
// may be null.
Result<std::shared_ptr<Client>> NewClient(const ContextPtr& ctx, const ClientConfig& cfg,
                                          std::shared_ptr<platform::Logger> log = nullptr);

// Thread-safe: any number of threads may call it at once. The only state that
// changes after NewClient is the Identity token (password mode), renewed by
// one caller at a time while the others wait for it (or for their context).
class Client : public FloatingIPClient {
 private:
  struct Private {};

 public:
  // Use NewClient.
  Client(Private, const ClientConfig& cfg, std::shared_ptr<platform::Logger> log);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The scope of the floating IP id cache: the project id and the configured
  // region, or the Networking endpoint URL (with one trailing slash) when no
  // region is configured, so that caches of different clouds never mix.
  db::FloatingIPScope Scope() const;
  // The catalog's Networking endpoint that the client uses, with one trailing
  // slash; requests go below it + "v2.0/".
  const std::string& Endpoint() const { return endpoint_; }
  // Retries of one failed list page.
  int ListPageRetries() const { return retries_; }
  // How many tokens the client has held: 1 after NewClient, one more after
  // each renewal.
  uint64_t TokenGeneration() const;

  // ---- FloatingIPClient ----

  // PUT floatingips/<id> {"floatingip":{"port_id":"<port>"}}. Every failure,
  // a 404 included, is "openstack: associate floating ip <id> -> port
  // <port>: ...".
  Status AssociateFloatingIP(const ContextPtr& ctx, const std::string& fip_id,
                             const std::string& port_id) override;
  // PUT floatingips/<id> {"floatingip":{"port_id":null}}. A 404 (and an empty
  // id, which no floating IP has) is the not-found error of the id; other
  // failures are "openstack: disassociate floating ip <id>: ...".
  Status DisassociateFloatingIP(const ContextPtr& ctx, const std::string& fip_id) override;
  // GET floatingips/<id>. A 404 (and an empty id) is the not-found error of
  // the id; other failures, an unreadable reply included, are "openstack: get
  // floating ip <id>: ...".
  Result<FloatingIP> GetFloatingIP(const ContextPtr& ctx, const std::string& fip_id) override;
  // GET floatingips?floating_ip_address=<a>&project_id=<p>, every page. The
  // records that carry the address, a non-empty id and the project count; two
  // different ids fail with "openstack: multiple floating ips match address
  // <a> in project <p>"; none (or a 404) is the not-found error of the
  // address. Other failures are "openstack: list floating ips: ...", an
  // unreadable reply "openstack: extract floating ips: ...".
  //
  // Both lookups follow the replies' rel "next" links while those keep the
  // endpoint's scheme, host and port (a link elsewhere fails the call rather
  // than send the token there), and stop at an empty page or at a link that
  // was requested already.
  Result<FloatingIP> GetFloatingIPByAddress(const ContextPtr& ctx, const std::string& address) override;
  // GET floatingips?port_id=<port>&project_id=<p> (port_id left out when
  // empty), every page; the records on that port (unattached ones for an
  // empty port) of the project, in reply order. Failures, a 404 included, are
  // "openstack: list floating ips of port <port>: ...", an unreadable reply
  // "openstack: extract floating ips: ...".
  Result<std::vector<FloatingIP>> ListFloatingIPsByPort(const ContextPtr& ctx,
                                                        const std::string& port_id) override;
  // Marker pages of every floating IP of the project through paginate, with
  // ListPageRetries retries per page and waits on the context's clock. A page
  // request fails with "openstack: list floating ips: ...". Next links only
  // tell that more follows; they are never requested.
  PagesResult ListFreeFloatingIPs(const ContextPtr& ctx, int page_size, const PageCallback& fn) override;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const ContextPtr&, const ClientConfig&,
                                                   std::shared_ptr<platform::Logger>);

  // One endpoint of the service catalog.
  struct catalogEndpoint {
    std::string type;  // of its service
    std::string interface;
    std::string region_id;
    std::string region;
    std::string url;
  };
  // What an authentication gave.
  struct tokenGrant {
    std::string token;
    std::optional<WallTime> expires_at;
    // The id of the token's project; nullopt for an unscoped token.
    std::optional<std::string> project_id;
    std::vector<catalogEndpoint> catalog;
  };
  // The token a request is sent with, and which one it was.
  struct heldToken {
    std::string token;
    uint64_t generation = 0;
  };
  // Why listing every page failed: the error, the status of the Networking
  // reply that failed (0 when none did), and whether the reply was unreadable
  // (the error is then "openstack: extract floating ips: ...").
  struct listFailure {
    Error err;
    int status = 0;
    bool extract = false;
  };

  Result<tokenGrant> authenticate(const ContextPtr& ctx) const;
  void install(tokenGrant grant) REQUIRES(mu_);
  Result<heldToken> currentToken(const ContextPtr& ctx, std::optional<uint64_t> rejected);
  // One Networking request with the token; in password mode a 401 renews the
  // token (once) and sends the request again. Any status is a reply.
  Result<platform::HTTPReply> send(const ContextPtr& ctx, const std::string& method, const std::string& url,
                                   const std::string& body);
  Result<fetchedPage> fetchPage(const ContextPtr& ctx, const std::string& marker, int limit);
  // The records of every page of a list query, following next links on the
  // endpoint's own origin and stopping at a repeated one.
  std::expected<std::vector<FloatingIP>, listFailure> listAll(const ContextPtr& ctx, const std::string& query);
  std::string fipURL(const std::string& fip_id) const;
  // "token refused (auth_method=token does not renew; it expired at <t>)".
  std::string tokenRefusedText() const;
  // The error of a reply with an unexpected status, carrying the status.
  Error statusError(const std::string& method, const std::string& url, const platform::HTTPReply& reply) const;

  // Set by NewClient, then never changed.
  ClientConfig cfg_;                       // Method normalised; holds the secrets
  std::shared_ptr<platform::Logger> log_;  // may be null
  platform::Clock* clock_;
  platform::HTTPClient http_;
  std::string identityURL_;  // ".../v3"
  std::string endpoint_;     // the network endpoint, one trailing slash
  std::string base_;         // endpoint_ + "v2.0/"
  int retries_ = DefaultListPageRetries;
  std::string region_;

  mutable platform::Mutex mu_;
  platform::CondVar cv_;   // a renewal ended
  std::string token_ GUARDED_BY(mu_);
  std::optional<WallTime> renewAt_ GUARDED_BY(mu_);  // none: renewed only on a 401
  std::optional<WallTime> expiresAt_ GUARDED_BY(mu_);  // of the token held
  // Token mode: the refusal of the token was logged, and no reply since
  // has taken it.
  std::atomic<bool> toldRefused_{false};
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool renewing_ GUARDED_BY(mu_) = false;
};

}  // namespace openstack
