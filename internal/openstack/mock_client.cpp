/*
 * Implements the in-memory cloud as two maps: records by id, and an index from address to id that
 * Seed and Remove keep in step. Association calls count themselves, take an injected failure if
 * there is one, and then look up the id before changing its port. List calls copy their settings
 * under the lock, release it, and hand FetchPage to paginate, which asks for one page at a time.
 * The lock is not held during a wait or a page callback, so other calls can run in the middle of a
 * listing.
 */
#include "internal/openstack/mock_client.h"

#include <fmt/format.h>

#include "internal/platform/quote.h"

namespace openstack {
namespace {

Error unknownFloatingIP(const std::string& id) {
  return platform::Errorf("mock openstack: unknown floating ip {}", platform::Quote(id));
}

// Removes and returns the injected failure for `key`, if any.
std::optional<Error> takeFailure(std::map<std::string, Error>& failures, const std::string& key) {
  // The caller must hold mu_, which guards these maps. The error is moved out before the erase,
  // because erasing destroys the entry it lives in.
  auto it = failures.find(key);
  if (it == failures.end()) return std::nullopt;
  Error err = std::move(it->second);
  failures.erase(it);
  return err;
}

}  // namespace

std::string MockFloatingIPID(int i) { return fmt::format("mock-fip-{}", i); }

void MockClient::Seed(const std::string& id, const std::string& address, const std::string& project_id) {
  platform::MutexLock lk(mu_);
  auto old = fips_.find(id);
  if (old != fips_.end() && old->second.Address != address) {
    // Drop the old address only while it still leads to this id. If two ids were seeded with one
    // address, the index holds the newer, and seeding the older one elsewhere must not take that
    // entry away.
    auto stale = byIP_.find(old->second.Address);
    if (stale != byIP_.end() && stale->second == id) byIP_.erase(stale);
  }
  // The whole record is replaced, so a port held under this id is lost too.
  fips_[id] = FloatingIP{.ID = id, .Address = address, .PortID = "", .ProjectID = project_id};
  byIP_[address] = id;
}

void MockClient::SeedAddresses(const std::vector<std::string>& addresses, const std::string& project_id) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    Seed(MockFloatingIPID(static_cast<int>(i)), addresses[i], project_id);
  }
}

bool MockClient::Remove(const std::string& id) {
  platform::MutexLock lk(mu_);
  if (fips_.erase(id) == 0) return false;
  // The index is searched by value because the record's address may by now lead to another id,
  // whose entry has to stay.
  std::erase_if(byIP_, [&](const auto& entry) { return entry.second == id; });
  return true;
}

