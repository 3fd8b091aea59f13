// prober, the site prober: registers its site with tolvane and probes the
// addresses tolvane lists for it, until interrupted or terminated.
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/apiclient/client.h"
#include "internal/config/prober.h"
#include "internal/platform/context.h"
#include "internal/platform/flags.h"
#include "internal/platform/http_client.h"
#include "internal/platform/log.h"
#include "internal/platform/signals.h"
#include "internal/platform/task.h"
#include "internal/probercore/prober.h"

namespace {

using platform::Attr;
using platform::ErrAttr;

// Returns the exit status: 1 when the configuration does not load, the signal capture cannot be
// installed or the prober ends with an error, and 0 when it ends by cancellation or without an
// error.
int run(const std::string& config_path) {
  auto log = std::make_shared<platform::Logger>(platform::Level::Info);
  auto cfg = config::LoadProber(config_path);
  if (!cfg) {
    log->Error("load config", {ErrAttr(cfg.error())});
    return 1;
  }
  // Installed before the client and the prober are built, so that a signal during the rest of
  // start-up cancels the context the prober is given.
  auto capture = platform::SignalCapture::InstallStop(platform::Context::Background());
  if (!capture) {
    log->Error("prober stopped", {ErrAttr(capture.error())});
    return 1;
  }

  const char* token = std::getenv(cfg->TolvaneTokenEnv.c_str());
  // An unset and an empty variable are treated alike: a warning, then an empty token. The null
  // pointer has to be replaced before it initialises the client's string.
  if (token == nullptr || *token == '\0') {
    log->Warn("agent token is not set: result calls will be rejected by an authenticated tolvane",
              {Attr("env", cfg->TolvaneTokenEnv)});
    token = "";
  }
  // The values go by position: base URL, HTTP client, timeout, token. Reordering the fields of
  // Client would break this.
  auto client = std::make_shared<apiclient::Client>(apiclient::Client{
      cfg->TolvaneURL, std::make_shared<platform::HTTPClient>(), probercore::ClientTimeout(*cfg), token});

  probercore::Prober prober(*cfg, client, log);
  auto st = prober.Run((*capture)->Context());
  (*capture)->Stop();
  if (!st && !platform::Is(st.error(), platform::ErrCanceled)) {
    log->Error("prober stopped", {ErrAttr(st.error())});
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any output or connection, as a write to a closed pipe or socket would otherwise
  // end the process by SIGPIPE.
  platform::IgnoreBrokenPipe();
  const std::string program = argc > 0 ? argv[0] : "prober";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string config_path;
  // config_path starts empty and gets its value, the default included, through this pointer during
  // the parse, so it must outlive the table.
  const std::array<platform::FlagOption, 1> options{
      {{"config", "configs/prober.yaml", "path to prober config file", &config_path}}};
  std::string message;
  // The Help and Bad cases have no break and rely on ExitNow not returning. Status 2 marks a
  // command-line mistake, which keeps it apart from the 1 of a failed run.
  switch (platform::ParseFlags(options, args, message)) {
    case platform::FlagOutcome::Help:
      std::fputs(platform::FlagUsage(program, options).c_str(), stderr);
      platform::ExitNow(0);
    case platform::FlagOutcome::Bad:
      std::fprintf(stderr, "%s\n%s", message.c_str(), platform::FlagUsage(program, options).c_str());
      platform::ExitNow(2);
    case platform::FlagOutcome::Run:
      break;
  }
  platform::ExitNow(run(config_path));
}
