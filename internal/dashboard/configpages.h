// The configuration pages' records: target groups with the check types that
// use them, and the check types with the group names for their form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/dashboard/client.h"
#include "internal/dashboard/dto.h"

namespace dashboard {

struct usedByTag {
  std::string Name;  // a check type
  bool Enabled = false;
};

struct targetGroupView {
  targetGroupDTO Group;
  std::vector<usedByTag> UsedBy;
};

struct targetsStats {
  int64_t Groups = 0;
  int64_t TotalTargets = 0;
  int64_t CheckTypesUsing = 0;  // check types naming at least one group
  int64_t Unused = 0;           // groups no check type names
  // Whether the groups were read (without them nothing here is known), and
  // the check types (without them CheckTypesUsing and Unused are not).
  bool GroupsRead = false;
  bool TypesRead = false;
};

struct targetsPageData {
  std::vector<targetGroupView> Items;
  targetsStats Stats;
};

struct checkTypesPageData {
  std::vector<checkTypeDTO> Items;
  bool ItemsRead = false;  // whether Items comes from a read
  std::vector<std::string> Groups;
  // Whether the target groups were read: without them no create form is
  // drawn, and no empty list is claimed either.
  bool GroupsRead = false;
};

// The groups with their users; a failed check type read still gives every
// group together with that failure, their users marked as not read.
std::pair<targetsPageData, std::optional<platform::Error>> loadTargetsPage(const platform::ContextPtr& ctx,
                                                                          const Client& ca);
// The check types and the group names; a failed group read gives no names.
std::pair<checkTypesPageData, std::optional<platform::Error>> loadCheckTypesPage(const platform::ContextPtr& ctx,
                                                                                const Client& ca);

}  // namespace dashboard
