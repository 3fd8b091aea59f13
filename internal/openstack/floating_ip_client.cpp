/*
 * Builds and recognizes two kinds of floating IP error, each constructor and its predicate sharing
 * one kind constant.
 */
#include "internal/openstack/floating_ip_client.h"

namespace openstack {
namespace {
constexpr platform::ErrorKind kNotFound{"floating ip not found"};
constexpr platform::ErrorKind kPortHasFloatingIP{"port already has a floating ip"};
}  // namespace

Error ErrNotFound(std::string_view address) {
  // The view becomes a string first because `+` cannot join a literal and a string_view.
  return Error::OfKind("floating ip not found: " + std::string(address), kNotFound);
}

bool IsNotFound(const Error& err) { return platform::Is(err, kNotFound); }

// Adds no prefix, so only the kind marks the refusal.
Error ErrPortHasFloatingIP(std::string_view text) { return Error::OfKind(std::string(text), kPortHasFloatingIP); }

bool IsPortHasFloatingIP(const Error& err) { return platform::Is(err, kPortHasFloatingIP); }

}  // namespace openstack
