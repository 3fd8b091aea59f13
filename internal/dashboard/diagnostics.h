// The diagnostics page: attaching addresses to validators for work by hand
// as operations of tolvane that the page follows, the holds and the free
// validators, and releasing holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/dto.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace dashboard {

// A fresh operation key: 26 characters of the base32 alphabet (A-Z, 2-7),
// each from the low five bits of one secure random byte.
platform::Result<std::string> newOperationKey();

// The attach items of the form fields `addresses` and `validator_id`: one a
// listed address, the validator on the first only. No address is the
// console's refusal "укажите хотя бы один адрес".
platform::Result<std::vector<diagnosticAttachItem>> diagnosticItems(const platform::Values& form);

// The free validators of `all`: state "idle" with a port, in order.
std::vector<validatorDTO> freeValidators(const std::vector<validatorDTO>& all);

// Whether an operation still has an item in "queued" or "running".
bool operationPending(const diagnosticOperation& op);

}  // namespace dashboard
