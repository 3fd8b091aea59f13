// The login routes: the free handlers of auth.cpp drawn through renderLogin.
#include "internal/dashboard/server.h"

namespace dashboard {

using platform::Request;
using platform::ResponseWriter;

// The dashboard:: prefix is needed: inside the class the plain name would find this method itself.
// The lambda lets the free handler draw the page through renderLogin, which needs the server
// object.
void Server::handleLoginPage(ResponseWriter& w, Request& r) {
  dashboard::handleLoginPage(
      *auth_, [this](ResponseWriter& rw, int status, const LoginPageData& d) { renderLogin(rw, status, d); }, w, r);
}

void Server::handleLoginSubmit(ResponseWriter& w, Request& r) {
  dashboard::handleLoginSubmit(
      *auth_, [this](ResponseWriter& rw, int status, const LoginPageData& d) { renderLogin(rw, status, d); }, w,
      r);
}

void Server::handleLogout(ResponseWriter& w, Request& r) { dashboard::handleLogout(w, r); }

}  // namespace dashboard
