// Target groups and check types. The reference checks (a group named by a
// check type, a check type naming a group) are separate statements, not a
// transaction: another store call may run between the check and the write.
#include <map>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/json.h"
#include "internal/platform/quote.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrap;
using platform::Wrapf;

namespace {

// Decodes a JSON array of strings. A null element reads as "". The JSON
// literal null gives no list.
Result<std::optional<std::vector<std::string>>> decodeStringList(std::string_view text) {
  PLATFORM_ASSIGN_OR_RETURN(auto j, platform::ParseJSON(text));
  // Success with an empty optional, so that a caller can tell null from the empty list "[]".
  if (j.is_null()) return std::optional<std::vector<std::string>>();
  if (!j.is_array()) return Fail(platform::Errorf("{} is not a JSON array", j.type_name()));
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      // One element of another type fails the whole list; no partial list is returned.
      return Fail(platform::Errorf("element {} is not a string", e.dump()));
    }
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// The counterpart of decodeStringList. Starting from an explicit array matters: a default json
// value is null, so an empty list would be stored as "null" and read back as no list instead of
// "[]".
std::string encodeStringList(const std::vector<std::string>& list) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& s : list) j.push_back(s);
  return platform::DumpJSON(j);
}

// Columns: group_name, targets, created_at, updated_at.
Result<TargetGroup> scanTargetGroup(const Row& r) {
  TargetGroup g;
  g.Name = r.Text(0);
  // Handled by hand rather than with the macro so that the error names the group whose row is
  // broken.
  auto targets = decodeStringList(r.Text(1));
  if (!targets) return Fail(Wrapf(targets.error(), "decode targets for group {}", platform::Quote(g.Name)));
  // A group has no use for the difference between null and an empty list, so both read as no
  // targets.
  g.Targets = targets->value_or(std::vector<std::string>{});
  PLATFORM_ASSIGN_OR_RETURN(g.CreatedAt, r.RequiredTime(2));
  PLATFORM_ASSIGN_OR_RETURN(g.UpdatedAt, r.RequiredTime(3));
  return g;
}

// Adds the check type's name to a decoding error and keeps null apart from an empty list. Shared
// by scanCheckType and ListResolvedCheckTypes, so both report a broken row in the same words.
Result<std::optional<std::vector<std::string>>> decodeTargetGroups(std::string_view check_type,
                                                                   std::string_view text) {
  auto groups = decodeStringList(text);
  if (!groups) {
    return Fail(Wrapf(groups.error(), "decode target_groups for check type {}", platform::Quote(check_type)));
  }
  return std::move(*groups);
}

// Columns: name, enabled, target_groups, created_at, updated_at.
Result<CheckType> scanCheckType(const Row& r) {
  CheckType ct;
  // Read first, because the decoding of the groups below puts the name in its error.
  ct.Name = r.Text(0);
  ct.Enabled = r.Bool(1);
  PLATFORM_ASSIGN_OR_RETURN(ct.TargetGroups, decodeTargetGroups(ct.Name, r.Text(2)));
  PLATFORM_ASSIGN_OR_RETURN(ct.CreatedAt, r.RequiredTime(3));
  PLATFORM_ASSIGN_OR_RETURN(ct.UpdatedAt, r.RequiredTime(4));
  return ct;
}

}  // namespace

// Runs on whatever Execer the caller passes, so that the same query serves DB::ListTargetGroups
// and the reference check in upsertCheckTypeOn.
Result<std::vector<TargetGroup>> listTargetGroupsOn(const ContextPtr& ctx, Execer& ex) {
  std::vector<TargetGroup> out;
  PLATFORM_RETURN_IF_ERROR(ex.Query(ctx,
                                 "SELECT group_name, targets, created_at, updated_at FROM target_groups "
                                 "ORDER BY group_name",
                                 {}, [&](const Row& r) -> Status {
                                   // A row that cannot be read ends the callback with its error
                                   // instead of being left out of the list.
                                   PLATFORM_ASSIGN_OR_RETURN(auto g, scanTargetGroup(r));
                                   out.push_back(std::move(g));
                                   return OK();
                                 }));
  return out;
}

