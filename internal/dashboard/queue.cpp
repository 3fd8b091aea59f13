/*
 * Turns request values into list queries and bulk calls for the queue table. parseIPsFilter
 * validates the filter once, and queryOf maps it to a query both for the one-page load and for the
 * walk over all matches, so the table and a scope=all action select rows by the same rules.
 * loadIPsData gathers list, settings and status into one record and keeps the first failure beside
 * it. Addresses to change come from submittedAddresses or bulkAddresses and leave through
 * inChunks; pieces sent before a failure are not undone.
 */
#include "internal/dashboard/queue.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/domain.h"
#include "internal/platform/ip.h"
#include "internal/platform/quote.h"

namespace dashboard {

using platform::Fail;

namespace {

// The pieces of `s` between commas, untrimmed.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end to flush the last piece; the size test comes first, so s[i] is not
  // read there. "a,,b" gives "a", "" and "b", and an empty input gives one empty piece.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == ',') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

ipsQuery queryOf(const ipsFilter& f, int64_t limit, int64_t offset) {
  // The order is the same for each query, since offsets of separate requests only line up over one
  // ordering.
  return ipsQuery{f.States(), f.Q, f.Result, "sequence", limit, offset};
}

}  // namespace

std::vector<std::string> ipsFilter::States() const {
  if (State.empty()) return {};
  if (State == "active") return platform::ActiveIPStateTexts();
  return splitCommas(State);
}

std::string ipsFilter::Token() const {
  // State wins over Result. Result "pass" alone gives "result:pass", which parseIPsFilter takes
  // apart again.
  if (!State.empty() || Result.empty()) return State;
  return "result:" + Result;
}

platform::QueryValues ipsFilter::values() const {
  platform::QueryValues v;
  if (!Q.empty()) v["q"] = {Q};
  if (!State.empty()) v["state"] = {State};
  if (!Result.empty()) v["result"] = {Result};
  return v;
}

ipsFilter parseIPsFilter(const platform::Values& v) {
  ipsFilter f;
  f.Q = std::string(platform::TrimSpace(v.Get("q")));
  f.State = std::string(platform::TrimSpace(v.Get("state")));
  f.Result = std::string(platform::TrimSpace(v.Get("result")));
  // A prefixed state replaces the result parameter: state=result:pass leaves Result "pass" and
  // State empty. This comes before the verdict check so that the moved value is checked too.
  if (f.State.starts_with("result:")) {
    f.Result = f.State.substr(std::string_view("result:").size());
    f.State.clear();
  }
  if (!platform::IsVerdict(f.Result)) f.Result.clear();
  // One unknown piece drops the whole list, not just that piece. "active" counts as a shorthand
  // only when it stands alone.
  if (!f.State.empty() && f.State != "active") {
    for (const std::string& piece : splitCommas(f.State)) {
      if (!platform::ParseIPState(piece)) {
        f.State.clear();
        break;
      }
    }
  }
  return f;
}

scanProgressData newScanProgress(const scanStatusDTO& s) { return scanProgressData{s, s.Running}; }

ipsLoad loadIPsData(const platform::ContextPtr& ctx, const Client& ca, const platform::Values& v) {
  ipsLoad out;
  ipsTableData& d = out.Data;
  d.Filter = parseIPsFilter(v);
  d.PerPage = parsePerPage(v.Get("per_page"));
  d.Page = parsePage(v.Get("page"));

  auto list = ca.ListIPsPage(ctx, queryOf(d.Filter, d.PerPage, pageOffset(d.Page, d.PerPage)));
  if (list) {
    // A page past the end is pulled back and read once more: 120 rows at 50 a page make 3 pages,
    // so page 9 becomes page 3 at offset 100. std::clamp needs pageCount to be at least 1, even
    // for an empty list.
    const int64_t clamped = std::clamp<int64_t>(d.Page, 1, pageCount(list->Total, d.PerPage));
    if (clamped != d.Page) {
      d.Page = clamped;
      list = ca.ListIPsPage(ctx, queryOf(d.Filter, d.PerPage, pageOffset(d.Page, d.PerPage)));
    }
  }
  // By now `list` may hold the second read's error; Items then stays empty and Total 0.
  if (list) {
    d.Items = std::move(list->Items);
    d.Total = list->Total;
  } else {
    out.Err = list.error();
  }
  d.QueueTotal = d.Total;
  const platform::QueryValues params = d.Filter.values();
  d.Pager = newPager("/ips", "ips-table-wrap", params, d.Page, d.PerPage, d.Total);
  d.SelfURL = pageURL("/ips", params, d.Page, d.PerPage);

  auto settings = ca.GetOrchestratorSettings(ctx);
  if (settings) {
    d.FIPSettleSeconds = settings->FIPSettleSeconds;
  } else if (!out.Err) {
    out.Err = settings.error();
  }
  // Without a filter Total already counts the whole queue, so the status is read only when one is
  // set. If that read fails, QueueTotal stays at the filtered total and no error is reported.
  if (!out.Err && d.Filter.Active()) {
    if (auto st = ca.Status(ctx)) d.QueueTotal = st->TotalIPs;
  }
  return out;
}

namespace {

// `s` cut to at most `max` bytes at a character boundary, "…" marking a cut.
std::string shortened(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[end] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // lies inside a character and moves back: "абв" with max 3 becomes "а…". The mark itself comes
  // on top of `max`.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end)) + "…";
}

}  // namespace

platform::Result<std::vector<std::string>> submittedAddresses(std::string_view text) {
  std::vector<std::string> addresses;
  std::vector<std::string> named;
  size_t bad = 0;
  for (listEntry& e : splitListLines(text)) {
    if (platform::CanonicalAddressText(e.Text)) {
      addresses.push_back(std::move(e.Text));
      continue;
    }
    // `bad` counts past the naming limit: 13 refused entries give ten names and " и ещё 3".
    if (++bad <= kMaxNamedEntries) named.push_back(fmt::format("строка {}: «{}»", e.Line, shortened(e.Text, 64)));
  }
  if (bad > 0) {
    std::string msg = bad == 1 ? "Ничего не отправлено: запись не является IP-адресом — "
                               : "Ничего не отправлено: записи не являются IP-адресами — ";
    for (size_t i = 0; i < named.size(); i++) msg += (i > 0 ? "; " : "") + named[i];
    if (bad > named.size()) msg += fmt::format(" и ещё {}", bad - named.size());
    return Fail(inputErr(msg + ". Исправьте их и отправьте список снова."));
  }
  if (addresses.empty()) return Fail(inputErr("укажите хотя бы один адрес"));
  return addresses;
}

std::vector<std::vector<std::string>> chunk(const std::vector<std::string>& list, size_t size) {
  std::vector<std::vector<std::string>> out;
  // `size` must be above zero, or `i` would not advance. 1200 entries at 500 give 500, 500 and
  // 200; an empty list gives no pieces, so inChunks then succeeds without a call.
  for (size_t i = 0; i < list.size(); i += size) {
    const size_t end = std::min(list.size(), i + size);
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i), list.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

namespace {

// Calls `send` with consecutive chunks of kBulkChunk addresses, in order,
// stopping at the first failure.
template <typename Send>
platform::Status inChunks(const std::vector<std::string>& addresses, Send send) {
  for (auto& part : chunk(addresses, kBulkChunk)) {
    auto r = send(std::move(part));
    if (!r) return Fail(r.error());
  }
  return platform::OK();
}

}  // namespace

platform::Status submitChunked(const platform::ContextPtr& ctx, const Client& ca,
                               const std::vector<std::string>& addresses) {
  return inChunks(addresses, [&](std::vector<std::string> part) { return ca.SubmitIPs(ctx, std::move(part)); });
}

platform::Status deleteChunked(const platform::ContextPtr& ctx, const Client& ca,
                               const std::vector<std::string>& addresses) {
  return inChunks(addresses, [&](std::vector<std::string> part) { return ca.DeleteIPs(ctx, std::move(part)); });
}

platform::Result<std::vector<std::string>> resolveFilterAddresses(const platform::ContextPtr& ctx, const Client& ca,
                                                                  const ipsFilter& f) {
  std::vector<std::string> out;
  // The offset grows by the limit asked for, not by the rows received. An empty page ends the walk
  // even below Total, as when rows disappear meanwhile, and a failed page discards what was
  // gathered. The list is complete before bulkAddresses returns it, so a following delete cannot
  // shift these offsets.
  for (int64_t offset = 0;; offset += kMaxPageLimit) {
    auto page = ca.ListIPsPage(ctx, queryOf(f, kMaxPageLimit, offset));
    if (!page) return Fail(page.error());
    if (page->Items.empty()) break;
    for (const ipQueueItem& it : page->Items) out.push_back(it.IPAddress);
    if (static_cast<int64_t>(out.size()) >= page->Total) break;
  }
  return out;
}

platform::Result<std::vector<std::string>> bulkAddresses(const platform::ContextPtr& ctx, const Client& ca,
                                                         const platform::Values& form) {
  std::vector<std::string> addresses;
  if (form.Get("scope") == "all") {
    auto all = resolveFilterAddresses(ctx, ca, parseIPsFilter(form));
    if (!all) return Fail(all.error());
    addresses = std::move(*all);
  } else {
    addresses = form.All("addresses");
  }
  // Covers both routes: a filter that matches no row is refused just like a form with no box
  // ticked.
  if (addresses.empty()) return Fail(inputErr("ничего не выбрано"));
  return addresses;
}

}  // namespace dashboard
