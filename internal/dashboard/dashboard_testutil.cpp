#include "internal/dashboard/dashboard_testutil.h"

#include <gtest/gtest.h>

namespace dashboard::testutil {

FakeTolvane::FakeTolvane() : fake_(std::make_unique<apiclient::faketolvane::FakeTolvane>()) { url_ = fake_->URL(); }

FakeTolvane::~FakeTolvane() { Stop(); }

void FakeTolvane::Script(const std::string& method, const std::string& path, Scripted reply) {
  fake_->Handle(method, path, [this, reply = std::move(reply)](platform::ResponseWriter& w, const Recorded&) {
    if (reply.delay > platform::Duration::zero()) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, reply.delay, [this] { return stopping_; });
    }
    if (!reply.body.empty()) w.Header().Set("Content-Type", reply.content_type);
    for (const auto& [name, value] : reply.headers) w.Header().Add(name, value);
    w.WriteHeader(reply.status);
    w.Write(reply.body);
  });
}

std::vector<Recorded> FakeTolvane::Requests() const { return fake_ ? fake_->Requests() : before_stop_; }

std::vector<std::string> FakeTolvane::Targets() const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  return out;
}

Recorded FakeTolvane::Last() const {
  auto all = Requests();
  EXPECT_FALSE(all.empty()) << "the fake tolvane received no request";
  return all.empty() ? Recorded{} : all.back();
}

void FakeTolvane::Stop() {
  if (!fake_) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  before_stop_ = fake_->Requests();
  fake_.reset();
}

}  // namespace dashboard::testutil
