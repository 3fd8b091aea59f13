/*
 * Turns the command line into options and carries one agent run from configuration to exit status.
 * The run loads the configuration, then installs the signal capture whose context reaches both the
 * optional stub listeners and the agent. The tolvane client is filled in from the configuration
 * and the environment and moved into the agent, which then blocks until it ends. Shutdown goes in
 * reverse: stubs first, then the signal capture.
 */
#include "cmd/pellick/run.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "internal/agentcore/agent.h"
#include "internal/agentcore/stub.h"
#include "internal/apiclient/client.h"
#include "internal/config/pellick.h"
#include "internal/platform/context.h"
#include "internal/platform/duration.h"
#include "internal/platform/signals.h"

namespace pellick {

using platform::Attr;
using platform::ErrAttr;

namespace {

// The entries point at the fields of out, so parsing writes straight into it; out must outlive the
// table.
std::array<platform::FlagOption, 2> optionTable(CommandLine* out) {
  return {{
      {"config", kDefaultConfigPath, "path to pellick config file", &out->ConfigPath},
      {"stub-ports", "",
       "TEST ONLY: comma-separated TCP ports to accept-and-close on, standing in for the validator's real listening "
       "services in the offline end-to-end harness (see docs/LOCAL_E2E.md)",
       &out->StubPorts},
  }};
}

// The time limit of every request to tolvane.
platform::Duration requestTimeout(const config::Pellick& cfg) {
  const int64_t https = cfg.Checks.HTTPSTimeoutSeconds;
  // An HTTPS check limit of 20 s gives requests 25 s; zero or a negative setting gives the flat 15
  // s below.
  if (https > 0) return platform::CappedSeconds(https) + std::chrono::seconds(5);
  return std::chrono::seconds(15);
}

}  // namespace

platform::FlagOutcome parseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& message) {
  return platform::ParseFlags(optionTable(&out), args, message);
}

std::string usageText(std::string_view program) {
  // The table needs some target for its pointers; no parse takes place here.
  CommandLine unused;
  return platform::FlagUsage(program, optionTable(&unused));
}

int run(const CommandLine& cmd, const std::shared_ptr<platform::Logger>& log) {
  auto loaded = config::LoadPellick(cmd.ConfigPath);
  if (!loaded) {
    log->Error("load config", {ErrAttr(loaded.error())});
    return 1;
  }
  const config::Pellick cfg = std::move(*loaded);

  auto capture = platform::SignalCapture::InstallStop(platform::Context::Background());
  if (!capture) {
    log->Error("agent stopped", {ErrAttr(capture.error())});
    return 1;
  }
  std::unique_ptr<platform::SignalCapture> signals = std::move(*capture);
  const platform::ContextPtr ctx = signals->Context();

  std::unique_ptr<agentcore::StubListeners> stubs;
  if (!cmd.StubPorts.empty()) stubs = std::make_unique<agentcore::StubListeners>(ctx, cmd.StubPorts, *log);

  const char* token = std::getenv(cfg.TolvaneTokenEnv.c_str());
  apiclient::Client client;
  client.BaseURL = cfg.TolvaneURL;
  client.HTTPClient = std::make_shared<platform::HTTPClient>();
  client.Timeout = requestTimeout(cfg);
  // getenv returns null for an unset variable, which must not reach a string; unset and empty both
  // end as an empty token and draw the warning.
  client.Token = token ? token : "";
  if (client.Token.empty()) {
    log->Warn("agent token is not set: result/event/complete calls will be rejected by an authenticated tolvane",
              {Attr("env", cfg.TolvaneTokenEnv)});
  }

  agentcore::Options options;
  agentcore::Agent agent(cfg, std::move(client), log, std::move(options));
  platform::Status result = agent.Run(ctx);
  stubs.reset();
  signals->Stop();
  // A stop by signal cancels the context and comes back as ErrCanceled, so it counts as success.
  if (!result && !platform::Is(result.error(), platform::ErrCanceled)) {
    log->Error("agent stopped", {ErrAttr(result.error())});
    return 1;
  }
  return 0;
}

}  // namespace pellick