namespace {

// Every target group by name, with its targets.
Result<std::map<std::string, std::vector<std::string>>> loadTargetGroupsMap(const ContextPtr& ctx, Execer& ex) {
  PLATFORM_ASSIGN_OR_RETURN(auto groups, listTargetGroupsOn(ctx, ex));
  std::map<std::string, std::vector<std::string>> out;
  // Names and targets are moved out of the list, which is not used again. No entry is lost to
  // emplace, since group_name is the conflict key of the table and so is unique.
  for (auto& g : groups) out.emplace(std::move(g.Name), std::move(g.Targets));
  return out;
}

}  // namespace

Result<std::vector<TargetGroup>> DB::ListTargetGroups(const ContextPtr& ctx) { return listTargetGroupsOn(ctx, *this); }

// Inserts the group or replaces its whole target list; targets are not merged with the stored
// ones. The caller supplies now as database text, so several writes can carry the same time.
Status upsertTargetGroupOn(const ContextPtr& ctx, Execer& ex, std::string_view name, const std::vector<std::string>& targets,
                           const std::string& now) {
  if (name.empty()) return Fail(Wrap("group name must not be empty", Error(ErrValidation)));
  if (targets.empty()) {
    return Fail(
        Wrapf(Error(ErrValidation), "target group {} must have at least one target", platform::Quote(name)));
  }
  // Both times are bound to now, but created_at is absent from the update part, so a group that
  // already exists keeps its first creation time and only updated_at moves.
  auto r = ex.Exec(ctx,
                "INSERT INTO target_groups (group_name, targets, created_at, updated_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (group_name) DO UPDATE SET targets = excluded.targets, updated_at = excluded.updated_at",
                {name, encodeStringList(targets), now, now});
  if (!r) return Fail(Wrap("upsert target group", r.error()));
  return OK();
}

Status DB::UpsertTargetGroup(const ContextPtr& ctx, std::string_view name, const std::vector<std::string>& targets) {
  return upsertTargetGroupOn(ctx, *this, name, targets, timeToDB(Now()));
}

// Refuses while a check type names the group. Since the table holds lists as JSON text, the
// references are found by decoding every check type, disabled ones included. A name that is
// referenced but has no group gives ErrInUse, not ErrNotFound, because the references are looked
// at first.
Status DB::DeleteTargetGroup(const ContextPtr& ctx, std::string_view name) {
  PLATFORM_ASSIGN_OR_RETURN(auto types, ListCheckTypes(ctx));
  for (const auto& ct : types) {
    if (!ct.TargetGroups) continue;
    for (const auto& g : *ct.TargetGroups) {
      if (g == name) {
        return Fail(Wrapf(Error(ErrInUse), "target group {} is used by check type {}", platform::Quote(name),
                          platform::Quote(ct.Name)));
      }
    }
  }
  PLATFORM_ASSIGN_OR_RETURN(auto r, Exec(ctx, "DELETE FROM target_groups WHERE group_name = ?", {name}));
  // The delete itself tells whether the group existed, so no lookup is needed beforehand.
  if (r.rows_affected == 0) return Fail(Wrapf(Error(ErrNotFound), "target group {}", platform::Quote(name)));
  return OK();
}

Result<std::vector<CheckType>> DB::ListCheckTypes(const ContextPtr& ctx) {
  std::vector<CheckType> out;
  PLATFORM_RETURN_IF_ERROR(Query(ctx,
                                 "SELECT name, enabled, target_groups, created_at, updated_at FROM check_types "
                                 "ORDER BY name",
                                 {}, [&](const Row& r) -> Status {
                                   PLATFORM_ASSIGN_OR_RETURN(auto ct, scanCheckType(r));
                                   out.push_back(std::move(ct));
                                   return OK();
                                 }));
  return out;
}

