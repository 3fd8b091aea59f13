// Paging of the console's long tables, and the list splitter of its forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/url.h"

namespace dashboard {

inline constexpr std::array<int64_t, 4> kPerPageOptions = {25, 50, 100, 200};
inline constexpr int64_t kDefaultPerPage = 50;

struct PagerData {
  std::string Wrap;  // id of the element the pager's links replace
  int64_t Page = 0;
  int64_t PerPage = 0;
  int64_t Total = 0;
  int64_t Pages = 0;
  int64_t From = 0;
  int64_t To = 0;
  std::string PrevURL;
  std::string NextURL;
  // The form that goes to a page by its number: `Base` with the query fields
  // of every page link but `page` (the filter and per_page), in link order.
  std::string Base;
  std::vector<std::pair<std::string, std::string>> Keep;
};

// The trimmed text when it is one of kPerPageOptions, else kDefaultPerPage.
int64_t parsePerPage(std::string_view text);
// The trimmed text when it is a decimal integer of 1 or more, else 1.
int64_t parsePage(std::string_view text);
// The rows before `page` at `perPage` rows a page, (page − 1) × perPage: 0
// for a page of 1 or less, saturated at the int64 maximum where the product
// would overflow (a page number from the URL may be as large as int64 allows).
int64_t pageOffset(int64_t page, int64_t perPage);
// The number of pages of `total` rows at `perPage` rows a page, rounded up:
// 1 when the total or the page size is 0 or less.
int64_t pageCount(int64_t total, int64_t perPage);
// `base`?query with the non-empty values of `params`, per_page, and page when
// it is above 1, keys in sorted order.
std::string pageURL(std::string_view base, const platform::QueryValues& params, int64_t page, int64_t perPage);
PagerData newPager(std::string_view base, std::string wrap, const platform::QueryValues& params, int64_t page,
                   int64_t perPage, int64_t total);
// One piece of a typed list and the line it stands on, counted from 1 (CR LF,
// a lone CR and a lone LF each end one line).
struct listEntry {
  std::string Text;
  int64_t Line = 0;
};
// The pieces of `text` between line feeds, carriage returns and commas,
// trimmed of blanks, empty ones dropped, with their lines.
std::vector<listEntry> splitListLines(std::string_view text);
// The texts of splitListLines.
std::vector<std::string> splitList(std::string_view text);

}  // namespace dashboard
