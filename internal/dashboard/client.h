// The console's client of tolvane's admin API: one method per admin
// operation, every failure an error value whose text the error banner shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/dto.h"
#include "internal/inbound/tls.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_client.h"
#include "internal/platform/log.h"

namespace dashboard {

// The kind of every failed exchange with tolvane: a reply with an error status
// ("tolvane: %d %s", the status attached with WithHTTPStatus) or no reply at
// all ("tolvane недоступен: %s", status 0). Encoding, request-building and
// decoding failures are plain errors without this kind.
inline constexpr platform::ErrorKind ErrAdminAPI{"tolvane"};

// An error of kind ErrAdminAPI for `status` (0: no reply) and `message`.
platform::Error apiErr(int status, std::string_view message);

// The kind of the console's own refusals of what an operator entered (a
// required field, a number, an address): checked before anything is sent to
// tolvane, so they are no reply of tolvane's. They carry status 400 and are
// shown as warnings with their text as it stands.
inline constexpr platform::ErrorKind ErrInput{"invalid input"};

// A refusal of kind ErrInput whose text, for the operator, is `message`.
platform::Error inputErr(std::string_view message);

// The operator's words for a call to tolvane that got no reply (`err` is the
// transport's failure, `timeout` the call's limit): what went wrong without
// the addresses and codes that belong in the log.
std::string noReplyReason(const platform::Error& err, Duration timeout);

// The bulk operations' time limit at least.
inline constexpr Duration kLongCallTimeout = std::chrono::seconds(120);
// tolvane accepts page limits of 1..kMaxPageLimit.
inline constexpr int64_t kMaxPageLimit = 1000;
// Largest reply accepted for bodies that are relayed raw (reports, lists, CSV).
inline constexpr int64_t kRelayedReplyBytes = int64_t{128} << 20;

// A limit of tolvane's range: ≤ 0 gives 1, above kMaxPageLimit gives it.
int64_t clampLimit(int64_t limit);

// A CSV export as tolvane sent it.
struct csvReply {
  std::string Body;
  std::string ContentDisposition;  // empty when the reply had none
};

// What GetDiagnosticOperation returns: the operation (its ID is the one asked
// for unless the reply names one) together with the call's outcome.
struct diagnosticOperationReply {
  diagnosticOperation Operation;
  platform::Status Err;
};

class Client {
 public:
  // `base_url` gets every route path appended as it stands. Normal calls are
  // bounded by `timeout`, bulk calls by max(timeout, kLongCallTimeout). An
  // empty `token` sends no Authorization header. `http` may be shared; when
  // null the client makes its own.
  Client(std::string base_url, Duration timeout, std::string token,
         std::shared_ptr<const platform::HTTPClient> http = nullptr);

  Duration Timeout() const { return timeout_; }
  Duration LongTimeout() const { return long_timeout_; }
  // Replaces the bulk calls' limit (for tests that cannot wait two minutes).
  void SetLongTimeoutForTest(Duration d) { long_timeout_ = d; }
  // Where the client reports that tolvane stopped answering (WARN, with the
  // transport's own text and what to check) and that it answers again (INFO):
  // once each per outage, however many calls fail in it. Set before serving.
  void SetLog(std::shared_ptr<platform::Logger> log) { log_ = std::move(log); }

  using Ctx = platform::ContextPtr;
  template <typename T>
  using Result = platform::Result<T>;

