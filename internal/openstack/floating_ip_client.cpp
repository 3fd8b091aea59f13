#include "internal/openstack/floating_ip_client.h"

namespace openstack {
namespace {
constexpr platform::ErrorKind kNotFound{"floating ip not found"};
}  // namespace

Error ErrNotFound(std::string_view address) {
  return Error::OfKind("floating ip not found: " + std::string(address), kNotFound);
}

bool IsNotFound(const Error& err) { return platform::Is(err, kNotFound); }

}  // namespace openstack
