/*
 * Runs a console server against a scripted HTTP fake and keeps what passed between them for tests
 * to read. ServerFixture puts the fake's URL into its Config, builds the Server and calls its root
 * handler directly, so only the console's own calls to tolvane cross a socket. Each class has its
 * own mutex: one guards the stop flag that delayed replies wait on, the other the captured log
 * lines.
 */
#include "internal/dashboard/dashboard_testutil.h"

#include <gtest/gtest.h>

namespace dashboard::testutil {

FakeTolvane::FakeTolvane() : fake_(std::make_unique<apiclient::faketolvane::FakeTolvane>()) { url_ = fake_->URL(); }

FakeTolvane::~FakeTolvane() { Stop(); }

// Needs a fake that is still running, because Stop leaves fake_ null.
void FakeTolvane::Script(const std::string& method, const std::string& path, Scripted reply) {
  fake_->Handle(method, path, [this, reply = std::move(reply)](platform::ResponseWriter& w, const Recorded&) {
    if (reply.delay > platform::Duration::zero()) {
      platform::MutexLock lk(mu_);
      // The predicate lets Stop cut a long delay short, and also covers a Stop that came before
      // the wait began.
      cv_.WaitFor(mu_, reply.delay, [this]() REQUIRES(mu_) { return stopping_; });
    }
    if (!reply.body.empty()) w.Header().Set("Content-Type", reply.content_type);
    for (const auto& [name, value] : reply.headers) w.Header().Add(name, value);
    w.WriteHeader(reply.status);
    w.Write(reply.body);
  });
}

void FakeTolvane::Handle(const std::string& method, const std::string& path,
                         apiclient::faketolvane::FakeTolvane::Responder responder) {
  fake_->Handle(method, path, std::move(responder));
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
  // EXPECT does not end the test, so an empty log still has to yield a value here.
  return all.empty() ? Recorded{} : all.back();
}

void FakeTolvane::Stop() {
  // A second call, such as the destructor's after a test's own Stop, ends here.
  if (!fake_) return;
  {
    platform::MutexLock lk(mu_);
    stopping_ = true;
  }
  // Delayed replies are woken before the reset, since their responders use mu_ and cv_ of this
  // object. The request log is copied out first because it goes away with the fake.
  cv_.NotifyAll();
  before_stop_ = fake_->Requests();
  fake_.reset();
}

namespace {
const platform::WallTime kFixtureStart = platform::WallTime{} + std::chrono::seconds(1'700'000'000);
}  // namespace

ServerFixture::ServerFixture(const std::function<void(Config&)>& edit) : clock(kFixtureStart) {
  log_ = std::make_shared<platform::Logger>(
      [this](std::string_view l) {
        platform::MutexLock lk(mu_);
        lines_.emplace_back(l);
      },
      platform::Level::Debug, &clock);
  Config cfg;
  cfg.TolvaneBaseURL = tolvane.URL();
  cfg.TolvaneTimeout = std::chrono::seconds(5);
  cfg.LastCompletedCount = 20;
  cfg.OverviewPollIntervalS = 5;
  cfg.TolvaneToken = "admin-token";
  cfg.Username = std::string(kUser);
  cfg.Password = std::string(kPassword);
  cfg.SessionSecret = "fixture-session-secret";
  cfg.SessionTTL = std::chrono::hours(8);
  // Runs after the defaults, so a test can override any of them, the fake's URL included.
  if (edit) edit(cfg);
  auto s = Server::New(std::move(cfg), log_, clock);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  if (s) {
    server = std::move(*s);
    handler = server->Handler();
  }
}

platform::ResponseWriter ServerFixture::Do(const std::string& method, const std::string& target, std::string body,
                                           std::vector<std::pair<std::string, std::string>> headers, bool signedIn) {
  platform::Request r(method, target);
  r.SetRemoteAddr("127.0.0.1:50000");
  r.Header().Set("Host", std::string(kHost));
  if (method != "GET" && method != "HEAD") r.Header().Set("Origin", "http://" + std::string(kHost));
  if (signedIn && server) r.Header().Set("Cookie", "session=" + server->Auth().Issue(std::string(kUser)).first);
  // Set last, so a caller's header takes the place of the default Host, Origin or Cookie.
  for (auto& [k, v] : headers) r.Header().Set(k, std::move(v));
  if (!body.empty()) r.SetBody(std::move(body));
  platform::ResponseWriter w;
  if (handler) handler(w, r);
  return w;
}

std::vector<std::string> ServerFixture::Lines() const {
  platform::MutexLock lk(mu_);
  return lines_;
}

size_t ServerFixture::Count(std::string_view needle) const {
  size_t n = 0;
  // Counts lines, not hits: a line that holds the needle twice adds one.
  for (const auto& l : Lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // Steps over the whole match, so "aa" occurs once in "aaa". An empty needle gives 0; without
  // that check the search would never advance.
  for (size_t at = text.find(needle); !needle.empty() && at != std::string_view::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

}  // namespace dashboard::testutil
