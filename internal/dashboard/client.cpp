// The admin API client: one JSON exchange per call over the platform's HTTP
// client, with tolvane's error replies turned into error values.
#include "internal/dashboard/client.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/dashboard/runfmt.h"
#include "internal/platform/json.h"
#include "internal/platform/url.h"
#include "internal/wire/admin_bodies.h"

namespace dashboard {

using nlohmann::ordered_json;
using platform::Error;
using platform::Fail;
using platform::QueryValues;

namespace {

// Every path built here starts with this. send() joins it to the base URL by plain concatenation,
// so a base URL that ends in a slash would give "//api/v1/admin".
constexpr std::string_view kAdmin = "/api/v1/admin";

// `rest` goes in as it stands, with its leading slash and no escaping. Text from a caller must
// pass through PathEscape first, as segmentPath() does.
std::string adminPath(std::string_view rest) { return std::string(kAdmin) + std::string(rest); }

// `prefix` + "/" + one escaped path segment + `suffix`.
std::string segmentPath(std::string_view prefix, std::string_view segment, std::string_view suffix = "") {
  return adminPath(prefix) + "/" + platform::PathEscape(segment) + std::string(suffix);
}

// `path`, with "?" and the encoded query when there is one.
std::string withQuery(std::string path, const QueryValues& q) {
  // The test is on the encoded text, so an empty query leaves no bare "?" behind. `path` must not
  // carry a query of its own, since a second "?" would be added.
  std::string enc = platform::EncodeQuery(q);
  if (!enc.empty()) path += "?" + enc;
  return path;
}

// An empty value leaves the key out altogether, so tolvane sees no filter rather than a filter on
// the empty string. A set value replaces whatever the key held.
void setIf(QueryValues& q, const std::string& key, std::string_view value) {
  if (!value.empty()) q[key] = {std::string(value)};
}

// Zero and negative values are dropped: an offset of 0 is the first page anyway, and a negative
// one is never sent.
void setIfPositive(QueryValues& q, const std::string& key, int64_t value) {
  if (value > 0) q[key] = {std::to_string(value)};
}

// The body of a request record.
std::string bodyOf(const auto& request) { return platform::DumpJSON(wire::Encode(request)); }

// The message of an error reply: tolvane's `error` text when the body is such
// an object, else the body as it came.
std::string errorMessage(const std::string& body) {
  // A body that does not parse is no failure here, since this already runs on an error path.
  // {"error":"busy"} gives "busy"; {"error":""}, {"error":5}, a JSON array or plain text all give
  // the whole body back.
  auto parsed = platform::ParseJSON(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return body;
}

// The encoded query without its "?", which analyticsListPath() adds when the text is not empty.
std::string listQuery(std::string_view cls, std::string_view subnet, bool csv) {
  QueryValues q;
  setIf(q, "class", cls);
  setIf(q, "subnet", subnet);
  if (csv) q["format"] = {"csv"};
  return platform::EncodeQuery(q);
}

// The JSON list and its CSV export share this path and differ only in format=csv, so both show the
// same rows' filters. `kind` is escaped because it comes from the caller; the run id is decimal
// digits and needs none.
std::string analyticsListPath(int64_t run_id, std::string_view kind, std::string_view cls, std::string_view subnet,
                              bool csv) {
  std::string path =
      adminPath("/analytics/runs/") + std::to_string(run_id) + "/lists/" + platform::PathEscape(kind);
  std::string q = listQuery(cls, subnet, csv);
  if (!q.empty()) path += "?" + q;
  return path;
}

// Both ids are sent whatever their value, zero included. Their order matters: base is the run
// compared from, target the one compared to, and the two parameters have the same type, so a swap
// compiles.
QueryValues compareQuery(int64_t base, int64_t target) {
  return QueryValues{{"base", {std::to_string(base)}}, {"target", {std::to_string(target)}}};
}

// The path of one group's list in a comparison, shared by the JSON and CSV calls so that their
// filters cannot drift apart.
std::string analyticsCompareListPath(int64_t base, int64_t target, std::string_view group, const compareFilter& f,
                                     bool csv) {
  QueryValues q = compareQuery(base, target);
  setIf(q, "indicator", f.Indicator);
  // From and To travel as a pair. When just one is set the other is still sent, as an empty value:
  // From "a" with To empty gives from=a and to=, which differs from leaving `to` out. When both
  // are empty neither key is sent.
  if (!f.From.empty() || !f.To.empty()) {
    q["from"] = {f.From};
    q["to"] = {f.To};
  }
  if (csv) q["format"] = {"csv"};
  return withQuery(segmentPath("/analytics/compare/lists", group), q);
}

// Turns the page request into query values. The limit is always present and clamped, so a request
// with Limit 0 asks for one row; the offset and the text filters appear only when set.
QueryValues ipsQueryValues(const ipsQuery& iq) {
  QueryValues q;
  q["limit"] = {std::to_string(clampLimit(iq.Limit))};
  setIfPositive(q, "offset", iq.Offset);
  if (!iq.States.empty()) {
    std::string states;
    // The states become one comma-separated value, not a repeated key: two states "a" and "b" are
    // sent as the single value "a,b".
    for (size_t i = 0; i < iq.States.size(); ++i) {
      if (i > 0) states += ",";
      states += iq.States[i];
    }
    q["state"] = {states};
  }
  setIf(q, "q", iq.Q);
  setIf(q, "result", iq.Result);
  setIf(q, "order", iq.Order);
  return q;
}

// The breakdown list and CSV paths: the filter keys and `key`, always.
std::string breakdownListPath(const registryQuery& rq, std::string_view key, bool csv) {
  // The filters come from the same helper as the registry page and the breakdown itself, so a list
  // opened from a breakdown is narrowed the same way. `key` is set after them and would replace an
  // entry of that name.
  QueryValues q = registryFilterValues(rq);
  q["key"] = {std::string(key)};
  if (csv) q["format"] = {"csv"};
  return withQuery(adminPath("/registry/breakdown/list"), q);
}

// The decode error of a reply below 300: "decode response from <method>
// <path>: <why>", a plain error.
Error decodeError(std::string_view method, std::string_view path, std::string_view why) {
  // `why` appears both in the text and as the cause. Unlike apiErr(), no kind and no HTTP status
  // are set here: tolvane did answer with success, but the reply could not be read.
  return Error::WithCause(fmt::format("decode response from {} {}: {}", method, path, why), Error(std::string(why)));
}

}  // namespace

// Status 0 stands for "no HTTP reply at all" and selects the second wording. Status 404 with "not
// found" reads "tolvane: 404 not found". The status is also stored on the error, so callers need
// not parse the text.
Error apiErr(int status, std::string_view message) {
  std::string text = status != 0 ? fmt::format("tolvane: {} {}", status, message)
                                 : fmt::format("tolvane недоступен: {}", message);
  return Error::OfKind(std::move(text), ErrAdminAPI).WithHTTPStatus(status);
}

// The kind ErrInput sets this apart from an ErrAdminAPI error that carries a 400 from tolvane
// itself.
Error inputErr(std::string_view message) {
  return Error::OfKind(std::string(message), ErrInput).WithHTTPStatus(400);
}

// Turns a transport error into a short reason for the user. `timeout` is only quoted in the
// no-answer text, so it must be the limit that applied to the failed call; send() passes
// req.timeout for that reason.
std::string noReplyReason(const Error& err, Duration timeout) {
  const std::string& t = err.text();
  auto has = [&](std::string_view word) { return t.find(word) != std::string::npos; };
  if (platform::Is(err, platform::ErrCanceled)) return "запрос прерван";
  // Error kinds are tested first, then the wording, because a timeout may be recognisable by its
  // text alone. The match is case-sensitive; text that fits none of the known phrases ends in the
  // general answer below.
  if (platform::Is(err, platform::ErrDeadlineExceeded) || has("i/o timeout") || has("deadline exceeded")) {
    return "нет ответа за " + fmtDuration(timeout);
  }
  if (has("connection refused")) return "соединение отклонено (tolvane не запущен или слушает другой адрес)";
  if (has("no such host")) return "адрес tolvane не найден";
  return "нет связи";
}

// Zero and negative limits become 1 and larger ones kMaxPageLimit. Zero therefore never means "no
// limit" or "the default".
int64_t clampLimit(int64_t limit) { return std::clamp<int64_t>(limit, 1, kMaxPageLimit); }

// The long limit is never shorter than the normal one: a configured timeout above kLongCallTimeout
// applies to both. A null `http` gets a default client, so send() can use http_ without a check.
Client::Client(std::string base_url, Duration timeout, std::string token,
               std::shared_ptr<const platform::HTTPClient> http)
    : base_url_(std::move(base_url)),
      timeout_(timeout),
      long_timeout_(std::max(timeout, kLongCallTimeout)),
      token_(std::move(token)),
      http_(http ? std::move(http) : std::make_shared<const platform::HTTPClient>()) {}

// The one place where a request leaves this class; the helpers below differ in what they do with
// the reply. `path` must be complete, escaped and with its query. Success means a status below
// 300. A failure is an apiErr(), with status 0 when no reply came and tolvane's own status
// otherwise.
platform::Result<platform::HTTPReply> Client::send(const Ctx& ctx, Limit limit, std::string_view method,
                                                   const std::string& path, const std::optional<std::string>& body,
                                                   int64_t max_reply_bytes) const {
  platform::HTTPRequest req;
  req.method = std::string(method);
  req.url = base_url_ + path;
  // The test is for presence, not content: a call without a body sends no Content-Type either.
  if (body) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  // Without a token the header is left out, rather than sent as an empty "Bearer ".
  if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
  // kLong is for calls that work through many addresses in one exchange; the rest use the
  // configured timeout.
  req.timeout = limit == Limit::kLong ? long_timeout_ : timeout_;
  req.max_reply_bytes = max_reply_bytes;
  auto reply = http_->Do(ctx, req);
  if (!reply) {
    // A browser that went away says nothing about tolvane.
    if (!platform::Is(reply.error(), platform::ErrCanceled) && !unreachable_->exchange(true) && log_) {
      // exchange(true) returns the previous state, so a run of failures logs one warning, even
      // when several calls fail at once. The cancel test comes first and leaves the flag alone.
      // The URL is logged without its user info, which may hold a password.
      log_->Warn("tolvane unreachable; check that it runs and that tolvane.base_url names it",
                 {platform::Attr("url", platform::URLWithoutUserinfo(req.url)), platform::ErrAttr(reply.error())});
    }
    // The caller gets the short reason, not the transport's own text; that text goes to the
    // warning above.
    return Fail(apiErr(0, noReplyReason(reply.error(), req.timeout)));
  }
  // Any reply clears the flag, a 500 included, since it proves that tolvane is reachable. This
  // must stay ahead of the status test, or an error reply would leave the outage marked as
  // ongoing.
  if (unreachable_->exchange(false) && log_) log_->Info("tolvane answers again", {});
  // Redirect statuses that reach this point count as errors too: their bodies are not the records
  // the callers decode.
  if (reply->status >= 300) return Fail(apiErr(reply->status, errorMessage(reply->body)));
  return reply;
}

// The usual exchange: send, parse, decode into T. A failure in send() is passed on unchanged,
// while an unreadable reply becomes a decodeError() naming the method and path. The template is
// defined in this source file, so it can be instantiated for a new T only from here.
template <typename T>
platform::Result<T> Client::call(const Ctx& ctx, Limit limit, std::string_view method, const std::string& path,
                                 const std::optional<std::string>& body) const {
  PLATFORM_ASSIGN_OR_RETURN(auto reply, send(ctx, limit, method, path, body));
  T out{};
  // An empty body counts as success and yields a value-initialised T, so a caller cannot tell it
  // from a reply full of defaults. CheckStatus() avoids this function for that reason.
  if (reply.body.empty()) return out;
  auto parsed = platform::ParseJSON(reply.body);
  if (!parsed) return Fail(decodeError(method, path, parsed.error().text()));
  // Decode fills `out` in place; on failure the value is dropped, so a half-filled record never
  // reaches the caller.
  if (auto st = wire::Decode(*parsed, out); !st) return Fail(decodeError(method, path, st.error().text()));
  return out;
}

// For calls where the status alone matters. The body is not parsed, so a success reply with any
// content is accepted. These calls always run under the normal limit.
platform::Status Client::callNoReply(const Ctx& ctx, std::string_view method, const std::string& path,
                                     const std::optional<std::string>& body) const {
  PLATFORM_RETURN_IF_ERROR(send(ctx, Limit::kNormal, method, path, body));
  return platform::OK();
}

// Hands the body on unparsed, so malformed JSON is not noticed here. kRelayedReplyBytes replaces
// the default reply cap, as these reports and lists are passed along whole.
platform::Result<std::string> Client::getRaw(const Ctx& ctx, const std::string& path) const {
  PLATFORM_ASSIGN_OR_RETURN(auto reply, send(ctx, Limit::kNormal, "GET", path, std::nullopt, kRelayedReplyBytes));
  return std::move(reply.body);
}

// Like getRaw(), but keeps Content-Disposition as well, so the download can keep the file name
// tolvane proposed.
platform::Result<csvReply> Client::getCSV(const Ctx& ctx, const std::string& path) const {
  PLATFORM_ASSIGN_OR_RETURN(auto reply, send(ctx, Limit::kNormal, "GET", path, std::nullopt, kRelayedReplyBytes));
  return csvReply{std::move(reply.body), reply.headers.Get("Content-Disposition")};
}

// ---- Queue and scans ---------------------------------------------------------

platform::Result<statusResponse> Client::Status(const Ctx& ctx) const {
  return call<statusResponse>(ctx, Limit::kNormal, "GET", adminPath("/status"));
}

// A stricter Status(): it also has to establish that the answer is a tolvane status. It uses
// send() directly because call() would accept an empty body.
platform::Status Client::CheckStatus(const Ctx& ctx) const {
  const std::string path = adminPath("/status");
  PLATFORM_ASSIGN_OR_RETURN(auto reply, send(ctx, Limit::kNormal, "GET", path, std::nullopt));
  if (reply.body.empty()) return Fail(decodeError("GET", path, "empty body"));
  auto parsed = platform::ParseJSON(reply.body);
  if (!parsed) return Fail(decodeError("GET", path, parsed.error().text()));
  // Checked before decoding so that JSON from some other service, such as {"ok":true}, is refused
  // with a clear reason. Only the key's presence is tested; its type is left to Decode.
  if (!parsed->is_object() || !parsed->contains("total_ips")) return Fail(decodeError("GET", path, "no total_ips"));
  // Decoded only to prove that the shape fits; the values are thrown away.
  statusResponse out;
  if (auto st = wire::Decode(*parsed, out); !st) return Fail(decodeError("GET", path, st.error().text()));
  return platform::OK();
}

platform::Result<ipsPage> Client::ListIPsPage(const Ctx& ctx, const ipsQuery& q) const {
  return call<ipsPage>(ctx, Limit::kNormal, "GET", withQuery(adminPath("/ips"), ipsQueryValues(q)));
}

platform::Result<ipDetailResponse> Client::GetIP(const Ctx& ctx, std::string_view ip) const {
  return call<ipDetailResponse>(ctx, Limit::kNormal, "GET", segmentPath("/ips", ip));
}

// The long limit applies because the list can be large. The optional is passed on as given, so a
// missing list and an empty one stay distinct up to the encoder.
platform::Result<submitIPsResponse> Client::SubmitIPs(const Ctx& ctx,
                                                      const std::optional<std::vector<std::string>>& addresses) const {
  return call<submitIPsResponse>(ctx, Limit::kLong, "POST", adminPath("/ips"),
                                 bodyOf(wire::admin::AddressesRequest{addresses}));
}

// The action is a suffix after the escaped address, so the address cannot run into "/cancel".
platform::Status Client::CancelIP(const Ctx& ctx, std::string_view ip) const {
  return callNoReply(ctx, "POST", segmentPath("/ips", ip, "/cancel"));
}

// Same path as GetIP(); only the HTTP method differs.
platform::Status Client::DeleteIP(const Ctx& ctx, std::string_view ip) const {
  return callNoReply(ctx, "DELETE", segmentPath("/ips", ip));
}

// The list travels in a body, hence a POST to a path of its own instead of one DELETE per address.
platform::Result<deleteIPsResponse> Client::DeleteIPs(const Ctx& ctx,
                                                      const std::optional<std::vector<std::string>>& addresses) const {
  return call<deleteIPsResponse>(ctx, Limit::kLong, "POST", adminPath("/ips/delete"),
                                 bodyOf(wire::admin::AddressesRequest{addresses}));
}

// Takes no filter and sends no body: the path alone says what to clear.
platform::Result<clearQueueResponse> Client::ClearQueue(const Ctx& ctx) const {
  return call<clearQueueResponse>(ctx, Limit::kLong, "POST", adminPath("/ips/clear"));
}

// dry_run is sent only when true. A real start has no query at all, so dropping the flag on the
// way here would start a real scan.
platform::Result<scanStatusDTO> Client::StartScan(const Ctx& ctx, bool dry_run) const {
  QueryValues q;
  if (dry_run) q["dry_run"] = {"true"};
  return call<scanStatusDTO>(ctx, Limit::kNormal, "POST", withQuery(adminPath("/ips/scan"), q));
}

// Reads the path that StartScan() posts to, and both return the same record.
platform::Result<scanStatusDTO> Client::ScanStatus(const Ctx& ctx) const {
  return call<scanStatusDTO>(ctx, Limit::kNormal, "GET", adminPath("/ips/scan"));
}

// ---- Registry ----------------------------------------------------------------

platform::Result<registryPage> Client::ListRegistryPage(const Ctx& ctx, const registryQuery& rq) const {
  QueryValues q = registryFilterValues(rq);
  q["limit"] = {std::to_string(clampLimit(rq.Limit))};
  setIfPositive(q, "offset", rq.Offset);
  return call<registryPage>(ctx, Limit::kNormal, "GET", withQuery(adminPath("/registry"), q));
}

// Sends the filters without adding a limit or offset, so the page position in `rq` has no part in
// the breakdown.
platform::Result<registryBreakdown> Client::GetRegistryBreakdown(const Ctx& ctx, const registryQuery& rq) const {
  return call<registryBreakdown>(ctx, Limit::kNormal, "GET",
                                 withQuery(adminPath("/registry/breakdown"), registryFilterValues(rq)));
}

platform::Result<std::string> Client::GetRegistryBreakdownList(const Ctx& ctx, const registryQuery& rq,
                                                               std::string_view key) const {
  return getRaw(ctx, breakdownListPath(rq, key, false));
}

// The same path as the JSON list plus format=csv; the reply keeps its file name header.
platform::Result<csvReply> Client::GetRegistryBreakdownCSV(const Ctx& ctx, const registryQuery& rq,
                                                           std::string_view key) const {
  return getCSV(ctx, breakdownListPath(rq, key, true));
}

platform::Result<registryHistoryResponse> Client::GetRegistryHistory(const Ctx& ctx, std::string_view ip) const {
  return call<registryHistoryResponse>(ctx, Limit::kNormal, "GET", segmentPath("/registry", ip));
}

// ---- Run analytics -----------------------------------------------------------

platform::Result<std::vector<analyticsRun>> Client::ListAnalyticsRuns(const Ctx& ctx) const {
  return call<std::vector<analyticsRun>>(ctx, Limit::kNormal, "GET", adminPath("/analytics/runs"));
}

// The run id is joined on before withQuery() runs, so "?subnet=" lands at the end of the path. An
// empty subnet sends no key.
platform::Result<std::string> Client::GetAnalyticsReport(const Ctx& ctx, int64_t run_id,
                                                         std::string_view subnet) const {
  QueryValues q;
  setIf(q, "subnet", subnet);
  return getRaw(ctx, withQuery(adminPath("/analytics/runs/") + std::to_string(run_id), q));
}

platform::Result<std::string> Client::GetAnalyticsList(const Ctx& ctx, int64_t run_id, std::string_view kind,
                                                       std::string_view cls, std::string_view subnet) const {
  return getRaw(ctx, analyticsListPath(run_id, kind, cls, subnet, false));
}

// Takes the same arguments as GetAnalyticsList(), so an export matches the list on screen when
// both get the same values.
platform::Result<csvReply> Client::GetAnalyticsListCSV(const Ctx& ctx, int64_t run_id, std::string_view kind,
                                                       std::string_view cls, std::string_view subnet) const {
  return getCSV(ctx, analyticsListPath(run_id, kind, cls, subnet, true));
}

platform::Result<std::string> Client::GetAnalyticsCompare(const Ctx& ctx, int64_t base, int64_t target) const {
  return getRaw(ctx, withQuery(adminPath("/analytics/compare"), compareQuery(base, target)));
}

platform::Result<std::string> Client::GetAnalyticsCompareList(const Ctx& ctx, int64_t base, int64_t target,
                                                              std::string_view group, const compareFilter& f) const {
  return getRaw(ctx, analyticsCompareListPath(base, target, group, f, false));
}

platform::Result<csvReply> Client::GetAnalyticsCompareListCSV(const Ctx& ctx, int64_t base, int64_t target,
                                                              std::string_view group, const compareFilter& f) const {
  return getCSV(ctx, analyticsCompareListPath(base, target, group, f, true));
}

// ---- Configuration -----------------------------------------------------------

platform::Result<std::vector<validatorDTO>> Client::ListValidators(const Ctx& ctx) const {
  return call<std::vector<validatorDTO>>(ctx, Limit::kNormal, "GET", adminPath("/config/validators"));
}

// On creation the id goes in the body and the path names the collection. UpdateValidator() puts it
// in the path and sends just the port id.
platform::Status Client::CreateValidator(const Ctx& ctx, std::string_view id, std::string_view os_port_id) const {
  return callNoReply(ctx, "POST", adminPath("/config/validators"),
                     bodyOf(wire::admin::CreateValidatorRequest{std::string(id), std::string(os_port_id)}));
}

platform::Status Client::UpdateValidator(const Ctx& ctx, std::string_view id, std::string_view os_port_id) const {
  return callNoReply(ctx, "PUT", segmentPath("/config/validators", id),
                     bodyOf(wire::admin::UpdateValidatorRequest{std::string(os_port_id)}));
}

platform::Status Client::DeleteValidator(const Ctx& ctx, std::string_view id) const {
  return callNoReply(ctx, "DELETE", segmentPath("/config/validators", id));
}

platform::Result<std::vector<siteDTO>> Client::ListSites(const Ctx& ctx) const {
  return call<std::vector<siteDTO>>(ctx, Limit::kNormal, "GET", adminPath("/config/sites"));
}

// The index goes into the path as a plain number, with no range check here; an index tolvane
// refuses comes back as an apiErr().
platform::Status Client::PutSite(const Ctx& ctx, int64_t index, std::string_view site_id) const {
  return callNoReply(ctx, "PUT", adminPath("/config/sites/") + std::to_string(index),
                     bodyOf(wire::admin::PutSiteRequest{std::string(site_id)}));
}

platform::Status Client::DeleteSite(const Ctx& ctx, int64_t index) const {
  return callNoReply(ctx, "DELETE", adminPath("/config/sites/") + std::to_string(index));
}

platform::Result<std::vector<targetGroupDTO>> Client::ListTargetGroups(const Ctx& ctx) const {
  return call<std::vector<targetGroupDTO>>(ctx, Limit::kNormal, "GET", adminPath("/config/targets"));
}

// The name picks the group through the path, and the body holds only the targets. A missing list
// is passed on as missing, not turned into an empty one.
platform::Status Client::PutTargetGroup(const Ctx& ctx, std::string_view name,
                                        const std::optional<std::vector<std::string>>& targets) const {
  return callNoReply(ctx, "PUT", segmentPath("/config/targets", name),
                     bodyOf(wire::admin::PutTargetGroupRequest{targets}));
}

platform::Status Client::DeleteTargetGroup(const Ctx& ctx, std::string_view name) const {
  return callNoReply(ctx, "DELETE", segmentPath("/config/targets", name));
}

platform::Result<std::vector<checkTypeDTO>> Client::ListCheckTypes(const Ctx& ctx) const {
  return call<std::vector<checkTypeDTO>>(ctx, Limit::kNormal, "GET", adminPath("/config/check-types"));
}

// Both fields are passed on each call, so a caller that only flips `enabled` has to supply
// `targets` as well.
platform::Status Client::PutCheckType(const Ctx& ctx, std::string_view name, bool enabled,
                                      const std::optional<std::vector<std::string>>& targets) const {
  return callNoReply(ctx, "PUT", segmentPath("/config/check-types", name),
                     bodyOf(wire::admin::PutCheckTypeRequest{enabled, targets}));
}

platform::Status Client::DeleteCheckType(const Ctx& ctx, std::string_view name) const {
  return callNoReply(ctx, "DELETE", segmentPath("/config/check-types", name));
}

platform::Result<orchestratorSettingsDTO> Client::GetOrchestratorSettings(const Ctx& ctx) const {
  return call<orchestratorSettingsDTO>(ctx, Limit::kNormal, "GET", adminPath("/config/orchestrator"));
}

// The three numbers fill the request by position and share one type, so their order must match the
// record's fields; the compiler would not catch a swap. The settings in the reply are returned.
platform::Result<orchestratorSettingsDTO> Client::PutOrchestratorSettings(const Ctx& ctx, int64_t fip_settle_seconds,
                                                                          int64_t history_retention_cycles,
                                                                          int64_t self_check_max_attempts) const {
  return call<orchestratorSettingsDTO>(ctx, Limit::kNormal, "PUT", adminPath("/config/orchestrator"),
                                       bodyOf(wire::admin::PutOrchestratorSettingsRequest{
                                           fip_settle_seconds, history_retention_cycles, self_check_max_attempts}));
}

platform::Result<inboundChecksDTO> Client::GetInboundChecks(const Ctx& ctx) const {
  return call<inboundChecksDTO>(ctx, Limit::kNormal, "GET", adminPath("/config/inbound-checks"));
}

// `tls_checks` has three states, which is why it is a pointer to an optional: a null pointer
// leaves the field unset, an empty optional sends an explicit null, and a list, even an empty one,
// is sent as a value.
platform::Result<inboundChecksDTO> Client::PutInboundChecks(
    const Ctx& ctx, const std::optional<std::vector<int64_t>>& ports, bool icmp,
    const std::optional<std::vector<inbound::TLSCheck>>* tls_checks) const {
  wire::admin::PutInboundChecksRequest body{ports, icmp, {}};
  // The pointer is tested before the optional in both branches, since has_value() and the double
  // dereference need a real object.
  if (tls_checks != nullptr && !tls_checks->has_value()) {
    body.TLSChecks = wire::Given<ordered_json>::Null();
  } else if (tls_checks != nullptr) {
    body.TLSChecks = wire::Given<ordered_json>::Of(wire::Encode(**tls_checks));
  }
  return call<inboundChecksDTO>(ctx, Limit::kNormal, "PUT", adminPath("/config/inbound-checks"), bodyOf(body));
}

// ---- Automatic cycle and subnets ---------------------------------------------

platform::Result<autoCycleDTO> Client::GetAutoCycle(const Ctx& ctx) const {
  return call<autoCycleDTO>(ctx, Limit::kNormal, "GET", adminPath("/auto-cycle"));
}

// Both numbers are in seconds and filled in by position: interval first, then the longest run.
platform::Result<autoCycleDTO> Client::PutAutoCycle(const Ctx& ctx, int64_t interval_seconds,
                                                    int64_t max_run_seconds) const {
  return call<autoCycleDTO>(ctx, Limit::kNormal, "PUT", adminPath("/auto-cycle"),
                            bodyOf(wire::admin::PutAutoCycleRequest{interval_seconds, max_run_seconds}));
}

platform::Result<autoCycleDTO> Client::StartAutoCycle(const Ctx& ctx) const {
  return call<autoCycleDTO>(ctx, Limit::kNormal, "POST", adminPath("/auto-cycle/start"));
}

platform::Result<autoCycleDTO> Client::StopAutoCycle(const Ctx& ctx) const {
  return call<autoCycleDTO>(ctx, Limit::kNormal, "POST", adminPath("/auto-cycle/stop"));
}

platform::Result<subnetList> Client::GetSubnets(const Ctx& ctx) const {
  return call<subnetList>(ctx, Limit::kNormal, "GET", adminPath("/config/subnets"));
}

// The request and the reply use the same record, so what GetSubnets() returned can be edited and
// sent back.
platform::Result<subnetList> Client::PutSubnets(const Ctx& ctx, const subnetList& list) const {
  return call<subnetList>(ctx, Limit::kNormal, "PUT", adminPath("/config/subnets"), bodyOf(list));
}

// ---- Diagnostics -------------------------------------------------------------

platform::Result<std::vector<diagnosticDTO>> Client::ListDiagnostics(const Ctx& ctx) const {
  return call<std::vector<diagnosticDTO>>(ctx, Limit::kNormal, "GET", adminPath("/diagnostics"));
}

// Waits for the results within this one exchange, hence the long limit. The wrapper record is
// opened here so that callers get the bare list.
platform::Result<std::vector<diagnosticResult>> Client::DiagnosticAttach(
    const Ctx& ctx, const std::vector<diagnosticAttachItem>& items, std::string_view note) const {
  PLATFORM_ASSIGN_OR_RETURN(auto reply,
                            call<wire::admin::DiagnosticResults>(
                                ctx, Limit::kLong, "POST", adminPath("/diagnostics/attach"),
                                bodyOf(wire::admin::DiagnosticAttachRequest{"", items, std::string(note)})));
  return std::move(reply.Results);
}

// The caller picks the id and later passes it to GetDiagnosticOperation() to follow the work.
// Success means only that tolvane accepted the request; the outcome of the items is not in this
// return value.
platform::Status Client::StartDiagnosticOperation(const Ctx& ctx, std::string_view id,
                                                  const std::vector<diagnosticAttachItem>& items,
                                                  std::string_view note) const {
  return callNoReply(ctx, "POST", adminPath("/diagnostics/operations"),
                     bodyOf(wire::admin::DiagnosticAttachRequest{std::string(id), items, std::string(note)}));
}

// Returns a record instead of a Result, so that the operation's id is known even when the call
// fails; callers must look at Err before they trust Items.
diagnosticOperationReply Client::GetDiagnosticOperation(const Ctx& ctx, std::string_view id) const {
  diagnosticOperationReply out;
  // Set before the call so that the early return below carries it too.
  out.Operation.ID = std::string(id);
  auto reply = call<diagnosticOperation>(ctx, Limit::kNormal, "GET", segmentPath("/diagnostics/operations", id));
  if (!reply) {
    out.Err = Fail(std::move(reply.error()));
    return out;
  }
  // tolvane's id wins when there is one. An empty reply body decodes to a record without an id,
  // and then the requested id stays.
  if (!reply->ID.empty()) out.Operation.ID = std::move(reply->ID);
  out.Operation.Items = std::move(reply->Items);
  return out;
}

// `all` takes precedence: when it is true, `addresses` is ignored and its field stays unset.
platform::Result<std::vector<diagnosticResult>> Client::DiagnosticDetach(
    const Ctx& ctx, const std::optional<std::vector<std::string>>& addresses, bool all) const {
  wire::admin::DiagnosticDetachRequest body;
  if (all) {
    body.All = true;
  } else if (addresses) {
    body.Addresses = wire::Given<std::vector<std::string>>::Of(*addresses);
  } else {
    // Neither `all` nor a list was given. An explicit null is sent, which keeps this case apart
    // from both an unset field and an empty list.
    body.Addresses = wire::Given<std::vector<std::string>>::Null();
  }
  PLATFORM_ASSIGN_OR_RETURN(auto reply, call<wire::admin::DiagnosticResults>(
                                            ctx, Limit::kLong, "POST", adminPath("/diagnostics/detach"), bodyOf(body)));
  return std::move(reply.Results);
}

}  // namespace dashboard
