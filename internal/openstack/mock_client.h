// The in-memory cloud: a FloatingIPClient over a table of floating IPs kept in
// the process. The control service uses it in every mode but "real", so the
// whole validation loop runs without a cloud: associating a floating IP only
// records the port id on its record. Its settings inject failures and slow
// pages into calls; the service leaves them all unset, tests drive them.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/openstack/floating_ip_client.h"
#include "internal/openstack/paging.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace openstack {

// The project of the floating IPs that start-up seeds into the mock.
inline constexpr const char* kMockProjectID = "mock-project";

// The id that start-up gives the mock's floating IP of the configured address
// at position i (from 0): "mock-fip-<i>".
std::string MockFloatingIPID(int i);

// Thread-safe: one lock guards all state, and every method may be called from
// any thread at any time, the settings included. Records are copied in and
// out under the lock; no caller ever shares a record with the mock.
class MockClient : public FloatingIPClient {
 public:
  // An empty cloud: no floating IPs, no injected failures, every setting zero
  // or unset (so list calls never retry and never wait).
  MockClient() = default;

  // ---- The cloud's contents ----

  // Adds one unattached floating IP {id, address, no port, project}, replacing
  // any record with that id, and points lookups of the address to it. An
  // address seeded again under another id is found under the newer id; both
  // records stay listed. When a replaced record had another address, that
  // address no longer finds it.
  void Seed(const std::string& id, const std::string& address, const std::string& project_id);
  // What start-up does: seeds addresses[i] as MockFloatingIPID(i) in
  // `project_id`, in the order given.
  void SeedAddresses(const std::vector<std::string>& addresses,
                     const std::string& project_id = kMockProjectID);
  // Removes the floating IP with this id (a floating IP the cloud lost);
  // lookups of its address find nothing any more. Returns whether it existed.
  bool Remove(const std::string& id);

  // A copy of the record with this id; nullopt when there is none.
  std::optional<FloatingIP> Find(const std::string& id) const;
  // The port of the floating IP with this id ("" when attached to none);
  // nullopt when there is no such floating IP.
  std::optional<std::string> PortOf(const std::string& id) const;
  // The id that a lookup of the address finds; nullopt when none.
  std::optional<std::string> IDOfAddress(const std::string& address) const;
  // Copies of every record, in id order (byte-wise).
  std::vector<FloatingIP> Records() const;

  // ---- Injected failures (each entry fails one call, then is gone) ----

  // The next AssociateFloatingIP of this id returns `err` and changes nothing.
  void SetAssociateFailure(const std::string& fip_id, Error err);
  // The next DisassociateFloatingIP of this id returns `err` and changes nothing.
  void SetDisassociateFailure(const std::string& fip_id, Error err);
  // The next GetFloatingIP of this id, or GetFloatingIPByAddress of this
  // address, returns `err`.
  void SetGetFailure(const std::string& id_or_address, Error err);
  // The next ListFloatingIPsByPort of this port returns `err`.
  void SetPortListFailure(const std::string& port_id, Error err);
  // When set, every page request fails with it (after counting in
  // PageCalls); nullopt clears it.
  void SetListFailure(std::optional<Error> err);
  // Scripted results of the next page requests, consumed from the front: an
  // error fails that request, nullopt lets it go on normally. Replaces any
  // entries left; AddListFailure appends one.
  void SetListFailures(std::vector<std::optional<Error>> failures);
  void AddListFailure(std::optional<Error> failure);
  // How many scripted entries are still to be consumed.
  size_t ListFailuresLeft() const;

  // As Networking does, AssociateFloatingIP to a port that already holds
  // another floating IP fails with ErrPortHasFloatingIP and changes nothing.
  // Off by default: the port then takes any number of them.
  void SetOneFloatingIPPerPort(bool on);

  // ---- Settings of list calls ----

