/*
 * Turns a failed form parse into one prefixed error for the handlers, and starts a page record
 * with its banner and navigation entry set.
 */
#include "internal/dashboard/pagehelp.h"

#include <string>
#include <utility>

namespace dashboard {

platform::Error invalidForm(const platform::Error& err) { return platform::Wrap("invalid form", err); }

platform::Result<platform::Values> readForm(platform::Request& r) {
  auto form = platform::ParseForm(r);
  if (!form) return platform::Fail(invalidForm(form.error()));
  // The values are moved out of the local result, which saves a copy.
  return std::move(form->All);
}

PageData pageHead(bannerData banner, std::string_view nav) {
  PageData p;
  p.Banner = std::move(banner);
  p.ActiveNav = std::string(nav);
  return p;
}

}  // namespace dashboard
