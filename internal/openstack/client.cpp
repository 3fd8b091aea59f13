/*
 * Talks to OpenStack's Identity and Networking APIs about the floating IPs of one project.
 * NewClient checks the settings, gets a first token and picks the Networking endpoint from the
 * catalog that came with it. Networking requests go through send, which asks currentToken for the
 * token and, in password mode, renews it and repeats the request once after a 401. The helpers at
 * the top turn replies into FloatingIP values, and statusError turns refusals into errors. The
 * token, its generation and its times are shared between calls under mu_.
 */
#include "internal/openstack/client.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/quote.h"
#include "internal/platform/timetext.h"
#include "internal/platform/url.h"

namespace openstack {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using platform::Errorf;
using platform::Fail;
using platform::HTTPReply;
using platform::HTTPRequest;
using platform::Quote;
using platform::Wrap;
using platform::Wrapf;

// A password-mode token is renewed this long before it expires (or a quarter
// of its lifetime before, when that is shorter), so that a request is never
// sent with a token that runs out on its way.
constexpr Duration kRenewAhead = std::chrono::seconds(60);

// The longest part of a cloud's error message that an error text carries.
constexpr size_t kMaxCloudMessage = 300;

bool isSuccess(int status) { return status >= 200 && status < 300; }

// "k1=v1&k2=v2" in the order given, each side escaped as RFC 3986 asks, so a
// value can never add a parameter of its own.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // A value such as "a&b" is written as "a%26b", so the only bare '&' are the ones added here.
    if (!out.empty()) out += '&';
    out += platform::PercentEncode(k);
    out += '=';
    out += platform::PercentEncode(v);
  }
  return out;
}

