// The stored form of a run digest and the builder that makes digests from
// checks. The stored form: a format byte, then unsigned LEB128 integers and
// texts (a length, then the bytes):
//
//   1 stored n_strings {text} n_groups {source type target validator n ok last}
//   n_failures {source type target validator detail after_verdict recorded_at}
//
// recorded_at is the time's nanoseconds since the epoch, zigzag-encoded.
#include <utility>

#include "internal/db/run_digests.h"

namespace db {

namespace {

constexpr uint8_t kFormat = 1;

void putU(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putI(std::string& out, int64_t v) {
  putU(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == b_.size(); }

  uint64_t u() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return fail();
      const auto byte = static_cast<uint8_t>(b_[pos_++]);
      v |= uint64_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return fail();
  }
  int64_t i() {
    const uint64_t z = u();
    return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  // A count of items that each take at least one byte.
  size_t count() {
    const uint64_t n = u();
    if (n > b_.size() - pos_) return static_cast<size_t>(fail());
    return static_cast<size_t>(n);
  }
  std::string_view text() {
    const size_t n = count();
    if (!ok_) return {};
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // An index into a table of n texts.
  uint32_t index(size_t n) {
    const uint64_t v = u();
    if (v >= n) return static_cast<uint32_t>(fail());
    return static_cast<uint32_t>(v);
  }

 private:
  uint64_t fail() {
    ok_ = false;
    pos_ = b_.size();
    return 0;
  }
  std::string_view b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string EncodeRunDigest(const RunDigest& d) {
  // Room for the whole form at once: each integer takes at most 10 bytes.
  size_t texts = 0;
  for (std::string_view s : d.Strings) texts += s.size();
  std::string out;
  out.reserve(40 + texts + d.Strings.size() * 10 + d.Groups.size() * 70 + d.Failures.size() * 70);
  out.push_back(static_cast<char>(kFormat));
  putU(out, static_cast<uint64_t>(d.Stored));
  putU(out, d.Strings.size());
  for (std::string_view s : d.Strings) {
    putU(out, s.size());
    out.append(s);
  }
  putU(out, d.Groups.size());
  for (const DigestGroup& g : d.Groups) {
    putU(out, g.Source);
    putU(out, g.CheckType);
    putU(out, g.Target);
    putU(out, g.Validator);
    putU(out, static_cast<uint64_t>(g.N));
    putU(out, static_cast<uint64_t>(g.OK));
    putU(out, static_cast<uint64_t>(g.Last));
  }
  putU(out, d.Failures.size());
  for (const DigestFailure& f : d.Failures) {
    putU(out, f.Source);
    putU(out, f.CheckType);
    putU(out, f.Target);
    putU(out, f.Validator);
    putU(out, f.Detail);
    putU(out, f.AfterVerdict ? 1 : 0);
    putI(out, f.RecordedAt.time_since_epoch().count());
  }
  return out;
}

platform::Status DecodeRunDigest(std::string_view blob, RunDigest& d) {
  d.Stored = 0;
  d.Strings.clear();
  d.Groups.clear();
  d.Failures.clear();
  if (blob.empty() || static_cast<uint8_t>(blob[0]) != kFormat) {
    return platform::Fail(platform::Error("run digest: unknown stored form"));
  }
  Reader r(blob.substr(1));
  d.Stored = static_cast<int64_t>(r.u());
  const size_t n_strings = r.count();
  for (size_t i = 0; i < n_strings && r.ok(); i++) d.Strings.push_back(r.text());
  const size_t n = d.Strings.size();
  const size_t n_groups = r.count();
  for (size_t i = 0; i < n_groups && r.ok(); i++) {
    DigestGroup g;
    g.Source = r.index(n);
    g.CheckType = r.index(n);
    g.Target = r.index(n);
    g.Validator = r.index(n);
    g.N = static_cast<int64_t>(r.u());
    g.OK = static_cast<int64_t>(r.u());
    g.Last = static_cast<int64_t>(r.u());
    d.Groups.push_back(g);
  }
  const size_t n_failures = r.count();
  for (size_t i = 0; i < n_failures && r.ok(); i++) {
    DigestFailure f;
    f.Source = r.index(n);
    f.CheckType = r.index(n);
    f.Target = r.index(n);
    f.Validator = r.index(n);
    f.Detail = r.index(n);
    f.AfterVerdict = r.u() != 0;
    f.RecordedAt = WallTime(std::chrono::nanoseconds(r.i()));
    d.Failures.push_back(f);
  }
  if (!r.ok() || !r.atEnd()) return platform::Fail(platform::Error("run digest: the stored form is cut short or damaged"));
  return platform::OK();
}

// ---- Builder -------------------------------------------------------------------

uint32_t RunDigestBuilder::intern(std::string_view s) {
  // An address has a few texts: a look along them is cheaper than a hash
  // table, which is kept only once they are many.
  std::vector<std::string_view>& strings = cur_.Strings;
  if (strings.size() <= kLinearTexts) {
    for (size_t i = 0; i < strings.size(); i++) {
      if (strings[i] == s) return static_cast<uint32_t>(i);
    }
  } else if (auto it = index_.find(s); it != index_.end()) {
    return it->second;
  }
  if (used_ == texts_.size()) texts_.emplace_back();
  std::string& t = texts_[used_++];
  t.assign(s);
  const auto n = static_cast<uint32_t>(strings.size());
  strings.push_back(t);
  if (strings.size() == kLinearTexts + 1) {
    for (size_t i = 0; i < strings.size(); i++) index_.emplace(strings[i], static_cast<uint32_t>(i));
  } else if (strings.size() > kLinearTexts + 1) {
    index_.emplace(t, n);
  }
  return n;
}

void RunDigestBuilder::start(const RunCheck& c, std::optional<int64_t> result_cycle) {
  open_ = true;
  firstCycle_ = c.CycleID;
  cur_.RegistryID = c.RegistryID;
  cur_.CycleID = result_cycle;
  cur_.Rechecked = false;
  cur_.Stored = 0;
  cur_.Strings.clear();
  cur_.Groups.clear();
  cur_.Failures.clear();
  used_ = 0;
  if (!index_.empty()) index_.clear();
  lastSource_ = lastType_ = lastValidator_ = kNone;
}

const RunDigest* RunDigestBuilder::Add(const RunCheck& c, std::optional<int64_t> result_cycle) {
  const RunDigest* finished = nullptr;
  if (!open_ || c.RegistryID != cur_.RegistryID) {
    if (open_) finished = Finish();
    start(c, result_cycle);
  }
  if (c.CycleID != firstCycle_) cur_.Rechecked = true;
  if (!cur_.CycleID || c.CycleID != *cur_.CycleID) return finished;
  // An address's checks mostly share their source, check type and
  // validator with the check before: those are looked up only when they differ.
  auto same = [&](uint32_t& last, std::string_view s) {
    if (last == kNone || cur_.Strings[last] != s) last = intern(s);
    return last;
  };
  const uint32_t source = same(lastSource_, c.Source);
  const uint32_t type = same(lastType_, c.CheckType);
  const uint32_t target = intern(c.Target);
  const uint32_t validator = same(lastValidator_, c.ValidatorID);
  const int64_t pos = cur_.Stored++;
  DigestGroup* g = nullptr;
  for (auto& x : cur_.Groups) {
    if (x.Source == source && x.CheckType == type && x.Target == target && x.Validator == validator) {
      g = &x;
      break;
    }
  }
  if (g == nullptr) {
    cur_.Groups.push_back(DigestGroup{source, type, target, validator, 0, 0, 0});
    g = &cur_.Groups.back();
  }
  g->N++;
  if (c.Success) g->OK++;
  g->Last = pos;
  if (!c.Success) {
    cur_.Failures.push_back(DigestFailure{source, type, target, validator, intern(c.Detail), c.AfterVerdict, c.RecordedAt});
  }
  return finished;
}

const RunDigest* RunDigestBuilder::Finish() {
  if (!open_) return nullptr;
  open_ = false;
  // The finished digest and its texts move aside, so that the next address
  // can fill the other pair while the caller reads this one.
  std::swap(cur_, done_);
  std::swap(texts_, doneTexts_);
  return &done_;
}

}  // namespace db