  // Queue and floating IP scans.
  Result<statusResponse> Status(const Ctx& ctx) const;
  // Asks for the status as Status does and holds the reply to be tolvane's:
  // a reply below 300 whose body is empty, or is not a JSON object holding
  // `total_ips`, is the decode error naming the method and the path (a
  // plain error without a status), where Status takes an empty body for an
  // empty record. For the console's one check at start, which must not call
  // whatever answers on the base URL tolvane.
  platform::Status CheckStatus(const Ctx& ctx) const;
  Result<ipsPage> ListIPsPage(const Ctx& ctx, const ipsQuery& q) const;
  Result<ipDetailResponse> GetIP(const Ctx& ctx, std::string_view ip) const;
  Result<submitIPsResponse> SubmitIPs(const Ctx& ctx, const std::optional<std::vector<std::string>>& addresses) const;
  platform::Status CancelIP(const Ctx& ctx, std::string_view ip) const;
  platform::Status DeleteIP(const Ctx& ctx, std::string_view ip) const;
  Result<deleteIPsResponse> DeleteIPs(const Ctx& ctx, const std::optional<std::vector<std::string>>& addresses) const;
  Result<clearQueueResponse> ClearQueue(const Ctx& ctx) const;
  Result<scanStatusDTO> StartScan(const Ctx& ctx, bool dry_run) const;
  Result<scanStatusDTO> ScanStatus(const Ctx& ctx) const;

  // Registry.
  Result<registryPage> ListRegistryPage(const Ctx& ctx, const registryQuery& q) const;
  Result<registryBreakdown> GetRegistryBreakdown(const Ctx& ctx, const registryQuery& q) const;
  Result<std::string> GetRegistryBreakdownList(const Ctx& ctx, const registryQuery& q, std::string_view key) const;
  Result<csvReply> GetRegistryBreakdownCSV(const Ctx& ctx, const registryQuery& q, std::string_view key) const;
  Result<registryHistoryResponse> GetRegistryHistory(const Ctx& ctx, std::string_view ip) const;

  // Run analytics. Reports and lists come back as the raw JSON bytes.
  Result<std::vector<analyticsRun>> ListAnalyticsRuns(const Ctx& ctx) const;
  Result<std::string> GetAnalyticsReport(const Ctx& ctx, int64_t run_id, std::string_view subnet) const;
  Result<std::string> GetAnalyticsList(const Ctx& ctx, int64_t run_id, std::string_view kind, std::string_view cls,
                                       std::string_view subnet) const;
  Result<csvReply> GetAnalyticsListCSV(const Ctx& ctx, int64_t run_id, std::string_view kind, std::string_view cls,
                                       std::string_view subnet) const;
  Result<std::string> GetAnalyticsCompare(const Ctx& ctx, int64_t base, int64_t target) const;
  Result<std::string> GetAnalyticsCompareList(const Ctx& ctx, int64_t base, int64_t target, std::string_view group,
                                              const compareFilter& f) const;
  Result<csvReply> GetAnalyticsCompareListCSV(const Ctx& ctx, int64_t base, int64_t target, std::string_view group,
                                              const compareFilter& f) const;

  // Configuration.
  Result<std::vector<validatorDTO>> ListValidators(const Ctx& ctx) const;
  platform::Status CreateValidator(const Ctx& ctx, std::string_view id, std::string_view os_port_id) const;
  platform::Status UpdateValidator(const Ctx& ctx, std::string_view id, std::string_view os_port_id) const;
  platform::Status DeleteValidator(const Ctx& ctx, std::string_view id) const;
  Result<std::vector<siteDTO>> ListSites(const Ctx& ctx) const;
  platform::Status PutSite(const Ctx& ctx, int64_t index, std::string_view site_id) const;
  platform::Status DeleteSite(const Ctx& ctx, int64_t index) const;
  Result<std::vector<targetGroupDTO>> ListTargetGroups(const Ctx& ctx) const;
  platform::Status PutTargetGroup(const Ctx& ctx, std::string_view name,
                        const std::optional<std::vector<std::string>>& targets) const;
  platform::Status DeleteTargetGroup(const Ctx& ctx, std::string_view name) const;
  Result<std::vector<checkTypeDTO>> ListCheckTypes(const Ctx& ctx) const;
  platform::Status PutCheckType(const Ctx& ctx, std::string_view name, bool enabled,
                      const std::optional<std::vector<std::string>>& targets) const;
  platform::Status DeleteCheckType(const Ctx& ctx, std::string_view name) const;
  Result<orchestratorSettingsDTO> GetOrchestratorSettings(const Ctx& ctx) const;
  Result<orchestratorSettingsDTO> PutOrchestratorSettings(const Ctx& ctx, int64_t fip_settle_seconds,
                                                          int64_t history_retention_cycles,
                                                          int64_t self_check_max_attempts) const;
  Result<inboundChecksDTO> GetInboundChecks(const Ctx& ctx) const;
  // No `ports` sends null. `tls_checks`: null leaves the key out (tolvane
  // keeps its list); a reference to no list sends null (the default rule); a
  // list is sent as it is.
  Result<inboundChecksDTO> PutInboundChecks(const Ctx& ctx, const std::optional<std::vector<int64_t>>& ports, bool icmp,
                                            const std::optional<std::vector<inbound::TLSCheck>>* tls_checks) const;

