#include "internal/apiclient/faketolvane/fake_tolvane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "internal/platform/free_port_testutil.h"
#include "internal/platform/router.h"
#include "internal/wire/agent_bodies.h"
#include "internal/wire/prober_bodies.h"

namespace apiclient::faketolvane {
namespace {

// Why `body` is not a T in its one form; empty when it is.
template <typename T>
std::string mismatch(const std::string& body) {
  auto value = nlohmann::ordered_json::parse(body, nullptr, false);
  if (value.is_discarded()) return "not JSON";
  T decoded;
  if (auto st = wire::Decode(value, decoded); !st) return st.error().text();
  const std::string canonical = platform::DumpJSON(wire::Encode(decoded));
  if (canonical != body) return "sent " + body + ", its definition writes " + canonical;
  return "";
}

// The route of an agent or prober path ("agents/register",
// "agents/results", "probers/heartbeat", ...), or "" for another path.
std::string agentRoute(const std::string& path) {
  for (const std::string kind : {"agents", "probers"}) {
    const std::string prefix = "/api/v1/" + kind + "/";
    if (!path.starts_with(prefix)) continue;
    const std::string rest = path.substr(prefix.size());
    if (rest == "register") return kind + "/register";
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return "";
    return kind + "/" + rest.substr(slash + 1);
  }
  return "";
}

// Why a request's body is not the body of its route; empty when it is, or
// when the route takes no checked body.
std::string bodyMismatch(const Recorded& r) {
  if (r.method != "POST") return "";
  const std::string route = agentRoute(r.path);
  if (route == "agents/register") return mismatch<wire::AgentRegistration>(r.body);
  if (route == "agents/heartbeat") return mismatch<wire::Heartbeat>(r.body);
  if (route == "agents/self-check") return mismatch<wire::SelfCheckReport>(r.body);
  if (route == "agents/events") return mismatch<wire::AgentEvent>(r.body);
  if (route == "agents/results") return mismatch<wire::EgressResults>(r.body);
  if (route == "agents/complete") return mismatch<wire::AgentCompletion>(r.body);
  if (route == "probers/register") return mismatch<wire::ProberRegistration>(r.body);
  if (route == "probers/heartbeat") return r.body.empty() ? "" : "a prober's heartbeat has no body";
  if (route == "probers/results") return mismatch<wire::IngressResults>(r.body);
  return "";
}

}  // namespace

FakeTolvane::FakeTolvane() {
  // A port of the kernel's choice (port 0) would not do: once Stop has
  // closed it, the kernel hands it to the next asker, another test's server
  // perhaps, and Restart finds it taken. Below the ephemeral range only
  // another FreeLoopbackPort can pick it, and only after finding it free.
  std::string why = "no free loopback port";
  for (int i = 0; i < 20; i++) {
    port_ = platform::FreeLoopbackPort();
    if (port_ != 0 && start(&why)) return;
  }
  throw std::runtime_error("fake tolvane: " + why);
}

FakeTolvane::~FakeTolvane() {
  Stop();
  if (held_ >= 0) ::close(held_);
}

bool FakeTolvane::start(std::string* why) {
  auto server = std::make_unique<platform::HTTPServer>(
      [this](platform::ResponseWriter& w, platform::Request& r) { serve(w, r); });
  if (auto st = server->Listen("127.0.0.1:" + std::to_string(port_)); !st) {
    *why = st.error().text();
    return false;
  }
  server_ = std::move(server);
  serving_ = platform::TestThread([this] { (void)server_->Serve(); });
  return true;
}

void FakeTolvane::Stop() {
  if (!server_) return;
  server_->Close();
  serving_.join("the fake tolvane's Serve after Close");
  server_.reset();
  // Holds the port through the outage. SO_REUSEADDR, as the server's own
  // bind has it: the closed connections may leave the port in TIME_WAIT.
  // A FreeLoopbackPort probe, which binds without it, still fails here.
  held_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(held_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(held_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(held_);
    held_ = -1;
  }
}

void FakeTolvane::Restart() {
  if (server_) return;
  if (held_ >= 0) ::close(held_);
  held_ = -1;
  std::string why;
  if (!start(&why)) throw std::runtime_error("fake tolvane: restart on port " + std::to_string(port_) + ": " + why);
}

std::string FakeTolvane::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeTolvane::Handle(const std::string& method, const std::string& path, Responder responder) {
  platform::MutexLock lk(mu_);
  routes_[method + " " + path] = std::move(responder);
}

void FakeTolvane::Reply(const std::string& method, const std::string& path, int status, std::string body) {
  Handle(method, path, [status, body = std::move(body)](platform::ResponseWriter& w, const Recorded&) {
    if (!body.empty()) w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  });
}

void FakeTolvane::RefuseTokenWhile(const std::string& method, const std::string& path,
                                   const std::atomic<bool>& refuse) {
  Handle(method, path, [&refuse](platform::ResponseWriter& w, const Recorded&) {
    if (refuse) {
      w.Header().Set("WWW-Authenticate", "Bearer");
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(401);
      w.Write("{\"error\":\"unauthorized\"}\n");
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"ok":true})");
  });
}

void FakeTolvane::CheckBodies() {
  platform::MutexLock lk(mu_);
  checkBodies_ = true;
}

std::vector<std::string> FakeTolvane::BodyMismatches() const {
  platform::MutexLock lk(mu_);
  return mismatches_;
}

std::vector<Recorded> FakeTolvane::Requests() const {
  platform::MutexLock lk(mu_);
  return requests_;
}

void FakeTolvane::serve(platform::ResponseWriter& w, platform::Request& r) {
  Recorded rec{r.Method(), r.RawPath(), r.RawQuery(), r.Header(), r.ReadBody().value_or(""), r.RemoteAddr()};
  Responder responder;
  std::string why;
  {
    platform::MutexLock lk(mu_);
    requests_.push_back(rec);
    if (checkBodies_) why = bodyMismatch(rec);
    if (!why.empty()) mismatches_.push_back(rec.method + " " + rec.path + ": " + why);
    if (auto it = routes_.find(rec.method + " " + rec.path); it != routes_.end()) responder = it->second;
  }
  if (!why.empty()) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(400);
    w.Write(platform::DumpJSON(nlohmann::ordered_json{{"error", "invalid body: " + why}}) + "\n");
  } else if (responder) {
    responder(w, rec);
  } else {
    platform::NotFound(w);
  }
}

}  // namespace apiclient::faketolvane