// Turns each enabled check type into a flat list of targets. The groups are loaded once up front,
// which spares a query per type; they come from an earlier statement than the types, so the two
// reads need not show the same moment.
Result<std::vector<ResolvedCheckType>> DB::ListResolvedCheckTypes(const ContextPtr& ctx) {
  PLATFORM_ASSIGN_OR_RETURN(auto groups, loadTargetGroupsMap(ctx, *this));
  std::vector<ResolvedCheckType> out;
  PLATFORM_RETURN_IF_ERROR(Query(ctx, "SELECT name, target_groups FROM check_types WHERE enabled <> 0 ORDER BY name",
                                 {}, [&](const Row& r) -> Status {
                                   ResolvedCheckType rt;
                                   rt.Type = r.Text(0);
                                   PLATFORM_ASSIGN_OR_RETURN(auto names, decodeTargetGroups(rt.Type, r.Text(1)));
                                   // A type with null or an empty list is still returned, with no
                                   // targets, so callers must expect an empty Targets.
                                   if (names) {
                                     for (const auto& g : *names) {
                                       auto it = groups.find(g);
                                       // A group may be gone although a type names it, as the
                                       // reference checks and the writes are separate statements.
                                       // Such a name is skipped and the type keeps the targets of
                                       // its other groups.
                                       if (it == groups.end()) continue;
                                       // Targets follow the order in which the type names its
                                       // groups, then the order within each group. Nothing is
                                       // merged: groups {a, b} and {b, c} give a, b, b, c.
                                       rt.Targets.insert(rt.Targets.end(), it->second.begin(), it->second.end());
                                     }
                                   }
                                   out.push_back(std::move(rt));
                                   return OK();
                                 }));
  return out;
}

// Checks every named group before writing, so an unknown one leaves the stored check type as it
// was. An existing type has both its enabled flag and its group list replaced.
Status upsertCheckTypeOn(const ContextPtr& ctx, Execer& ex, std::string_view name, bool enabled,
                         const std::optional<std::vector<std::string>>& target_groups, const std::string& now) {
  if (name.empty()) return Fail(Wrap("check type name must not be empty", Error(ErrValidation)));
  // Read through the same ex as the write below, so groups stored through it just before are known
  // here.
  PLATFORM_ASSIGN_OR_RETURN(auto groups, loadTargetGroupsMap(ctx, ex));
  for (const auto& g : target_groups.value_or(std::vector<std::string>{})) {
    if (!groups.contains(g)) {
      return Fail(Wrapf(Error(ErrValidation), "check type {} references unknown target group {}",
                        platform::Quote(name), platform::Quote(g)));
    }
  }
  // No list is stored as the JSON text null, not as an SQL NULL, and an empty list as "[]";
  // decodeStringList then gives back the same distinction.
  const std::string stored = target_groups ? encodeStringList(*target_groups) : std::string("null");
  auto r = ex.Exec(ctx,
                "INSERT INTO check_types (name, enabled, target_groups, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
                "ON CONFLICT (name) DO UPDATE SET enabled = excluded.enabled, target_groups = excluded.target_groups, "
                "updated_at = excluded.updated_at",
                {name, enabled, stored, now, now});
  if (!r) return Fail(Wrap("upsert check type", r.error()));
  return OK();
}

Status DB::UpsertCheckType(const ContextPtr& ctx, std::string_view name, bool enabled,
                           const std::optional<std::vector<std::string>>& target_groups) {
  return upsertCheckTypeOn(ctx, *this, name, enabled, target_groups, timeToDB(Now()));
}

// Needs no reference check, unlike DeleteTargetGroup: check types name groups, but groups do not
// name check types.
Status DB::DeleteCheckType(const ContextPtr& ctx, std::string_view name) {
  PLATFORM_ASSIGN_OR_RETURN(auto r, Exec(ctx, "DELETE FROM check_types WHERE name = ?", {name}));
  if (r.rows_affected == 0) return Fail(Wrapf(Error(ErrNotFound), "check type {}", platform::Quote(name)));
  return OK();
}

}  // namespace db