  // When above 0, the page size of every list call, whatever the caller asks.
  void SetPageSize(int n);
  // When above 0, each page request first waits this long on the context's
  // clock (without holding the lock), and returns the context's error when
  // the context ends first.
  void SetPageDelay(Duration d);
  // The retry count that list calls give to the paging rule (0: never).
  void SetPageRetries(int n);
  // The wait before a list retry; sleepCtx on the context's clock when unset.
  void SetSleep(SleepFunc sleep);

  // ---- What happened ----

  // Page requests made so far, failed ones included (not those that ended
  // during their page delay).
  int PageCalls() const;
  // AssociateFloatingIP and DisassociateFloatingIP calls made so far, failed
  // ones included.
  int AssociateCalls() const;
  int DisassociateCalls() const;

  // ---- FloatingIPClient ----
  // The context is ignored except by list calls (page delay and retry waits).

  // Injected failure first (then the one-per-port refusal, when set); else
  // moves the floating IP to the port, whatever port it had. An unknown id gives `mock openstack: unknown floating ip "<id>"`.
  Status AssociateFloatingIP(const ContextPtr& ctx, const std::string& fip_id,
                             const std::string& port_id) override;
  // The same with the port cleared. An unknown id gives the same ordinary
  // error as above, not a not-found error.
  Status DisassociateFloatingIP(const ContextPtr& ctx, const std::string& fip_id) override;
  // A copy of the record; not found (ErrNotFound of the id) when absent.
  Result<FloatingIP> GetFloatingIP(const ContextPtr& ctx, const std::string& fip_id) override;
  // The record the address points to, whatever its project; not found
  // (ErrNotFound of the address) when absent.
  Result<FloatingIP> GetFloatingIPByAddress(const ContextPtr& ctx,
                                            const std::string& address) override;
  // Every record on the port, in id order; an empty port id gives every
  // unattached record. Never fails but through an injected failure.
  Result<std::vector<FloatingIP>> ListFloatingIPsByPort(const ContextPtr& ctx,
                                                        const std::string& port_id) override;
  // Every record, attached or not, in id order (byte-wise), through paginate
  // with page size SetPageSize (when above 0) or the caller's, and the retry
  // policy {SetPageRetries, SetSleep}. Holds the lock only to read those
  // settings and inside each page request.
  PagesResult ListFreeFloatingIPs(const ContextPtr& ctx, int page_size, const PageCallback& fn) override
      EXCLUDES(mu_);

  // One page request: the page delay, then (under the lock) PageCalls + 1,
  // the injected list failures, and copies of the first `limit` records
  // (SetPageSize when above 0) whose ids sort after `marker`. HasNext tells
  // whether records follow the page.
  Result<fetchedPage> FetchPage(const ContextPtr& ctx, const std::string& marker, int limit) EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;
  std::map<std::string, FloatingIP> fips_ GUARDED_BY(mu_);  // by id
  std::map<std::string, std::string> byIP_ GUARDED_BY(mu_);  // address -> id
  std::map<std::string, Error> associateFailures_ GUARDED_BY(mu_);
  std::map<std::string, Error> disassociateFailures_ GUARDED_BY(mu_);
  std::map<std::string, Error> getFailures_ GUARDED_BY(mu_);
  std::map<std::string, Error> portListFailures_ GUARDED_BY(mu_);
  std::optional<Error> listFailure_ GUARDED_BY(mu_);
  std::deque<std::optional<Error>> listFailures_ GUARDED_BY(mu_);
  bool onePerPort_ GUARDED_BY(mu_) = false;
  int pageSize_ GUARDED_BY(mu_) = 0;
  Duration pageDelay_ GUARDED_BY(mu_){0};
  int pageRetries_ GUARDED_BY(mu_) = 0;
  SleepFunc sleep_ GUARDED_BY(mu_);
  int pageCalls_ GUARDED_BY(mu_) = 0;
  int associateCalls_ GUARDED_BY(mu_) = 0;
  int disassociateCalls_ GUARDED_BY(mu_) = 0;
};

}  // namespace openstack
