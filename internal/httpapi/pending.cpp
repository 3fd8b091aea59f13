// Routes whose handlers are not built yet. Each answers 501
// {"error":"not implemented"} behind its route's access check, so that a
// client never takes an unbuilt route for one that worked. A handler moves
// out of this file into its own once it is built.
#include "internal/httpapi/reply.h"
#include "internal/httpapi/server.h"

namespace httpapi {

void Server::handleAdminDiagnosticAttach(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleAdminStartDiagnosticOperation(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleAdminDiagnosticOperation(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleAdminDiagnosticDetach(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleAdminDiagnosticList(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }

}  // namespace httpapi