// Callers add their own "/" or path afterwards, so "/identity" and "/identity//" have to give the
// same result.
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 0x7F; hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Scheme, host and port of an absolute URL; nullopt for anything else.
struct Origin {
  std::string scheme;
  std::string host;
  // Kept as text. For http and https an absent port is filled in, so that a URL with ":443" and
  // one without it compare equal.
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(std::string_view url) {
  size_t sep = url.find("://");
  // A relative link has no scheme and gives nullopt, which never equals a real origin.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'; with none of them it is the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The host starts after the last '@': in "cloud@other:9696" it is "other", not "cloud".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:9696" gives host "[::1]" and port "9696".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = lower(host);
  o.port = std::string(port);
  // Also covers a colon with nothing after it. For other schemes the port stays empty.
  if (o.port.empty()) {
    if (o.scheme == "http") o.port = "80";
    if (o.scheme == "https") o.port = "443";
  }
  return o;
}

// The text of a JSON member that may be absent or null ("" then); nullopt
// when it holds anything but a string.
std::optional<std::string> optionalText(const json& obj, const char* key) {
  // Absent and null both give an empty string, so a floating IP whose port_id is null ends up with
  // an empty PortID.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A floating IP of a reply as the client hands it out.
Result<FloatingIP> toFloatingIP(const json& j) {
  if (!j.is_object()) return Fail(Error("a floating ip is not a JSON object"));
  FloatingIP f;
  struct Field {
    const char* key;
    std::string* into;
  };
  std::string tenant;
  // The table pairs each key with the field it fills. One value of a wrong type fails the whole
  // record.
  for (Field field : {Field{"id", &f.ID}, Field{"floating_ip_address", &f.Address}, Field{"port_id", &f.PortID},
                      Field{"project_id", &f.ProjectID}, Field{"tenant_id", &tenant}}) {
    std::optional<std::string> v = optionalText(j, field.key);
    if (!v) return Fail(Errorf("field {} of a floating ip is not a string", field.key));
    *field.into = std::move(*v);
  }
  // Networking also knows the project by its older name tenant_id; it is used only when project_id
  // is missing or empty.
  if (f.ProjectID.empty()) f.ProjectID = std::move(tenant);
  return f;
}

Result<json> parseBody(const std::string& body) {
  auto parsed = platform::ParseJSON(body);
  // The parser's message quotes the text it stopped at; leave the body out.
  if (!parsed) return Fail(Errorf("reply body is not JSON ({} bytes)", body.size()));
  if (!parsed->is_object()) return Fail(Error("reply body is not a JSON object"));
  return std::move(*parsed);
}

// The `floatingip` object of a reply about one floating IP.
Result<FloatingIP> readOne(const std::string& body) {
  PLATFORM_ASSIGN_OR_RETURN(json j, parseBody(body));
  auto it = j.find("floatingip");
  if (it == j.end() || !it->is_object()) return Fail(Error("reply has no floatingip object"));
  return toFloatingIP(*it);
}

// One list reply: its records in reply order and its rel "next" link.
struct listedPage {
  std::vector<FloatingIP> records;
  std::optional<std::string> next;
};

Result<listedPage> readList(const std::string& body) {
  PLATFORM_ASSIGN_OR_RETURN(json j, parseBody(body));
  auto it = j.find("floatingips");
  if (it == j.end() || !it->is_array()) return Fail(Error("reply has no floatingips array"));
  listedPage page;
  page.records.reserve(it->size());
  for (const json& item : *it) {
    // One malformed record fails the whole page, so the caller does not get a shorter list that
    // looks complete.
    PLATFORM_ASSIGN_OR_RETURN(FloatingIP f, toFloatingIP(item));
    page.records.push_back(std::move(f));
  }
  // Links are picked by rel: a reply may also carry a "previous" link.
  auto links = j.find("floatingips_links");
  // No links array means that this is the last page; next then stays empty.
  if (links != j.end() && links->is_array()) {
    for (const json& link : *links) {
      if (!link.is_object()) continue;
      auto rel = link.find("rel");
      auto href = link.find("href");
      // Entries of another shape are passed over, and the first "next" link with a non-empty href
      // ends the search.
      if (rel != link.end() && rel->is_string() && *rel == "next" && href != link.end() && href->is_string() &&
          !href->get_ref<const std::string&>().empty()) {
        page.next = href->get<std::string>();
        break;
      }
    }
  }
  return page;
}

// The `type` of a Networking error body ({"NeutronError":{"type":...}}), or "".
std::string neutronErrorType(const std::string& body) {
  // An error body need not be JSON. Whatever cannot be read gives "", and the caller is left with
  // the status alone.
  auto parsed = platform::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return "";
  auto w = parsed->find("NeutronError");
  if (w == parsed->end() || !w->is_object()) return "";
  auto t = w->find("type");
  return t != w->end() && t->is_string() ? t->get<std::string>() : "";
}

// The message of a cloud's error body (Neutron's and Keystone's forms), or "".
std::string cloudMessage(const std::string& body) {
  auto parsed = platform::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return "";
  const json& j = *parsed;
  // The wrapped forms are tried first; a bare top-level "message" is the last resort.
  for (const char* wrapper : {"NeutronError", "error"}) {
    auto w = j.find(wrapper);
    if (w == j.end() || !w->is_object()) continue;
    auto m = w->find("message");
    if (m != w->end() && m->is_string()) return m->get<std::string>();
  }
  auto m = j.find("message");
  if (m != j.end() && m->is_string()) return m->get<std::string>();
  return "";
}

}  // namespace

// Builds the query of one list page. A limit of 0 or less, an empty marker and an empty project
// are left out, and `fields` is repeated for each name in fipListFields. Limit 50 with project p
// starts as "?limit=50&project_id=p&fields=".
std::string ToFloatingIPListQuery(const FloatingIPListOpts& opts) {
  std::vector<std::pair<std::string, std::string>> params;
  if (opts.Limit > 0) params.emplace_back("limit", std::to_string(opts.Limit));
  if (!opts.Marker.empty()) params.emplace_back("marker", opts.Marker);
  if (!opts.ProjectID.empty()) params.emplace_back("project_id", opts.ProjectID);
  std::string query = "?" + encodeQuery(params);
  for (std::string_view field : fipListFields) {
    // A size of 1 means that only the "?" is there, so the first field needs no '&' before it.
    if (query.size() > 1) query += '&';
    query += "fields=";
    query += field;
  }
  return query;
}

// ---- NewClient ----

Result<std::shared_ptr<Client>> NewClient(const ContextPtr& ctx, const ClientConfig& cfg,
                                          std::shared_ptr<platform::Logger> log) {
  if (cfg.AuthURL.empty()) return Fail(Error("openstack: auth URL is required"));
  if (cfg.ProjectID.empty()) return Fail(Error("openstack: project ID is required"));
  // Works on a copy, because the default method is filled in below and the client must be built
  // with it.
  ClientConfig c = cfg;
  if (c.Method.empty()) c.Method = std::string(AuthMethodToken);
  if (c.Method == AuthMethodToken) {
    if (c.Token.empty()) return Fail(Error("openstack: token is required for auth_method=token"));
  } else if (c.Method == AuthMethodPassword) {
    if (c.Username.empty() || c.Password.empty()) {
      return Fail(Error("openstack: username and password are required for auth_method=password"));
    }
    // Identity answers 400 "Expecting to find domain in user" otherwise.
    if (c.UserDomainName.empty()) {
      return Fail(Error(
          "openstack: user domain name is required for auth_method=password with a user given by name: set the "
          "variable named by openstack.user_domain_name_env (OS_USER_DOMAIN_NAME by default), e.g. to Default"));
    }
  } else {
    return Fail(Errorf("openstack: unknown auth method {}", Quote(c.Method)));
  }

  auto client = std::make_shared<Client>(Client::Private{}, c, std::move(log));
  // Called directly and not through currentToken: no token is installed yet, and the endpoint has
  // to be found in this very grant before the client can be used.
  auto grant = client->authenticate(ctx);
  if (!grant) return Fail(Wrap("openstack: authenticate", grant.error()));
  // A token of another project would list that project's floating IPs, or
  // none, as if all were well.
  if (c.Method == AuthMethodToken) {
    // Password mode needs no such test, as its request already asks for a token scoped to the
    // project.
    if (!grant->project_id) {
      return Fail(Errorf("openstack: token is unscoped (it names no project and has no service catalog): give a "
                         "token scoped to project {}",
                         c.ProjectID));
    }
    if (*grant->project_id != c.ProjectID) {
      return Fail(Errorf("openstack: token is scoped to project {}, not {}", *grant->project_id, c.ProjectID));
    }
  }

  const std::string iface = c.Interface.empty() ? "public" : c.Interface;
  if (iface != "public" && iface != "internal" && iface != "admin") {
    return Fail(Wrap("openstack: networking client",
                     Errorf("unknown endpoint interface {} (want public, internal or admin)", Quote(iface))));
  }
  // Points into grant->catalog, so it must not be used after the grant is moved into install
  // below.
  const Client::catalogEndpoint* found = nullptr;
  for (const auto& e : grant->catalog) {
    // The first match in catalog order wins. A configured region may equal either the region_id or
    // the region of an endpoint; without one, the first endpoint of the right type and interface
    // is taken.
    if (e.type != "network" || e.interface != iface || e.url.empty()) continue;
    if (!c.Region.empty() && e.region_id != c.Region && e.region != c.Region) continue;
    found = &e;
    break;
  }
  if (found == nullptr) {
    Error why = c.Region.empty()
                    ? Errorf("no network endpoint with interface {} in the service catalog", Quote(iface))
                    : Errorf("no network endpoint with interface {} in region {} in the service catalog",
                             Quote(iface), Quote(c.Region));
    return Fail(Wrap("openstack: networking client", why));
  }
  // Catalog URLs come with and without a final slash; both forms end up with exactly one, and
  // base_ adds the API version to it.
  client->endpoint_ = withoutTrailingSlashes(found->url) + "/";
  client->base_ = client->endpoint_ + "v2.0/";
  // This value goes into Scope. With no region configured the endpoint stands in, so that scopes
  // of different clouds still differ.
  client->region_ = c.Region.empty() ? client->endpoint_ : c.Region;
  {
    platform::MutexLock lk(client->mu_);
    client->install(std::move(*grant));
  }
  if (client->log_) {
    std::vector<platform::Attr> attrs{{"auth_method", c.Method},
                                      {"endpoint", platform::URLWithoutUserinfo(client->endpoint_)},
                                      {"region", c.Region},
                                      {"project_id", c.ProjectID}};
    // The time at which a token-mode client stops working.
    if (c.Method == AuthMethodToken) {
      // expiresAt_ is guarded by mu_ and was written by install just above.
      platform::MutexLock lk(client->mu_);
      attrs.emplace_back("token_expires_at",
                         client->expiresAt_ ? platform::FormatTimeText(*client->expiresAt_) : std::string("unknown"));
    }
    client->log_->Log(platform::Level::Info, "openstack client ready", attrs);
  }
  return client;
}

// A negative ListPageRetries selects the default, while 0 is kept as given. Without a clock in the
// settings the real one is used.
Client::Client(Private, const ClientConfig& cfg, std::shared_ptr<platform::Logger> log)
    : cfg_(cfg),
      log_(std::move(log)),
      clock_(cfg.Clock != nullptr ? cfg.Clock : &platform::RealClock()),
      retries_(cfg.ListPageRetries < 0 ? DefaultListPageRetries : cfg.ListPageRetries) {
  std::string v3 = withoutTrailingSlashes(cfg_.AuthURL);
  // An AuthURL ending in "/identity", "/identity/" or "/identity/v3/" gives "/identity/v3" in each
  // case.
  if (!v3.ends_with("/v3")) v3 += "/v3";
  identityURL_ = std::move(v3);
}

Client::~Client() = default;

db::FloatingIPScope Client::Scope() const { return db::FloatingIPScope{cfg_.ProjectID, region_}; }

// The number grows by one with each installed token, so two readings that differ mean a renewal in
// between.
uint64_t Client::TokenGeneration() const {
  platform::MutexLock lk(mu_);
  return generation_;
}

// ---- Identity ----

Result<Client::tokenGrant> Client::authenticate(const ContextPtr& ctx) const {
  // Must run without mu_ held: statusError locks it, and the request may last as long as its
  // timeout. Nothing is stored here; the grant is returned, and install puts it into use.
  HTTPRequest req;
  req.url = identityURL_ + "/auth/tokens";
  req.timeout = cfg_.RequestTimeout;
  // Redirects are not followed, since the request carries the password or the token.
  req.redirects = platform::RedirectPolicy::None();
  req.headers.Set("Accept", "application/json");
  const bool password = cfg_.Method == AuthMethodPassword;
  if (password) {
    ojson user;
    user["name"] = cfg_.Username;
    if (!cfg_.UserDomainName.empty()) user["domain"]["name"] = cfg_.UserDomainName;
    user["password"] = cfg_.Password;
    ojson body;
    body["auth"]["identity"]["methods"] = ojson::array({"password"});
    body["auth"]["identity"]["password"]["user"] = std::move(user);
    // The scope ties the new token to the project; Identity sends a service catalog with a scoped
    // token, and NewClient needs that catalog.
    body["auth"]["scope"]["project"]["id"] = cfg_.ProjectID;
    req.method = "POST";
    req.headers.Set("Content-Type", "application/json");
    req.body = platform::DumpJSON(body);
  } else {
    // Token mode: the token validates itself and brings its catalog.
    req.method = "GET";
    req.headers.Set("X-Auth-Token", cfg_.Token);
    req.headers.Set("X-Subject-Token", cfg_.Token);
  }
  PLATFORM_ASSIGN_OR_RETURN(HTTPReply reply, http_.Do(ctx, req));
  if (!isSuccess(reply.status)) return Fail(statusError(req.method, req.url, reply));
  const std::string op = fmt::format("{} {}", platform::MethodOpName(req.method),
                                     Quote(platform::URLWithoutUserinfo(req.url)));

  tokenGrant grant;
  if (password) {
    // Identity returns a new token in this header; the body only describes it (expiry, project,
    // catalog).
    grant.token = reply.headers.Get("X-Subject-Token");
    if (grant.token.empty()) return Fail(Errorf("{}: reply has no X-Subject-Token", op));
  } else {
    grant.token = cfg_.Token;
  }
  auto body = parseBody(reply.body);
  if (!body) return Fail(Wrap(op, body.error()));
  auto token = body->find("token");
  if (token == body->end() || !token->is_object()) return Fail(Errorf("{}: reply has no token object", op));
  // A missing or null expiry is accepted and means that no renewal is planned. One that is present
  // but unreadable is an error.
  if (auto exp = token->find("expires_at"); exp != token->end() && !exp->is_null()) {
    auto at = exp->is_string() ? platform::ParseTimeText(exp->get<std::string>())
                               : Result<WallTime>(Fail(Error("not a string")));
    if (!at) return Fail(Errorf("{}: unreadable expires_at of the token", op));
    grant.expires_at = *at;
  }
  // A token without a project leaves project_id empty and is no error here; NewClient decides
  // whether that matters.
  if (auto project = token->find("project"); project != token->end() && project->is_object()) {
    if (auto id = project->find("id"); id != project->end() && id->is_string()) grant.project_id = id->get<std::string>();
  }
  auto catalog = token->find("catalog");
  if (catalog != token->end() && catalog->is_array()) {
    // Flattens the catalog into one list of endpoints, each carrying its service's type. Malformed
    // services and endpoints are skipped, so that a broken entry for another service does not keep
    // the client from starting.
    for (const json& service : *catalog) {
      if (!service.is_object()) continue;
      std::optional<std::string> type = optionalText(service, "type");
      auto endpoints = service.find("endpoints");
      if (!type || endpoints == service.end() || !endpoints->is_array()) continue;
      for (const json& e : *endpoints) {
        if (!e.is_object()) continue;
        catalogEndpoint ce;
        ce.type = *type;
        auto iface = optionalText(e, "interface");
        auto region_id = optionalText(e, "region_id");
        auto region = optionalText(e, "region");
        auto url = optionalText(e, "url");
        // An absent or null field passes as an empty string; only a value of another type drops
        // the endpoint.
        if (!iface || !region_id || !region || !url) continue;
        ce.interface = std::move(*iface);
        ce.region_id = std::move(*region_id);
        ce.region = std::move(*region);
        ce.url = std::move(*url);
        grant.catalog.push_back(std::move(ce));
      }
    }
  }
  return grant;
}

// Puts a grant into use; the caller must hold mu_. The generation changes with the token, and that
// is how currentToken tells a refusal of this token from a late one about its predecessor.
void Client::install(tokenGrant grant) {
  token_ = std::move(grant.token);
  ++generation_;
  renewAt_.reset();
  expiresAt_ = grant.expires_at;
  // Without renewAt_ no token counts as due. Token mode cannot renew at all, and without an expiry
  // a refusal is the only sign.
  if (cfg_.Method != AuthMethodPassword || !grant.expires_at) return;
  const WallTime now = clock_->Now();
  // A token that looks expired already (a clock far off) is used until the
  // cloud refuses it, rather than renewed before every request.
  if (*grant.expires_at <= now) return;
  // A token good for an hour is renewed 60 seconds before its end, since a quarter would be 15
  // minutes. One good for 120 seconds is renewed 30 seconds before, that is after 90.
  const Duration ahead = std::min<Duration>(kRenewAhead, (*grant.expires_at - now) / 4);
  renewAt_ = *grant.expires_at - ahead;
}

// Gives the token to send with, and logs in again when it is due or when `rejected` names the
// generation still installed. If generation 4 was refused but 5 is already in place, another
// request has renewed it, and 5 is returned without a login. In token mode the fixed token is
// returned in every case.
Result<Client::heldToken> Client::currentToken(const ContextPtr& ctx, std::optional<uint64_t> rejected) {
  platform::MutexLock lk(mu_);
  // One renewal at a time: the others wait for its token.
  PLATFORM_RETURN_IF_ERROR(platform::WaitFor(ctx, cv_, mu_, [&]() REQUIRES(mu_) { return !renewing_; }));
  const bool refused = rejected && *rejected == generation_;
  const bool due = renewAt_ && clock_->Now() >= *renewAt_;
  if (cfg_.Method != AuthMethodPassword || (!refused && !due)) return heldToken{token_, generation_};

  // Set before the lock is released, so that callers arriving during the login wait above. The
  // lock has to go, because authenticate waits for the network and may lock mu_ itself in
  // statusError.
  renewing_ = true;
  lk.Unlock();
  auto grant = authenticate(ctx);
  lk.Lock();
  // Cleared before the result is looked at, so a failed login releases the waiters too. Each of
  // them then tests the token afresh and may try a login itself.
  renewing_ = false;
  cv_.NotifyAll();
  // A failure leaves the old token and its generation installed, so the next caller finds it due
  // or refused again and makes another attempt.
  if (!grant) {
    lk.Unlock();
    if (log_) log_->Warn("openstack token renewal failed", {platform::ErrAttr(grant.error())});
    return Fail(Wrap("authenticate", grant.error()));
  }
  install(std::move(*grant));
  // Copied while the lock is held, so that token and generation belong together even if another
  // renewal follows at once.
  heldToken held{token_, generation_};
  lk.Unlock();
  if (log_) {
    log_->Info("openstack token renewed",
               {{"reason", refused ? "rejected" : "expiring"}, {"generation", held.generation}});
  }
  return held;
}

// ---- Networking ----

Result<HTTPReply> Client::send(const ContextPtr& ctx, const std::string& method, const std::string& url,
                               const std::string& body) {
  // Builds the whole request anew for each attempt, so the repeat after a renewal differs only in
  // its token.
  auto attempt = [&](const std::string& token) {
    HTTPRequest req;
    req.method = method;
    req.url = url;
    req.headers.Set("X-Auth-Token", token);
    req.headers.Set("Accept", "application/json");
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.body = body;
    req.timeout = cfg_.RequestTimeout;
    req.redirects = platform::RedirectPolicy::None();
    return http_.Do(ctx, req);
  };
  PLATFORM_ASSIGN_OR_RETURN(heldToken held, currentToken(ctx, std::nullopt));
  auto reply = attempt(held.token);
  // In token mode a run of 401 replies is logged once: the first sets toldRefused_, and a reply
  // with another status clears it. A transport failure says nothing about the token and leaves the
  // flag alone.
  if (reply && cfg_.Method != AuthMethodPassword) {
    if (reply->status != 401) {
      toldRefused_.store(false, std::memory_order_relaxed);
    } else if (!toldRefused_.exchange(true) && log_) {
      // Every later call fails the same way until tolvane gets a new token.
      log_->Error(tokenRefusedText(), {{"action", "start tolvane with a new token, or use auth_method=password"}});
    }
  }
  // Other statuses, errors included, go back as replies for the caller to judge, and a transport
  // failure is not repeated here.
  if (!reply || reply->status != 401 || cfg_.Method != AuthMethodPassword) return reply;
  // The cloud no longer takes the token: renew it (unless another request
  // already did) and send once more; a second 401 is the caller's.
  PLATFORM_ASSIGN_OR_RETURN(heldToken fresh, currentToken(ctx, held.generation));
  return attempt(fresh.token);
}

// Builds the error for a reply that was no success: method, URL without user info, status and,
// where usable, the cloud's message. It locks mu_, so it must not be called with that lock held.
Error Client::statusError(const std::string& method, const std::string& url, const HTTPReply& reply) const {
  std::string text = fmt::format("{} {}: unexpected status {}", platform::MethodOpName(method),
                                 Quote(platform::URLWithoutUserinfo(url)), reply.status);
  std::string message = cloudMessage(reply.body);
  if (message.size() > kMaxCloudMessage) message.resize(kMaxCloudMessage);
  // Control characters, line breaks among them, become spaces to keep the error on one line.
  for (char& ch : message) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  bool secret = false;
  {
    platform::MutexLock lk(mu_);
    for (const std::string* s : {&cfg_.Password, &cfg_.Token, &token_}) {
      if (!s->empty() && message.find(*s) != std::string::npos) secret = true;
    }
  }
  if (!message.empty() && !secret) text += ": " + message;
  // Token mode cannot recover from a 401, so the text says so and adds the expiry if it is known.
  if (reply.status == 401 && cfg_.Method != AuthMethodPassword) text += ": " + tokenRefusedText();
  // The port already holds a floating IP: a refusal of the port, which the
  // caller must not hold against the floating IP.
  if (reply.status == 409 && neutronErrorType(reply.body) == "FloatingIPPortAlreadyAssociated") {
    return ErrPortHasFloatingIP(text).WithHTTPStatus(reply.status);
  }
  return Error(std::move(text)).WithHTTPStatus(reply.status);
}

// Locks mu_ for the copy of the expiry; statusError therefore calls it only after its own locked
// block has ended.
std::string Client::tokenRefusedText() const {
  std::optional<WallTime> expires;
  {
    platform::MutexLock lk(mu_);
    expires = expiresAt_;
  }
  if (!expires) return "token refused (auth_method=token does not renew)";
  // Only words: a refusal before the expiry is a revoked token, or a clock
  // of ours that is behind.
  return fmt::format("token refused (auth_method=token does not renew; it {} at {})",
                     clock_->Now() >= *expires ? "expired" : "would expire", platform::FormatTimeText(*expires));
}

// The id is escaped, so that a '/' in it stays part of one path segment: "a/b" becomes "a%2Fb".
std::string Client::fipURL(const std::string& fip_id) const { return base_ + "floatingips/" + platform::PercentEncode(fip_id); }

// Reads a single page for paginate, starting after `marker`. It makes no repeats of its own; the
// retry count is handed to paginate in ListFreeFloatingIPs.
Result<fetchedPage> Client::fetchPage(const ContextPtr& ctx, const std::string& marker, int limit) {
  const std::string url =
      base_ + "floatingips" +
      ToFloatingIPListQuery(FloatingIPListOpts{.Limit = limit, .Marker = marker, .ProjectID = cfg_.ProjectID});
  constexpr std::string_view kOp = "openstack: list floating ips";
  auto reply = send(ctx, "GET", url, "");
  if (!reply) return Fail(Wrap(kOp, reply.error()));
  if (!isSuccess(reply->status)) return Fail(Wrap(kOp, statusError("GET", url, *reply)));
  auto page = readList(reply->body);
  if (!page) return Fail(Wrap(kOp, Wrap("openstack: extract floating ips", page.error())));
  // The next link only says that more follows; paging goes on by marker on
  // our own endpoint, wherever the link points.
  return fetchedPage{.Records = std::move(page->records), .HasNext = page->next.has_value()};
}

// Reads a list to its end by following next links and returns the records in reply order. A
// failure on a later page fails the whole call, and the records read until then are dropped.
std::expected<std::vector<FloatingIP>, Client::listFailure> Client::listAll(const ContextPtr& ctx,
                                                                            const std::string& query) {
  // A status other than 0 means that the cloud answered and refused. `extract` marks an error
  // whose text already has its "openstack:" prefix, so that callers do not wrap it again.
  auto fail = [](Error err, int status = 0, bool extract = false) {
    return std::unexpected(listFailure{std::move(err), status, extract});
  };
  // Empty when the endpoint is not an absolute URL. A list of one page still works then, but a
  // next link is refused.
  const std::optional<Origin> own = originOf(endpoint_);
  std::vector<FloatingIP> out;
  std::set<std::string> requested;
  std::string url = base_ + "floatingips" + query;
  for (;;) {
    requested.insert(url);
    auto reply = send(ctx, "GET", url, "");
    if (!reply) return fail(reply.error());
    if (!isSuccess(reply->status)) return fail(statusError("GET", url, *reply), reply->status);
    auto page = readList(reply->body);
    if (!page) return fail(Wrap("openstack: extract floating ips", page.error()), 0, true);
    const bool empty = page->records.empty();
    for (auto& f : page->records) out.push_back(std::move(f));
    // An empty page ends the list even if it carries a next link, which keeps a cloud that links
    // on for ever from holding the loop.
    if (!page->next || empty) return out;

    std::string next = *page->next;
    // A link such as "/v2.0/floatingips?marker=x" is completed with our own origin. One starting
    // with "//" names a host of its own and is left as it is, so the origin test below refuses it.
    if (next.starts_with("/") && !next.starts_with("//") && own) {
      next = fmt::format("{}://{}:{}{}", own->scheme, own->host, own->port, next);
    }
    // The token goes only to the endpoint that the catalog named.
    if (!own || originOf(next) != own) {
      return fail(Errorf("next link {} leaves the endpoint {}", Quote(platform::URLWithoutUserinfo(next)),
                         Quote(platform::URLWithoutUserinfo(endpoint_))));
    }
    // A cloud that links back to a page already read has nothing more.
    if (requested.contains(next)) return out;
    url = std::move(next);
  }
}

// Finds the project's one floating IP with this address. No match and a 404 for the list both give
// ErrNotFound; two different ids for the address are an error, since neither can be preferred.
Result<FloatingIP> Client::GetFloatingIPByAddress(const ContextPtr& ctx, const std::string& address) {
  const std::string query =
      "?" + encodeQuery({{"floating_ip_address", address}, {"project_id", cfg_.ProjectID}});
  auto listed = listAll(ctx, query);
  if (!listed) {
    if (listed.error().status == 404) return Fail(ErrNotFound(address));
    if (listed.error().extract) return Fail(std::move(listed.error().err));
    return Fail(Wrap("openstack: list floating ips", listed.error().err));
  }
  std::optional<FloatingIP> kept;
  for (FloatingIP& f : *listed) {
    // The query already filters by address and project, but the records are tested again, so that
    // a filter the cloud ignored cannot bring in another floating IP. A record without an id could
    // not be used in later calls.
    if (f.Address != address || f.ID.empty() || f.ProjectID != cfg_.ProjectID) continue;
    // The same id may turn up twice, for example when the list shifts between two pages; only a
    // different id is a conflict.
    if (kept && kept->ID != f.ID) {
      return Fail(Errorf("openstack: multiple floating ips match address {} in project {}", address,
                         cfg_.ProjectID));
    }
    if (!kept) kept = std::move(f);
  }
  if (!kept) return Fail(ErrNotFound(address));
  return std::move(*kept);
}

Result<std::vector<FloatingIP>> Client::ListFloatingIPsByPort(const ContextPtr& ctx, const std::string& port_id) {
  std::vector<std::pair<std::string, std::string>> params;
  // With an empty port_id the filter is left out of the query, and the comparison below keeps the
  // floating IPs with an empty PortID, which are those attached to no port.
  if (!port_id.empty()) params.emplace_back("port_id", port_id);
  params.emplace_back("project_id", cfg_.ProjectID);
  auto listed = listAll(ctx, "?" + encodeQuery(params));
  if (!listed) {
    if (listed.error().extract) return Fail(std::move(listed.error().err));
    return Fail(Wrapf(listed.error().err, "openstack: list floating ips of port {}", port_id));
  }
  std::vector<FloatingIP> out;
  for (FloatingIP& f : *listed) {
    // Applied to the whole list, so the result is right whether or not the cloud honoured the
    // filters.
    if (f.PortID == port_id && f.ProjectID == cfg_.ProjectID) out.push_back(std::move(f));
  }
  return out;
}

Result<FloatingIP> Client::GetFloatingIP(const ContextPtr& ctx, const std::string& fip_id) {
  // No floating IP has an empty id, and its path would be the list's.
  if (fip_id.empty()) return Fail(ErrNotFound(fip_id));
  const std::string url = fipURL(fip_id);
  const std::string op = fmt::format("openstack: get floating ip {}", fip_id);
  auto reply = send(ctx, "GET", url, "");
  if (!reply) return Fail(Wrap(op, reply.error()));
  // Tested before the general status check, so that callers can tell a floating IP that is gone
  // from a call that failed.
  if (reply->status == 404) return Fail(ErrNotFound(fip_id));
  if (!isSuccess(reply->status)) return Fail(Wrap(op, statusError("GET", url, *reply)));
  auto fip = readOne(reply->body);
  if (!fip) return Fail(Wrap(op, fip.error()));
  return std::move(*fip);
}

// Attaches the floating IP to the port. Unlike in GetFloatingIP and DisassociateFloatingIP, a 404
// stays a plain status error, because two ids are involved and the status does not tell which one
// is missing.
Status Client::AssociateFloatingIP(const ContextPtr& ctx, const std::string& fip_id, const std::string& port_id) {
  const std::string op = fmt::format("openstack: associate floating ip {} -> port {}", fip_id, port_id);
  if (fip_id.empty()) return Fail(Wrap(op, Error("empty floating ip id")));
  ojson body;
  body["floatingip"]["port_id"] = port_id;
  const std::string url = fipURL(fip_id);
  auto reply = send(ctx, "PUT", url, platform::DumpJSON(body));
  if (!reply) return Fail(Wrap(op, reply.error()));
  if (!isSuccess(reply->status)) return Fail(Wrap(op, statusError("PUT", url, *reply)));
  // The reply is read only to make sure that it describes a floating IP; its fields are not
  // compared with the request.
  if (auto fip = readOne(reply->body); !fip) return Fail(Wrap(op, fip.error()));
  return platform::OK();
}

Status Client::DisassociateFloatingIP(const ContextPtr& ctx, const std::string& fip_id) {
  if (fip_id.empty()) return Fail(ErrNotFound(fip_id));
  const std::string op = fmt::format("openstack: disassociate floating ip {}", fip_id);
  ojson body;
  // The key has to be sent with an explicit null, giving {"floatingip":{"port_id":null}}; that is
  // how Networking is told to detach.
  body["floatingip"]["port_id"] = nullptr;
  const std::string url = fipURL(fip_id);
  auto reply = send(ctx, "PUT", url, platform::DumpJSON(body));
  if (!reply) return Fail(Wrap(op, reply.error()));
  // A missing floating IP is reported as ErrNotFound and not as success, which leaves it to the
  // caller whether that counts as detached.
  if (reply->status == 404) return Fail(ErrNotFound(fip_id));
  if (!isSuccess(reply->status)) return Fail(Wrap(op, statusError("PUT", url, *reply)));
  if (auto fip = readOne(reply->body); !fip) return Fail(Wrap(op, fip.error()));
  return platform::OK();
}

PagesResult Client::ListFreeFloatingIPs(const ContextPtr& ctx, int page_size, const PageCallback& fn) {
  // The first positive value wins: the argument, then the configured size, then the default. With
  // page_size 0 and a ListPageSize of 200, pages of 200 are asked for.
  const int size = page_size > 0 ? page_size : (cfg_.ListPageSize > 0 ? cfg_.ListPageSize : DefaultListPageSize);
  // paginate walks the list; this class gives it the page size, the retry count and fetchPage as
  // the way to read one page.
  return paginate(
      ctx, size, pageRetry{.Retries = retries_, .Sleep = {}},
      [this](const ContextPtr& c, const std::string& marker, int limit) { return fetchPage(c, marker, limit); },
      fn);
}

}  // namespace openstack