std::optional<FloatingIP> MockClient::Find(const std::string& id) const {
  platform::MutexLock lk(mu_);
  auto it = fips_.find(id);
  if (it == fips_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MockClient::PortOf(const std::string& id) const {
  platform::MutexLock lk(mu_);
  auto it = fips_.find(id);
  if (it == fips_.end()) return std::nullopt;
  return it->second.PortID;
}

std::optional<std::string> MockClient::IDOfAddress(const std::string& address) const {
  platform::MutexLock lk(mu_);
  auto it = byIP_.find(address);
  if (it == byIP_.end()) return std::nullopt;
  return it->second;
}

std::vector<FloatingIP> MockClient::Records() const {
  platform::MutexLock lk(mu_);
  std::vector<FloatingIP> out;
  out.reserve(fips_.size());
  for (const auto& [id, fip] : fips_) out.push_back(fip);
  return out;
}

void MockClient::SetAssociateFailure(const std::string& fip_id, Error err) {
  platform::MutexLock lk(mu_);
  associateFailures_.insert_or_assign(fip_id, std::move(err));
}

void MockClient::SetDisassociateFailure(const std::string& fip_id, Error err) {
  platform::MutexLock lk(mu_);
  disassociateFailures_.insert_or_assign(fip_id, std::move(err));
}

void MockClient::SetGetFailure(const std::string& id_or_address, Error err) {
  platform::MutexLock lk(mu_);
  getFailures_.insert_or_assign(id_or_address, std::move(err));
}

void MockClient::SetPortListFailure(const std::string& port_id, Error err) {
  platform::MutexLock lk(mu_);
  portListFailures_.insert_or_assign(port_id, std::move(err));
}

void MockClient::SetListFailure(std::optional<Error> err) {
  platform::MutexLock lk(mu_);
  listFailure_ = std::move(err);
}

void MockClient::SetListFailures(std::vector<std::optional<Error>> failures) {
  platform::MutexLock lk(mu_);
  listFailures_.assign(std::make_move_iterator(failures.begin()), std::make_move_iterator(failures.end()));
}

void MockClient::AddListFailure(std::optional<Error> failure) {
  platform::MutexLock lk(mu_);
  listFailures_.push_back(std::move(failure));
}

size_t MockClient::ListFailuresLeft() const {
  platform::MutexLock lk(mu_);
  return listFailures_.size();
}

void MockClient::SetOneFloatingIPPerPort(bool on) {
  platform::MutexLock lk(mu_);
  onePerPort_ = on;
}

void MockClient::SetPageSize(int n) {
  platform::MutexLock lk(mu_);
  pageSize_ = n;
}

void MockClient::SetPageDelay(Duration d) {
  platform::MutexLock lk(mu_);
  pageDelay_ = d;
}

void MockClient::SetPageRetries(int n) {
  platform::MutexLock lk(mu_);
  pageRetries_ = n;
}

void MockClient::SetSleep(SleepFunc sleep) {
  platform::MutexLock lk(mu_);
  sleep_ = std::move(sleep);
}

int MockClient::PageCalls() const {
  platform::MutexLock lk(mu_);
  return pageCalls_;
}

int MockClient::AssociateCalls() const {
  platform::MutexLock lk(mu_);
  return associateCalls_;
}

int MockClient::DisassociateCalls() const {
  platform::MutexLock lk(mu_);
  return disassociateCalls_;
}

Status MockClient::AssociateFloatingIP(const ContextPtr&, const std::string& fip_id,
                                       const std::string& port_id) {
  platform::MutexLock lk(mu_);
  // Counted before anything can fail, so refused calls and unknown ids show up in AssociateCalls.
  ++associateCalls_;
  // The failure is taken before the id is looked up, so one set for an unknown id is returned and
  // used up as well.
  if (auto err = takeFailure(associateFailures_, fip_id)) return platform::Fail(std::move(*err));
  auto it = fips_.find(fip_id);
  if (it == fips_.end()) return platform::Fail(unknownFloatingIP(fip_id));
  // An empty port id skips the check: unattached records have an empty port and would otherwise
  // count as holders of it.
  if (onePerPort_ && !port_id.empty()) {
    for (const auto& [id, f] : fips_) {
      // The record itself is left out, so setting it again to the port it already has succeeds.
      if (id != fip_id && f.PortID == port_id) {
        return platform::Fail(ErrPortHasFloatingIP(
            fmt::format("mock openstack: port {} already has floating ip {}", port_id, id)));
      }
    }
  }
  it->second.PortID = port_id;
  return platform::OK();
}

Status MockClient::DisassociateFloatingIP(const ContextPtr&, const std::string& fip_id) {
  platform::MutexLock lk(mu_);
  ++disassociateCalls_;
  if (auto err = takeFailure(disassociateFailures_, fip_id)) return platform::Fail(std::move(*err));
  auto it = fips_.find(fip_id);
  if (it == fips_.end()) return platform::Fail(unknownFloatingIP(fip_id));
  it->second.PortID.clear();
  return platform::OK();
}

Result<FloatingIP> MockClient::GetFloatingIP(const ContextPtr&, const std::string& fip_id) {
  platform::MutexLock lk(mu_);
  if (auto err = takeFailure(getFailures_, fip_id)) return platform::Fail(std::move(*err));
  auto it = fips_.find(fip_id);
  if (it == fips_.end()) return platform::Fail(ErrNotFound(fip_id));
  return it->second;
}

Result<FloatingIP> MockClient::GetFloatingIPByAddress(const ContextPtr&, const std::string& address) {
  platform::MutexLock lk(mu_);
  if (auto err = takeFailure(getFailures_, address)) return platform::Fail(std::move(*err));
  auto id = byIP_.find(address);
  if (id == byIP_.end()) return platform::Fail(ErrNotFound(address));
  // Seed and Remove change both maps under one hold of the lock, so an indexed id has a record;
  // the check below keeps the end iterator from being dereferenced in any case.
  auto it = fips_.find(id->second);
  if (it == fips_.end()) return platform::Fail(ErrNotFound(address));
  return it->second;
}

Result<std::vector<FloatingIP>> MockClient::ListFloatingIPsByPort(const ContextPtr&,
                                                                  const std::string& port_id) {
  platform::MutexLock lk(mu_);
  if (auto err = takeFailure(portListFailures_, port_id)) return platform::Fail(std::move(*err));
  std::vector<FloatingIP> out;
  for (const auto& [id, fip] : fips_) {
    if (fip.PortID == port_id) out.push_back(fip);
  }
  return out;
}

PagesResult MockClient::ListFreeFloatingIPs(const ContextPtr& ctx, int page_size, const PageCallback& fn) {
  int size;
  pageRetry retry;
  {
    // The lock must be released before paginate runs, because FetchPage takes it again for each
    // page.
    platform::MutexLock lk(mu_);
    size = pageSize_ > 0 ? pageSize_ : page_size;
    retry = pageRetry{.Retries = pageRetries_, .Sleep = sleep_};
  }
  return paginate(
      ctx, size, retry,
      [this](const ContextPtr& c, const std::string& marker, int limit) { return FetchPage(c, marker, limit); },
      fn);
}

Result<fetchedPage> MockClient::FetchPage(const ContextPtr& ctx, const std::string& marker, int limit) {
  Duration delay;
  {
    platform::MutexLock lk(mu_);
    delay = pageDelay_;
  }
  // A wait cut short returns here, before the request is counted or a scripted failure is
  // consumed.
  if (delay > Duration::zero()) PLATFORM_RETURN_IF_ERROR(sleepCtx(ctx, delay));

  platform::MutexLock lk(mu_);
  ++pageCalls_;
  // Copied, not moved, so it fails later requests too. While it is set, scripted entries are not
  // consumed.
  if (listFailure_) return platform::Fail(*listFailure_);
  if (!listFailures_.empty()) {
    std::optional<Error> next = std::move(listFailures_.front());
    listFailures_.pop_front();
    if (next) return platform::Fail(std::move(*next));
  }
  // Read again for each request, so SetPageSize during a listing changes the size of the pages
  // still to come.
  const int size = pageSize_ > 0 ? pageSize_ : limit;
  fetchedPage page;
  // upper_bound starts strictly after the marker, which need not be an existing id: a listing can
  // go on even if the record it stopped at was removed meanwhile.
  auto it = marker.empty() ? fips_.begin() : fips_.upper_bound(marker);
  for (; it != fips_.end() && static_cast<int>(page.Records.size()) < size; ++it) {
    page.Records.push_back(it->second);
  }
  // The iterator rests on the first record not taken, so a page that ends exactly with the last
  // record reports no next one.
  page.HasNext = it != fips_.end();
  return page;
}

}  // namespace openstack
