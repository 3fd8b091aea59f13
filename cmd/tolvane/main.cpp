// tolvane, the control service: reads its configuration, serves the HTTP API
// and runs the orchestrator loop until interrupted or terminated.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tolvane/flags.h"
#include "cmd/tolvane/run.h"
#include "internal/platform/log.h"
#include "internal/platform/task.h"

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "tolvane";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tolvane::CommandLine cmd;
  std::string message;
  switch (tolvane::parseCommandLine(args, cmd, message)) {
    case tolvane::ParseOutcome::Help:
      std::fputs(tolvane::usageText(program).c_str(), stderr);
      platform::ExitNow(0);
    case tolvane::ParseOutcome::Bad:
      std::fprintf(stderr, "%s\n%s", message.c_str(), tolvane::usageText(program).c_str());
      platform::ExitNow(2);
    case tolvane::ParseOutcome::Run:
      break;
  }

  auto log = std::make_shared<platform::Logger>(platform::Level::Info);
  platform::Status result;
  try {
    result = tolvane::run(cmd.ConfigPath, log);
  } catch (const std::exception& e) {
    result = platform::Fail(platform::Error(std::string("unexpected exception: ") + e.what()));
  } catch (...) {
    result = platform::Fail(platform::Error("unexpected exception"));
  }
  if (!result) {
    log->Error("fatal", {platform::ErrAttr(result.error())});
    platform::ExitNow(1);
  }
  platform::ExitNow(0);
}