  // Automatic cycle and subnets.
  Result<autoCycleDTO> GetAutoCycle(const Ctx& ctx) const;
  Result<autoCycleDTO> PutAutoCycle(const Ctx& ctx, int64_t interval_seconds, int64_t max_run_seconds) const;
  Result<autoCycleDTO> StartAutoCycle(const Ctx& ctx) const;
  Result<autoCycleDTO> StopAutoCycle(const Ctx& ctx) const;
  Result<subnetList> GetSubnets(const Ctx& ctx) const;
  Result<subnetList> PutSubnets(const Ctx& ctx, const subnetList& list) const;

  // Diagnostics.
  Result<std::vector<diagnosticDTO>> ListDiagnostics(const Ctx& ctx) const;
  Result<std::vector<diagnosticResult>> DiagnosticAttach(const Ctx& ctx, const std::vector<diagnosticAttachItem>& items,
                                                         std::string_view note) const;
  platform::Status StartDiagnosticOperation(const Ctx& ctx, std::string_view id, const std::vector<diagnosticAttachItem>& items,
                                  std::string_view note) const;
  diagnosticOperationReply GetDiagnosticOperation(const Ctx& ctx, std::string_view id) const;
  Result<std::vector<diagnosticResult>> DiagnosticDetach(const Ctx& ctx,
                                                         const std::optional<std::vector<std::string>>& addresses,
                                                         bool all) const;

 private:
  enum class Limit { kNormal, kLong };
  // Sends one request and gives back a reply whose status is below 300; a
  // transport failure or any other status is an apiErr.
  platform::Result<platform::HTTPReply> send(const Ctx& ctx, Limit limit, std::string_view method,
                                             const std::string& path, const std::optional<std::string>& body,
                                             int64_t max_reply_bytes = platform::kDefaultMaxReplyBytes) const;
  // One JSON exchange whose reply, when not empty, is read into a T.
  template <typename T>
  Result<T> call(const Ctx& ctx, Limit limit, std::string_view method, const std::string& path,
                 const std::optional<std::string>& body = std::nullopt) const;
  // One exchange whose reply body is read and dropped.
  platform::Status callNoReply(const Ctx& ctx, std::string_view method, const std::string& path,
                               const std::optional<std::string>& body = std::nullopt) const;
  // A GET whose reply body is returned as it came.
  Result<std::string> getRaw(const Ctx& ctx, const std::string& path) const;
  Result<csvReply> getCSV(const Ctx& ctx, const std::string& path) const;

  std::string base_url_;
  Duration timeout_;
  Duration long_timeout_;
  std::string token_;
  std::shared_ptr<const platform::HTTPClient> http_;
  std::shared_ptr<platform::Logger> log_;
  // Whether the last call that ended got no reply: shared by the copies of
  // this client, so that an outage is logged once.
  std::shared_ptr<std::atomic<bool>> unreachable_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace dashboard
