#include "cmd/quessel/run.h"

#include <signal.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "internal/config/quessel.h"
#include "internal/dashboard/config.h"
#include "internal/dashboard/server.h"
#include "internal/platform/context.h"
#include "internal/platform/http_client.h"
#include "internal/platform/http_server.h"
#include "internal/platform/mutex.h"
#include "internal/platform/signals.h"
#include "internal/platform/task.h"

namespace quessel {

using platform::Attr;
using platform::Context;
using platform::ContextPtr;
using platform::Fail;
using platform::Status;
using platform::Wrap;

namespace {

// How long a stop that ended in time waits for the serving task to return.
constexpr platform::Duration kServeEndBound = std::chrono::seconds(5);

// The shortest session secret that holds as much as the HMAC key can use.
constexpr size_t kMinSessionSecret = 32;

std::array<platform::FlagOption, 1> optionTable(std::string* config_path) {
  return {{{"config", kDefaultConfigPath, "path to quessel config file", config_path}}};
}

std::string processEnv(const std::string& name) {
  const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// Serves `server` until the signal context ends or serving fails.
Status serve(const config::Quessel& file, const dashboard::Config& cfg, const ContextPtr& ctx,
             const std::shared_ptr<platform::Logger>& log, platform::Handler handler, platform::Admitter admit,
             platform::PriorityCheck priority) {
  // The platform's read, write and idle limits, body cap and worker bound
  // apply: the login page is open to anyone.
  platform::HTTPServerOptions opts;
  opts.error_log = log;
  opts.max_body_bytes = dashboard::kMaxRequestBody;
  opts.admit = std::move(admit);  // the login guard and the routes decide on the head
  opts.priority = std::move(priority);  // a signed-in operator goes first
  auto server = std::make_shared<platform::HTTPServer>(std::move(handler), std::move(opts));

  auto errors = std::make_shared<platform::ErrorSlot>();
  const std::string addr = file.Server.ListenAddr;
  const std::string tolvane = platform::URLWithoutUserinfo(cfg.TolvaneBaseURL);
  platform::BackgroundTask serving([server, errors, log, addr, tolvane] {
    Status s = server->Listen(addr);
    if (s) {
      log->Info("listening", {Attr("addr", addr), Attr("tolvane", tolvane)});
      s = server->Serve();
    }
    if (!s && !platform::Is(s.error(), platform::ErrServerClosed)) errors->Put(s.error());
  });

  std::optional<platform::Error> serverErr;
  {
    platform::MutexLock lk(errors->mu);
    errors->cv.Wait(errors->mu, ctx->Token(), [&]() REQUIRES(errors->mu) { return errors->err.has_value(); });
    serverErr = errors->err;
  }
  if (serverErr) {
    serving.Join();
    return Fail(*serverErr);
  }
  log->Info("shutting down");
  ContextPtr stopCtx = Context::WithTimeout(Context::Background(), kGracefulStop);
  Status result = server->Shutdown(stopCtx);
  stopCtx->Cancel();  // releases its timer
  // Serve ends once handlers that were streaming at the limit have noticed
  // their end (bounded all the same). After a stop that ran out of time,
  // requests may still run on the server's threads; they hold their own
  // references and the process ends.
  if (result) (void)serving.Join(kServeEndBound);
  return result;
}

// Asks tolvane once, at start, for its status with the admin token, so that
// a refused token, or a base URL where something other than tolvane answers,
// is told in the log before a page shows it; a reply that is tolvane's
// status is told once at INFO. It runs beside serving: the console starts
// whatever the answer, and a tolvane that holds the call holds up nothing.
// No reply at all: the client tells it itself (WARN "tolvane unreachable"
// with the URL, once per outage), so nothing more is said here; a refusal
// without a token was told with the token's own warning. Every other
// failure (an error status, a reply that is not tolvane's status: a page of
// HTML, an empty body) is one WARN naming the URL to check.
void checkTolvane(const dashboard::Server& console, const std::string& tokenEnv, const ContextPtr& ctx,
                  platform::Logger& log) {
  Status status = console.CA.CheckStatus(ctx);
  if (ctx->Err().has_value()) return;
  const std::string tolvane = platform::URLWithoutUserinfo(console.Cfg.TolvaneBaseURL);
  if (status.has_value()) {
    log.Info("tolvane reached", {Attr("tolvane", tolvane)});
    return;
  }
  const platform::Error& err = status.error();
  const int code = platform::HTTPStatusOf(err);
  // The client's own error for a call that got no reply: status 0.
  if (code == 0 && platform::Is(err, dashboard::ErrAdminAPI)) return;
  if (code == 401 || code == 403) {
    if (console.Cfg.TolvaneToken.empty()) return;
    log.Warn("tolvane refuses the admin token: set the variable to tolvane's admin token; until then every page "
             "shows the refusal",
             {Attr("env", tokenEnv), Attr("tolvane", tolvane)});
    return;
  }
  log.Warn("tolvane's status check at start failed; check that tolvane.base_url names tolvane",
           {Attr("tolvane", tolvane), platform::ErrAttr(err)});
}

}  // namespace

platform::FlagOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message) {
  return platform::ParseFlags(optionTable(&out.ConfigPath), args, message);
}

std::string usageText(std::string_view program) {
  std::string unused;
  return platform::FlagUsage(program, optionTable(&unused));
}

Status run(const std::string& configPath, const std::shared_ptr<platform::Logger>& log) {
  auto loaded = config::LoadQuessel(configPath);
  if (!loaded) return Fail(Wrap("load config", loaded.error()));
  const config::Quessel file = std::move(*loaded);

  auto capture = platform::SignalCapture::InstallStop(Context::Background());
  if (!capture) return Fail(capture.error());
  std::unique_ptr<platform::SignalCapture> signals = std::move(*capture);

  const dashboard::Config cfg = dashboard::BuildConfig(file, processEnv);
  if (cfg.TolvaneToken.empty()) {
    log->Warn("tolvane admin token is not set: calls to tolvane are sent without credentials",
              {Attr("env", file.Tolvane.TokenEnv)});
  }

  if (cfg.Username.empty() || cfg.Password.empty()) {
    log->Warn("console login is not set: every login is refused until both variables are set",
              {Attr("username_env", file.Auth.UsernameEnv), Attr("password_env", file.Auth.PasswordEnv)});
  }

  if (!cfg.SessionSecret.empty() && cfg.SessionSecret.size() < kMinSessionSecret) {
    log->Warn("dashboard session secret is shorter than 32 bytes: session cookies are easier to forge",
              {Attr("env", file.Auth.SessionSecretEnv)});
  }

  Status result;
  auto srv = dashboard::Server::New(cfg, log);
  if (!srv) {
    result = Fail(Wrap("init dashboard", srv.error()));
  } else {
    // The handler holds the console, so requests that outlive a stop that
    // ran out of time never meet a destroyed one.
    std::shared_ptr<dashboard::Server> console = std::move(*srv);
    const ContextPtr checkCtx = Context::WithCancel(signals->Context());
    platform::BackgroundTask check([console, log, checkCtx, tokenEnv = file.Tolvane.TokenEnv] {
      checkTolvane(*console, tokenEnv, checkCtx, *log);
    });
    platform::Handler handler = [console, inner = console->Handler()](platform::ResponseWriter& w,
                                                                      platform::Request& r) { inner(w, r); };
    platform::Admitter admit = [console, inner = console->Admitter()](platform::ResponseWriter& w,
                                                                     platform::Request& r) { return inner(w, r); };
    platform::PriorityCheck priority = [console, inner = console->Priority()](const platform::Request& r) {
      return inner(r);
    };
    result = serve(file, cfg, signals->Context(), log, std::move(handler), std::move(admit), std::move(priority));
    checkCtx->Cancel();
    (void)check.Join(kServeEndBound);
  }
  signals->Stop();
  return result;
}

}  // namespace quessel
