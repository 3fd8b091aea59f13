/*
 * Joins the addresses of two analyses into one row per address text, counts how they moved between
 * the runs, and renders the rows as filtered lists and JSON. Each row holds one bit mask per run,
 * built in the order of the indicator table, and the group counts, indicator counts, filters and
 * change texts read those masks. Compare() fills the result once; the list and text methods are
 * const and work from the stored rows. Name ids are resolved through the analysis they came from,
 * so details of the two runs are compared as texts, not as ids.
 */
#include "internal/analytics/compare.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/analytics/texts.h"

namespace analytics {

// The position in this table is the bit number in every mask and the index in
// Comparison::Indicators, so a reorder changes both together. A mask is a uint8_t, which leaves
// room for one more entry; a ninth would need a wider type. Keys that start with "verdict_" are
// treated apart in changeText(), so a new key should use that prefix only for a verdict.
const std::array<indicator, 7> indicators = {{
    {"verdict_pass", texts::kIndPass, [](const Addr& a) { return a.res.Verdict == kVerdictPass; }},
    {"verdict_partial", texts::kIndPartial, [](const Addr& a) { return a.res.Verdict == kVerdictPartial; }},
    {"verdict_fail", texts::kIndFail, [](const Addr& a) { return a.res.Verdict == kVerdictFail; }},
    {"egress_https_any", texts::kIndHTTPSAny, [](const Addr& a) { return a.https.st.anyFailed(); }},
    {"egress_https_all", texts::kIndHTTPSAll, [](const Addr& a) { return a.https.st.allFailed(); }},
    {"ingress_ssh_any", texts::kIndSSHAny, [](const Addr& a) { return a.ssh.st.anyFailed(); }},
    {"ingress_ssh_all", texts::kIndSSHAll, [](const Addr& a) { return a.ssh.st.allFailed(); }},
}};

// Sets bit i when the predicate of indicator i holds. For a partial address with one failed https
// check out of three and no ssh checks, bits 1 and 3 are set, which gives 0b0001010.
uint8_t membership(const Addr& a) {
  uint8_t m = 0;
  for (size_t i = 0; i < indicators.size(); i++) {
    if (indicators[i].has(a)) m |= uint8_t(1u << i);
  }
  return m;
}

// The result indexes the transition arrays directly, so callers test for -1 before they count.
int verdictIndex(std::string_view verdict) {
  for (size_t i = 0; i < verdicts.size(); i++) {
    if (verdicts[i] == verdict) return int(i);
  }
  return -1;
}

namespace {

using ojson = nlohmann::ordered_json;

bool hasBit(uint8_t mask, size_t i) { return (mask >> i) & 1u; }

// The separator goes in front of each part but the first, so an empty list gives an empty string
// and a single part stands alone.
std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The distinct entries of `from` that `other` does not hold, ascending.
std::vector<std::string> missingFrom(const std::vector<std::string>& from, const std::vector<std::string>& other) {
  // Both sets drop duplicates, and the result set also gives the order. From {b, d} against {a, b}
  // only d is left; callers swap the arguments to get the other direction.
  std::set<std::string> have(other.begin(), other.end());
  std::set<std::string> out;
  for (const auto& s : from) {
    if (!have.count(s)) out.insert(s);
  }
  return {out.begin(), out.end()};
}

// "+a +b −c": the added entries, then the removed ones.
std::string signedList(const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  std::vector<std::string> parts;
  for (const auto& s : added) parts.push_back("+" + s);
  for (const auto& s : removed) parts.push_back(std::string(texts::kMinus) + s);
  return joinWith(parts, " ");
}

// The ids must come from `an`: they are looked up in its own name table. The order of the ids is
// kept.
std::vector<std::string> namesOf(const Analysis& an, const std::vector<NameID>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (NameID n : ids) out.push_back(an.name(n));
  return out;
}

// Starts from the JSON of the run itself and adds the count to it; ordered_json appends a new key,
// so "addresses" follows the run's own fields.
ojson compareRun(const CompareRun& r) {
  ojson j = ojson(r.Run);
  j["addresses"] = r.Addresses;
  return j;
}

}  // namespace

// Names come out in bit order, whatever order the bits were set in.
std::string indicatorsCell(uint8_t mask) {
  std::vector<std::string> names;
  for (size_t i = 0; i < indicators.size(); i++) {
    if (hasBit(mask, i)) names.emplace_back(indicators[i].name);
  }
  if (names.empty()) return std::string(texts::kNone);
  return joinWith(names, ", ");
}

// Works in a fixed order: join both sides into rows, sort, copy the run totals, count, and take
// over the two pointers last. Both pointers are dereferenced at once, so null is not accepted.
Comparison Compare(std::shared_ptr<const Analysis> base, std::shared_ptr<const Analysis> target) {
  Comparison c;
  std::unordered_map<std::string_view, size_t> byIP;
  // Finds or creates the row for an address text. The map holds indexes and not pointers because
  // push_back may move the rows; for the same reason a returned reference is good only until the
  // next call.
  auto rowOf = [&](const Addr& a) -> cmpRow& {
    // The size is read before the push, so it is the index the new row will get. For a known
    // address emplace changes nothing and `it` points to the earlier entry.
    auto [it, fresh] = byIP.emplace(a.res.IPAddress, c.rows_.size());
    if (fresh) c.rows_.push_back(cmpRow{a.res.IPAddress});
    return c.rows_[it->second];
  };
  // The map's keys are views of the address texts in the two analyses.
  for (const Addr* a : base->sorted()) {
    cmpRow& r = rowOf(*a);
    r.a = a;
    r.ma = membership(*a);
  }
  // An address already seen in the base run gets its second side here and becomes common; any
  // other opens a row whose `a` stays null and whose `ma` stays 0.
  for (const Addr* b : target->sorted()) {
    cmpRow& r = rowOf(*b);
    r.b = b;
    r.mb = membership(*b);
  }
  // Every row was opened for one of the two sides, so when `a` is null `b` is set.
  auto ipOf = [](const cmpRow& r) { return (r.a != nullptr ? r.a : r.b)->ip; };
  // Sorting moves the rows, so the indexes in byIP no longer match after this and rowOf must not
  // be called again.
  std::sort(c.rows_.begin(), c.rows_.end(), [&](const cmpRow& x, const cmpRow& y) {
    return platform::AddressTextLess(ipOf(x), x.ip, ipOf(y), y.ip);
  });

  c.Base = CompareRun{base->report().Run, base->report().Summary.Addresses};
  c.Target = CompareRun{target->report().Run, target->report().Summary.Addresses};
  c.CancelledBase = base->report().Summary.Cancelled;
  c.CancelledTarget = target->report().Summary.Cancelled;
  // One entry per indicator in table order, which the counting loop below relies on when it uses a
  // bit number as index.
  for (const auto& ind : indicators) c.Indicators.push_back(IndicatorDiff{std::string(ind.key), std::string(ind.name)});

  // One pass puts each row in exactly one of New, Left and Common, and splits Common into Changed
  // and Same.
  for (const cmpRow& r : c.rows_) {
    if (r.a == nullptr) {
      c.Groups.New++;
      if (int vb = verdictIndex(r.b->res.Verdict); vb >= 0) c.Transitions.New[vb]++;
    } else if (r.b == nullptr) {
      c.Groups.Left++;
      if (int va = verdictIndex(r.a->res.Verdict); va >= 0) c.Transitions.Left[va]++;
    } else {
      c.Groups.Common++;
      // Only the masks decide. An address whose failed sites differ between the runs still counts
      // as the same when the same indicators hold.
      if (r.ma != r.mb) {
        c.Groups.Changed++;
      } else {
        c.Groups.Same++;
      }
      int va = verdictIndex(r.a->res.Verdict), vb = verdictIndex(r.b->res.Verdict);
      // A pair with an unlisted verdict on either side is left out of the matrix but stays in
      // Common, so the matrix may sum to less than that group.
      if (va >= 0 && vb >= 0) c.Transitions.Matrix[va][vb]++;
    }
    for (size_t i = 0; i < indicators.size(); i++) {
      IndicatorDiff& d = c.Indicators[i];
      const bool inA = hasBit(r.ma, i), inB = hasBit(r.mb, i);
      if (inA) d.Base++;
      if (inB) d.Target++;
      // A missing side has mask 0, so one-sided rows are taken first; otherwise a new address
      // could not be told from one that entered the indicator.
      if (r.a == nullptr && inB) {
        d.New++;
      } else if (r.b == nullptr && inA) {
        d.Left++;
      } else if (r.common() && inB && !inA) {
        d.Entered++;
      } else if (r.common() && inA && !inB) {
        d.Exited++;
      }
    }
  }
  // Delta also equals New + Entered - Left - Exited, since an address that holds on both sides
  // adds to both totals.
  for (auto& d : c.Indicators) d.Delta = d.Target - d.Base;
  // The pointers are moved last because the code above still reads through them. Moving a
  // shared_ptr does not move the analysis, so the Addr pointers in the rows stay valid.
  c.base_ = std::move(base);
  c.target_ = std::move(target);
  return c;
}

// Builds the text from up to six steps in a fixed order: verdict, indicators entered, indicators
// exited, https targets, ssh sites, validator. Equal masks end it at once, so differing targets,
// sites or validators are told only when some indicator moved too.
std::string Comparison::changeText(const cmpRow& row) const {
  if (row.ma == row.mb) return std::string(texts::kUnchanged);
  if (!row.common()) return indicatorsCell(row.a != nullptr ? row.ma : row.mb);
  const Addr& a = *row.a;
  const Addr& b = *row.b;
  std::vector<std::string> steps;
  if (a.res.Verdict != b.res.Verdict) {
    steps.push_back(std::string(texts::kChangeVerdict) + a.res.Verdict + std::string(texts::kArrow) + b.res.Verdict);
  }
  // Lists the bits set in `into` but not in `outof`; the second call swaps the masks to get the
  // exits. Verdict indicators are skipped because the verdict step already tells that move.
  auto moved = [&](uint8_t into, uint8_t outof, std::string_view lead) {
    std::vector<std::string> names;
    for (size_t i = 0; i < indicators.size(); i++) {
      if (indicators[i].key.starts_with("verdict_")) continue;
      if (hasBit(into, i) && !hasBit(outof, i)) names.emplace_back(indicators[i].name);
    }
    if (!names.empty()) steps.push_back(std::string(lead) + joinWith(names, ", "));
  };
  moved(row.mb, row.ma, texts::kChangeEntered);
  moved(row.ma, row.mb, texts::kChangeExited);

  // With failed targets a and b before, and b and d after, the step reads +d −a; b failed in both
  // and is not named.
  const auto ta = namesOf(*base_, a.https.failedTargets), tb = namesOf(*target_, b.https.failedTargets);
  const auto addedT = missingFrom(tb, ta), removedT = missingFrom(ta, tb);
  if (!addedT.empty() || !removedT.empty()) {
    steps.push_back(std::string(texts::kChangeHTTPSTargets) + signedList(addedT, removedT));
  }

  const auto sa = namesOf(*base_, a.ssh.sites), sb = namesOf(*target_, b.ssh.sites);
  // missingFrom() returns names alphabetically; this puts them in site order instead. Both lists
  // use the target run's site names for the index, and the stable sort keeps names with equal
  // indexes alphabetical.
  auto bySlot = [&](const std::vector<std::string>& names) {
    std::vector<std::pair<int64_t, std::string>> keyed;
    for (const auto& n : names) keyed.emplace_back(siteIndexOf(target_->siteNames(), n), n);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    for (auto& [slot, n] : keyed) out.push_back(std::move(n));
    return out;
  };
  const auto addedS = bySlot(missingFrom(sb, sa)), removedS = bySlot(missingFrom(sa, sb));
  if (!addedS.empty() || !removedS.empty()) {
    steps.push_back(std::string(texts::kChangeSSHSites) + signedList(addedS, removedS));
  }

  const std::string& va = base_->name(a.https.validator);
  const std::string& vb = target_->name(b.https.validator);
  // A validator that is empty on one side is no change, so an address without one in either run
  // adds no step.
  if (!va.empty() && !vb.empty() && va != vb) {
    steps.push_back(std::string(texts::kChangeValidator) + ShortValidator(va) + std::string(texts::kArrow) +
                    ShortValidator(vb));
  }
  return joinWith(steps, texts::kStepSep);
}

// Runs the streaming method with a collecting sink, so both forms share one set of checks and one
// row order.
platform::Result<CompareList> Comparison::List(std::string_view group, const CompareFilter& f) const {
  return collectList<CompareList>([&](const RowSink<CompareList>& sink) { return EachListRow(group, f, sink); });
}

// The checks run from group to indicator to verdict pair, and the first that fails gives the
// message. All of them come before sink.begin().
platform::Status Comparison::EachListRow(std::string_view group, const CompareFilter& f,
                                         const RowSink<CompareList>& sink) const {
  static constexpr std::string_view kGroups[] = {"new", "left", "common", "changed", "same", "entered", "exited"};
  if (std::find(std::begin(kGroups), std::end(kGroups), group) == std::end(kGroups)) {
    return platform::Fail(unknownList(group));
  }
  // -1 stands for no indicator filter, and every later use of `bit` tests for it first.
  int bit = -1;
  if (!f.Indicator.empty()) {
    for (size_t i = 0; i < indicators.size(); i++) {
      if (indicators[i].key == f.Indicator) bit = int(i);
    }
    if (bit < 0) return platform::Fail(unknownList("indicator " + f.Indicator));
  }
  const bool moving = group == "entered" || group == "exited";
  // Entering and exiting are defined for one indicator, so these groups have no meaning without
  // it.
  if (moving && bit < 0) return platform::Fail(unknownList(std::string(group) + " without indicator"));
  if (f.From.empty() != f.To.empty()) return platform::Fail(unknownList("from without to"));
  const bool byVerdict = !f.From.empty();
  if (byVerdict && (verdictIndex(f.From) < 0 || verdictIndex(f.To) < 0)) {
    return platform::Fail(unknownList("verdict " + f.From + std::string(texts::kArrow) + f.To));
  }
  // A new or left address has a verdict on one side only and cannot match a pair.
  const bool oneSide = group == "new" || group == "left";
  if (oneSide && byVerdict) return platform::Fail(unknownList("from and to for " + std::string(group)));

  CompareList head;
  head.Group = std::string(group);
  head.Indicator = f.Indicator;
  head.Columns = {std::string(texts::kColAddress), std::string(texts::kColSubnet), std::string(texts::kColSubnetLabel)};
  if (oneSide) {
    for (auto c : {texts::kColVerdict, texts::kColEgress, texts::kColIngress, texts::kColIndicators}) head.Columns.emplace_back(c);
  } else {
    for (auto c : {texts::kColVerdictAB, texts::kColEgressAB, texts::kColIngressAB, texts::kColWhatChanged}) {
      head.Columns.emplace_back(c);
    }
  }
  // The head goes out before the rows are scanned, so a list without matches still delivers its
  // columns.
  sink.begin(head);

  const std::string arrow(texts::kArrow);
  for (const cmpRow& r : rows_) {
    // The test on `bit` must stay first: converting -1 to size_t would give a shift far beyond the
    // mask.
    const bool inA = bit >= 0 && hasBit(r.ma, size_t(bit));
    const bool inB = bit >= 0 && hasBit(r.mb, size_t(bit));
    bool keep = false;
    if (group == "new") {
      keep = r.a == nullptr && (bit < 0 || inB);
    } else if (group == "left") {
      keep = r.b == nullptr && (bit < 0 || inA);
    } else if (group == "entered") {
      keep = r.common() && !inA && inB;
    } else if (group == "exited") {
      keep = r.common() && inA && !inB;
    } else {
      keep = r.common();
      if (group == "changed") keep = keep && r.ma != r.mb;
      if (group == "same") keep = keep && r.ma == r.mb;
      // For common, changed and same, the indicator may hold on either side, so addresses that
      // entered, exited or stayed in it are all kept.
      if (bit >= 0) keep = keep && (inA || inB);
    }
    // The pair is directed: pass to fail does not match an address that went from fail to pass.
    if (keep && byVerdict) keep = r.common() && r.a->res.Verdict == f.From && r.b->res.Verdict == f.To;
    if (!keep) continue;

    if (r.common()) {
      const Addr& a = *r.a;
      const Addr& b = *r.b;
      // Cells follow the order of head.Columns. Subnet and label come from the target run, so a
      // label that differs between runs shows its target value.
      const std::string cells[] = {r.ip, target_->name(b.subnet), target_->name(b.subnetLabel),
                                   a.res.Verdict + arrow + b.res.Verdict, okOf(a.egress) + arrow + okOf(b.egress),
                                   okOf(a.ingress) + arrow + okOf(b.ingress), changeText(r)};
      sink.row(cells);
    } else {
      const bool isA = r.a != nullptr;
      const Addr& x = isA ? *r.a : *r.b;
      // The ids of a one-sided row belong to the table of its own run, so the analysis is chosen
      // together with the record.
      const Analysis& an = isA ? *base_ : *target_;
      const std::string cells[] = {r.ip, an.name(x.subnet), an.name(x.subnetLabel), x.res.Verdict, okOf(x.egress),
                                   okOf(x.ingress), indicatorsCell(isA ? r.ma : r.mb)};
      sink.row(cells);
    }
  }
  return platform::OK();
}

void to_json(ojson& j, const CompareList& l) {
  j = ojson::object();
  j["group"] = l.Group;
  if (!l.Indicator.empty()) j["indicator"] = l.Indicator;
  j["columns"] = l.Columns;
  // Starting from an array makes an empty list serialize as [] and not as null.
  j["rows"] = ojson::array();
  for (const auto& row : l.Rows) j["rows"].push_back(row);
}

// The key order of the body is the order of the assignments, since ordered_json keeps insertion
// order.
void to_json(ojson& j, const Comparison& c) {
  auto ints = [](const auto& arr) {
    ojson out = ojson::array();
    for (int64_t n : arr) out.push_back(n);
    return out;
  };
  j = ojson::object();
  // A braced list whose items are all pairs led by a string becomes a JSON object, here and below.
  j["runs"] = ojson{{"base", compareRun(c.Base)}, {"target", compareRun(c.Target)}};
  j["groups"] = ojson{{"new", c.Groups.New},
                      {"left", c.Groups.Left},
                      {"common", c.Groups.Common},
                      {"changed", c.Groups.Changed},
                      {"same", c.Groups.Same}};
  ojson inds = ojson::array();
  for (const auto& d : c.Indicators) {
    inds.push_back(ojson{{"key", d.Key},
                         {"name", d.Name},
                         {"base", d.Base},
                         {"target", d.Target},
                         {"delta", d.Delta},
                         {"new", d.New},
                         {"left", d.Left},
                         {"entered", d.Entered},
                         {"exited", d.Exited}});
  }
  j["indicators"] = std::move(inds);
  // The verdict names go out beside the counts because they label the rows and columns of the
  // matrix, in the same order.
  ojson vs = ojson::array();
  for (auto v : verdicts) vs.push_back(v);
  ojson matrix = ojson::array();
  for (const auto& row : c.Transitions.Matrix) matrix.push_back(ints(row));
  j["transitions"] = ojson{{"verdicts", std::move(vs)},
                           {"matrix", std::move(matrix)},
                           {"new", ints(c.Transitions.New)},
                           {"left", ints(c.Transitions.Left)}};
  j["cancelled"] = ojson{{"base", c.CancelledBase}, {"target", c.CancelledTarget}};
}

}  // namespace analytics
