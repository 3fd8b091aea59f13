// Run digests: the checks of one address in one run, folded into the little
// that a run's analysis reads of them, so that a report need not read a run's
// millions of checks again. A digest keeps, of the checks of the address's
// result cycle, how many checks of each kind there were and how many of them
// succeeded, and every failed check in the order they were read; the texts
// are kept as they are stored (whatever the analysis derives from them, it
// derives when it reads the digest).
//
// The store keeps one digest per run and address in `run_digests`, beside a
// list of the addresses whose checks or result changed since their digest
// was made (`run_digest_stale`, kept by triggers). See DB::RunDigestState.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/db/runs.h"
#include "internal/platform/errors.h"

namespace db {

// Every check of a digest with one source, check type, target and validator.
// The texts are indexes into RunDigest::Strings.
struct DigestGroup {
  uint32_t Source = 0;
  uint32_t CheckType = 0;
  uint32_t Target = 0;
  uint32_t Validator = 0;
  int64_t N = 0;     // checks
  int64_t OK = 0;    // of them successful
  int64_t Last = 0;  // position of the group's last check among the digest's checks, from 0
};

// One failed check.
struct DigestFailure {
  uint32_t Source = 0;
  uint32_t CheckType = 0;
  uint32_t Target = 0;
  uint32_t Validator = 0;
  uint32_t Detail = 0;
  bool AfterVerdict = false;
  WallTime RecordedAt{};
};

struct RunDigest {
  int64_t RegistryID = 0;
  // The cycle whose checks the digest sums up: the cycle of the address's
  // result in the run when it was made; none when it had no result.
  std::optional<int64_t> CycleID;
  bool Rechecked = false;  // the address's checks in the run span more than one cycle
  int64_t Stored = 0;      // checks of that cycle
  // The texts the groups and failures name, each once. Views into the blob
  // that was read or into the builder that made the digest.
  std::vector<std::string_view> Strings;
  std::vector<DigestGroup> Groups;  // in the order of their first check
  std::vector<DigestFailure> Failures;  // in the order the checks were read
};

// What DB::GetRunDigestCoverage reports of one run.
struct RunDigestCoverage {
  // The digests' first build has passed the run: every address with checks
  // in the run has a digest or is listed in Stale.
  bool Covered = false;
  std::vector<int64_t> Stale;  // registry ids whose digest is missing or out of date, ascending
};

// A digest made by a reader from the checks, to be kept (DB::PutRunDigests).
struct StoredRunDigest {
  int64_t RegistryID = 0;
  std::optional<int64_t> CycleID;
  bool Rechecked = false;
  std::string Blob;  // EncodeRunDigest; empty without a cycle
};

// The digest as DB::PutRunDigests keeps it.
StoredRunDigest ToStored(const RunDigest& d);

// The stored form of a digest's checks (Stored, Strings, Groups, Failures;
// the registry id, cycle and rechecked flag are columns of their own).
std::string EncodeRunDigest(const RunDigest& d);
// Reads a stored form into `d` (its texts point into `blob`); an error when
// the bytes are not one.
platform::Status DecodeRunDigest(std::string_view blob, RunDigest& d);

// Folds the checks of a run, read by registry id and cycle as EachRunCheck
// hands them, into one digest per address.
class RunDigestBuilder {
 public:
  // Starts the next address when `c` belongs to another one than the last
  // check; `result_cycle` is then the cycle of its result in the run (none
  // without a result). Only the checks of that cycle are summed up.
  // Returns the finished digest of the address before, if any: it stays
  // valid until the next call.
  const RunDigest* Add(const RunCheck& c, std::optional<int64_t> result_cycle);
  // Ends the last address: its digest, if any check came (valid until the
  // next call).
  const RunDigest* Finish();

 private:
  uint32_t intern(std::string_view s);
  void start(const RunCheck& c, std::optional<int64_t> result_cycle);

  bool open_ = false;
  int64_t firstCycle_ = 0;
  RunDigest cur_;
  RunDigest done_;
  // Texts of the open digest (stable addresses: views point into them).
  std::deque<std::string> texts_;
  size_t used_ = 0;
  // The texts by value, once there are more than kLinearTexts of them.
  static constexpr size_t kLinearTexts = 16;
  std::unordered_map<std::string_view, uint32_t> index_;
  std::deque<std::string> doneTexts_;
  // The texts of the check before, as indexes into cur_.Strings.
  static constexpr uint32_t kNone = static_cast<uint32_t>(-1);
  uint32_t lastSource_ = kNone, lastType_ = kNone, lastValidator_ = kNone;
};

}  // namespace db
