/*
 * Turns a filled Report into its JSON body. The Report overload of to_json adds the blocks one
 * after another and hands the run to the RunInfo overload, while the small helpers above them
 * shape the lists. The JSON type keeps insertion order, so the order of the assignments is the
 * order of the keys in the output. An empty list comes out as null through listOrNull but as []
 * through stringList and intList, so swapping one helper for another changes the body.
 */
#include "internal/analytics/report.h"

#include "internal/platform/timetext.h"

namespace analytics {
namespace {

using ojson = nlohmann::ordered_json;

// A list written as null when it is empty.
template <typename T, typename F>
ojson listOrNull(const std::vector<T>& items, F&& one) {
  if (items.empty()) return nullptr;
  ojson out = ojson::array();
  for (const auto& it : items) out.push_back(one(it));
  return out;
}

// The library reads a braced list of pairs that each start with a string as an object, so this
// gives {"name": ..., "count": ...}, not an array of arrays.
ojson nameCount(const NameCount& n) { return ojson{{"name", n.Name}, {"count", n.Count}}; }

ojson stringList(const std::vector<std::string>& v) {
  // Made an array before the loop: a default ojson is null, and with nothing pushed it would stay
  // null instead of [].
  ojson out = ojson::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

ojson intList(const std::vector<int64_t>& v) {
  ojson out = ojson::array();
  for (int64_t n : v) out.push_back(n);
  return out;
}

}  // namespace

void to_json(ojson& j, const RunInfo& r) {
  j = ojson::object();
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  j["state"] = r.State;
  j["started_at"] = platform::FormatTimeText(r.StartedAt);
  // Both arms are wrapped in ojson because ?: needs one common type. An open run keeps the key,
  // with null as its value.
  j["finalized_at"] = r.FinalizedAt ? ojson(platform::FormatTimeText(*r.FinalizedAt)) : ojson(nullptr);
  j["duration_seconds"] = r.DurationSeconds;
  j["rechecked"] = r.Rechecked;
}

void to_json(ojson& j, const Report& r) {
  j = ojson::object();
  j["run"] = ojson(r.Run);
  // A whole-run report has no "scope" key at all, rather than a null one.
  if (r.Scope) j["scope"] = ojson{{"subnet", r.Scope->Subnet}, {"run_addresses", r.Scope->RunAddresses}};

  const Summary& s = r.Summary;
  j["summary"] = ojson{
      {"addresses", s.Addresses},
      {"pass", s.Pass},
      {"partial", s.Partial},
      {"fail", s.Fail},
      {"cancelled", s.Cancelled},
      {"egress_ok", s.EgressOK},
      {"ingress_ok", s.IngressOK},
      {"egress_https_any_failed", s.EgressHTTPSAnyFailed},
      {"egress_https_all_failed", s.EgressHTTPSAllFailed},
      {"egress_https_all_targets_failed", s.EgressHTTPSAllTargetsFailed},
      {"ingress_ssh_any_failed", s.IngressSSHAnyFailed},
      {"ingress_ssh_all_failed", s.IngressSSHAllFailed},
      {"addresses_per_minute", s.AddressesPerMinute},
  };
  j["reasons"] = listOrNull(r.Reasons, nameCount);

  const Quality& q = r.Quality;
  j["quality"] = ojson{
      {"late_failed_checks_at_pass", q.LateFailedChecksAtPass},
      {"late_failed_addresses_at_pass", q.LateFailedAddressesAtPass},
      {"ingress_failed_checks", q.IngressFailedChecks},
      {"ingress_failed_late", q.IngressFailedLate},
      {"incomplete_addresses", q.IncompleteAddresses},
      {"pass_with_failed_addresses", q.PassWithFailedAddresses},
      {"pass_by_facts", q.PassByFacts},
  };

  j["subnets"] = listOrNull(r.Subnets, [](const SubnetRow& row) {
    ojson o = ojson::object();
    o["cidr"] = row.CIDR;
    if (!row.Label.empty()) o["label"] = row.Label;
    o["addresses"] = row.Addresses;
    o["pass"] = row.Pass;
    o["egress_ok"] = row.EgressOK;
    o["ingress_ok"] = row.IngressOK;
    return o;
  });

  // Starts as an object so that no families gives {}. The source is a std::map, so the families
  // come out in ascending order.
  ojson failed = ojson::object();
  for (const auto& [family, counts] : r.Targets.Failed) failed[family] = intList(counts);
  j["targets"] = ojson{
      {"types", stringList(r.Targets.Types)},
      {"targets", stringList(r.Targets.Targets)},
      {"failed", std::move(failed)},
  };

  ojson matrix = ojson::object();
  for (const auto& [family, rows] : r.Matrix) {
    // A family without rows keeps its key, with null as the value.
    matrix[family] = listOrNull(rows, [](const MatrixRow& row) {
      return ojson{{"cidr", row.CIDR}, {"partial", row.Partial}, {"percent", intList(row.Percent)}};
    });
  }
  j["matrix"] = std::move(matrix);

  j["sites"] = ojson{
      {"types", stringList(r.Sites.Types)},
      {"rows", listOrNull(r.Sites.Rows,
                          [](const SiteRow& row) {
                            // An explicit array, so a site without stats is written as [].
                            ojson stats = ojson::array();
                            for (const auto& st : row.Stats) stats.push_back(ojson{{"total", st.Total}, {"ok", st.OK}});
                            return ojson{{"site", row.Site}, {"stats", std::move(stats)}};
                          })},
  };
  j["errors"] = listOrNull(r.Errors, nameCount);
  j["validators"] = listOrNull(r.Validators, [](const ValidatorRow& v) {
    return ojson{{"validator", v.Validator}, {"total", v.Total}, {"ok", v.OK}};
  });
}

}  // namespace analytics
