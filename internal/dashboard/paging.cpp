/*
 * Turns page parameters from a URL into numbers that are fit to use, derives a table's row range
 * and links from them, and splits typed lists. Bad input gives a default instead of an error, and
 * products saturate, so a huge page number cannot overflow. Links and the go-to-page form take
 * their fields from the same helper, so they carry the same filter.
 */
#include "internal/dashboard/paging.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace dashboard {

namespace {

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool parseInt(std::string_view s, int64_t& out) {
  // from_chars takes a minus sign but no plus, so a leading plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end must be reached, so "12x" fails even though out then already holds 12; callers use the
  // value only on success.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// a*b, saturated at the int64 maximum (both are positive here).
int64_t mulSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace

int64_t parsePerPage(std::string_view text) {
  int64_t v = 0;
  if (parseInt(trimBlanks(text), v) && std::find(kPerPageOptions.begin(), kPerPageOptions.end(), v) != kPerPageOptions.end()) {
    return v;
  }
  return kDefaultPerPage;
}

int64_t parsePage(std::string_view text) {
  int64_t v = 0;
  return parseInt(trimBlanks(text), v) && v >= 1 ? v : 1;
}

int64_t pageOffset(int64_t page, int64_t perPage) {
  if (page <= 1 || perPage <= 0) return 0;
  return mulSat(page - 1, perPage);
}

int64_t pageCount(int64_t total, int64_t perPage) {
  if (total <= 0 || perPage <= 0) return 1;
  // Adding the remainder's page separately avoids the overflow that total + perPage - 1 could
  // cause: 101 rows at 50 give 2 + 1 = 3.
  return total / perPage + (total % perPage != 0 ? 1 : 0);
}

namespace {

// The non-empty values of `params` and `per_page`: what every page link of
// one table carries besides its page.
platform::QueryValues pageQuery(const platform::QueryValues& params, int64_t perPage) {
  platform::QueryValues q;
  for (const auto& [k, vs] : params) {
    for (const auto& v : vs) {
      if (!v.empty()) q[k].push_back(v);
    }
  }
  // Assigning replaces any per_page among the caller's parameters.
  q["per_page"] = {std::to_string(perPage)};
  q.erase("page");
  return q;
}

}  // namespace

std::string pageURL(std::string_view base, const platform::QueryValues& params, int64_t page, int64_t perPage) {
  platform::QueryValues q = pageQuery(params, perPage);
  if (page > 1) {
    q["page"] = {std::to_string(page)};
  } else {
    q.erase("page");
  }
  return std::string(base) + "?" + platform::EncodeQuery(q);
}

PagerData newPager(std::string_view base, std::string wrap, const platform::QueryValues& params, int64_t page,
                   int64_t perPage, int64_t total) {
  PagerData p;
  p.Wrap = std::move(wrap);
  p.Page = page;
  p.PerPage = perPage;
  p.Total = total;
  p.Pages = pageCount(total, perPage);
  if (total > 0) {
    const int64_t before = pageOffset(page, perPage);
    // The offset may be saturated, and adding 1 to the maximum would overflow.
    p.From = before == std::numeric_limits<int64_t>::max() ? before : before + 1;
    // The page is not limited to the last one, so past the end From can exceed To. Page 3 of 101
    // rows at 50 gives min(150, 101) = 101.
    p.To = std::min(page > 0 && perPage > 0 ? mulSat(page, perPage) : 0, total);
  }
  if (page >= 2) p.PrevURL = pageURL(base, params, page - 1, perPage);
  if (page < p.Pages) p.NextURL = pageURL(base, params, page + 1, perPage);
  p.Base = std::string(base);
  for (const auto& [k, vs] : pageQuery(params, perPage)) {
    for (const auto& v : vs) p.Keep.emplace_back(k, v);
  }
  return p;
}

std::vector<listEntry> splitListLines(std::string_view text) {
  std::vector<listEntry> out;
  int64_t line = 1;
  size_t start = 0;
  // The loop runs one step past the text to emit a last piece that has no separator; end is tested
  // first because text[i] is not readable there.
  for (size_t i = 0; i <= text.size(); i++) {
    const bool end = i == text.size();
    if (end || text[i] == '\n' || text[i] == '\r' || text[i] == ',') {
      std::string_view piece = trimBlanks(text.substr(start, i - start));
      if (!piece.empty()) out.push_back(listEntry{std::string(piece), line});
      start = i + 1;
      // In CR LF only the LF counts. The piece was stored before this step, so it keeps the line
      // it stands on.
      if (!end && (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))) line++;
    }
  }
  return out;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  for (listEntry& e : splitListLines(text)) out.push_back(std::move(e.Text));
  return out;
}

}  // namespace dashboard
