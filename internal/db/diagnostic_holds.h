// Diagnostic holds: an address held on one validator for manual inspection.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/sqlite.h"

namespace db {

// One diagnostic_holds row, fields in wire order. A hold is active when no
// operation item is still working on it, pending while one is; only active
// holds are listed and released.
struct DiagnosticHold {
  std::string Address;      // unique among all holds
  std::string ValidatorID;  // unique among all holds
  std::string FIPID;        // the floating IP attached for the hold; may be empty
  std::string PortID;       // the validator's port when the hold was made; never sent
  std::string Note;
  WallTime CreatedAt{};
};

// For the store's own files: inside tx, returns the validator from diagnostic
// to idle with updated_at `now`. A validator in another state, or unknown, is
// left alone without an error.
Status resetDiagnosticValidatorTx(const ContextPtr& ctx, Execer& tx, std::string_view validator_id,
                                  const std::string& now);

}  // namespace db
