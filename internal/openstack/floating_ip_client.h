// The one way the control service reaches the cloud: floating IPs of one
// project. Two implementations: `Client` (a real project) and `MockClient`
// (an in-memory cloud).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace openstack {

using platform::ContextPtr;
using platform::Error;
using platform::Result;
using platform::Status;

// One floating IP as the client returns it. Records are copies: the caller
// owns them, and changing one never changes the client's state.
struct FloatingIP {
  std::string ID;
  std::string Address;
  std::string PortID;     // empty when attached to no port
  std::string ProjectID;  // the tenant id when the cloud leaves the project empty
};

// Receives one non-empty page; an error ends the paging.
using PageCallback = std::function<Status(std::vector<FloatingIP> page)>;

// What a paging operation did: the pages handed to the callback (the page
// whose callback failed included) and how it ended.
struct PagesResult {
  int pages = 0;
  Status status;
};

// Every operation is safe to call from many threads at once, and ends with
// the context's error when the caller's context ends.
class FloatingIPClient {
 public:
  virtual ~FloatingIPClient() = default;

  // Attaches the floating IP to the port, replacing any port it had.
  virtual Status AssociateFloatingIP(const ContextPtr& ctx, const std::string& fip_id,
                                     const std::string& port_id) = 0;
  // Clears the floating IP's port.
  virtual Status DisassociateFloatingIP(const ContextPtr& ctx, const std::string& fip_id) = 0;
  // Reads one floating IP by id; a missing one is a not-found error.
  virtual Result<FloatingIP> GetFloatingIP(const ContextPtr& ctx, const std::string& fip_id) = 0;
  // The one floating IP of the project carrying the address; a missing one
  // is a not-found error.
  virtual Result<FloatingIP> GetFloatingIPByAddress(const ContextPtr& ctx,
                                                    const std::string& address) = 0;
  // Every floating IP attached to the port; empty when there is none.
  virtual Result<std::vector<FloatingIP>> ListFloatingIPsByPort(const ContextPtr& ctx,
                                                                const std::string& port_id) = 0;
  // Pages through every floating IP of the project, attached or not, handing
  // each non-empty page to `fn` in listing order.
  virtual PagesResult ListFreeFloatingIPs(const ContextPtr& ctx, int page_size,
                                          const PageCallback& fn) = 0;
};

// A new not-found error for the address (or floating IP id): "floating ip not
// found: <text>". Not the store's error of the same name.
Error ErrNotFound(std::string_view address);

// Whether the error is, or wraps at any depth, a not-found error of this
// package. Never decided by the text.
bool IsNotFound(const Error& err);
// The same for the outcome of a call: false on success.
inline bool IsNotFound(const Status& s) { return !s && IsNotFound(s.error()); }

// The refusal of an association because the port already holds another
// floating IP (Networking's 409 "FloatingIPPortAlreadyAssociated"): the
// port's fault, not the floating IP's. "<text>" is the cloud's message.
Error ErrPortHasFloatingIP(std::string_view text);
// Whether the error is, or wraps at any depth, such a refusal.
bool IsPortHasFloatingIP(const Error& err);

// Whether a failed cloud call is worth another try (a transient failure).
bool IsRetryableRequestError(const Error& err);
// The same for the outcome of a call: false on success.
inline bool IsRetryableRequestError(const Status& s) { return !s && IsRetryableRequestError(s.error()); }

}  // namespace openstack
