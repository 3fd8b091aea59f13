// Paging of the cloud's floating IP list, shared by both clients: marker pages
// one after another, a failed page retried with a doubling wait while the
// failure looks transient, and every non-empty page handed to the caller as
// soon as it arrives.
//
// These are the package's own helpers; code outside internal/openstack calls
// ListFreeFloatingIPs and IsRetryableRequestError instead.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/openstack/floating_ip_client.h"
#include "internal/platform/clock.h"

namespace openstack {

using platform::Duration;

// Page size of a list call whose caller gives 0 or less.
inline constexpr int DefaultListPageSize = 200;
// Retries per page of the real client when its configuration gives a
// negative count.
inline constexpr int DefaultListPageRetries = 5;
// The wait before the first retry of a page, doubled for each further retry...
inline constexpr Duration kFirstRetryWait = std::chrono::seconds(1);
// ...up to this.
inline constexpr Duration kLongestRetryWait = std::chrono::seconds(30);

// Waits `d`, or less when the context ends first; then returns the context's
// error. The form of sleepCtx, so that tests can put their own in its place.
using SleepFunc = std::function<Status(const ContextPtr& ctx, Duration d)>;

// Success after `d` on the context's clock, or the context's error when the
// context ends first (at once when it has already ended). The timer is
// stopped on both ways out. When both happen at the same moment either
// outcome may come.
Status sleepCtx(const ContextPtr& ctx, Duration d);

// The retry policy of one paging.
struct pageRetry {
  // How many times one page may be requested again after a failure; 0 or
  // less means never. Each page has its own count.
  int Retries = 0;
  // Performs the wait before a retry; sleepCtx when unset.
  SleepFunc Sleep;
};

// One page as a fetcher returns it.
struct fetchedPage {
  // The records that follow the marker, in the cloud's listing order.
  std::vector<FloatingIP> Records;
  // The cloud says that another page follows (a next link). A page shorter
  // than the page size ends the paging only when this is false; a page of
  // the full size (or more) is followed by another request either way.
  bool HasNext = false;
};

// Requests one page: the records after `marker` (all from the start when it
// is empty), at most `limit` of them as far as the cloud keeps to it.
using pageFetcher =
    std::function<Result<fetchedPage>(const ContextPtr& ctx, const std::string& marker, int limit)>;

// Pages through a listing on the caller's thread and returns how many pages
// went to `fn` (the one whose callback failed included) and how it ended.
//
// The page size is `page_size`, or DefaultListPageSize when that is 0 or
// less. The first request has an empty marker; every further one has the ID
// of the previous page's last record. Paging ends with success on an empty
// page (which `fn` never sees) and on a short page without HasNext. A failed
// request is made again, at most `retry.Retries` times for that page, while
// IsRetryableListError holds for its error, after a wait of retryBackoff(n)
// for the n-th retry of the page. The context is checked before each page,
// after each failed request and during each wait.
//
// Errors are returned as they came, never wrapped: the fetcher's, the
// callback's, the wait's or the context's. One error is its own: a full page
// or a page with HasNext whose last ID is the marker it was asked with (the
// cloud is not moving on) ends the paging with "openstack: list page after
// marker %q did not advance", rather than requesting the same page forever.
PagesResult paginate(const ContextPtr& ctx, int page_size, const pageRetry& retry,
                     const pageFetcher& fetch, const PageCallback& fn);

// The wait before retry number n (from 1; 0 or less counts as 1): 1 s
// doubled n - 1 times, and 30 s when that would be more than 30 s.
// 1, 2, 4, 8, 16, 30, 30, ... seconds.
Duration retryBackoff(int n);

// The test that paginate applies to a failed page: the same answer as
// IsRetryableRequestError.
bool IsRetryableListError(const Error& err);

}  // namespace openstack
