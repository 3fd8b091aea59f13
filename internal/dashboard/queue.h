// The queue page's server-side rules: the table filter, loading one page of
// the table, and the bulk operations that go to tolvane in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/client.h"
#include "internal/dashboard/dto.h"
#include "internal/dashboard/paging.h"
#include "internal/platform/http_server.h"
#include "internal/platform/url.h"

namespace dashboard {

// Addresses per bulk call to tolvane.
inline constexpr size_t kBulkChunk = 500;

// The queue table's filter as the request names it.
struct ipsFilter {
  std::string Q;
  std::string State;   // "", "active", a queue state or several joined by ","
  std::string Result;  // "" or one of the four verdicts

  // The states sent to tolvane.
  std::vector<std::string> States() const;
  bool Active() const { return !Q.empty() || !State.empty() || !Result.empty(); }
  // The value the state selector shows as chosen.
  std::string Token() const;
  // The non-empty fields under q, state and result, for links.
  platform::QueryValues values() const;
};

// Reads q, state and result; an invalid state or verdict is dropped.
ipsFilter parseIPsFilter(const platform::Values& v);

// The scan panel: the status and whether the panel keeps polling.
struct scanProgressData {
  scanStatusDTO Status;
  bool Poll = false;
};
scanProgressData newScanProgress(const scanStatusDTO& s);

// The queue table as one request sees it (the page head is added when the
// page is rendered).
struct ipsTableData {
  std::vector<ipQueueItem> Items;
  int64_t FIPSettleSeconds = 0;
  ipsFilter Filter;
  int64_t Page = 1;
  int64_t PerPage = kDefaultPerPage;
  int64_t Total = 0;
  int64_t QueueTotal = 0;
  PagerData Pager;
  std::string SelfURL;
};

// Loads the table for the filter and paging of `v`; gives the record (built
// from whatever could be read) and the first failure.
struct ipsLoad {
  ipsTableData Data;
  std::optional<platform::Error> Err;
};
ipsLoad loadIPsData(const platform::ContextPtr& ctx, const Client& ca, const platform::Values& v);

// The addresses typed into the submit form (split by splitListLines), each
// as typed, when every entry is an address by tolvane's own rule
// (platform::CanonicalAddressText). Otherwise nothing may be sent: no entry
// is the refusal "укажите хотя бы один адрес"; entries that are no address
// are a refusal naming them with their lines (the first kMaxNamedEntries of
// them, and how many more).
inline constexpr size_t kMaxNamedEntries = 10;
platform::Result<std::vector<std::string>> submittedAddresses(std::string_view text);

// `list` cut into consecutive pieces of at most `size` (the last shorter).
std::vector<std::vector<std::string>> chunk(const std::vector<std::string>& list, size_t size);

// SubmitIPs (or DeleteIPs) of `addresses` in chunks of kBulkChunk, in order,
// stopping at the first failure.
platform::Status submitChunked(const platform::ContextPtr& ctx, const Client& ca,
                               const std::vector<std::string>& addresses);
platform::Status deleteChunked(const platform::ContextPtr& ctx, const Client& ca,
                               const std::vector<std::string>& addresses);

// Every address matching the filter, read kMaxPageLimit rows at a time.
platform::Result<std::vector<std::string>> resolveFilterAddresses(const platform::ContextPtr& ctx, const Client& ca,
                                                                  const ipsFilter& f);

// The addresses a bulk action works on: every match of the form's filter for
// scope=all, else the ticked boxes; none is a 400 "ничего не выбрано".
platform::Result<std::vector<std::string>> bulkAddresses(const platform::ContextPtr& ctx, const Client& ca,
                                                         const platform::Values& form);

}  // namespace dashboard
