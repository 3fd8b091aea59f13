/*
 * Walks a marker-paged listing on the calling thread and hands each non-empty page to a callback.
 * Two loops carry the control: the outer one moves from page to page by the last record's ID, the
 * inner one repeats a failed request with the same marker until it succeeds, its retries run out
 * or its error is not transient. The error test looks at cancellation, then status, then kind,
 * then text. No state outlives a call; marker, retry count and page count are locals.
 */
#include "internal/openstack/paging.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "internal/platform/net_errors.h"
#include "internal/platform/quote.h"

namespace openstack {
namespace {

// Texts of transient failures that reach us without a kind (from a layer
// that only gives a message), tested in this order on the lower-cased text.
constexpr std::array<std::string_view, 9> kRetryableFragments = {
    "remotedisconnected", "remote end closed connection", "connection reset",
    "connection refused", "broken pipe",                  "unexpected eof",
    "eof",                "timeout",                      "tls handshake",
};

// The byte goes through unsigned char because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII text.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Status sleepCtx(const ContextPtr& ctx, Duration d) { return platform::Sleep(ctx, d); }

Duration retryBackoff(int n) {
  if (n <= 0) n = 1;
  Duration wait = kFirstRetryWait;
  // Returning at the first value over the cap keeps the product small for huge n: the fifth
  // doubling gives 32 s, so the result is 30 s.
  for (int i = 1; i < n; ++i) {
    wait *= 2;
    if (wait > kLongestRetryWait) return kLongestRetryWait;
  }
  return wait;
}

bool IsRetryableRequestError(const Error& err) {
  // Tested before the status, so a cancellation wrapped in an error that carries 503 is still
  // final.
  if (platform::Is(err, platform::ErrCanceled)) return false;
  // A reply with a status decides by the status alone, whatever its text says.
  if (int code = platform::HTTPStatusOf(err); code != 0) return code == 429 || code >= 500;
  if (platform::Is(err, platform::ErrEOF)) return true;
  if (platform::Is(err, platform::ErrUnexpectedEOF)) return true;
  if (platform::Is(err, platform::ErrNetwork) || platform::Is(err, platform::ErrDeadlineExceeded)) {
    return true;
  }
  const std::string text = lower(err.text());
  for (std::string_view fragment : kRetryableFragments) {
    if (text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool IsRetryableListError(const Error& err) { return IsRetryableRequestError(err); }

PagesResult paginate(const ContextPtr& ctx, int page_size, const pageRetry& retry,
                     const pageFetcher& fetch, const PageCallback& fn) {
  const int size = page_size > 0 ? page_size : DefaultListPageSize;
  // The conditional yields a temporary in both cases, and the reference keeps it alive until
  // paginate returns.
  const SleepFunc& wait = retry.Sleep ? retry.Sleep : SleepFunc(sleepCtx);
  PagesResult out;
  std::string marker;
  for (;;) {
    if (auto e = ctx->Err()) {
      out.status = platform::Fail(*e);
      return out;
    }
    int retries = 0;
    Result<fetchedPage> page = fetch(ctx, marker, size);
    while (!page) {
      // Comes before the error is judged, so an ended context reports its own error and starts no
      // wait.
      if (auto e = ctx->Err()) {
        out.status = platform::Fail(*e);
        return out;
      }
      if (retries >= retry.Retries || !IsRetryableListError(page.error())) {
        out.status = platform::Fail(std::move(page.error()));
        return out;
      }
      ++retries;
      if (Status s = wait(ctx, retryBackoff(retries)); !s) {
        out.status = std::move(s);
        return out;
      }
      page = fetch(ctx, marker, size);
    }

    std::vector<FloatingIP>& records = page->Records;
    if (records.empty()) return out;
    const bool short_page = static_cast<int>(records.size()) < size;
    const bool last = short_page && !page->HasNext;
    // Copied now because the records are moved into the callback below.
    std::string next_marker = records.back().ID;
    if (!last && next_marker == marker) {
      // The cloud answered with records that do not follow the marker; asking
      // again would bring the same page back forever.
      out.status = platform::Fail(
          platform::Errorf("openstack: list page after marker {} did not advance", platform::Quote(marker)));
      return out;
    }

    // Counted before the callback runs, so a page whose callback fails is included.
    ++out.pages;
    if (Status s = fn(std::move(records)); !s) {
      out.status = std::move(s);
      return out;
    }
    if (last) return out;
    marker = std::move(next_marker);
  }
}

}  // namespace openstack
