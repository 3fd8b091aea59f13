#include "cmd/tolvane/run.h"

#include <signal.h>

#include <functional>
#include <optional>
#include <thread>

#include "cmd/tolvane/cloud.h"
#include "cmd/tolvane/loop.h"
#include "internal/db/db.h"
#include "internal/httpapi/server.h"
#include "internal/openstack/client.h"
#include "internal/openstack/mock_client.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/context.h"
#include "internal/platform/http_server.h"
#include "internal/platform/ip.h"
#include "internal/platform/mutex.h"
#include "internal/platform/signals.h"
#include "internal/platform/task.h"

namespace tolvane {

using platform::Attr;
using platform::Context;
using platform::ContextPtr;
using platform::Duration;
using platform::Error;
using platform::Fail;
using platform::Status;
using platform::Wrap;

namespace {

using platform::BackgroundTask;
using platform::ErrorSlot;

// Steps 4 to the end of start-up and the shut-down, with the store open. The
// caller closes the store afterwards.
Status serveWithStore(const config::Tolvane& cfg, const ContextPtr& ctx, const std::shared_ptr<platform::Logger>& log,
                      const std::shared_ptr<db::DB>& store) {
  if (auto s = store->BootstrapFromConfig(ctx, cfg); !s) return Fail(Wrap("bootstrap database", s.error()));

  auto client = newOpenStackClient(ctx, cfg, log);
  if (!client) return Fail(Wrap("init openstack client", client.error()));

  auto orch = orchestrator::Orchestrator::New(store, *client, cfg, log);
  if (cfg.OpenStack.Mode != kModeReal) {
    orch->FIPScope = db::FloatingIPScope{openstack::kMockProjectID, ""};
  } else if (orch->FIPScope.ProjectID.empty()) {
    if (auto real = std::dynamic_pointer_cast<openstack::Client>(*client)) orch->FIPScope = real->Scope();
  }
  orch->Async = true;
  orch->SetContext(ctx);

  const std::string adminToken = processEnv(cfg.Auth.AdminTokenEnv);
  const std::string agentToken = processEnv(cfg.Auth.AgentTokenEnv);
  if (adminToken.empty()) {
    log->Warn("admin token is not set: every admin API request will be refused", {Attr("env", cfg.Auth.AdminTokenEnv)});
  }
  if (agentToken.empty()) {
    log->Warn("agent token is not set: every agent and prober API request except observed-ip will be refused",
              {Attr("env", cfg.Auth.AgentTokenEnv)});
  }

  auto api = httpapi::Server::New(store, orch, log);
  api->WithAuth(adminToken, agentToken);
  platform::HTTPServerOptions opts;
  opts.error_log = log;
  platform::Handler handler = api->Handler();
  opts.admit = api->Admitter();  // refusals on the head, before a body is read
  opts.priority = api->Priority();  // agents and the admin go first
  auto server = std::make_shared<platform::HTTPServer>(std::move(handler), std::move(opts));

  BackgroundTask loop([ctx, orch, cfg, log] { runOrchestratorLoop(ctx, orch, cfg, log); });

  ContextPtr workerCtx = Context::WithCancel(ctx);
  BackgroundTask worker([workerCtx, orch] { orch->RunDiagnosticOperations(workerCtx); });

  auto errors = std::make_shared<ErrorSlot>();
  const std::string addr = cfg.Server.ListenAddr;
  BackgroundTask serving([server, errors, log, addr] {
    Status s = server->Listen(addr);
    if (s) {
      log->Info("listening", {Attr("addr", addr)});
      s = server->Serve();
    }
    if (!s && !platform::Is(s.error(), platform::ErrServerClosed)) errors->Put(s.error());
  });

  std::optional<Error> serverErr;
  {
    platform::MutexLock lk(errors->mu);
    errors->cv.Wait(errors->mu, ctx->Token(), [&]() REQUIRES(errors->mu) { return errors->err.has_value(); });
    serverErr = errors->err;
  }

  Status result;
  if (serverErr) {
    result = Fail(*serverErr);
  } else {
    log->Info("shutting down");
    ContextPtr stopCtx = Context::WithTimeout(Context::Background(), kGracefulStop);
    result = server->Shutdown(stopCtx);
    stopCtx->Cancel();  // releases its timer
  }

  workerCtx->Cancel();
  worker.Join();

  // Not part of the service's contract, but nothing may run on under freed
  // objects: end the process context (a server failure leaves it running),
  // then give the loop and the engine's tasks a short while to notice.
  ctx->Cancel();
  loop.Join(kTaskStopBound);
  orch->Shutdown(kTaskStopBound);
  // After a graceful stop Serve has returned; after a stop that ran out of
  // time the server task stays with requests still running, holding its
  // own references.
  serving.Join(result ? kTaskStopBound : Duration::zero());
  return result;
}

}  // namespace

Status checkConfig(config::Tolvane& cfg) {
  // Seed addresses enter the queue as the API's submissions do: addresses
  // only, each in its one canonical spelling.
  for (size_t i = 0; i < cfg.IPAddresses.size(); i++) {
    auto canonical = platform::CanonicalAddressText(cfg.IPAddresses[i]);
    if (!canonical) return Fail(Wrap(fmt::format("ip_addresses[{}]", i), canonical.error()));
    cfg.IPAddresses[i] = std::move(*canonical);
  }
  return platform::OK();
}

Status run(const std::string& configPath, const std::shared_ptr<platform::Logger>& log) {
  auto loaded = config::LoadTolvane(configPath);
  if (!loaded) return Fail(Wrap("load config", loaded.error()));
  if (auto s = checkConfig(*loaded); !s) return Fail(Wrap("load config", s.error()));
  const config::Tolvane cfg = std::move(*loaded);
  if (log) logStart(*log, configPath, cfg);

  auto capture = platform::SignalCapture::InstallStop(Context::Background());
  if (!capture) return Fail(capture.error());
  std::unique_ptr<platform::SignalCapture> signals = std::move(*capture);
  const ContextPtr ctx = signals->Context();

  Status result;
  // The store tells each failure of its file once, with what to do; the
  // steps that meet it again do not repeat it at ERROR.
  if (log) log->SetToldElsewhere([](const platform::Error& e) { return db::FileFailureKind(e) != nullptr; });
  db::OpenOptions options;
  options.log = log;
  options.lock_file = true;  // one tolvane per file
  auto opened = db::DB::Open(ctx, cfg.Database.Path, platform::RealClock(), options);
  if (!opened) {
    result = Fail(Wrap("open database", opened.error()));
  } else {
    std::shared_ptr<db::DB> store = *opened;
    result = serveWithStore(cfg, ctx, log, store);
    (void)store->Close();
  }
  signals->Stop();
  return result;
}

}  // namespace tolvane
