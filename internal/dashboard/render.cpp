/*
 * Turns page data and errors into HTML replies. A renderer sets its headers, fills one string from
 * the template set and only then sends the status and that string, so a template failure is logged
 * but does not change the status. Errors become a bannerData on the way: bannerFor searches the
 * cause chain for an admin API error or a refusal of the console's own, and falls back to the full
 * text. The renderers share the parsed set that parseTemplates builds.
 */
#include <string>
#include <vector>

#include "internal/dashboard/funcs.h"
#include "internal/dashboard/server.h"

namespace dashboard {

using platform::Attr;
using platform::ResponseWriter;

namespace {

// The first admin API error or refusal of the console's own in err's cause
// chain; nullptr when none.
const platform::Error* findAPIError(const platform::Error& err) {
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    // Kinds are told apart by address, so an equal copy of ErrAdminAPI would not match. The
    // outermost match wins.
    if (e->kind() == &ErrAdminAPI || e->kind() == &ErrInput) return e;
  }
  return nullptr;
}

// A reply of 400 to 499 lies with the request, save 401: tolvane refuses the
// console's own admin token, every call fails alike until it is mended, and
// the sidebar must not say the link to tolvane is fine. It shows as an
// error and marks the link down, as no reply does.
bannerData fromAPIError(const platform::Error& e) {
  const int status = e.http_status();
  // The text is that of the matched error, not of the errors wrapped around it. Status 409 gives
  // Client true; 401, 502 and 0 give false.
  return bannerData{e.text(), status >= 400 && status <= 499 && status != 401};
}

void htmlHeaders(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Forbids browsers to show the page inside a frame.
  w.Header().Set("X-Frame-Options", "DENY");
}

}  // namespace

htmltmpl::Value toValue(const bannerData& b) { return htmltmpl::Record().Add("Message", b.Message).Add("Client", b.Client); }

htmltmpl::Record pageRecord(const PageData& p) {
  htmltmpl::Record r;
  r.Add("Banner", toValue(p.Banner)).Add("ActiveNav", p.ActiveNav).Add("AuthEnabled", p.AuthEnabled).Add("User", p.User);
  return r;
}

bannerData bannerFor(const platform::Error& err) {
  if (const platform::Error* api = findAPIError(err)) return fromAPIError(*api);
  return bannerData{err.text(), false};
}

bannerData bannerFor(const std::optional<platform::Error>& err) { return err ? bannerFor(*err) : bannerData{}; }

bannerData bannerFor(std::span<const platform::Error> errs) {
  // This first pass lets an admin API error in a later entry win over a plain error in an earlier
  // one. An empty span falls through both loops and gives the empty banner.
  for (const platform::Error& e : errs) {
    if (const platform::Error* api = findAPIError(e)) return fromAPIError(*api);
  }
  bannerData b;
  for (const platform::Error& e : errs) {
    if (!b.Message.empty()) b.Message += "\n";
    b.Message += e.text();
  }
  return b;
}

platform::Result<htmltmpl::Set> parseTemplates(platform::Clock& clock) {
  std::vector<htmltmpl::File> files;
  for (const platform::EmbeddedFile& f : templateFS().Files()) {
    // A name with a slash lies in a subfolder and is left out, so only top-level templates join
    // the set.
    if (f.name.ends_with(".html") && f.name.find('/') == std::string_view::npos) {
      files.push_back(htmltmpl::File{std::string(f.name), f.data});
    }
  }
  return htmltmpl::Set::Parse(files, funcMap(clock));
}

bool Server::render(std::string& out, std::string_view name, const htmltmpl::Value& data, std::string_view what) const {
  auto s = tmpl_.Execute(out, name, data);
  if (!s) {
    Log->Error(what, {Attr("template", name), platform::ErrAttr(s.error())});
    return false;
  }
  return true;
}

void Server::renderPage(ResponseWriter& w, const platform::Request& r, std::string_view name,
                        htmltmpl::Record page) const {
  htmlHeaders(w);
  if (page.Has("Banner") && page.Has("ActiveNav") && page.Has("AuthEnabled") && page.Has("User")) {
    page.Add("AuthEnabled", true).Add("User", userFromRequest(r));
  }
  std::string out;
  render(out, name, htmltmpl::Value(std::move(page)), "render page");
  w.WriteHeader(200);
  w.Write(out);
}

void Server::renderFragment(ResponseWriter& w, std::string_view name, const htmltmpl::Value& data,
                            const std::optional<platform::Error>& err) const {
  htmlHeaders(w);
  std::string out;
  if (render(out, name, data, "render fragment")) {
    auto s = tmpl_.Execute(out, "error_banner", toValue(bannerFor(err)));
    if (!s) Log->Error("render error banner", {platform::ErrAttr(s.error())});
  }
  w.WriteHeader(200);
  w.Write(out);
}

// Must be called before a renderer, since those send the head.
void markAccepted(ResponseWriter& w) { w.Header().Set("HX-Trigger", std::string(kAcceptedEvent)); }

void Server::renderRefusal(ResponseWriter& w, const platform::Error& err, std::string_view extra,
                           const htmltmpl::Value& extraData) const {
  htmlHeaders(w);
  w.Header().Set("HX-Reswap", "none");
  std::string out;
  if (!extra.empty()) render(out, extra, extraData, "render fragment");
  auto s = tmpl_.Execute(out, extra.empty() ? "error_banner" : "tolvane_link_oob", toValue(bannerFor(err)));
  if (!s) Log->Error("render error banner", {platform::ErrAttr(s.error())});
  // By default htmx swaps in only successful replies, so a refusal too goes out as 200 for its
  // out-of-band parts to take effect.
  w.WriteHeader(200);
  w.Write(out);
}

void Server::renderLogin(ResponseWriter& w, int status, const LoginPageData& data) const {
  htmlHeaders(w);
  // Keeps the login page out of browser and proxy caches.
  w.Header().Set("Cache-Control", "no-store");
  std::string out;
  auto s = tmpl_.Execute(out, "login_page", htmltmpl::Record().Add("Error", data.Error).Add("Next", data.Next));
  if (!s) Log->Error("render login", {platform::ErrAttr(s.error())});
  w.WriteHeader(status);
  w.Write(out);
}

}  // namespace dashboard
