/*
 * Turns one run's results and its stored checks into an Analysis: per-address tallies, run-wide
 * figures and the finished report. Compute drives a single-use Builder, which first lists the
 * addresses, then folds each digest into them, then builds the report and the display order. That
 * order matters, because digests find their address through an index filled in the first step, and
 * the report reads only what the digests left behind. Texts are interned into NameIDs on the way,
 * so the counting compares and hashes integers and goes back to text for sorting and output.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/analytics/analysis.h"
#include "internal/analytics/texts.h"
#include "internal/db/db.h"
#include "internal/platform/quote.h"

namespace analytics {

platform::Error unknownList(std::string_view what) {
  return platform::Error::OfKind(fmt::format("unknown list {}", platform::Quote(what)), ErrUnknownList);
}

namespace {

// With is_transparent here and equal_to<> in the map, find accepts a string_view directly, so a
// lookup that hits builds no temporary std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Packs two ids into one map key, the first in the high 32 bits: (3, 5) becomes
// 0x0000000300000005. The argument order matters, since buildReport gets the site back with key >>
// 32.
uint64_t pairKey(NameID a, NameID b) { return (uint64_t(a) << 32) | b; }

// Keeps first-seen order and drops repeats. The search is linear, which suits the short
// per-address lists it is used on.
template <typename T>
void insertDistinct(std::vector<T>& v, const T& x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

// The aggregate of one subnet group.
struct subAgg {
  int64_t addresses = 0;
  int64_t pass = 0;
  int64_t egress = 0;
  int64_t ingress = 0;
  int64_t partial = 0;
  std::unordered_map<uint64_t, int64_t> failures;  // (family, target) -> partial addresses
};

}  // namespace

// Fills one Analysis: the names table, the addresses, the per-check step and
// the report.
class Builder {
 public:
  // Puts the empty text in names_ at index 0 and maps "" to kEmptyName, so the two must agree for
  // default NameIDs to read back as "". The input is held by reference and has to outlive the
  // Builder.
  explicit Builder(const Input& in) : in_(in) { an_.names_.emplace_back(); ids_.emplace("", kEmptyName); }

  platform::Result<Analysis> Run() {
    an_.siteNames_ = in_.SiteNames;
    addAddresses();
    // Interned before any digest is read, because apply picks out https and ssh checks by
    // comparing ids with these two.
    https_ = id("https");
    ssh_ = id("ssh");
    // Ready digests take precedence over single checks. With neither source set, the report is
    // built from the results alone. An error from either source ends the run and no Analysis is
    // returned.
    if (in_.EachDigest) {
      PLATFORM_RETURN_IF_ERROR(in_.EachDigest([this](const db::RunDigest& d) { apply(d); }));
    } else if (in_.Each) {
      // The checks come by address: each address's run of checks is folded
      // into a digest and read as the store's digests are.
      db::RunDigestBuilder b;
      PLATFORM_RETURN_IF_ERROR(in_.Each([&](const db::RunCheck& c) {
        if (const db::RunDigest* d = b.Add(c, c.CycleID)) apply(*d);
      }));
      // The last address has no following check to push its digest out, so it is collected here;
      // without this its checks would be lost.
      if (const db::RunDigest* d = b.Finish()) apply(*d);
    }
    buildReport();
    sortAddresses();
    // Moves the result out, which leaves the Builder spent: Run is meant to be called once.
    return std::move(an_);
  }

 private:
  // Returns the id of a text, adding it on first sight. An id is the text's index in names_, so
  // equal texts share one id and an id never changes once given.
  NameID id(std::string_view s) {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    NameID n = static_cast<NameID>(an_.names_.size());
    an_.names_.emplace_back(s);
    ids_.emplace(std::string(s), n);
    return n;
  }
  const std::string& text(NameID n) const { return an_.names_[n]; }

  // Looks `key` up in a cache of derived names, computing it on a miss.
  template <typename F>
  NameID cached(StringMap<NameID>& cache, std::string_view key, F&& make) {
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    NameID n = id(make(key));
    cache.emplace(std::string(key), n);
    return n;
  }

  void addAddresses() {
    db::SubnetMatcher matcher = db::NewSubnetMatcher(in_.Subnets);
    byRegistry_.reserve(in_.Results.size());
    an_.addrs_.reserve(in_.Results.size());
    for (const auto& r : in_.Results) {
      // Counted before the subnet filter, so the scope can state the size of the whole run,
      // cancelled addresses aside.
      if (r.Verdict != kVerdictCancelled) runAddresses_++;
      auto ip = platform::IPAddr::Parse(r.IPAddress);
      // Under a subnet scope an address that does not parse is dropped, as it cannot be shown to
      // lie inside. Without a scope it is kept and looked up as a default IPAddr.
      if (in_.Subnet && (!ip || !in_.Subnet->Contains(*ip))) continue;
      db::SubnetGroup g = matcher.Lookup(ip ? *ip : platform::IPAddr());
      Addr a;
      a.res = r;
      if (ip) a.ip = *ip;
      a.subnet = id(g.Group);
      a.subnetLabel = id(g.Label);
      // Must come before the push_back, while the size is still the index the new entry will get.
      // If a RegistryID repeats, the later entry receives the digests.
      byRegistry_[r.RegistryID] = static_cast<uint32_t>(an_.addrs_.size());
      an_.addrs_.push_back(std::move(a));
    }
  }

  // What a digest's text stands for, worked out once per text and kept while
  // the next digests name the same texts in the same places (addresses
  // checked alike have alike digests).
  struct Resolved {
    uint8_t have = 0;  // the kHave* bits of the fields below that are set
    int8_t level = 0;  // as a source: kEgress, kIngress or 0
    NameID site = kEmptyName;    // as an ingress source
    NameID family = kEmptyName;  // as a check type
    NameID target = kEmptyName;  // as an egress target, normalised
    NameID name = kEmptyName;    // as itself (a validator id)
  };
  // One bit per field, so each must stay a distinct power of two and fit the uint8_t above.
  static constexpr uint8_t kHaveLevel = 1, kHaveSite = 2, kHaveFamily = 4, kHaveTarget = 8, kHaveName = 16;
  static constexpr int8_t kEgress = 1, kIngress = 2;

  // Brings texts_ in line with this digest and has to run before any of the index-based getters
  // below. Slots whose text is unchanged keep their resolved values; the vectors grow but never
  // shrink.
  void resolveTexts(const db::RunDigest& d) {
    const size_t n = d.Strings.size();
    if (texts_.size() < n) {
      texts_.resize(n);
      resolved_.resize(n);
    }
    for (size_t i = 0; i < n; i++) {
      // Slots beyond the previous digest's count are refreshed even if their old text happens to
      // match.
      if (i < knownTexts_ && texts_[i] == d.Strings[i]) continue;
      texts_[i].assign(d.Strings[i]);
      resolved_[i] = Resolved{};
    }
    knownTexts_ = n;
  }
  Resolved& at(uint32_t i) { return resolved_[i]; }
  // The getters from here on share one pattern: work the value out on first use and set its bit.
  // The bit is needed because 0 and kEmptyName are valid answers and cannot mean "not computed
  // yet".
  int8_t levelOf(uint32_t i) {
    Resolved& r = at(i);
    if (!(r.have & kHaveLevel)) {
      const std::string level = db::CheckLevel(texts_[i]);
      r.level = level == db::kLevelEgress ? kEgress : level == db::kLevelIngress ? kIngress : 0;
      r.have |= kHaveLevel;
    }
    return r.level;
  }
  NameID siteOf(uint32_t i) {
    Resolved& r = at(i);
    if (!(r.have & kHaveSite)) {
      // Two layers of memory: the slot serves repeats in the same place, while sites_ serves the
      // same text in another slot or a later digest.
      r.site = cached(sites_, texts_[i], [this](std::string_view s) { return siteNameOf(in_.SiteNames, s); });
      r.have |= kHaveSite;
    }
    return r.site;
  }
  NameID familyOf(uint32_t i) {
    Resolved& r = at(i);
    if (!(r.have & kHaveFamily)) {
      r.family = cached(families_, texts_[i], [](std::string_view t) { return db::CheckFamily(t); });
      r.have |= kHaveFamily;
    }
    return r.family;
  }
  NameID targetOf(uint32_t i) {
    Resolved& r = at(i);
    if (!(r.have & kHaveTarget)) {
      r.target = cached(targets_, texts_[i], [](std::string_view t) { return normalizeTarget(t); });
      r.have |= kHaveTarget;
    }
    return r.target;
  }
  NameID nameOf(uint32_t i) {
    Resolved& r = at(i);
    if (!(r.have & kHaveName)) {
      // Needs no cache of its own, since ids_ already maps the text itself to its id.
      r.name = id(texts_[i]);
      r.have |= kHaveName;
    }
    return r.name;
  }

  // Adds one digest's checks to its address and to the run's figures.
  void apply(const db::RunDigest& d) {
    auto it = byRegistry_.find(d.RegistryID);
    // Digests of addresses outside the subnet scope end here, as addAddresses never listed them.
    if (it == byRegistry_.end()) return;
    Addr& a = an_.addrs_[it->second];
    if (a.cancelled() || d.Stored == 0) return;
    resolveTexts(d);
    // Takes in checks of every source, even those that are neither egress nor ingress and enter no
    // other tally in the loop below. Completeness is judged on this total.
    a.stored += d.Stored;
    const db::DigestGroup* lastHTTPS = nullptr;  // of the last https check
    for (const db::DigestGroup& g : d.Groups) {
      const int8_t level = levelOf(g.Source);
      const NameID family = familyOf(g.CheckType);
      if (level == kEgress) {
        a.egress.n += g.N;
        a.egress.ok += g.OK;
        // Families and targets are recorded whether or not a check failed, so a target that always
        // passed still gets its column of zeros in the report.
        egressFamilies_.insert(family);
        allTargets_.insert(targetOf(g.Target));
        if (family == https_) {
          a.https.st.n += g.N;
          a.https.st.ok += g.OK;
          TypeStat& v = validators_[nameOf(g.Validator)];
          v.n += g.N;
          v.ok += g.OK;
          // Tracks the group with the latest https check, whose validator becomes the address's
          // own. On equal times the group met first stays.
          if (lastHTTPS == nullptr || g.Last > lastHTTPS->Last) lastHTTPS = &g;
        }
      } else if (level == kIngress) {
        a.ingress.n += g.N;
        a.ingress.ok += g.OK;
        ingressFamilies_.insert(family);
        TypeStat& st = siteStats_[pairKey(siteOf(g.Source), family)];
        st.n += g.N;
        st.ok += g.OK;
        if (family == ssh_) {
          a.ssh.st.n += g.N;
          a.ssh.st.ok += g.OK;
        }
      }
    }
    if (lastHTTPS != nullptr) a.https.validator = nameOf(lastHTTPS->Validator);
    for (const db::DigestFailure& f : d.Failures) {
      // A check recorded exactly at the aggregation time is not late; one recorded a millisecond
      // after is. The flag makes it late whatever its time.
      const bool late = f.AfterVerdict || f.RecordedAt > a.res.AggregatedAt;
      const int8_t level = levelOf(f.Source);
      const NameID family = familyOf(f.CheckType);
      if (level == kEgress) {
        const NameID target = targetOf(f.Target);
        // Distinct pairs, so an address that failed one target three times adds 1, not 3, to that
        // target's failed addresses. The https list below keeps the repeats.
        insertDistinct(a.failedTargets, {family, target});
        if (family == https_) a.https.failedTargets.push_back(target);
      } else if (level == kIngress) {
        const std::string_view type = texts_[f.CheckType], detail = texts_[f.Detail];
        const NameID site = siteOf(f.Source);
        const NameID cls = id(ErrorClassOf(type, detail));
        classes_[cls]++;
        a.failedIngress.push_back(FailedIngress{cls, site, nameOf(f.Validator), late});
        if (family == ssh_) {
          a.ssh.sites.push_back(site);
          insertDistinct(a.ssh.errs, id(errorReason(type, detail)));
        }
      }
      if (late) a.lateFailed++;
    }
  }

  // Names sorted by their texts, byte order.
  std::vector<NameID> byText(const std::set<NameID>& s) const {
    // The set is ordered by id, that is by first appearance, so it needs sorting by text to make
    // the report independent of the order of digests.
    std::vector<NameID> v(s.begin(), s.end());
    std::sort(v.begin(), v.end(), [this](NameID x, NameID y) { return text(x) < text(y); });
    return v;
  }

  // Reads the finished tallies and fills the report section by section. The family and target
  // orders fixed here are the column orders of the lists that follow, so those lists have to be
  // filled in the same order.
  void buildReport() {
    Report& rep = an_.report_;
    const db::CheckRun& run = in_.Run;
    rep.Run = RunInfo{run.ID, run.Kind, run.State, run.StartedAt, run.FinalizedAt, 0, in_.Rechecked};
    if (run.FinalizedAt) {
      // Whole seconds, cut off rather than rounded: 59.9 s gives 59. An open run keeps the 0 set
      // above.
      rep.Run.DurationSeconds = std::chrono::duration_cast<std::chrono::seconds>(*run.FinalizedAt - run.StartedAt).count();
    }
    if (in_.Subnet) rep.Scope = Scope{in_.Subnet->Masked().String(), runAddresses_};

    int64_t maxHTTPS = 0;
    // The largest https total of any address stands for a full set of targets; it must be known
    // before the loop that compares against it.
    for (const auto& a : an_.addrs_) maxHTTPS = std::max(maxHTTPS, a.https.st.n);

    Summary& s = rep.Summary;
    Quality& q = rep.Quality;
    std::map<std::string_view, int64_t> reasons;
    std::map<NameID, subAgg> groups;
    std::unordered_map<uint64_t, int64_t> failedAddrs;  // (family, target) -> addresses
    for (const auto& a : an_.addrs_) {
      if (a.cancelled()) {
        s.Cancelled++;
        continue;
      }
      s.Addresses++;
      const std::string& v = a.res.Verdict;
      if (v == kVerdictPass) s.Pass++;
      if (v == kVerdictPartial) s.Partial++;
      if (v == kVerdictFail) s.Fail++;
      // At least one check is required, otherwise an address without checks would count as OK on 0
      // == 0.
      const bool egressOK = a.egress.n >= 1 && a.egress.ok == a.egress.n;
      const bool ingressOK = a.ingress.n >= 1 && a.ingress.ok == a.ingress.n;
      if (egressOK) s.EgressOK++;
      if (ingressOK) s.IngressOK++;
      if (a.https.st.anyFailed()) {
        s.EgressHTTPSAnyFailed++;
        if (a.https.st.ok == 0) {
          s.EgressHTTPSAllFailed++;
          // With a maximum of 3, an address that failed 3 of 3 counts here, while one that failed
          // 2 of 2 only counts as all failed.
          if (a.https.st.n == maxHTTPS) s.EgressHTTPSAllTargetsFailed++;
        }
      }
      if (a.ssh.st.anyFailed()) {
        s.IngressSSHAnyFailed++;
        if (a.ssh.st.ok == 0) s.IngressSSHAllFailed++;
      }
      if (a.incomplete()) q.IncompleteAddresses++;
      if (v == kVerdictPartial) reasons[reasonName(a.egressFailed(), a.ingressFailed(), a.incomplete())]++;
      if (v == kVerdictPass && (a.egressFailed() || a.ingressFailed())) {
        q.PassWithFailedAddresses++;
        q.LateFailedChecksAtPass += a.lateFailed;
        if (a.lateFailed > 0) q.LateFailedAddressesAtPass++;
      }
      subAgg& g = groups[a.subnet];
      g.addresses++;
      if (v == kVerdictPass) g.pass++;
      if (egressOK) g.egress++;
      if (ingressOK) g.ingress++;
      if (v == kVerdictPartial) {
        g.partial++;
        // Only partial addresses feed the matrix, because its percentages are shares of g.partial.
        // The run-wide count below takes failures under any verdict but cancelled.
        for (const auto& [fam, t] : a.failedTargets) g.failures[pairKey(fam, t)]++;
      }
      for (const auto& [fam, t] : a.failedTargets) failedAddrs[pairKey(fam, t)]++;
      q.IngressFailedChecks += static_cast<int64_t>(a.failedIngress.size());
      for (const auto& f : a.failedIngress) {
        if (f.late) q.IngressFailedLate++;
      }
    }
    q.PassByFacts = s.Pass - q.PassWithFailedAddresses;
    // Guards the division: an open run, or one shorter than a second, keeps its default rate.
    if (s.Addresses > 0 && rep.Run.DurationSeconds > 0) {
      s.AddressesPerMinute = double(s.Addresses) / (double(rep.Run.DurationSeconds) / 60.0);
    }

    // Reasons follow the fixed order of kReasonOrder, not their counts, and one that is absent
    // from that list would not be reported.
    for (std::string_view r : texts::kReasonOrder) {
      if (auto it = reasons.find(r); it != reasons.end() && it->second > 0) {
        rep.Reasons.push_back(NameCount{std::string(r), it->second});
      }
    }

    std::map<std::string_view, std::string_view> labels;
    // emplace keeps the first label if a CIDR is configured twice. The map holds views into the
    // input, which outlives it.
    for (const auto& sub : in_.Subnets) labels.emplace(sub.CIDR, sub.Label);
    for (const auto& [gid, g] : groups) {
      SubnetRow row;
      row.CIDR = text(gid);
      if (auto it = labels.find(row.CIDR); it != labels.end()) row.Label = it->second;
      row.Addresses = g.addresses;
      row.Pass = g.pass;
      row.EgressOK = g.egress;
      row.IngressOK = g.ingress;
      rep.Subnets.push_back(std::move(row));
    }
    std::sort(rep.Subnets.begin(), rep.Subnets.end(), [](const SubnetRow& x, const SubnetRow& y) {
      if (x.Addresses != y.Addresses) return x.Addresses > y.Addresses;
      return x.CIDR < y.CIDR;
    });

    // Targets: byte order, then the most failed addresses of the lead family first.
    const std::vector<NameID> types = byText(egressFamilies_);
    std::vector<NameID> targets = byText(allTargets_);
    // Uses find, so a pair nobody failed reads as 0 without adding an entry.
    auto count = [](const std::unordered_map<uint64_t, int64_t>& m, NameID fam, NameID t) -> int64_t {
      auto it = m.find(pairKey(fam, t));
      return it == m.end() ? 0 : it->second;
    };
    if (!types.empty()) {
      const NameID lead = egressFamilies_.count(https_) ? https_ : types.front();
      // Has to be a stable sort, since targets with equal failures rely on it to keep their byte
      // order.
      std::stable_sort(targets.begin(), targets.end(), [&](NameID x, NameID y) {
        return count(failedAddrs, lead, x) > count(failedAddrs, lead, y);
      });
    }
    for (NameID fam : types) rep.Targets.Types.push_back(text(fam));
    for (NameID t : targets) rep.Targets.Targets.push_back(text(t));
    for (NameID fam : types) {
      auto& list = rep.Targets.Failed[text(fam)];
      for (NameID t : targets) list.push_back(count(failedAddrs, fam, t));
    }

    // Matrix: the share of each group's partial addresses that failed a target.
    for (NameID fam : types) {
      // The lookup creates the family's entry even if no group has partial addresses, so the
      // family still appears in the report.
      auto& rows = rep.Matrix[text(fam)];
      for (const auto& [gid, g] : groups) {
        if (g.partial <= 0) continue;
        MatrixRow row{text(gid), g.partial, {}};
        for (NameID t : targets) {
          // n / partial * 100, rounded half up, in integers.
          row.Percent.push_back((200 * count(g.failures, fam, t) + g.partial) / (2 * g.partial));
        }
        rows.push_back(std::move(row));
      }
      std::sort(rows.begin(), rows.end(), [](const MatrixRow& x, const MatrixRow& y) {
        if (x.Partial != y.Partial) return x.Partial > y.Partial;
        return x.CIDR < y.CIDR;
      });
    }

    // Sites: byte order, then by slot.
    const std::vector<NameID> itypes = byText(ingressFamilies_);
    for (NameID fam : itypes) rep.Sites.Types.push_back(text(fam));
    std::set<NameID> siteSet;
    for (const auto& [key, st] : siteStats_) siteSet.insert(static_cast<NameID>(key >> 32));
    std::vector<NameID> siteOrder = byText(siteSet);
    std::vector<std::pair<int64_t, NameID>> slotted;
    for (NameID n : siteOrder) slotted.emplace_back(siteIndexOf(in_.SiteNames, text(n)), n);
    std::stable_sort(slotted.begin(), slotted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [slot, n] : slotted) {
      SiteRow row{text(n), {}};
      for (NameID fam : itypes) {
        auto it = siteStats_.find(pairKey(n, fam));
        // A site with no checks of a family gets zeros, which keeps each row as long as the list
        // of types.
        row.Stats.push_back(it == siteStats_.end() ? SiteStat{} : SiteStat{it->second.n, it->second.ok});
      }
      rep.Sites.Rows.push_back(std::move(row));
    }

    // The map's order is unspecified, so the sort below breaks equal counts by name to give the
    // same report each time.
    for (const auto& [cls, n] : classes_) rep.Errors.push_back(NameCount{text(cls), n});
    std::sort(rep.Errors.begin(), rep.Errors.end(), [](const NameCount& x, const NameCount& y) {
      if (x.Count != y.Count) return x.Count > y.Count;
      return x.Name < y.Name;
    });

    for (const auto& [vid, st] : validators_) rep.Validators.push_back(ValidatorRow{text(vid), st.n, st.ok});
    std::sort(rep.Validators.begin(), rep.Validators.end(), [](const ValidatorRow& x, const ValidatorRow& y) {
      // Compares by number first, so val-9 comes before val-10, which byte order would reverse.
      int64_t nx = validatorNumber(x.Validator), ny = validatorNumber(y.Validator);
      if (nx != ny) return nx < ny;
      return x.Validator < y.Validator;
    });
  }

  // Sorts indices rather than the addresses, so the positions held in byRegistry_ stay valid.
  // Cancelled addresses are left out of the order.
  void sortAddresses() {
    auto& order = an_.sorted_;
    for (size_t i = 0; i < an_.addrs_.size(); i++) {
      if (!an_.addrs_[i].cancelled()) order.push_back(static_cast<uint32_t>(i));
    }
    const auto& addrs = an_.addrs_;
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return platform::AddressTextLess(addrs[x].ip, addrs[x].res.IPAddress, addrs[y].ip, addrs[y].res.IPAddress);
    });
  }

  const Input& in_;
  Analysis an_;
  StringMap<NameID> ids_;
  StringMap<NameID> families_;  // check type -> family
  StringMap<NameID> targets_;   // raw target -> normalised target
  StringMap<NameID> sites_;     // check source -> site name
  // RegistryID -> index in an_.addrs_
  std::unordered_map<int64_t, uint32_t> byRegistry_;
  int64_t runAddresses_ = 0;
  NameID https_ = kEmptyName;
  NameID ssh_ = kEmptyName;
  std::set<NameID> egressFamilies_;
  std::set<NameID> allTargets_;
  std::set<NameID> ingressFamilies_;
  std::unordered_map<uint64_t, TypeStat> siteStats_;  // (site, family)
  std::unordered_map<NameID, TypeStat> validators_;   // https checks per validator id
  std::unordered_map<NameID, int64_t> classes_;       // failed ingress checks per class
  std::vector<std::string> texts_;    // the texts of the digest read last
  std::vector<Resolved> resolved_;    // what each of them stands for
  size_t knownTexts_ = 0;             // how many of texts_ are that digest's
};

platform::Result<Analysis> Compute(const Input& in) { return Builder(in).Run(); }

// The pointers refer into this Analysis, so they are usable only while it lives and its addresses
// are unchanged.
std::vector<const Addr*> Analysis::sorted() const {
  std::vector<const Addr*> out;
  out.reserve(sorted_.size());
  for (uint32_t i : sorted_) out.push_back(&addrs_[i]);
  return out;
}

// Orders site names by slot. Equal slots keep the order given and repeated sites stay repeated;
// sorting pointers spares copying strings until the end.
std::vector<std::string> Analysis::sortSites(const std::vector<NameID>& sites) const {
  std::vector<std::pair<int64_t, const std::string*>> keyed;
  keyed.reserve(sites.size());
  for (NameID n : sites) keyed.emplace_back(siteIndexOf(siteNames_, names_[n]), &names_[n]);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (const auto& [slot, s] : keyed) out.push_back(*s);
  return out;
}

}  // namespace analytics
