// The floating IP id cache: the id last confirmed for an address, per cloud
// scope. An id found here is only a hint that the cloud must confirm.
#pragma once

#include <string>

namespace db {

// The cloud project and region whose floating IPs are meant.
struct FloatingIPScope {
  std::string ProjectID;
  std::string Region;
};

// A floating IP address and the id the cloud gave for it.
struct FloatingIPMapping {
  std::string Address;
  std::string FIPID;
};

}  // namespace db
