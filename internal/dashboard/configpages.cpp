// The validators, sites, target groups and check types pages: each lists its
// table, and every change is one admin call followed by the table read anew.
#include "internal/dashboard/configpages.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/dashboard/pagehelp.h"
#include "internal/dashboard/paging.h"
#include "internal/dashboard/server.h"
#include "internal/platform/numbers.h"
#include "internal/platform/url.h"

namespace dashboard {

using htmltmpl::ListOf;
using htmltmpl::Record;
using htmltmpl::Value;
using platform::Request;
using platform::ResponseWriter;

// Indexes the check types by the group names they list, then walks the groups once and picks up
// their users from that index. With https listing g, and tls listing g and ghost, group g gets
// both tags, and the entry for ghost is left unmatched because no such group is read. When the
// groups cannot be read, the returned data is the default one, with GroupsRead false.
std::pair<targetsPageData, std::optional<platform::Error>> loadTargetsPage(const platform::ContextPtr& ctx,
                                                                          const Client& ca) {
  auto groups = ca.ListTargetGroups(ctx);
  if (!groups) return {targetsPageData{}, groups.error()};
  // A failed check type read is kept instead of returned at once, since the groups can still be
  // shown without their users.
  std::optional<platform::Error> err;
  std::vector<checkTypeDTO> types;
  if (auto t = ca.ListCheckTypes(ctx)) {
    types = std::move(*t);
  } else {
    err = t.error();
  }
  targetsPageData out;
  out.Stats.GroupsRead = true;
  // Set from err while it still holds its value; the return at the end moves it out.
  out.Stats.TypesRead = !err;
  std::map<std::string, std::vector<usedByTag>, std::less<>> usedBy;
  for (const checkTypeDTO& ct : types) {
    // A null target list counts as an empty one. The tags keep the order in which the check types
    // were read.
    for (const std::string& g : ct.Targets.value_or(std::vector<std::string>{})) usedBy[g].push_back(usedByTag{ct.Name, ct.Enabled});
    // Counts any check type with a non-empty list, even if the groups it names do not exist.
    if (ct.Targets && !ct.Targets->empty()) out.Stats.CheckTypesUsing++;
  }
  for (targetGroupDTO& g : *groups) {
    targetGroupView v;
    if (auto it = usedBy.find(g.Name); it != usedBy.end()) v.UsedBy = it->second;
    out.Stats.TotalTargets += static_cast<int64_t>(g.Targets.size());
    // With the check types unread the index is empty, so every group lands here and Unused equals
    // the number of groups. Whoever shows the figure must look at TypesRead first.
    if (v.UsedBy.empty()) out.Stats.Unused++;
    // The move comes last because the lookup by name and the target count above still need g.
    v.Group = std::move(g);
    out.Items.push_back(std::move(v));
  }
  out.Stats.Groups = static_cast<int64_t>(out.Items.size());
  return {std::move(out), std::move(err)};
}

// The check types are the table itself, so a failure to read them returns before the groups are
// asked for. A failed group read comes second and keeps the items already read, leaving GroupsRead
// false next to the error.
std::pair<checkTypesPageData, std::optional<platform::Error>> loadCheckTypesPage(const platform::ContextPtr& ctx,
                                                                                const Client& ca) {
  auto types = ca.ListCheckTypes(ctx);
  if (!types) return {checkTypesPageData{}, types.error()};
  checkTypesPageData out;
  out.Items = std::move(*types);
  out.ItemsRead = true;
  auto groups = ca.ListTargetGroups(ctx);
  if (!groups) return {std::move(out), groups.error()};
  for (const targetGroupDTO& g : *groups) out.Groups.push_back(g.Name);
  out.GroupsRead = true;
  return {std::move(out), std::nullopt};
}

namespace {

// The PortRefusal key is added in either case; without a refusal it carries a default Value, so
// the template can test it.
Value validatorValue(const validatorDTO& v) {
  Value refusal;
  if (v.PortRefusal) {
    refusal = Record()
                  .Add("Since", v.PortRefusal->Since)
                  .Add("Refusals", v.PortRefusal->Refusals)
                  .Add("Reason", v.PortRefusal->Reason)
                  .Add("FIPID", v.PortRefusal->FIPID)
                  .Add("FIPAddress", v.PortRefusal->FIPAddress)
                  .Add("NextTryAt", v.PortRefusal->NextTryAt);
  }
  return Record()
      .Add("ValidatorID", v.ValidatorID)
      .Add("Hostname", v.Hostname)
      .Add("OSPortID", v.OSPortID)
      .Add("State", v.State)
      .Add("LastHeartbeatAt", v.LastHeartbeatAt)
      .Add("PortRefusal", std::move(refusal));
}

Value siteValue(const siteDTO& s) {
  return Record()
      .Add("Index", s.Index)
      .Add("SiteID", s.SiteID)
      .Add("Hostname", s.Hostname)
      .Add("State", s.State)
      .Add("LastHeartbeatAt", s.LastHeartbeatAt);
}

// EditID is percent-encoded because group names may hold a slash: a/b gives edit-a%2Fb.
Value groupValue(const targetGroupView& g) {
  return Record()
      .Add("Name", g.Group.Name)
      .Add("Targets", ListOf(g.Group.Targets))
      .Add("EditID", "edit-" + platform::PercentEncode(g.Group.Name))
      .Add("UsedBy", ListOf(g.UsedBy, [](const usedByTag& t) {
             return Record().Add("Name", t.Name).Add("Enabled", t.Enabled);
           }));
}

Value statsValue(const targetsStats& s) {
  return Record()
      .Add("Groups", s.Groups)
      .Add("TotalTargets", s.TotalTargets)
      .Add("CheckTypesUsing", s.CheckTypesUsing)
      .Add("Unused", s.Unused)
      .Add("GroupsRead", s.GroupsRead)
      .Add("TypesRead", s.TypesRead);
}

// Serves both the full page and the redrawn fragment, so the two draw from the same keys.
Record targetsRecord(const targetsPageData& d) {
  Record r;
  r.Add("Items", ListOf(d.Items, groupValue)).Add("Stats", statsValue(d.Stats)).Add("Unread", !d.Stats.GroupsRead);
  return r;
}

// A null list and an empty list of targets look the same to the template.
Value checkTypeValue(const checkTypeDTO& c) {
  return Record().Add("Name", c.Name).Add("Enabled", c.Enabled).Add("Targets", ListOf(c.Targets.value_or(std::vector<std::string>{})));
}

// For the redrawn table Groups is empty and GroupsRead false, because renderCheckTypesTable does
// not read the groups.
Record checkTypesRecord(const checkTypesPageData& d) {
  Record r;
  r.Add("Items", ListOf(d.Items, checkTypeValue))
      .Add("Unread", !d.ItemsRead)
      .Add("Groups", ListOf(d.Groups))
      .Add("GroupsRead", d.GroupsRead);
  return r;
}

// A site index as written: a whole number, blanks not allowed.
platform::Result<int64_t> siteIndex(std::string_view text) {
  // Both "x" and " 3" are refused here, before any call to tolvane.
  auto n = platform::ParseInt64(text);
  if (!n) return platform::Fail(inputErr("index должен быть числом"));
  return *n;
}

// Runs `change` with the form of `r`, or gives the form's failure. A create
// form stands outside its table: its answer redraws the table in every case
// and marks an accepted change, on which the form empties itself. A change
// typed into a row of the table is answered, when it fails, by renderRefusal,
// which leaves the row with what was typed.
template <typename F>
std::optional<platform::Error> withForm(Request& r, F change) {
  // A form that cannot be read stops here and `change` does not run. This holds for the deletes
  // too, although their callbacks ignore the form.
  auto form = readForm(r);
  if (!form) return form.error();
  auto st = change(*form);
  if (!st) return st.error();
  return std::nullopt;
}

}  // namespace

// ---- Validators ----------------------------------------------------------------

void Server::handleValidatorsPage(ResponseWriter& w, Request& r) {
  auto list = CA.ListValidators(r.Context());
  Record fields;
  // A failed read gives an empty list together with Unread, which lets the template tell it from a
  // list that was read and is empty.
  fields.Add("Items", list ? Value(ListOf(*list, validatorValue)) : Value(htmltmpl::List{})).Add("Unread", !list);
  renderPage(w, r, "validators_page", pageRecord(pageHead(bannerFor(list), "validators")).Extend(fields));
}

// Reads the list after the action, so the table shows what tolvane holds now. If both the action
// and this read fail, the banner tells of the action, and Unread still marks the table.
void Server::renderValidatorsTable(ResponseWriter& w, const Request& r, const std::optional<platform::Error>& actionErr) {
  auto list = CA.ListValidators(r.Context());
  Record fields;
  fields.Add("Items", list ? Value(ListOf(*list, validatorValue)) : Value(htmltmpl::List{})).Add("Unread", !list);
  renderFragment(w, "validators_table", Value(std::move(fields)), actionErr ? actionErr : errorOf(list));
}

// The id is checked for emptiness alone and passed on as typed: " v9" keeps its blank. An empty
// os_port_id is sent as an empty string.
void Server::handleValidatorCreate(ResponseWriter& w, Request& r) {
  // The return type is spelled out so that the local failure and the client's result convert to
  // one type.
  auto err = withForm(r, [&](const platform::Values& f) -> platform::Status {
    const std::string id = f.Get("validator_id");
    if (id.empty()) return platform::Fail(inputErr("validator_id обязателен"));
    return CA.CreateValidator(r.Context(), id, f.Get("os_port_id"));
  });
  // The acceptance mark is a response header, so it has to be set before the render writes the
  // body.
  if (!err) markAccepted(w);
  renderValidatorsTable(w, r, err);
}

// The id comes from the path and the form supplies just the port. A failure returns without
// reading the list, since the table is not redrawn.
void Server::handleValidatorUpdate(ResponseWriter& w, Request& r) {
  auto err = withForm(r, [&](const platform::Values& f) {
    return CA.UpdateValidator(r.Context(), r.PathValue("id"), f.Get("os_port_id"));
  });
  if (err) return renderRefusal(w, *err);
  renderValidatorsTable(w, r, std::nullopt);
}

void Server::handleValidatorDelete(ResponseWriter& w, Request& r) {
  // The argument is evaluated before the call, so the delete is finished, or has failed, by the
  // time the table is read again.
  renderValidatorsTable(w, r, withForm(r, [&](const platform::Values&) {
    return CA.DeleteValidator(r.Context(), r.PathValue("id"));
  }));
}

// ---- Sites ---------------------------------------------------------------------

void Server::handleSitesPage(ResponseWriter& w, Request& r) {
  auto list = CA.ListSites(r.Context());
  Record fields;
  fields.Add("Items", list ? Value(ListOf(*list, siteValue)) : Value(htmltmpl::List{})).Add("Unread", !list);
  renderPage(w, r, "sites_page", pageRecord(pageHead(bannerFor(list), "sites")).Extend(fields));
}

void Server::renderSitesTable(ResponseWriter& w, const Request& r, const std::optional<platform::Error>& actionErr) {
  auto list = CA.ListSites(r.Context());
  Record fields;
  fields.Add("Items", list ? Value(ListOf(*list, siteValue)) : Value(htmltmpl::List{})).Add("Unread", !list);
  renderFragment(w, "sites_table", Value(std::move(fields)), actionErr ? actionErr : errorOf(list));
}

// Creating goes through PutSite, the same call a row edit uses: index 4 with site-4 becomes a PUT
// to sites/4.
void Server::handleSiteCreate(ResponseWriter& w, Request& r) {
  auto err = withForm(r, [&](const platform::Values& f) -> platform::Status {
    auto index = siteIndex(f.Get("index"));
    if (!index) return platform::Fail(index.error());
    return CA.PutSite(r.Context(), *index, f.Get("site_id"));
  });
  if (!err) markAccepted(w);
  renderSitesTable(w, r, err);
}

void Server::handleSitePut(ResponseWriter& w, Request& r) {
  auto index = siteIndex(r.PathValue("index"));  // the path is checked before the form is read
  if (!index) return renderRefusal(w, index.error());
  auto err = withForm(r, [&](const platform::Values& f) {
    return CA.PutSite(r.Context(), *index, f.Get("site_id"));
  });
  if (err) return renderRefusal(w, *err);
  renderSitesTable(w, r, std::nullopt);
}

void Server::handleSiteDelete(ResponseWriter& w, Request& r) {
  auto index = siteIndex(r.PathValue("index"));
  // A delete has no typed text to keep, so a bad index is answered with the redrawn table and a
  // banner, unlike in handleSitePut.
  if (!index) return renderSitesTable(w, r, index.error());
  renderSitesTable(w, r, withForm(r, [&](const platform::Values&) { return CA.DeleteSite(r.Context(), *index); }));
}

// ---- Target groups -------------------------------------------------------------

void Server::handleTargetsPage(ResponseWriter& w, Request& r) {
  auto [data, err] = loadTargetsPage(r.Context(), CA);
  renderPage(w, r, "targets_page", pageRecord(pageHead(bannerFor(err), "targets")).Extend(targetsRecord(data)));
}

// Does by hand what renderFragment does for the other tables, because the statistics outside the
// table change with it and must be sent along. The pieces are gathered in one buffer in the order
// table, statistics, banner, and written once at the end. If the table fails to render, the other
// two are not tried; a failure in the statistics is logged and the banner is still rendered.
void Server::renderTargetsTable(ResponseWriter& w, const Request& r, const std::optional<platform::Error>& actionErr) {
  auto [data, err] = loadTargetsPage(r.Context(), CA);
  // One record feeds both templates, so the table and the statistics come from the same read and
  // cannot disagree.
  const Value record(targetsRecord(data));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out;
  if (auto st = Templates().Execute(out, "targets_table", record); !st) {
    Log->Error("render fragment", {platform::Attr("template", "targets_table"), platform::ErrAttr(st.error())});
  } else {
    if (auto s2 = Templates().Execute(out, "targets_stats_oob", record); !s2) {
      Log->Error("render targets stats oob", {platform::ErrAttr(s2.error())});
    }
    // Rendered without an error as well: the empty banner then replaces one left on the page by an
    // earlier failure.
    if (auto s3 = Templates().Execute(out, "error_banner", toValue(bannerFor(actionErr ? actionErr : err))); !s3) {
      Log->Error("render error banner", {platform::ErrAttr(s3.error())});
    }
  }
  w.WriteHeader(200);
  w.Write(out);
}

// The targets field is split into separate entries: "a,b", a line break and "c" give a, b and c.
void Server::handleTargetCreate(ResponseWriter& w, Request& r) {
  auto err = withForm(r, [&](const platform::Values& f) -> platform::Status {
    const std::string name = f.Get("name");
    if (name.empty()) return platform::Fail(inputErr("имя группы обязательно"));
    return CA.PutTargetGroup(r.Context(), name, splitList(f.Get("targets")));
  });
  if (!err) markAccepted(w);
  renderTargetsTable(w, r, err);
}

// An empty targets field is sent as an empty list, which empties the group instead of leaving its
// targets alone.
void Server::handleTargetUpdate(ResponseWriter& w, Request& r) {
  auto err = withForm(r, [&](const platform::Values& f) {
    return CA.PutTargetGroup(r.Context(), r.PathValue("group"), splitList(f.Get("targets")));
  });
  if (err) return renderRefusal(w, *err);
  renderTargetsTable(w, r, std::nullopt);
}

void Server::handleTargetDelete(ResponseWriter& w, Request& r) {
  renderTargetsTable(w, r, withForm(r, [&](const platform::Values&) {
    return CA.DeleteTargetGroup(r.Context(), r.PathValue("group"));
  }));
}

// ---- Check types ---------------------------------------------------------------

void Server::handleCheckTypesPage(ResponseWriter& w, Request& r) {
  auto [data, err] = loadCheckTypesPage(r.Context(), CA);
  renderPage(w, r, "checktypes_page",
             pageRecord(pageHead(bannerFor(err), "check-types")).Extend(checkTypesRecord(data)));
}

// Does without loadCheckTypesPage because the create form, which needs the group names, stands
// outside this table; each change thus costs one read instead of two.
void Server::renderCheckTypesTable(ResponseWriter& w, const Request& r,
                                   const std::optional<platform::Error>& actionErr) {
  auto list = CA.ListCheckTypes(r.Context());
  checkTypesPageData data;
  data.ItemsRead = list.has_value();
  if (list) data.Items = std::move(*list);
  renderFragment(w, "checktypes_table", Value(checkTypesRecord(data)), actionErr ? actionErr : errorOf(list));
}

void Server::handleCheckTypeCreate(ResponseWriter& w, Request& r) {
  auto err = withForm(r, [&](const platform::Values& f) -> platform::Status {
    const std::string name = f.Get("name");
    if (name.empty()) return platform::Fail(inputErr("имя типа проверки обязательно"));
    // Three cases are kept apart: without a targets field the value stays unset and goes out as
    // null; with one, the values are taken one by one as sent, with no splitting or trimming, so "
    // g" stays " g".
    std::optional<std::vector<std::string>> targets;
    if (f.Has("targets")) targets = f.All("targets");
    // For the create form any non-empty value of enabled means on, and a missing field means off.
    return CA.PutCheckType(r.Context(), name, !f.Get("enabled").empty(), targets);
  });
  if (!err) markAccepted(w);
  renderCheckTypesTable(w, r, err);
}

// Reads its form differently from the create handler. The row's buttons send enabled as 1 or 0, so
// a test for non-empty would take "0" as on; here just "1" switches on. The groups arrive joined
// in one field and are split, so an empty field gives an empty list, not null.
void Server::handleCheckTypeUpdate(ResponseWriter& w, Request& r) {
  auto err = withForm(r, [&](const platform::Values& f) {
    return CA.PutCheckType(r.Context(), r.PathValue("name"), f.Get("enabled") == "1", splitList(f.Get("targets")));
  });
  if (err) return renderRefusal(w, *err);
  renderCheckTypesTable(w, r, std::nullopt);
}

void Server::handleCheckTypeDelete(ResponseWriter& w, Request& r) {
  renderCheckTypesTable(w, r, withForm(r, [&](const platform::Values&) {
    return CA.DeleteCheckType(r.Context(), r.PathValue("name"));
  }));
}

}  // namespace dashboard
