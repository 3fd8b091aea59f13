#include "internal/apiclient/faketolvane/fake_tolvane.h"

#include <stdexcept>
#include <utility>

#include "internal/platform/router.h"

namespace apiclient::faketolvane {

FakeTolvane::FakeTolvane() {
  start("127.0.0.1:0");
  port_ = server_->Port();
}

FakeTolvane::~FakeTolvane() { Stop(); }

void FakeTolvane::start(const std::string& addr) {
  server_ = std::make_unique<platform::HTTPServer>(
      [this](platform::ResponseWriter& w, platform::Request& r) { serve(w, r); });
  if (auto st = server_->Listen(addr); !st) throw std::runtime_error(st.error().text());
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

void FakeTolvane::Stop() {
  if (!server_) return;
  server_->Close();
  serving_.join();
  server_.reset();
}

void FakeTolvane::Restart() {
  if (server_) return;
  start("127.0.0.1:" + std::to_string(port_));
}

std::string FakeTolvane::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeTolvane::Handle(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard lk(mu_);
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

std::vector<Recorded> FakeTolvane::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeTolvane::serve(platform::ResponseWriter& w, platform::Request& r) {
  Recorded rec{r.Method(), r.RawPath(), r.RawQuery(), r.Header(), r.ReadBody().value_or(""), r.RemoteAddr()};
  Responder responder;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
    if (auto it = routes_.find(rec.method + " " + rec.path); it != routes_.end()) responder = it->second;
  }
  if (responder) {
    responder(w, rec);
  } else {
    platform::NotFound(w);
  }
}

}  // namespace apiclient::faketolvane
