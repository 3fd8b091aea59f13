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
void Server::handleAdminGetAutoCycle(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleAdminPutAutoCycle(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleAdminStartAutoCycle(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleAdminStopAutoCycle(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigGetSubnets(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigPutSubnets(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigListValidators(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigCreateValidator(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigUpdateValidator(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigDeleteValidator(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigListSites(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigPutSite(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigDeleteSite(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigListTargets(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigPutTargetGroup(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigDeleteTargetGroup(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigListCheckTypes(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigPutCheckType(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigDeleteCheckType(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigGetOrchestratorSettings(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigPutOrchestratorSettings(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigGetInboundChecks(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }
void Server::handleConfigPutInboundChecks(platform::ResponseWriter& w, platform::Request&) { writeNotImplemented(w); }

}  // namespace httpapi
