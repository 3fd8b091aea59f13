/*
 * Builds the address lists of one analysed run, chosen by kind and, for errors, by class.
 * EachListRow checks the request, gives the sink a head with the columns, then walks the addresses
 * in sorted order and passes on each matching row. List gathers the same stream into a RunList,
 * which to_json writes out. The columns picked per kind and the cells pushed in the switch form
 * one layout, so both must change together and in the same order.
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "internal/analytics/analysis.h"
#include "internal/analytics/texts.h"

namespace analytics {
namespace {

using Row = std::vector<std::string>;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

// "%d из %d" of two counts.
std::string countOf(int64_t n, int64_t total) { return fmt::format("{}{}{}", n, texts::kOf, total); }

std::string checksCell(const Addr& a) {
  // A negative ExpectedChecks means that no total is known, and the stored count stands alone: "7"
  // instead of "5 из 7".
  if (a.res.ExpectedChecks < 0) return std::to_string(a.stored);
  return countOf(a.stored, a.res.ExpectedChecks);
}

}  // namespace

std::string okOf(const TypeStat& st) {
  // No checks at all shows as a dash, which keeps it apart from "0 из 3", where checks ran and
  // failed.
  if (st.n == 0) return std::string(texts::kNone);
  return countOf(st.ok, st.n);
}

void to_json(nlohmann::ordered_json& j, const RunList& l) {
  j = nlohmann::ordered_json::object();
  j["kind"] = l.Kind;
  // The key is left out when there is no class. ordered_json keeps the order of insertion, so the
  // order of these statements is the order of the keys in the output.
  if (!l.Class.empty()) j["class"] = l.Class;
  j["columns"] = l.Columns;
  // Set before the loop so that a list without rows is written as [] and not as null.
  j["rows"] = nlohmann::ordered_json::array();
  for (const auto& row : l.Rows) j["rows"].push_back(row);
}

platform::Result<RunList> Analysis::List(std::string_view kind, std::string_view cls) const {
  return collectList<RunList>([&](const RowSink<RunList>& sink) { return EachListRow(kind, cls, sink); });
}

platform::Status Analysis::EachListRow(std::string_view kind, std::string_view cls,
                                       const RowSink<RunList>& sink) const {
  // The kind is settled once, before the sink is touched, so a refused request returns its error
  // without a begin or a row.
  enum class K { Verdict, Partial, HTTPSAny, HTTPSAll, SSHAny, SSHAll, Error };
  K k;
  std::vector<std::string_view> extra;
  if (kind == "verdict_pass" || kind == "verdict_fail") {
    k = K::Verdict;
    extra = {texts::kColValidator, texts::kColEgress, texts::kColIngress, texts::kColChecksInCycle};
  } else if (kind == "verdict_partial") {
    k = K::Partial;
    extra = {texts::kColValidator, texts::kColEgress, texts::kColIngress, texts::kColChecksInCycle, texts::kColReason};
  } else if (kind == "egress_https_any") {
    k = K::HTTPSAny;
    extra = {texts::kColValidator, texts::kColHTTPSFailed, texts::kColFailedTargets};
  } else if (kind == "egress_https_all") {
    k = K::HTTPSAll;
    extra = {texts::kColValidator, texts::kColHTTPSChecks, texts::kColFailedTargets};
  } else if (kind == "ingress_ssh_any") {
    k = K::SSHAny;
    extra = {texts::kColSSHFailed, texts::kColSitesFailed, texts::kColError};
  } else if (kind == "ingress_ssh_all") {
    k = K::SSHAll;
    extra = {texts::kColSitesFailedSSH, texts::kColError};
  } else if (kind == "error") {
    k = K::Error;
    // Only this kind needs a class. The others accept one, copy it to the head and do not filter
    // by it.
    if (cls.empty()) return platform::Fail(unknownList("error without class"));
    extra = {texts::kColSite, texts::kColValidator, texts::kColAddressVerdict, texts::kColCheckStatus};
  } else {
    return platform::Fail(unknownList(kind));
  }

  RunList head;
  head.Kind = std::string(kind);
  head.Class = std::string(cls);
  head.Columns = {std::string(texts::kColAddress), std::string(texts::kColSubnet), std::string(texts::kColSubnetLabel)};
  for (auto c : extra) head.Columns.emplace_back(c);
  // Sent before the first row and also when no row follows, so an empty list still has its
  // columns.
  sink.begin(head);

  // "verdict_" has 8 characters, so "verdict_partial" leaves "partial", the text compared with
  // each address's verdict.
  const std::string_view verdict = kind.starts_with("verdict_") ? kind.substr(8) : std::string_view();
  auto addressCells = [&](const Addr& a) {
    return Row{a.res.IPAddress, name(a.subnet), name(a.subnetLabel)};
  };
  auto failedTargets = [&](const Addr& a) {
    std::vector<std::string> t;
    // Sorted by text, not by id, so the cell does not depend on the order of the checks. Repeats
    // stay: two failed checks of b and one of c give "b, b, c".
    for (NameID n : a.https.failedTargets) t.push_back(name(n));
    std::sort(t.begin(), t.end());
    return join(t);
  };
  auto sshErrors = [&](const Addr& a) {
    std::vector<std::string> e;
    for (NameID n : a.ssh.errs) e.push_back(name(n));
    std::sort(e.begin(), e.end());
    return join(e);
  };

  for (const Addr* ap : sorted()) {
    const Addr& a = *ap;
    switch (k) {
      case K::Verdict:
      case K::Partial: {
        // This break leaves the switch, not the loop, so the walk goes on to the next address.
        if (a.res.Verdict != verdict) break;
        Row row = addressCells(a);
        std::string v = ShortValidator(name(a.https.validator));
        row.push_back(v.empty() ? std::string(texts::kNone) : v);
        row.push_back(okOf(a.egress));
        row.push_back(okOf(a.ingress));
        row.push_back(checksCell(a));
        if (k == K::Partial) row.emplace_back(reasonName(a.egressFailed(), a.ingressFailed(), a.incomplete()));
        sink.row(row);
        break;
      }
      case K::HTTPSAny:
      case K::HTTPSAll: {
        const TypeStat& st = a.https.st;
        if (!(k == K::HTTPSAny ? st.anyFailed() : st.allFailed())) break;
        Row row = addressCells(a);
        row.push_back(ShortValidator(name(a.https.validator)));
        // With n = 3 and ok = 1 the "any" list shows "2 из 3"; in the "all" list the failed count
        // equals the total, so one number is enough.
        row.push_back(k == K::HTTPSAny ? countOf(st.n - st.ok, st.n) : std::to_string(st.n));
        row.push_back(failedTargets(a));
        sink.row(row);
        break;
      }
      case K::SSHAny:
      case K::SSHAll: {
        const TypeStat& st = a.ssh.st;
        if (!(k == K::SSHAny ? st.anyFailed() : st.allFailed())) break;
        Row row = addressCells(a);
        if (k == K::SSHAny) row.push_back(countOf(st.n - st.ok, st.n));
        row.push_back(join(sortSites(a.ssh.sites)));
        row.push_back(sshErrors(a));
        sink.row(row);
        break;
      }
      case K::Error: {
        std::vector<std::pair<int64_t, const FailedIngress*>> checks;
        for (const auto& f : a.failedIngress) checks.emplace_back(siteIndexOf(siteNames_, name(f.site)), &f);
        // Compares slots alone, and the stable sort keeps checks of one slot in their stored
        // order. A site without a readable number has kNoNumber and so comes after the real slots.
        std::stable_sort(checks.begin(), checks.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& [slot, f] : checks) {
          // The class must match exactly, capitals included. Each matching check gives its own
          // row, so one address can appear several times.
          if (name(f->cls) != cls) continue;
          Row row = addressCells(a);
          row.push_back(name(f->site));
          row.push_back(ShortValidator(name(f->validator)));
          row.push_back(a.res.Verdict);
          row.emplace_back(f->late ? texts::kFailedLate : texts::kFailedInVerdict);
          sink.row(row);
        }
        break;
      }
    }
  }
  return platform::OK();
}

}  // namespace analytics
