#include "internal/checkrunner/traceroute.h"

#include <chrono>
#include <stop_token>
#include <vector>

#include "internal/platform/duration.h"
#include "internal/platform/ip.h"
#include "internal/platform/process.h"
#include "internal/platform/ticker.h"
#include "internal/platform/url.h"

namespace checkrunner {

using namespace std::chrono_literals;
using platform::ContextPtr;

namespace {

constexpr platform::Duration kDefaultTimeout = 90s;
constexpr int kDefaultMaxHops = 30;
constexpr platform::Duration kDefaultPollInterval = 5s;
constexpr platform::Duration kLookupTimeout = 10s;

// The host name of `s` read as a URL; empty when it does not parse or has
// no host.
std::string urlHostname(std::string_view s) {
  auto u = platform::ParseURL(s);
  return u ? u->Hostname() : std::string();
}

int64_t millisSince(platform::Clock& clock, platform::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Mono() - start).count();
}

void takeExit(TraceResult& r, const platform::ExitStatus& exit) {
  if (exit.Success()) {
    r.Status = "completed";
  } else {
    r.Status = "error";
    r.Error = exit.Text();
  }
}

}  // namespace

void lockedBuffer::Write(std::string_view b) {
  platform::MutexLock lk(mu_);
  buf_.append(b);
}

std::string lockedBuffer::String() const {
  platform::MutexLock lk(mu_);
  return buf_;
}

std::string HostFromTarget(std::string_view target) {
  // A bare IPv6 literal would read as a host ":" and a port.
  if (platform::IPAddr::Parse(target)) return std::string(target);
  if (std::string h = urlHostname(target); !h.empty()) return h;
  if (std::string h = urlHostname("//" + std::string(target)); !h.empty()) return h;
  return std::string(target);
}

TraceResult Traceroute(const ContextPtr& ctx, const std::string& target, const TraceConfig& cfg) {
  platform::Clock& clock = ctx->clock();
  const platform::MonoTime start = clock.Mono();
  TraceResult r;
  r.Target = target;
  r.Host = HostFromTarget(target);
  auto finish = [&] {
    r.DurationMS = millisSince(clock, start);
    return r;
  };
  const platform::Duration timeout = cfg.Timeout > platform::Duration::zero() ? cfg.Timeout : kDefaultTimeout;
  const int hops = cfg.MaxHops >= 1 ? cfg.MaxHops : kDefaultMaxHops;
  const platform::Duration poll =
      cfg.PollInterval > platform::Duration::zero() ? cfg.PollInterval : kDefaultPollInterval;

  if (auto ip = platform::IPAddr::Parse(r.Host); ip && ip->Unmap().Is4()) {
    r.IP = ip->Unmap().String();
  } else {
    ContextPtr lookup = platform::Context::WithTimeout(ctx, kLookupTimeout);
    auto addrs = cfg.Resolver ? cfg.Resolver(lookup, r.Host) : platform::LookupIPv4(lookup, r.Host);
    r.Status = "error";
    if (!addrs) {
      r.Error = "dns: " + addrs.error().text();
      return finish();
    }
    if (addrs->empty()) {
      r.Error = "dns: no A records";
      return finish();
    }
    r.IP = addrs->front().Unmap().String();
    r.Status.clear();
  }

  // The address is always the last argument and always dotted, so a target
  // can never pass options to the program.
  auto buf = std::make_shared<lockedBuffer>();
  auto proc = platform::Process::Start(
      cfg.Program, {"-4", "-n", "-q", "1", "-w", "2", "-m", std::to_string(hops), r.IP},
      [buf](std::string_view chunk) { buf->Write(chunk); }, platform::ToolEnvironment());
  if (!proc) {
    r.Status = "error";
    r.Error = "start traceroute: " + proc.error().text();
    return finish();
  }

  // What the waiting thread and the timer tell the loop below.
  struct {
    platform::Mutex mu;
    platform::CondVar cv;
    std::optional<platform::ExitStatus> exit GUARDED_BY(mu);
    bool timer_fired GUARDED_BY(mu) = false;
  } told;
  auto wake = [&] {
    { platform::MutexLock lk(told.mu); }
    told.cv.NotifyAll();
  };

  std::thread waiter([&, p = proc->get()] {
    platform::ExitStatus st = p->Wait();
    {
      platform::MutexLock lk(told.mu);
      told.exit = st;
    }
    told.cv.NotifyAll();
  });
  platform::Ticker ticker(clock, poll, wake);
  std::unique_ptr<platform::Timer> timer = clock.AfterFunc(timeout, [&] {
    {
      platform::MutexLock lk(told.mu);
      told.timer_fired = true;
    }
    told.cv.NotifyAll();
  });
  {
    std::stop_callback on_stop(ctx->Token(), wake);
    platform::MutexLock lk(told.mu);
    while (r.Status.empty()) {
      told.cv.Wait(told.mu, [&]() REQUIRES(told.mu) { return ctx->Done() || told.timer_fired || ticker.Ready(); });
      const bool cancelled = ctx->Done();
      if (cancelled || told.timer_fired) {
        // An exit report that is already in wins over the stop: only a
        // command that still runs is killed.
        if (told.exit) {
          takeExit(r, *told.exit);
          break;
        }
        if (cancelled) {
          r.Error = "cancelled: " + ctx->Err()->text();
          r.Status = "error";
        } else {
          r.Error = "traceroute exceeded " + platform::FormatDuration(timeout);
          r.Status = "timeout";
        }
        (*proc)->Kill();
        told.cv.Wait(told.mu, [&]() REQUIRES(told.mu) { return told.exit.has_value(); });
        break;
      }
      if (ticker.Take() && told.exit) takeExit(r, *told.exit);
    }
  }
  waiter.join();
  ticker.Stop();
  timer->Stop();
  r.Output = buf->String();
  return finish();
}

TraceJob::TraceJob(const ContextPtr& ctx, std::string target, TraceConfig cfg) {
  thread_ = std::thread([this, ctx, target = std::move(target), cfg = std::move(cfg)] {
    TraceResult r = Traceroute(ctx, target, cfg);
    {
      platform::MutexLock lk(mu_);
      result_ = std::move(r);
    }
    cv_.NotifyAll();
  });
}

TraceJob::~TraceJob() {
  if (thread_.joinable()) thread_.join();
}

TraceResult TraceJob::Receive() {
  platform::MutexLock lk(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return result_.has_value(); });
  TraceResult r = std::move(*result_);
  return r;
}

bool TraceJob::Ready() const {
  platform::MutexLock lk(mu_);
  return result_.has_value();
}

std::unique_ptr<TraceJob> StartTraceroute(const ContextPtr& ctx, const std::string& target, const TraceConfig& cfg) {
  return std::make_unique<TraceJob>(ctx, target, cfg);
}

}  // namespace checkrunner
